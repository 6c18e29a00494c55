#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "resilience/async_run.hpp"
#include "resilience/client.hpp"
#include "resilience/transports.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::resilience {
namespace {

namespace asio = boost::asio;
using testing::FakeUpstream;
using testing::Reply;
using testing::run_async;

// Sets proxy variables for one test and restores them afterwards.
class ScopedProxyEnvironment {
 public:
  ScopedProxyEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Outcome {
  std::uint16_t status = 0;
  std::optional<ClientError> error;
};

// Run with transfers on the client's thread and on the caller's io_context,
// where one connection pool serves every client (and plain-HTTP loopback
// requests may skip libcurl: the proxy choice must hold there too).
class ProxyTest : public ::testing::TestWithParam<testing::Transport> {
 protected:
  ProxyTest() {
    testing::use_transport(io, GetParam());
    proxy.on_request([](const testing::RecordedRequest& r) {
      // A tunnel is refused; a forwarded request is answered by the proxy itself.
      if (r.method == "CONNECT") return Reply::json(403, "{}");
      return Reply::json(200, R"({"via":"proxy"})");
    });
    upstream.on_request(
        [](const testing::RecordedRequest&) { return Reply::json(200, R"({"via":"upstream"})"); });
  }

  Client make(const std::string& mode, const std::string& url = "") {
    Settings s;
    s.proxy_mode = mode;
    s.proxy_url = url;
    auto c = client(s);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  Outcome call(const Client& c, std::string url) {
    return run_async(io, [&c, url]() -> asio::awaitable<Outcome> {
      Request r;
      r.method = "GET";
      r.url = url;
      auto response = co_await c.send(std::move(r));
      if (!response) co_return Outcome{0, response.error()};
      co_return Outcome{response->status(), std::nullopt};
    }());
  }

  std::vector<std::string> proxy_targets() const {
    std::vector<std::string> out;
    for (const auto& r : proxy.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // A host name that is never resolved: only the proxy sees it.
  static constexpr const char* kRemote = "upstream.invalid";

  ScopedProxyEnvironment env;
  asio::io_context io;
  FakeUpstream proxy;
  FakeUpstream upstream;
};

TEST_P(ProxyTest, CustomProxyCarriesEverySchemeButLoopbackGoesDirect) {
  // The client as `client` builds it for mode "custom", plus a pinned answer
  // so that even a client that skipped the proxy would stay on loopback.
  ClientOptions options;
  options.proxy = {.mode = ProxyMode::custom, .custom_url = proxy.url(), .environment = {}};
  options.resolve = {fmt::format("{}:{}:127.0.0.1", kRemote, upstream.port())};
  auto made = Client::create(options);
  ASSERT_TRUE(made);
  Client c = *made;
  auto remote = fmt::format("{}:{}", kRemote, upstream.port());

  EXPECT_EQ(call(c, fmt::format("http://{}/v1/models", remote)).status, 200);
  auto tunnel = call(c, fmt::format("https://{}/v1/models", remote));
  ASSERT_TRUE(tunnel.error);  // the fake proxy refuses tunnels
  EXPECT_EQ(tunnel.error->kind, FailureKind::transport);
  EXPECT_EQ(call(c, upstream.url("/direct")).status, 200);
  EXPECT_EQ(call(c, fmt::format("http://localhost:{}/direct-by-name", upstream.port())).status,
            200);

  EXPECT_EQ(proxy_targets(),
            (std::vector<std::string>{fmt::format("GET http://{}/v1/models", remote),
                                      fmt::format("CONNECT {}", remote)}));
  ASSERT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(upstream.requests()[0].target, "/direct");
  EXPECT_EQ(upstream.requests()[1].target, "/direct-by-name");
}

TEST_P(ProxyTest, CustomSettingsLeaveLoopbackDirect) {
  Client c = make("custom", proxy.url());
  EXPECT_EQ(call(c, upstream.url("/loopback")).status, 200);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_P(ProxyTest, DirectIgnoresEveryVariable) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  Client c = make("direct");
  EXPECT_EQ(call(c, upstream.url("/plain")).status, 200);
  // An https request goes straight to the (plain-text) upstream and fails
  // its handshake there; the proxy never hears of it.
  auto tls = call(c, fmt::format("https://127.0.0.1:{}/tls", upstream.port()));
  EXPECT_TRUE(tls.error);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(proxy.connections_accepted(), 0u);
  EXPECT_EQ(upstream.connections_accepted(), 2u);
}

TEST_P(ProxyTest, SystemHonoursUpperCaseVariables) {
  env.set("HTTP_PROXY", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());
  Client c = make("system");
  EXPECT_EQ(call(c, upstream.url("/plain")).status, 200);
  EXPECT_TRUE(call(c, fmt::format("https://127.0.0.1:{}/tls", upstream.port())).error);
  EXPECT_EQ(proxy_targets(),
            (std::vector<std::string>{fmt::format("GET {}", upstream.url("/plain")),
                                      fmt::format("CONNECT 127.0.0.1:{}", upstream.port())}));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_P(ProxyTest, SystemHonoursNoProxy) {
  env.set("HTTP_PROXY", proxy.url());
  env.set("no_proxy", "127.0.0.1");
  Client c = make("system");
  EXPECT_EQ(call(c, upstream.url("/excluded")).status, 200);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_P(ProxyTest, SystemFallsBackToAllProxyAndKeepsWhatItReadAtBuild) {
  env.set("all_proxy", proxy.url());
  Client c = make("system");
  unsetenv("all_proxy");  // read when the client was built
  EXPECT_EQ(call(c, upstream.url("/via-all")).status, 200);
  EXPECT_EQ(proxy_targets(),
            (std::vector<std::string>{fmt::format("GET {}", upstream.url("/via-all"))}));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_P(ProxyTest, ProxyCredentialsNeverReachAnErrorText) {
  testing::RefusingPort dead;
  env.set("HTTP_PROXY", fmt::format("http://carol:pr0xy-pass@127.0.0.1:{}", dead.port()));
  Client c = make("system");
  auto outcome = call(c, upstream.url("/x"));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, FailureKind::transport);
  EXPECT_EQ(outcome.error->message.find("pr0xy-pass"), std::string::npos) << outcome.error->message;
  EXPECT_EQ(outcome.error->message.find("carol"), std::string::npos) << outcome.error->message;
}

INSTANTIATE_TEST_SUITE_P(Transfers, ProxyTest, testing::kTransports, testing::transport_test_name);

}  // namespace
}  // namespace vantrel::resilience
