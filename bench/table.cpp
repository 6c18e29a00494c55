/*
 * Formats benchmark figures as aligned text lines on stdout and keeps the tally of judged targets.
 * Samples arrive in microseconds; percentiles are taken from them and subtracted, gateway minus
 * direct, and the values become milliseconds only when formatted. A row with a limit prints its
 * verdict and then passes it to judge(), whose count and list summary() prints, so summary()
 * belongs after the last row. Output is flushed as it is produced, so progress shows even when
 * stdout is a pipe.
 */
#include "table.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace vantrel::bench {

namespace {

std::string pair(double a_us, double b_us) {
  return fmt::format("{} / {}", ms(a_us), ms(b_us));
}
std::string added_pair(double a_us, double b_us) {
  return fmt::format("{} / {}", added_ms(a_us), added_ms(b_us));
}

// Shows just the limits that are set: 0.5 and 2 give "p50<=0.5 p99<=2", a p99 alone gives no
// leading space, and neither gives "-".
std::string limit_text(const Limit& limit) {
  std::string text;
  if (limit.p50_ms) text += fmt::format("p50<={}", *limit.p50_ms);
  if (limit.p99_ms) text += fmt::format("{}p99<={}", text.empty() ? "" : " ", *limit.p99_ms);
  return text.empty() ? "-" : text;
}

}  // namespace

std::string ms(double micros) {
  return fmt::format("{:.3f}", micros / 1000.0);
}
// The sign is printed for gains too, so 1250 becomes "+1.250" and -40 becomes "-0.040".
std::string added_ms(double micros) {
  return fmt::format("{:+.3f}", micros / 1000.0);
}
// Counts in units of 1024 * 1024 bytes: 1572864 gives "1.5 MB". A missing value prints "?" and not
// a zero.
std::string megabytes(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("{:.1f} MB", static_cast<double>(*bytes) / (1024.0 * 1024.0)) : "?";
}

void Table::title(std::string_view text) {
  fmt::print("\n{}\n", text);
  std::fflush(stdout);
}

void Table::note(std::string_view text) {
  fmt::print("  {}\n", text);
  std::fflush(stdout);
}

// The column widths here must match those in latency_row, or the figures no longer stand under
// their headings.
void Table::latency_header() {
  fmt::print("  {:<40} {:>4} {:>6}  {:>17}  {:>17}  {:>17}  {:<20}\n", "case", "conn", "n",
             "direct p50 / p99", "gateway p50 / p99", "added p50 / p99", "target");
}

void Table::latency_row(std::string_view name, unsigned connections, const LoadResult& direct,
                        const LoadResult& gateway, Limit limit) {
  // The added figure is a difference of two percentiles, not a percentile of paired differences,
  // so it can be negative.
  const double d50 = percentile(direct.total_us, 0.50), d99 = percentile(direct.total_us, 0.99);
  const double g50 = percentile(gateway.total_us, 0.50), g99 = percentile(gateway.total_us, 0.99);
  // Any error on either side, or no gateway samples at all, makes the row miss its target whatever
  // the timings say.
  const bool clean = gateway.errors == 0 && direct.errors == 0 && !gateway.total_us.empty();
  bool met = clean;
  // Limits are in milliseconds and samples in microseconds: with a limit of 0.5, a direct p50 of
  // 200 and a gateway p50 of 650, 450 <= 500 holds.
  if (limit.p50_ms) met = met && (g50 - d50) <= *limit.p50_ms * 1000.0;
  if (limit.p99_ms) met = met && (g99 - d99) <= *limit.p99_ms * 1000.0;
  // Without a limit the row shows no verdict and stays out of the tally, though its errors are
  // still printed.
  const bool judged = limit.p50_ms || limit.p99_ms;
  fmt::print("  {:<40} {:>4} {:>6}  {:>17}  {:>17}  {:>17}  {:<20}{}\n", name, connections,
             gateway.ok, pair(d50, d99), pair(g50, g99), added_pair(g50 - d50, g99 - d99),
             limit_text(limit), judged ? (met ? " ok" : " MISSED") : "");
  if (!clean) {
    fmt::print("    errors: direct {}, gateway {}; first: {}\n", direct.errors, gateway.errors,
               gateway.first_error.empty() ? direct.first_error : gateway.first_error);
  }
  std::fflush(stdout);
  if (judged) judge(fmt::format("{} ({} conn): {}", name, connections, limit_text(limit)), met);
}

void Table::stream_header() {
  fmt::print("  {:<40} {:>4} {:>6}  {:>17}  {:>17}  {:>17}  {:<20}\n", "case", "conn", "n",
             "direct TTFB/TTLB", "added TTFB p50/p99", "added TTLB p50/p99", "target");
}

void Table::stream_row(std::string_view name, unsigned connections, const LoadResult& direct,
                       const LoadResult& gateway, std::optional<double> first_byte_limit_ms) {
  const double df = percentile(direct.first_byte_us, 0.50), dl = percentile(direct.total_us, 0.50);
  // Only this figure, the added first-byte p50, is compared with the limit; the p99 and last-byte
  // figures below are for display.
  const double f50 = percentile(gateway.first_byte_us, 0.50) - df;
  const double f99 =
      percentile(gateway.first_byte_us, 0.99) - percentile(direct.first_byte_us, 0.99);
  const double l50 = percentile(gateway.total_us, 0.50) - dl;
  const double l99 = percentile(gateway.total_us, 0.99) - percentile(direct.total_us, 0.99);
  const bool clean = gateway.errors == 0 && direct.errors == 0 && !gateway.total_us.empty();
  const bool met = clean && (!first_byte_limit_ms || f50 <= *first_byte_limit_ms * 1000.0);
  const std::string target =
      first_byte_limit_ms ? fmt::format("TTFB p50<={}", *first_byte_limit_ms) : "-";
  fmt::print("  {:<40} {:>4} {:>6}  {:>17}  {:>17}  {:>17}  {:<20}{}\n", name, connections,
             gateway.ok, pair(df, dl), added_pair(f50, f99), added_pair(l50, l99), target,
             first_byte_limit_ms ? (met ? " ok" : " MISSED") : "");
  if (!clean) {
    fmt::print("    errors: direct {}, gateway {}; first: {}\n", direct.errors, gateway.errors,
               gateway.first_error.empty() ? direct.first_error : gateway.first_error);
  }
  std::fflush(stdout);
  if (first_byte_limit_ms) judge(fmt::format("{} ({} conn): {}", name, connections, target), met);
}

void Table::unavailable_row(std::string_view name, unsigned connections, const LoadResult& direct,
                            bool stream, std::string_view why) {
  // The figures fall under the direct column of whichever header was printed. No verdict is
  // recorded, so such a row counts as neither met nor missed.
  const std::string figures =
      stream ? pair(percentile(direct.first_byte_us, 0.50), percentile(direct.total_us, 0.50))
             : pair(percentile(direct.total_us, 0.50), percentile(direct.total_us, 0.99));
  fmt::print("  {:<40} {:>4} {:>6}  {:>17}  {}\n", name, connections, direct.ok, figures, why);
  std::fflush(stdout);
}

void Table::verdict_line(std::string_view text, bool met) {
  fmt::print("  {} {}\n", text, met ? "ok" : "MISSED");
  std::fflush(stdout);
  judge(text, met);
}

// Stores a copy of the text, since callers pass views of temporary strings that are gone before
// summary() runs.
void Table::judge(std::string_view what, bool met) {
  if (met) {
    ++met_;
  } else {
    missed_.emplace_back(what);
  }
}

void Table::summary() {
  fmt::print("\ntargets: {} met, {} missed\n", met_, missed_.size());
  for (const auto& what : missed_) fmt::print("  missed: {}\n", what);
  std::fflush(stdout);
}

}  // namespace vantrel::bench
