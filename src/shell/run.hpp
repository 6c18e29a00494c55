#pragma once
// The program: the start-up of the library, then the page's transport and
// the safe quit on every stop signal.
//
// Options: "--version" prints the version; "--port N" serves the gateway on
// port N instead of the identifier's port (0: a free port chosen at start);
// "--serve-ui" also serves the page and its commands on a loopback port of
// their own and prints "VANTREL_UI http://127.0.0.1:{port}/#token={token}".
//
// SIGINT, SIGTERM and SIGHUP start the safe quit: agent configurations are
// restored, the gateway stopped, and the process exits with status 0; when
// restoring fails, everything keeps running and the page is told. Exit
// status 1 when setup fails (or, without a page, when the gateway does not
// start), 2 for a bad command line, 101 for a broken build context.

namespace vantrel::shell {

int run(int argc, char** argv);

}  // namespace vantrel::shell
