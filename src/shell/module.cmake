# The transports that carry the page: the loopback UI server and the
# desktop window. Not part of vantrel_core: only the executable links it.
#
# The desktop libraries come with their include directories and libraries
# only: pkg-config's -pthread would define _REENTRANT and keep these sources
# off the shared precompiled header (threads are linked anyway).
pkg_check_modules(VANTREL_DESKTOP REQUIRED webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1 libsoup-3.0)
add_library(vantrel_desktop_libs INTERFACE)
target_include_directories(vantrel_desktop_libs SYSTEM INTERFACE ${VANTREL_DESKTOP_INCLUDE_DIRS})
target_link_libraries(vantrel_desktop_libs INTERFACE ${VANTREL_DESKTOP_LINK_LIBRARIES} Threads::Threads)
vantrel_module(shell DEPS lib common updater lifecycle LIBS vantrel_desktop_libs)
