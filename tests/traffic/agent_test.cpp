#include "traffic/agent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::traffic {
namespace {

TEST(IdentifyAgent, HeadersInPrecedence) {
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  struct Case {
    const char* name;
    HeaderMap headers;
    std::string agent;
  };
  const Case cases[] = {
      {"named", {{"x-vantrel-agent", "my-bot"}}, "my-bot"},
      {"named, cut to 80", {{"X-Vantrel-Agent", std::string(100, 'n')}}, std::string(80, 'n')},
      {"named, untrimmed", {{"x-vantrel-agent", " bot "}}, " bot "},
      {"named empty falls through",
       {{"x-vantrel-agent", ""}, {"authorization", "Bearer vantrel-local-codex"}},
       "codex"},
      {"named not visible text falls through",
       {{"x-vantrel-agent", "b\xc3\xb6t"}, {"x-api-key", "vantrel-local-kimi"}},
       "kimi"},
      {"bearer", {{"authorization", "Bearer vantrel-local-codex"}}, "codex"},
      {"bearer in capitals", {{"Authorization", "BEARER vantrel-local-codex"}}, "codex"},
      {"two spaces after scheme",
       {{"authorization", "Bearer  vantrel-local-codex"}, {"user-agent", "aider/1"}},
       "Aider"},
      {"other scheme", {{"authorization", "Basic vantrel-local-codex"}}, "Unknown agent"},
      {"nothing after prefix", {{"authorization", "Bearer vantrel-local-"}}, "Unknown agent"},
      {"full stop in id",
       {{"authorization", "Bearer vantrel-local-co.dex"},
        {"x-goog-api-key", "vantrel-local-gem_1"}},
       "gem_1"},
      {"id of 80", {{"x-api-key", "vantrel-local-" + id80}}, id80},
      {"id of 81", {{"x-api-key", "vantrel-local-" + id81}}, "Unknown agent"},
      {"real key, then placeholder",
       {{"authorization", "Bearer sk-live-123"}, {"x-api-key", "vantrel-local-cline"}},
       "cline"},
      {"marker order", {{"user-agent", "claude-wrapper codex/1.0"}}, "Codex"},
      {"omp slash", {{"user-agent", "OMP/1.2"}}, "OMP"},
      {"oh-my-pi", {{"user-agent", "oh-my-pi 3"}}, "OMP"},
      {"speed test", {{"user-agent", "Vantrel/ModelTest"}}, "Vantrel"},
      {"grok", {{"user-agent", "grok-cli"}}, "Grok Build"},
      {"no marker", {{"user-agent", "curl/8.0"}}, "Unknown agent"},
      {"user agent not visible text", {{"user-agent", "codex\x01"}}, "Unknown agent"},
      {"no headers", {}, "Unknown agent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identify_agent(c.headers), c.agent) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::traffic
