#include "router/classify.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace vantrel::router {

namespace {

// Keywords are matched as plain substrings of the lower-cased prompt, with no
// word boundaries ("designer" contains "design"); the first hit ends a group.
constexpr std::string_view kHighStakes[] = {
    "security",  "vulnerability", "authentication", "authorization", "incident", "production",
    "migration", "architecture",  "legal",          "financial",     "medical",  "delete",
    "payment",   "安全",          "漏洞",           "鉴权",          "生产",     "迁移",
    "架构",      "法律",          "财务",           "医疗",          "删除",     "支付",
};
constexpr std::string_view kComplexReasoning[] = {
    "debug", "refactor", "review", "analyze", "investigate", "design", "tradeoff", "root cause",
    "调试",  "重构",     "审查",   "分析",    "调查",        "设计",   "权衡",     "根因",
};
constexpr std::string_view kRoutine[] = {
    "format", "rename", "translate", "summarize", "typo", "boilerplate",
    "简单",   "格式",   "重命名",    "翻译",      "总结", "错别字",
};

constexpr double kBaseWithTools = 0.22;
constexpr double kBaseWithoutTools = 0.12;
constexpr double kVisionWeight = 0.14;
constexpr double kVeryLongContextWeight = 0.38;
constexpr double kLongContextWeight = 0.24;
constexpr double kMediumContextWeight = 0.10;
constexpr double kHighStakesWeight = 0.28;
constexpr double kComplexReasoningWeight = 0.16;
constexpr double kRoutineWeight = -0.10;

constexpr std::uint64_t kVeryLongContextTokens = 100'000;
constexpr std::uint64_t kLongContextTokens = 32'000;
constexpr std::uint64_t kMediumContextTokens = 8'000;

// Lower-cases `text` for the keyword tests. ASCII letters are folded, and of
// the other code points only the two whose full lower-case form contains ASCII
// letters: U+0130 (to "i" and U+0307) and U+212A KELVIN SIGN (to "k"). Every
// other code point lower-cases to a non-ASCII, non-CJK character, which can
// take no part in a keyword match (keywords are ASCII or CJK, and UTF-8 matches
// are aligned to characters), so it is copied as it is: the tests see the same
// matches as over the fully lower-cased text.
std::string lower_for_keywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xC4' && text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += "i\xCC\x87";
      ++i;
    } else if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&keywords)[N]) {
  return std::any_of(std::begin(keywords), std::end(keywords),
                     [text](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

}  // namespace

Classification classify(const RoutePreviewInput& input) {
  Classification c;
  c.signals.reserve(6);  // at most one signal per step
  // The score is a sum in this exact order: ties at the tier bounds (0.68)
  // depend on it.
  double sum = input.requires_tools ? kBaseWithTools : kBaseWithoutTools;
  if (input.requires_tools) c.signals.push_back(kSignalToolUse);
  if (input.requires_vision) {
    sum += kVisionWeight;
    c.signals.push_back(kSignalVision);
  }
  const std::uint64_t tokens = input.estimated_context_tokens;
  if (tokens > kVeryLongContextTokens) {
    sum += kVeryLongContextWeight;
    c.signals.push_back(kSignalVeryLongContext);
  } else if (tokens > kLongContextTokens) {
    sum += kLongContextWeight;
    c.signals.push_back(kSignalLongContext);
  } else if (tokens > kMediumContextTokens) {
    sum += kMediumContextWeight;
  }

  const std::string text = lower_for_keywords(input.prompt);
  if (contains_any(text, kHighStakes)) {
    sum += kHighStakesWeight;
    c.signals.push_back(kSignalHighStakes);
  }
  if (contains_any(text, kComplexReasoning)) {
    sum += kComplexReasoningWeight;
    c.signals.push_back(kSignalComplexReasoning);
  }
  if (contains_any(text, kRoutine)) {
    sum += kRoutineWeight;
    c.signals.push_back(kSignalRoutine);
  }
  c.score = std::min(1.0, std::max(0.0, sum));
  return c;
}

config::ModelTier desired_tier(double score) {
  if (score < 0.34) return config::ModelTier::Fast;
  if (score < 0.68) return config::ModelTier::Balanced;
  return config::ModelTier::Strong;
}

}  // namespace vantrel::router
