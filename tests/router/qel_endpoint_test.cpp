#include "router/qel_endpoint.hpp"

#include <gtest/gtest.h>

namespace vantrel::router {
namespace {

constexpr const char* kInvalid = "Invalid Qel endpoint";
constexpr const char* kRefused =
    "Qel endpoint must use HTTPS or loopback HTTP without embedded credentials";

std::string judged(std::string endpoint) {
  config::RoutingPolicy policy;
  policy.qel_endpoint = std::move(endpoint);
  auto r = validate_qel_policy(policy);
  return r ? "ok" : r.error().message();
}

TEST(ValidateQelPolicy, AcceptsHttpsAnywhereAndHttpOnLoopback) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://qel.example/api/alpha/decisions", "ok"},
      {"https://192.168.1.5:8443/x", "ok"},
      {"HTTPS://QEL.EXAMPLE", "ok"},
      {"http://localhost", "ok"},
      {"http://localhost:8080/any/path?q=1", "ok"},
      {"http://LOCALHOST:1/", "ok"},
      {"http://127.0.0.1:9/", "ok"},
      {"http://[::1]:9/", "ok"},
      // Loopback written in forms that normalise to the two addresses.
      {"http://127.1/", "ok"},
      {"http://0x7f.0.0.1/", "ok"},
      {"http://2130706433/", "ok"},
      {"http://[0:0:0:0:0:0:0:1]/", "ok"},
      {" http://localhost/ ", "ok"},
      // Other hosts over plain HTTP.
      {"http://192.168.1.5/", kRefused},
      {"http://127.0.0.2/", kRefused},
      {"http://localhost.evil.example/", kRefused},
      {"http://[::2]/", kRefused},
      {"http://[::ffff:127.0.0.1]/", kRefused},
      // Other schemes and embedded credentials.
      {"ftp://localhost/", kRefused},
      {"ws://localhost/", kRefused},
      {"https://user@qel.example/", kRefused},
      {"https://user:secret@qel.example/", kRefused},
      {"http://user:secret@localhost/", kRefused},
      {"http://:pw@127.0.0.1/", kRefused},
      // The host is the one a request would go to: after a backslash comes
      // user information, and an IPv4 address followed by more name is that
      // name.
      {"http://localhost\\@evil.example/", kRefused},
      {"http://127.0.0.1.evil.example/", kRefused},
      {"http://127.0.0.1:80.evil/x", kInvalid},
      {"http://256.0.0.1/", kRefused},
      {"https://10.0.0.1.nip.io/", "ok"},
      // Not URLs at all.
      {"", kInvalid},
      {"qel.example/decisions", kInvalid},
      {"https://", kInvalid},
      {"http://[::1/", kInvalid},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(judged(endpoint), expected) << endpoint;
}

TEST(ValidateQelPolicy, RequestUrlIsTheCheckedText) {
  EXPECT_EQ(qel_request_url("  https://qel.example/d \n").value(), "https://qel.example/d");
  EXPECT_FALSE(qel_request_url("http://10.0.0.1/"));
}

TEST(IsDecisionsEndpoint, PathWithoutTrailingSlashesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://qel.example/api/alpha/decisions", true},
      {"https://qel.example/api/alpha/decisions/", true},
      {"https://qel.example/api/alpha/decisions///", true},
      {"https://qel.example/api/alpha/decisions?x=1", true},
      {"http://localhost:9/api/alpha/decisions#f", true},
      {"https://qel.example/api/alpha/Decisions", false},
      {"https://qel.example/api/alpha/decisions/x", false},
      {"https://qel.example/v1/chat/completions", false},
      {"/api/alpha/decisions", false},
      {"", false},
  };
  for (const auto& [endpoint, expected] : cases)
    EXPECT_EQ(is_decisions_endpoint(endpoint), expected) << endpoint;
}

}  // namespace
}  // namespace vantrel::router
