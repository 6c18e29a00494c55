#pragma once
// The benchmark's printed table: rows of direct-versus-gateway figures, each
// with its target and verdict, and the tally of verdicts at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "load.hpp"

namespace vantrel::bench {

// A latency target in milliseconds on an added figure; none: shown only.
struct Limit {
  std::optional<double> p50_ms;
  std::optional<double> p99_ms;
};

class Table {
 public:
  void title(std::string_view text);
  void note(std::string_view text);

  // Round trips: p50 and p99 of the direct and the gateway samples (whole
  // answers), and the added p50 and p99 judged against `limit`.
  void latency_header();
  void latency_row(std::string_view name, unsigned connections, const LoadResult& direct,
                   const LoadResult& gateway, Limit limit);

  // Streams: time to first body byte and to last byte, direct and added;
  // the added first-byte p50 is judged against `first_byte_limit_ms`.
  void stream_header();
  void stream_row(std::string_view name, unsigned connections, const LoadResult& direct,
                  const LoadResult& gateway, std::optional<double> first_byte_limit_ms);

  // A row that could not be measured through the gateway: the direct
  // p50 / p99 (for a stream: TTFB p50 / TTLB p50) and why.
  void unavailable_row(std::string_view name, unsigned connections, const LoadResult& direct,
                       bool stream, std::string_view why);

  // A judged line of free text: "ok" or "MISSED" after it.
  void verdict_line(std::string_view text, bool met);

  // "targets: N met, M missed" (and which ones were missed).
  void summary();

 private:
  void judge(std::string_view what, bool met);

  int met_ = 0;
  std::vector<std::string> missed_;
};

// Milliseconds with three decimals, from microseconds.
std::string ms(double micros);
// Signed, from microseconds.
std::string added_ms(double micros);
std::string megabytes(std::optional<std::uint64_t> bytes);

}  // namespace vantrel::bench
