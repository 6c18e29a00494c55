#include "resilience/settings.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "resilience/client.hpp"

namespace vantrel::resilience {
namespace {

constexpr const char* kTimeouts = "Timeout settings are out of range";
constexpr const char* kRetry = "Retry or circuit settings are out of range";
constexpr const char* kMode = "Invalid proxy mode";
constexpr const char* kProxy = "Proxy must be an HTTP(S) URL without embedded credentials";

std::string message_of(const Settings& s) {
  auto r = validate(s);
  return r ? std::string() : r.error().message();
}

TEST(SettingsRead, EmptyObjectIsDefaultsAndWritesEveryKeyInOrder) {
  auto s = json::from_text<Settings>("{}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(
      json::to_json(*s),
      R"({"connect_timeout_seconds":10,"response_timeout_seconds":60,"stream_idle_seconds":120,)"
      R"("max_attempts":4,"failure_threshold":3,"cooldown_seconds":30,"proxy_mode":"system","proxy_url":""})");
  EXPECT_TRUE(validate(*s));
}

TEST(SettingsValidate, EachBound) {
  struct Case {
    const char* name;
    void (*edit)(Settings&);
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"connect 0", [](Settings& s) { s.connect_timeout_seconds = 0; }, kTimeouts},
      {"connect 1", [](Settings& s) { s.connect_timeout_seconds = 1; }, ""},
      {"connect 120", [](Settings& s) { s.connect_timeout_seconds = 120; }, ""},
      {"connect 121", [](Settings& s) { s.connect_timeout_seconds = 121; }, kTimeouts},
      {"response 0", [](Settings& s) { s.response_timeout_seconds = 0; }, kTimeouts},
      {"response 600", [](Settings& s) { s.response_timeout_seconds = 600; }, ""},
      {"response 601", [](Settings& s) { s.response_timeout_seconds = 601; }, kTimeouts},
      {"idle 0", [](Settings& s) { s.stream_idle_seconds = 0; }, kTimeouts},
      {"idle 1800", [](Settings& s) { s.stream_idle_seconds = 1800; }, ""},
      {"idle 1801", [](Settings& s) { s.stream_idle_seconds = 1801; }, kTimeouts},
      {"idle max", [](Settings& s) { s.stream_idle_seconds = UINT64_MAX; }, kTimeouts},
      {"attempts 0", [](Settings& s) { s.max_attempts = 0; }, kRetry},
      {"attempts 1", [](Settings& s) { s.max_attempts = 1; }, ""},
      {"attempts 16", [](Settings& s) { s.max_attempts = 16; }, ""},
      {"attempts 17", [](Settings& s) { s.max_attempts = 17; }, kRetry},
      {"threshold 0", [](Settings& s) { s.failure_threshold = 0; }, kRetry},
      {"threshold 20", [](Settings& s) { s.failure_threshold = 20; }, ""},
      {"threshold 21", [](Settings& s) { s.failure_threshold = 21; }, kRetry},
      {"cooldown 0", [](Settings& s) { s.cooldown_seconds = 0; }, kRetry},
      {"cooldown 3600", [](Settings& s) { s.cooldown_seconds = 3600; }, ""},
      {"cooldown 3601", [](Settings& s) { s.cooldown_seconds = 3601; }, kRetry},
  };
  for (const auto& c : cases) {
    Settings s;
    c.edit(s);
    EXPECT_EQ(message_of(s), c.message) << c.name;
  }
}

TEST(SettingsValidate, FirstFailingCheckWins) {
  Settings s;
  s.connect_timeout_seconds = 0;
  s.max_attempts = 0;
  s.proxy_mode = "bogus";
  EXPECT_EQ(message_of(s), kTimeouts);
  s.connect_timeout_seconds = 10;
  EXPECT_EQ(message_of(s), kRetry);
  s.max_attempts = 4;
  EXPECT_EQ(message_of(s), kMode);
  s.proxy_mode = "custom";
  s.proxy_url = "socks5://proxy:1080";
  EXPECT_EQ(message_of(s), kProxy);
}

TEST(SettingsValidate, ProxyModeAndUrl) {
  struct Case {
    const char* mode;
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"system", "", ""},
      {"direct", "", ""},
      {"direct", "not a url at all", ""},
      {"system", "::::", ""},
      {"System", "", kMode},
      {" direct", "", kMode},
      {"direct ", "", kMode},
      {"", "", kMode},
      {"custom", "", "mismatch"},              // Boost.URL's own message for a relative reference
      {"custom", "proxy.local:3128", kProxy},  // parses: its scheme is "proxy.local"
      {"custom", "//proxy.local:3128", "mismatch"},
      {"custom", "http://proxy.local:3128", ""},
      {"custom", "https://proxy.local", ""},
      {"custom", "HTTP://proxy.local:3128", ""},
      {"custom", "http://:@proxy.local:3128", ""},
      {"custom", "socks5://proxy.local:1080", kProxy},
      {"custom", "ftp://proxy.local", kProxy},
      {"custom", "http://user@proxy.local:3128", kProxy},
      {"custom", "http://user:pw@proxy.local:3128", kProxy},
      {"custom", "http://:pw@proxy.local:3128", kProxy},
      {"custom", "http:proxy.local", kProxy},
      {"custom", "http://", kProxy},
  };
  for (const auto& c : cases) {
    Settings s;
    s.proxy_mode = c.mode;
    s.proxy_url = c.url;
    EXPECT_EQ(message_of(s), c.message) << "mode [" << c.mode << "] url [" << c.url << "]";
  }
}

TEST(SettingsClient, ReturnsTheValidationErrorUnchanged) {
  Settings s;
  s.proxy_mode = "custom";
  s.proxy_url = "http://user:secret@proxy.local:3128";
  auto c = client(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kProxy);
  EXPECT_EQ(c.error().lines().size(), 1u);

  s.proxy_url = "http://proxy.local:3128";
  EXPECT_TRUE(client(s));
}

}  // namespace
}  // namespace vantrel::resilience
