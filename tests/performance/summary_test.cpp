/*
 * Checks how a model's stored speed samples are reduced to one summary and how the fastest
 * candidate is chosen from such measurements. The SummaryTest cases put samples aged relative to
 * the fixed kNow into config.performance_samples and read them back through summary() or
 * fastest(). They cover what makes a sample count (fingerprint, age, context size, vision), then
 * the window, the medians and the scores. The last test asks the same questions through the
 * router's sample source, which takes no time argument, so its sample carries the real current
 * time.
 */
#include "performance/summary.hpp"

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "performance/fingerprint.hpp"

namespace vantrel::performance {
namespace {

constexpr std::int64_t kNow = 10'000'000'000;

class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() {
    provider.id = "p";
    provider.base_url = "http://127.0.0.1:11434";
    provider.api_type = "chat_completions";
    model.id = "m";
    model.provider_id = "p";
    model.model_id = "llama";
    // Copied once the upstream name and provider are set, so the two models differ only in id. The
    // id isn't part of the fingerprint, so samples made for one also match the other.
    other = model;
    other.id = "m2";
  }

  // The fingerprint is taken from model and provider as they are at the call; changing a
  // fingerprinted field later makes the sample outdated. A negative age puts the sample in the
  // future.
  Sample sample(std::int64_t age_ms, std::uint64_t duration,
                std::optional<std::uint64_t> first = {}, std::optional<std::uint64_t> tokens = {}) {
    Sample s;
    s.at = kNow - age_ms;
    s.fingerprint = fingerprint(model, provider);
    s.success = true;
    s.duration_ms = duration;
    s.first_content_ms = first;
    s.output_tokens = tokens;
    return s;
  }

  Summary summary(std::optional<std::uint64_t> context = {}, std::optional<bool> vision = {}) {
    return summary_for(config, model, provider, context, vision, kNow);
  }

  config::AppConfig config;
  config::Provider provider;
  config::Model model;
  config::Model other;
};

TEST_F(SummaryTest, FingerprintIsCompactArrayOfFiveTexts) {
  // The quote shows that the texts are JSON-escaped and not just joined.
  model.api_type = "a\"b";
  EXPECT_EQ(fingerprint(model, provider),
            R"(["p","llama","http://127.0.0.1:11434","chat_completions","a\"b"])");
}

TEST_F(SummaryTest, NoSamplesGivesEmptyStaleSummary) {
  EXPECT_EQ(summary(), Summary{});
  EXPECT_EQ(
      json::to_json(summary()),
      R"({"first_content_ms":null,"duration_ms":null,"tokens_per_second":null,"success_rate":0.0,)"
      R"("samples":0,"last_test_at":null,"stale":true})");
}

TEST_F(SummaryTest, FreshnessBoundaries) {
  // One sample is a millisecond too old and the other a millisecond in the future, so neither
  // enters the figures.
  config.performance_samples["m"] = {sample(kFreshMs + 1, 10), sample(-1, 20)};
  Summary s = summary();
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.samples, 0u);
  EXPECT_EQ(s.last_test_at, kNow + 1);  // a future sample counts for the last test only

  // The age limit is inclusive: exactly kFreshMs old still counts as fresh.
  config.performance_samples["m"].push_back(sample(kFreshMs, 30));
  s = summary();
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.samples, 1u);
  EXPECT_EQ(s.duration_ms, 30.0);
}

TEST_F(SummaryTest, WindowIsTheNewestFiveAndMediansUseSuccesses) {
  // Samples are appended oldest first, with ages falling from 60 to 10 ms, so the newest five are
  // the last five.
  auto& list = config.performance_samples["m"];
  list.push_back(sample(60, 5000, 1));  // pushed out of the window
  list.push_back(sample(50, 1000, 100, 11));
  list.push_back(sample(40, 2000, 300, 1));  // one token: no speed
  list.push_back(sample(30, 3000, 200, 2));
  list.push_back(sample(20, 400, 400, 50));  // duration equal to first content: no speed
  Sample failed = sample(10, 9999, 5);
  failed.success = false;
  list.push_back(failed);
  Summary s = summary();
  EXPECT_EQ(s.samples, 5u);
  // Four of the five samples in the window succeeded. The failed one lowers this rate but stays
  // out of the medians: first contents 100, 200, 300, 400 give 250, and durations 400, 1000, 2000,
  // 3000 give 1500.
  EXPECT_DOUBLE_EQ(s.success_rate, 0.8);
  EXPECT_EQ(s.first_content_ms, 250.0);
  EXPECT_EQ(s.duration_ms, 1500.0);
  // (11-1)*1000/(1000-100) and (2-1)*1000/(3000-200)
  EXPECT_DOUBLE_EQ(*s.tokens_per_second, (10000.0 / 900.0 + 1000.0 / 2800.0) * 0.5);
}

TEST_F(SummaryTest, ContextBucketsAndProbeFallback) {
  Sample live = sample(10, 100);
  live.context_tokens = 1000;
  Sample probe = sample(5, 900);
  probe.probe = true;
  probe.context_tokens = 32;
  config.performance_samples["m"] = {live, probe};

  // The live sample's 1000 tokens share a bucket with 4095, and it wins over the newer probe.
  EXPECT_EQ(summary(4095).duration_ms, 100.0);
  EXPECT_EQ(summary(4096).duration_ms, 900.0);  // no live sample in the bucket: probes
  // Without a context size there is no bucket to match, and live samples and probes count
  // together.
  EXPECT_EQ(summary().samples, 2u);

  config.performance_samples["m"] = {live};
  EXPECT_EQ(summary(5000).samples, 0u);

  // The bucket that starts at 4096 ends at 32767; a request of 32768 falls into the next one.
  live.context_tokens = 32767;
  config.performance_samples["m"] = {live};
  EXPECT_EQ(summary(4096).samples, 1u);
  EXPECT_EQ(summary(32768).samples, 0u);
}

TEST_F(SummaryTest, VisionRequirementAndOldFingerprints) {
  Sample with_images = sample(10, 100);
  with_images.requires_vision = true;
  Sample plain = sample(10, 200);
  config.performance_samples["m"] = {with_images, plain};
  // A given requirement has to match exactly, so false leaves out the sample with images; with no
  // requirement both count.
  EXPECT_EQ(summary({}, true).duration_ms, 100.0);
  EXPECT_EQ(summary({}, false).duration_ms, 200.0);
  EXPECT_EQ(summary().samples, 2u);

  // The base URL is part of the fingerprint, so both samples drop out, even for the time of the
  // last test.
  provider.base_url = "http://elsewhere";
  EXPECT_EQ(summary(), Summary{});
}

TEST(Median, OddEvenAndEmpty) {
  EXPECT_FALSE(median({}));
  EXPECT_EQ(median({3, 1, 2}), 2.0);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
}

TEST_F(SummaryTest, FastestScoresAndTies) {
  config.models = {model, other};
  // The candidates point into config.models, so that vector must not be reassigned or grow while
  // they are in use.
  Candidate both[] = {{&config.models[0], &provider}, {&config.models[1], &provider}};

  EXPECT_FALSE(fastest(config, both, 0, false, kNow));  // nothing measured

  // m: first content 100 ms, 20 tokens/s; m2: 300 ms, 100 tokens/s.
  config.performance_samples["m"] = {sample(10, 1050, 100, 20)};
  // 19 tokens after the first in 490 - 300 = 190 ms make 100 tokens/s; for m, 19 in 950 ms make
  // 20. A score is the first content time plus x tokens at that speed, and the lowest wins.
  Sample s2 = sample(10, 490, 300, 20);
  config.performance_samples["m2"] = {s2};
  // Probes so the context bucket does not matter.
  for (auto& [id, list] : config.performance_samples) list[0].probe = true;
  // x = 16: m scores 100 + 800 = 900, m2 scores 300 + 160 = 460.
  EXPECT_EQ(fastest(config, both, 0, false, kNow), "m2");
  // x = 4096 at 100,000 tokens: m 204900, m2 41260.
  EXPECT_EQ(fastest(config, both, 100000, false, kNow), "m2");

  // Without a speed for one of them, first content alone decides.
  config.performance_samples["m2"][0].output_tokens = 1;
  // A single token gives no speed, so 100 ms beats 300 ms although m2 won before.
  EXPECT_EQ(fastest(config, both, 0, false, kNow), "m");

  // Equal scores: the earlier candidate wins.
  config.performance_samples["m2"] = config.performance_samples["m"];
  EXPECT_EQ(fastest(config, both, 0, false, kNow), "m");

  // A success rate below 0.5 is never chosen.
  Sample bad = config.performance_samples["m"][0];
  bad.success = false;
  // One success in three is a rate of about 0.33. The braced list copies the good sample before
  // the old vector is replaced.
  config.performance_samples["m"] = {bad, bad, config.performance_samples["m"][0]};
  EXPECT_EQ(fastest(config, both, 0, false, kNow), "m2");
}

}  // namespace
}  // namespace vantrel::performance

#include "performance/router_source.hpp"

namespace vantrel::performance {
namespace {

TEST(SampleSource, RoutingSeesTheSummaryForTheRequest) {
  config::AppConfig c;
  c.providers = {config::Provider{.id = "p", .enabled = true}};
  config::Model m;
  m.id = "m";
  m.provider_id = "p";
  c.models = {m};
  Sample s;
  s.at = time::now_epoch_ms();
  s.fingerprint = fingerprint(m, c.providers[0]);
  s.success = true;
  s.duration_ms = 700;
  s.first_content_ms = 100;
  s.context_tokens = 2000;
  c.performance_samples["m"] = {s};

  router::RoutePreviewInput input;
  // 1000 and the sample's 2000 both lie below 4096, so they share a bucket.
  input.estimated_context_tokens = 1000;
  auto summary = measured().summary(c, m, c.providers[0], input);
  EXPECT_EQ(summary.samples, 1u);
  EXPECT_EQ(summary.first_content_ms, 100.0);
  input.estimated_context_tokens = 5000;  // another context bucket, and no probes
  EXPECT_EQ(measured().summary(c, m, c.providers[0], input).samples, 0u);

  router::Candidate candidates[] = {{&c.models[0], &c.providers[0]}};
  EXPECT_EQ(measured().fastest(c, candidates, 1000, false), "m");
}

}  // namespace
}  // namespace vantrel::performance
