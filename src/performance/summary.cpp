/*
 * Condenses a model's stored samples into medians and a success rate, and ranks candidates by
 * them. summary_for drops samples whose fingerprint differs from the current model and provider,
 * sorts the fresh ones into live and probe groups, and computes over the last few of the chosen
 * group. fastest calls it for each candidate, discards those without usable figures and returns
 * the id with the lowest score. No state is kept between calls.
 */
#include "performance/summary.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "common/time.hpp"
#include "performance/fingerprint.hpp"

namespace vantrel::performance {

void write_value(json::Out& o, const Summary& s) {
  o.begin_object();
  json::field(o, "first_content_ms", s.first_content_ms);
  json::field(o, "duration_ms", s.duration_ms);
  json::field(o, "tokens_per_second", s.tokens_per_second);
  json::field(o, "success_rate", s.success_rate);
  json::field(o, "samples", s.samples);
  json::field(o, "last_test_at", s.last_test_at);
  json::field(o, "stale", s.stale);
  o.end_object();
}

// Takes a copy because it sorts. For an odd count both indices meet at the middle value; for an
// even count the two middle values are averaged: 10, 20, 30, 40 reads indices 1 and 2 and gives
// 25.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), [](double a, double b) {
    return std::strong_order(a, b) < 0;  // total order, NaN included
  });
  std::size_t n = values.size();
  return (values[(n - 1) / 2] + values[n / 2]) * 0.5;
}

namespace {

int bucket(std::uint64_t context_tokens) {
  if (context_tokens < 4096) return 0;
  if (context_tokens < 32768) return 1;
  return 2;
}

// Sample times come from a stored document a user may have edited: compute
// ages without overflow.
bool fresh(const Sample& s, std::int64_t now_ms) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, s.at, &age)) return false;
  // A sample dated in the future has a negative age and is not fresh; one exactly 30 minutes old
  // still is.
  return age >= 0 && age <= kFreshMs;
}

}  // namespace

Summary summary_for(const config::RoutingConfig& config, const config::Model& model,
                    const config::Provider& provider, std::optional<std::uint64_t> context_tokens,
                    std::optional<bool> requires_vision, std::int64_t now_ms) {
  Summary summary;
  auto list = config.performance_samples.find(model.id);
  if (list == config.performance_samples.end()) return summary;
  const std::string current = fingerprint(model, provider);

  // Fresh comparable samples, oldest first; at most 30 are stored per model.
  std::vector<const Sample*> fresh_live;
  std::vector<const Sample*> fresh_probe;
  std::vector<const Sample*> fresh_all;
  for (const Sample& s : list->second) {
    if (s.fingerprint != current) continue;
    if (requires_vision && s.requires_vision != *requires_vision) continue;
    // Done before the freshness check, so a model with only old samples still reports when it was
    // last tested. Taking the maximum means the list's order does not matter here.
    if (!summary.last_test_at || s.at > *summary.last_test_at) summary.last_test_at = s.at;
    if (!fresh(s, now_ms)) continue;
    fresh_all.push_back(&s);
    if (s.probe) {
      fresh_probe.push_back(&s);
    } else if (context_tokens && bucket(s.context_tokens) == bucket(*context_tokens)) {
      fresh_live.push_back(&s);
    }
  }
  summary.stale = fresh_all.empty();

  // Live and probe samples are not mixed when a context size is given: a single fresh live sample
  // in the right bucket displaces all probes.
  const std::vector<const Sample*>& candidates =
      !context_tokens ? fresh_all : (!fresh_live.empty() ? fresh_live : fresh_probe);
  // Keeps the tail of the list, its newest entries: with 8 candidates, first is 3 and samples is
  // 5.
  std::size_t first = candidates.size() > kWindow ? candidates.size() - kWindow : 0;
  summary.samples = candidates.size() - first;

  std::vector<double> durations, first_content, speeds;
  std::size_t successes = 0;
  for (std::size_t k = first; k < candidates.size(); ++k) {
    const Sample& s = *candidates[k];
    // A failure lowers the success rate but adds no timings.
    if (!s.success) continue;
    ++successes;
    durations.push_back(static_cast<double>(s.duration_ms));
    if (!s.first_content_ms) continue;
    first_content.push_back(static_cast<double>(*s.first_content_ms));
    // The first token is taken to arrive with the first content, so the rest are spread over the
    // remaining time: 101 tokens, first content at 500 ms and a duration of 2,500 ms give 100 *
    // 1000 / 2000 = 50 per second. The checks keep both unsigned subtractions from wrapping and
    // the span above zero.
    if (s.output_tokens && *s.output_tokens >= 2 && s.duration_ms > *s.first_content_ms) {
      std::uint64_t tokens = *s.output_tokens - 1;
      std::uint64_t span = s.duration_ms - *s.first_content_ms;
      speeds.push_back(static_cast<double>(tokens) * 1000.0 / static_cast<double>(span));
    }
  }
  summary.success_rate =
      summary.samples == 0 ? 0.0
                           : static_cast<double>(successes) / static_cast<double>(summary.samples);
  summary.duration_ms = median(std::move(durations));
  summary.first_content_ms = median(std::move(first_content));
  summary.tokens_per_second = median(std::move(speeds));
  return summary;
}

std::optional<std::string> fastest(const config::RoutingConfig& config,
                                   std::span<const Candidate> candidates,
                                   std::uint64_t context_tokens, bool requires_vision) {
  return fastest(config, candidates, context_tokens, requires_vision, time::now_epoch_ms());
}

std::optional<std::string> fastest(const config::RoutingConfig& config,
                                   std::span<const Candidate> candidates,
                                   std::uint64_t context_tokens, bool requires_vision,
                                   std::int64_t now_ms) {
  struct Kept {
    const config::Model* model;
    Summary summary;
  };
  std::vector<Kept> kept;
  for (const Candidate& c : candidates) {
    Summary s = summary_for(config, *c.model, *c.provider, context_tokens, requires_vision, now_ms);
    // The success threshold also keeps the divisor in the score below from being zero.
    if (s.first_content_ms && s.success_rate >= 0.5) kept.push_back({c.model, s});
  }
  if (kept.empty()) return std::nullopt;

  // Expected output length, estimated from the context: 1,000 tokens give 180, and 10 are raised
  // to 16.
  double x = std::clamp(0.18 * static_cast<double>(context_tokens), 16.0, 4096.0);
  // One candidate without a speed makes all of them compete on first content alone, since scores
  // with and without generation time are not comparable.
  bool all_have_speed = std::all_of(kept.begin(), kept.end(), [](const Kept& k) {
    return k.summary.tokens_per_second.has_value();
  });
  const Kept* best = nullptr;
  double best_score = 0;
  for (const Kept& k : kept) {
    const Summary& s = k.summary;
    // With x = 180, 50 tokens per second, first content at 400 ms and a success rate of 0.8, the
    // score is (3600 + 400) / 0.8 = 5000.
    double score = all_have_speed
                       ? (x / *s.tokens_per_second * 1000.0 + *s.first_content_ms) / s.success_rate
                       : *s.first_content_ms / s.success_rate;
    if (!best || score < best_score) {
      best = &k;
      best_score = score;
    }
  }
  return best->model->id;
}

}  // namespace vantrel::performance
