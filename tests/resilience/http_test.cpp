#include "resilience/http.hpp"

#include <gtest/gtest.h>

#include "resilience/proxy_choice.hpp"

namespace vantrel::resilience {
namespace {

TEST(Redact, StripsUrlCredentialsAndSecrets) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Failed to connect to proxy http://bob:hunter2@proxy:3128 now",
       "Failed to connect to proxy http://proxy:3128 now"},
      {"https://user@host/path?q=a@b", "https://host/path?q=a@b"},
      {"a http://x:y@h1/ b https://u:p@h2", "a http://h1/ b https://h2"},
      {"no url here", "no url here"},
      {"http://plain.host:80/", "http://plain.host:80/"},
      {"ends with ://", "ends with ://"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
  EXPECT_EQ(redact("key sk-abcdef leaked, sk-abcdef again", {"sk-abcdef", "abc"}),
            "key [redacted] leaked, [redacted] again");
}

TEST(ProxyFor, ModesAndSchemes) {
  ProxyEnvironment env{
      .http = "http://h:1", .https = "http://s:2", .all = "http://a:3", .no_proxy = "internal"};
  ProxyConfig system{.mode = ProxyMode::system, .custom_url = {}, .environment = env};
  EXPECT_EQ(proxy_for(system, "http://x/"), (ProxyRoute{"http://h:1", "internal"}));
  EXPECT_EQ(proxy_for(system, "HTTPS://x/"), (ProxyRoute{"http://s:2", "internal"}));
  system.environment.https.clear();
  EXPECT_EQ(proxy_for(system, "https://x/"), (ProxyRoute{"http://a:3", "internal"}));
  system.environment = {};
  EXPECT_EQ(proxy_for(system, "https://x/"), (ProxyRoute{"", ""}));

  ProxyConfig custom{.mode = ProxyMode::custom, .custom_url = "http://p:8080", .environment = env};
  EXPECT_EQ(proxy_for(custom, "https://x/"),
            (ProxyRoute{"http://p:8080", "localhost,127.0.0.1,::1"}));
  ProxyConfig direct{.mode = ProxyMode::direct, .custom_url = "http://p:8080", .environment = env};
  EXPECT_EQ(proxy_for(direct, "https://x/"), (ProxyRoute{"", ""}));
}

TEST(ProxyEnvironment, LowerCaseWinsAndEmptyIsUnset) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (auto* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  setenv("http_proxy", "http://lower:1", 1);
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "", 1);
  setenv("HTTPS_PROXY", "http://upper:2", 1);
  setenv("ALL_PROXY", "http://upper:3", 1);
  setenv("NO_PROXY", "example.test", 1);
  auto env = read_proxy_environment();
  EXPECT_EQ(env, (ProxyEnvironment{"http://lower:1", "http://upper:2", "http://upper:3",
                                   "example.test"}));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

TEST(ProxySecrets, FoundInEveryProxyUrl) {
  ProxyConfig system{
      .mode = ProxyMode::system,
      .custom_url = {},
      .environment = {.http = "bob:p%40ss@proxy:3128", .https = {}, .all = {}, .no_proxy = {}}};
  auto secrets = proxy_secrets(system);
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "bob"), secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "p%40ss"), secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "p@ss"), secrets.end());
}

}  // namespace
}  // namespace vantrel::resilience
