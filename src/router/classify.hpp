#pragma once
// The complexity score of a request and the features that raised or lowered
// it. The score picks the model tier a request asks for; its signals word the
// reason shown to the user. Pure: no configuration, no measurements, no state.

#include <string_view>
#include <vector>

#include "config/provider.hpp"
#include "router/input/route_preview_input.hpp"

namespace vantrel::router {

// The signal texts, owned by the program; classifications refer to them.
inline constexpr std::string_view kSignalToolUse = "tool use";
inline constexpr std::string_view kSignalVision = "vision input";
inline constexpr std::string_view kSignalVeryLongContext = "very long context";
inline constexpr std::string_view kSignalLongContext = "long context";
inline constexpr std::string_view kSignalHighStakes = "high-stakes terms";
inline constexpr std::string_view kSignalComplexReasoning = "complex reasoning";
inline constexpr std::string_view kSignalRoutine = "routine task";

struct Classification {
  // The contributing features, in the order the score adds them; each view
  // refers to one of the constants above.
  std::vector<std::string_view> signals;
  double score = 0;  // in [0, 1]
};

// Scores the prompt, tool and image use and context size. Allocates one
// lower-cased copy of the prompt and the signal list. Never fails.
Classification classify(const RoutePreviewInput& input);

// The tier a score asks for: below 0.34 fast, below 0.68 balanced, else strong.
config::ModelTier desired_tier(double score);

}  // namespace vantrel::router
