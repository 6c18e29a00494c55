// The `vantrel` executable. Started as a recovery watchdog it watches its
// parent and ends; otherwise it sets the application up (data directory,
// store, gateway lock, watchdog), starts the local gateway and serves until
// SIGINT or SIGTERM, then stops the gateway gracefully.
//
// Options: "--version" prints the version; "--port N" serves on port N
// instead of the identifier's port (0: a free port chosen at start). The
// chosen port is written into the stored configuration once the gateway
// lock is held.

#include <malloc.h>

#include "lib/startup.hpp"

namespace {

// Request bodies of coding agents run to hundreds of kilobytes, and each is
// parsed, converted and written again. With the allocator's defaults every
// such buffer is returned to the system when freed and faulted in afresh by
// the next request; on virtual machines the page faults cost more than the
// work. Keep freed memory for reuse instead (the resident size then stays at
// the peak of the load, which is bounded by the request limits).
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  return vantrel::lib::run_headless(argc, argv);
}
