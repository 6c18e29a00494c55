#pragma once
// The program: the start-up of the library, then the page's transport and
// the safe quit on every stop signal.
//
// Options: "--version" prints the version; "--port N" serves the gateway on
// port N instead of the identifier's port (0: a free port chosen at start);
// "--serve-ui" serves the page and its commands on a loopback port of their
// own and prints "VANTREL_UI http://127.0.0.1:{port}/#token={token}".
// Without "--serve-ui" the page opens in the desktop window when there is a
// display (shell/window.hpp), and is served as with "--serve-ui" when there
// is none.
//
// SIGINT, SIGTERM and SIGHUP start the safe quit: agent configurations are
// restored, the gateway stopped, and the process exits with status 0; when
// restoring fails, everything keeps running and the page is told. Exit
// status 1 when setup fails (or, started without a display and without
// "--serve-ui", when the gateway does not start), 2 for a bad command line,
// 101 for a broken build context.

#include <functional>

#include "updater/updater.hpp"

namespace vantrel::shell {

struct RunOptions {
  // Test builds only: the window takes test commands on standard input
  // (WindowOptions::test_hooks).
  bool window_test_hooks = false;
  // Test builds only: changes the updater's settings (a loopback update
  // server and its key) before the updater is made.
  std::function<void(updater::Config&)> adjust_updater;
};

int run(int argc, char** argv, RunOptions options = {});

}  // namespace vantrel::shell
