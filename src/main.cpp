// The `vantrel` executable. Started as a recovery watchdog it watches its
// parent and ends; otherwise it sets the application up (data directory,
// store, gateway lock, watchdog), starts the local gateway and, with
// "--serve-ui", the page's loopback server, and runs until a safe quit
// (shell/run.hpp has the options).

#include <cstdlib>

#include "platform/descriptors.hpp"
#include "proxy/memory_trim.hpp"
#include "shell/run.hpp"

namespace {

#ifdef VANTREL_TEST_HOOKS
// The test build takes its update server and signing key from the
// environment, and may fetch them over plain HTTP from a loopback server.
void test_update_server(vantrel::updater::Config& config) {
  if (const char* endpoint = std::getenv("VANTREL_UPDATER_ENDPOINT"); endpoint && *endpoint)
    config.endpoint = endpoint;
  if (const char* key = std::getenv("VANTREL_UPDATER_PUBKEY"); key && *key) config.public_key = key;
  config.allow_loopback_http = true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  vantrel::proxy::keep_freed_memory();
  vantrel::platform::raise_descriptor_limit();
#ifdef VANTREL_TEST_HOOKS
  // The window tests' build: the window also takes test commands.
  return vantrel::shell::run(argc, argv,
                             {.window_test_hooks = true, .adjust_updater = test_update_server});
#else
  return vantrel::shell::run(argc, argv);
#endif
}
