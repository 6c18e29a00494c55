#pragma once
// What one agent connection may hold of the gateway: how long each phase of
// a request may go without progress, how many connections may be open, and
// from which body size a request's CPU-heavy work leaves the I/O threads.
//
// The deadlines bound progress, never total time: a long body that keeps
// arriving, or a long stream that the agent keeps reading, is never cut.
// Their values lie far beyond what an agent on the same machine needs; they
// exist so that stalled or hostile local clients cannot pin descriptors and
// memory for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel::proxy {

// A request head must arrive whole within this time, counted from its first
// byte (from the accept for a connection's first request).
inline constexpr std::chrono::seconds kHeadTime{30};
// A request body must bring at least kBodyProgressBytes (or its end) within
// each such span.
inline constexpr std::chrono::seconds kBodyProgressTime{30};
inline constexpr std::size_t kBodyProgressBytes = 16 * 1024;
// A kept-alive connection waiting for its next request is closed after this.
inline constexpr std::chrono::seconds kKeepAliveIdleTime{120};
// An answer's write must see the agent accept some bytes within this time.
inline constexpr std::chrono::seconds kWriteProgressTime{60};
// The most agent connections open at once; fewer when the descriptor limit
// is low (see `connection_bound`).
inline constexpr std::size_t kMaxAgentConnections = 1024;
// Request bodies of at least this size are parsed, converted and forwarded
// off the I/O threads, so that their CPU time delays no other connection;
// upstream answers of this size are parsed, converted and written there too.
inline constexpr std::size_t kHeavyBodyBytes = 1024 * 1024;
// At most this many such requests are parsed and handled at once (each
// holds its document, a few times its size, and a converted copy); the
// others wait with their body's text.
inline constexpr std::size_t kLargeRequestsInFlight = 2;
// After a request whose body was at least this large, freed memory is given
// back to the system.
inline constexpr std::size_t kTrimAfterBodyBytes = 4 * 1024 * 1024;

struct ConnectionLimits {
  std::chrono::steady_clock::duration head = kHeadTime;
  std::chrono::steady_clock::duration body_progress = kBodyProgressTime;
  std::size_t body_progress_bytes = kBodyProgressBytes;
  std::chrono::steady_clock::duration keep_alive_idle = kKeepAliveIdleTime;
  std::chrono::steady_clock::duration write_progress = kWriteProgressTime;
  // 0: `connection_bound()`.
  std::size_t max_connections = 0;
  std::size_t heavy_body_bytes = kHeavyBodyBytes;
};

// The bound on open agent connections for this process: kMaxAgentConnections,
// or less so that at most half the descriptors the process may open (after
// a reserve for the database, the upstream pool and the like) serve agents,
// the other half their upstream transfers.
std::size_t connection_bound();

}  // namespace vantrel::proxy
