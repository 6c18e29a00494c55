#include "router/classify.hpp"

#include <gtest/gtest.h>

namespace vantrel::router {
namespace {

using config::ModelTier;
using Signals = std::vector<std::string_view>;

RoutePreviewInput input(std::string prompt, bool tools = false, bool vision = false,
                        std::uint64_t tokens = 0) {
  return RoutePreviewInput{std::move(prompt), "chat/completions", tools, vision, tokens,
                           std::nullopt};
}

TEST(Classify, ScoresSignalsAndTiers) {
  struct Case {
    RoutePreviewInput in;
    double score;  // each expected sum is written in the order the score adds it
    Signals signals;
    ModelTier tier;
  };
  const Case cases[] = {
      {input(""), 0.12, {}, ModelTier::Fast},
      {input("", true), 0.22, {"tool use"}, ModelTier::Fast},
      {input("", true, true), 0.22 + 0.14, {"tool use", "vision input"}, ModelTier::Balanced},
      {input("", false, false, 8000), 0.12, {}, ModelTier::Fast},
      {input("", false, false, 8001), 0.12 + 0.10, {}, ModelTier::Fast},
      {input("", false, false, 32000), 0.12 + 0.10, {}, ModelTier::Fast},
      {input("", false, false, 32001), 0.12 + 0.24, {"long context"}, ModelTier::Balanced},
      {input("", false, false, 100000), 0.12 + 0.24, {"long context"}, ModelTier::Balanced},
      {input("", false, false, 100001), 0.12 + 0.38, {"very long context"}, ModelTier::Balanced},
      {input("Fix the SECURITY hole"), 0.12 + 0.28, {"high-stakes terms"}, ModelTier::Balanced},
      {input("ask the designer"), 0.12 + 0.16, {"complex reasoning"}, ModelTier::Fast},
      {input("more information"), 0.12 + -0.10, {"routine task"}, ModelTier::Fast},
      {input("delete the production database"),
       0.12 + 0.28,
       {"high-stakes terms"},
       ModelTier::Balanced},
      {input("请审查这个支付流程"),
       0.12 + 0.28 + 0.16,
       {"high-stakes terms", "complex reasoning"},
       ModelTier::Balanced},
      {input("debug the format of the payment form"),
       0.12 + 0.28 + 0.16 + -0.10,
       {"high-stakes terms", "complex reasoning", "routine task"},
       ModelTier::Balanced},
      {input("Root Cause of the typo"),
       0.12 + 0.16 + -0.10,
       {"complex reasoning", "routine task"},
       ModelTier::Fast},
  };
  for (const auto& c : cases) {
    const Classification got = classify(c.in);
    EXPECT_DOUBLE_EQ(got.score, c.score) << c.in.prompt << " " << c.in.estimated_context_tokens;
    EXPECT_EQ(got.signals, c.signals) << c.in.prompt << " " << c.in.estimated_context_tokens;
    EXPECT_EQ(desired_tier(got.score), c.tier) << c.in.prompt;
  }
}

TEST(Classify, SumsInStepOrderSoBoundaryTiesReachStrong) {
  // 0.12 + 0.38 + 0.28 - 0.10 lands on 0.68 exactly in this order.
  const auto a = classify(input("migrate the legal summarize", false, false, 100001));
  EXPECT_EQ(a.score, 0.68);
  EXPECT_EQ(desired_tier(a.score), ModelTier::Strong);

  const auto b = classify(input("payment rename", false, true, 50000));
  EXPECT_EQ(b.score, 0.12 + 0.14 + 0.24 + 0.28 + -0.10);
  EXPECT_EQ(desired_tier(b.score), ModelTier::Strong);
  EXPECT_EQ(b.signals,
            (Signals{"vision input", "long context", "high-stakes terms", "routine task"}));
}

TEST(Classify, ClampsAtOne) {
  const auto all = classify(input("review the security design", true, true, 200000));
  EXPECT_EQ(all.score, 1.0);
  EXPECT_EQ(all.signals, (Signals{"tool use", "vision input", "very long context",
                                  "high-stakes terms", "complex reasoning"}));
  const auto six = classify(input("review the security typo", true, true, 200000));
  EXPECT_EQ(six.score, 1.0);
  EXPECT_EQ(six.signals.size(), 6u);
  EXPECT_EQ(six.signals.back(), "routine task");
}

TEST(DesiredTier, Bounds) {
  EXPECT_EQ(desired_tier(0.0), ModelTier::Fast);
  EXPECT_EQ(desired_tier(0.3399999), ModelTier::Fast);
  EXPECT_EQ(desired_tier(0.34), ModelTier::Balanced);
  EXPECT_EQ(desired_tier(0.6799999), ModelTier::Balanced);
  EXPECT_EQ(desired_tier(0.68), ModelTier::Strong);
  EXPECT_EQ(desired_tier(1.0), ModelTier::Strong);
}

}  // namespace
}  // namespace vantrel::router
