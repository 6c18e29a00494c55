# GIO (for the desktop's default applications) with its include directories
# and libraries only: pkg-config's -pthread would keep the sources off the
# shared precompiled header.
pkg_check_modules(VANTREL_GIO REQUIRED gio-2.0)
add_library(vantrel_gio_libs INTERFACE)
target_include_directories(vantrel_gio_libs SYSTEM INTERFACE ${VANTREL_GIO_INCLUDE_DIRS})
target_link_libraries(vantrel_gio_libs INTERFACE ${VANTREL_GIO_LINK_LIBRARIES})
vantrel_module(platform DEPS common LIBS vantrel_gio_libs)
