// The `vantrel` executable. Started as a recovery watchdog it watches its
// parent and ends; otherwise it sets the application up (data directory,
// store, gateway lock, watchdog), starts the local gateway and, with
// "--serve-ui", the page's loopback server, and runs until a safe quit
// (shell/run.hpp has the options).

#include <malloc.h>

#include <cstdlib>

#include "platform/descriptors.hpp"
#include "shell/run.hpp"

namespace {

// Request bodies of coding agents run to hundreds of kilobytes, and each is
// parsed, converted and written again. With the allocator's defaults every
// such buffer is returned to the system when freed and faulted in afresh by
// the next request; on virtual machines the page faults cost more than the
// work. Keep freed memory for reuse instead (the resident size then stays at
// the peak of the load, which is bounded by the request limits).
// Buffers of several megabytes (the text, document and converted text of a
// body of that size) are mapped of their own and given back when freed: one
// such request is rare, and what it freed would otherwise stay with the
// thread that freed it, of no use to the next large request on another
// thread, and add to that one's peak.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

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
  keep_freed_memory();
  vantrel::platform::raise_descriptor_limit();
#ifdef VANTREL_TEST_HOOKS
  // The window tests' build: the window also takes test commands.
  return vantrel::shell::run(argc, argv,
                             {.window_test_hooks = true, .adjust_updater = test_update_server});
#else
  return vantrel::shell::run(argc, argv);
#endif
}
