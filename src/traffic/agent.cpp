#include "traffic/agent.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace vantrel::traffic {

namespace {

constexpr std::size_t kMaxAgentName = 80;
constexpr std::size_t kMinPlaceholderKey = 15;
constexpr std::size_t kMaxPlaceholderKey = 94;

// Tried in order against the lower-cased user agent; the first contained
// marker names the agent, so more specific markers come first.
constexpr std::pair<std::string_view, std::string_view> kUserAgentMarkers[] = {
    {"vantrel/", "Vantrel"},  {"codex", "Codex"},       {"claude", "Claude Code"},
    {"gemini", "Gemini CLI"}, {"opencode", "OpenCode"}, {"openclaw", "OpenClaw"},
    {"kimi", "Kimi"},         {"hermes", "Hermes"},     {"fastclaw", "FastClaw"},
    {"oh-my-pi", "OMP"},      {"omp/", "OMP"},          {"grok", "Grok Build"},
    {"cline", "Cline"},       {"aider", "Aider"},
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The token of a bearer "authorization" value: the scheme is what precedes
// the first space and must be "bearer" in any case; the token is everything
// after that space, untrimmed.
std::optional<std::string_view> bearer_token(std::string_view value) {
  const auto space = value.find(' ');
  if (space != 6) return std::nullopt;
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    if (lower(value[i]) != kBearer[i]) return std::nullopt;
  }
  return value.substr(space + 1);
}

}  // namespace

std::string_view placeholder_agent(std::string_view key) {
  if (key.size() < kMinPlaceholderKey || key.size() > kMaxPlaceholderKey) return {};
  if (!key.starts_with(kPlaceholderKeyPrefix)) return {};
  const std::string_view id = key.substr(kPlaceholderKeyPrefix.size());
  return std::all_of(id.begin(), id.end(), is_id_byte) ? id : std::string_view{};
}

std::string identify_agent(const HeaderMap& headers) {
  if (auto named = text_header(headers, "x-vantrel-agent"); named && !named->empty()) {
    return std::string(named->substr(0, kMaxAgentName));
  }

  if (auto auth = text_header(headers, "authorization")) {
    if (auto token = bearer_token(*auth)) {
      if (auto id = placeholder_agent(*token); !id.empty()) return std::string(id);
    }
  }
  for (std::string_view name : {"x-api-key", "x-goog-api-key"}) {
    if (auto key = text_header(headers, name)) {
      if (auto id = placeholder_agent(*key); !id.empty()) return std::string(id);
    }
  }

  std::string user_agent(text_header(headers, "user-agent").value_or(""));
  std::transform(user_agent.begin(), user_agent.end(), user_agent.begin(), lower);
  for (const auto& [marker, agent] : kUserAgentMarkers) {
    if (user_agent.find(marker) != std::string::npos) return std::string(agent);
  }
  return std::string(kUnknownAgent);
}

}  // namespace vantrel::traffic
