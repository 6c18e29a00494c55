# The transports that carry the page: the loopback UI server and the
# desktop window. Not part of vantrel_core: only the executable links it.
#
# The window itself (shell/window/) needs GTK and WebKit, which map tens of
# megabytes at start. It is built as a loadable module instead, embedded in
# every executable that links vantrel_window_image and loaded only when there
# is a display (shell/window.hpp), so a headless gateway never maps them.
vantrel_module(shell DEPS lib agents proxy updater lifecycle common)
include(${CMAKE_SOURCE_DIR}/cmake/window_module.cmake)
