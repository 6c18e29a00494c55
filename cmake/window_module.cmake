# The desktop window as a loadable module, and its image embedded in the
# executables (see shell/window.hpp).
#
# The module links the desktop libraries and nothing of ours: every function
# of the program it calls, and every inline or template static it shares
# with the program (Boost.JSON's, the command layer's), binds to the
# executable's single copy. The executable exports exactly those symbols: a
# dynamic list made from the module's own symbol table, rather than every
# symbol (-rdynamic), which would grow the table the loader reads at start.
# A function of ours that only the window calls is not linked into the
# executable from its static library and so cannot be found: the module then
# fails to load (RTLD_NOW), which tests/e2e/desktop_window_test.cpp catches.
# Such code belongs in the module's sources (as shell/window_policy.cpp).

# The desktop libraries come with their include directories and libraries
# only: pkg-config's -pthread would define _REENTRANT (threads are linked
# anyway).
pkg_check_modules(VANTREL_DESKTOP REQUIRED webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1 libsoup-3.0)

# The window's rules (shell/window_policy.hpp) stay in vantrel_shell too,
# where their tests run without GTK; the program itself never calls them.
file(GLOB window_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/window/*.cpp)
add_library(vantrel_window MODULE ${window_sources} ${CMAKE_SOURCE_DIR}/src/shell/window_policy.cpp)
target_include_directories(vantrel_window PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_include_directories(vantrel_window SYSTEM PRIVATE ${VANTREL_DESKTOP_INCLUDE_DIRS})
# Boost.JSON, Boost.URL and fmt are shared libraries, the same ones the
# executable maps.
target_link_libraries(vantrel_window PRIVATE ${VANTREL_DESKTOP_LINK_LIBRARIES} Boost::headers Boost::json Boost::url
                                             fmt::fmt Threads::Threads)
set_target_properties(vantrel_window PROPERTIES PREFIX "" OUTPUT_NAME vantrel_window)

# The image: the module's bytes in a generated source, and the list of the
# symbols the executable must export for it. The source carries the module's
# digest, so a changed module changes the source (and its compiler cache key).
set(window_image_source ${CMAKE_BINARY_DIR}/window_module_image.cpp)
set(window_dynamic_list ${CMAKE_BINARY_DIR}/window_module.dynamic-list)
add_custom_command(
  OUTPUT ${window_image_source} ${window_dynamic_list}
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:vantrel_window> -DNM=${CMAKE_NM} -DSOURCE=${window_image_source}
          -DDYNAMIC_LIST=${window_dynamic_list} -P ${CMAKE_SOURCE_DIR}/cmake/embed_window_module.cmake
  DEPENDS vantrel_window ${CMAKE_SOURCE_DIR}/cmake/embed_window_module.cmake
  COMMENT "Embedding the window module"
  VERBATIM)
add_library(vantrel_window_image OBJECT ${window_image_source})
target_include_directories(vantrel_window_image PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_options(vantrel_window_image INTERFACE "LINKER:--dynamic-list=${window_dynamic_list}")
set_property(TARGET vantrel_window_image APPEND PROPERTY INTERFACE_LINK_DEPENDS ${window_dynamic_list})
