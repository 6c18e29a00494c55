#pragma once
// The benchmarks' load generator: kept-alive HTTP/1.1 connections to a
// loopback port, each sending one prepared request after the other and
// timing every answer (first body byte and last byte).
//
// Connections are coroutines spread over a few io_context threads. A run
// ends by itself: after a total number of requests or a duration, and never
// later than its time bound; requests in flight at the end are finished.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

struct LoadRequest {
  std::uint16_t port = 0;  // on 127.0.0.1
  std::string bytes;       // the whole request, head and body
  std::string expect;      // a text the answer's body must contain
};

struct LoadOptions {
  unsigned connections = 1;
  unsigned threads = 1;        // io_context threads of the client
  std::uint64_t requests = 0;  // total over all connections; 0: run for `duration`
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds bound{std::chrono::seconds(120)};  // hard stop either way
};

struct LoadResult {
  // One entry per answered request, in microseconds from the first byte
  // sent: until the first byte of the body, and until its last byte.
  std::vector<double> first_byte_us;
  std::vector<double> total_us;
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;    // failed connections, statuses other than 200, missing text
  std::uint64_t answered = 0;  // requests that got a complete answer, whatever its status
  double seconds = 0;          // wall time of the run
  std::string first_error;     // what the first error was

  // Successful requests per second of wall time.
  double rate() const { return static_cast<double>(ok) / seconds; }
};

LoadResult run_load(const LoadRequest& request, const LoadOptions& options);

// A request text with Host 127.0.0.1:{port}, the given header lines (each
// ending in CRLF), Content-Length and body.
std::string post_request(std::uint16_t port, std::string_view target, std::string_view headers,
                         std::string_view body);
std::string get_request(std::uint16_t port, std::string_view target);

// The value at `fraction` (0.5, 0.99) of the sorted samples, by nearest rank;
// 0 for no samples.
double percentile(std::vector<double> samples, double fraction);

}  // namespace vantrel::bench
