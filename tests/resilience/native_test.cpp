// Plain-HTTP exchanges that skip libcurl on a one-thread io_context: what
// they write must be what libcurl writes, and what they read must end the
// same way.

#include "resilience/native.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resilience/async_run.hpp"
#include "resilience/client.hpp"
#include "resilience/raw_upstream.hpp"
#include "resilience/send_and_read.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::resilience {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawUpstream;
using testing::Read;
using testing::run_async;
using testing::send_and_read;

Client direct_client() {
  ClientOptions options;
  options.proxy.mode = ProxyMode::direct;
  return *Client::create(options);
}

// One io_context per transport: libcurl on the client's thread, and the
// native exchange on a one-thread io_context.
struct Transports {
  Read libcurl(const Request& request) {
    return run_async(curl_io, send_and_read(client, request));
  }
  Read native(const Request& request) {
    return run_async(native_io, send_and_read(client, request));
  }

  Transports() { drive_transfers_on(native_io, true); }
  asio::io_context curl_io;
  asio::io_context native_io;
  Client client = direct_client();
};

Request make(std::string method, std::string url, Headers headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(NativeTransport, WritesRequestsByteForByteAsLibcurlDoes) {
  RawUpstream server([](std::size_t) {
    return RawUpstream::Step{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  });
  auto url = [&](std::string_view path) { return server.url(path); };
  std::vector<Request> requests = {
      make(
          "POST", url("/v1/chat/completions"),
          {{"content-type", "application/json"}, {"Authorization", "Bearer sk-1"}, {"X-Empty", ""}},
          R"({"model":"m"})"),
      make("POST", url("/empty-body")),
      make("GET", url("/v1/models?limit=2&after=x%20y"), {{"Accept", "application/json"}}),
      make("GET", url("")),
      make("GET", url("?only=query")),
      make("GET", url("/fragment#dropped")),
      make("PUT", url("/put"), {{"Content-Length", "4"}}, "abcd"),
      make("DELETE", url("/delete")),
      make("PATCH", url("/patch"), {}, "x"),
      make("HEAD", url("/head")),
      make("GET", fmt::format("http://localhost:{}/by-name", server.port()),
           {{"Host", "example.test"}}),
  };
  Transports transports;
  auto compare = [&](RawUpstream& on, const Request& request) {
    SCOPED_TRACE(request.method + " " + request.url);
    auto before = on.requests().size();
    auto curl = transports.libcurl(request);
    ASSERT_FALSE(curl.error) << curl.error->message;
    auto native = transports.native(request);
    ASSERT_FALSE(native.error) << native.error->message;
    auto recorded = on.requests();
    ASSERT_EQ(recorded.size(), before + 2);
    EXPECT_EQ(recorded[before + 1], recorded[before]);
  };
  for (const auto& request : requests) compare(server, request);

  // An IPv6 literal, where the machine has IPv6 loopback.
  std::optional<RawUpstream> v6;
  try {
    v6.emplace([](std::size_t) { return RawUpstream::Step{"HTTP/1.1 204 No Content\r\n\r\n"}; },
               true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  compare(*v6, make("POST", v6->url("/v1/messages"), {{"x-api-key", "k"}}, "{}"));
}

TEST(NativeTransport, ReadsEveryFramingAsLibcurlDoes) {
  struct Case {
    const char* name;
    std::string reply;
    bool close;
  };
  const Case cases[] = {
      {"chunked_extensions_trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\ndata\r\n3 "
       ";x\r\n-ok\r\n0;end\r\nX-T: 1\r\n\r\n",
       false},
      {"close_delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", true},
      {"interim_then_final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok", false},
      {"folded_header", "HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 0\r\n\r\n", false},
      {"short_length_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"empty_reply", "", true},
      {"malformed_chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n", true},
      {"malformed_status", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream server([&](std::size_t) { return RawUpstream::Step{c.reply, c.close}; });
    Transports transports;
    auto curl = transports.libcurl(make("GET", server.url("/")));
    auto native = transports.native(make("GET", server.url("/")));
    EXPECT_EQ(native.status, curl.status);
    EXPECT_EQ(native.body(), curl.body());
    ASSERT_EQ(native.headers.size(), curl.headers.size());
    for (std::size_t i = 0; i < curl.headers.size(); ++i) {
      EXPECT_EQ(native.headers[i].name, curl.headers[i].name);
      EXPECT_EQ(native.headers[i].value, curl.headers[i].value);
    }
    ASSERT_EQ(native.error.has_value(), curl.error.has_value())
        << (curl.error ? curl.error->message : "") << (native.error ? native.error->message : "");
    if (native.error) {
      EXPECT_EQ(native.error->kind, FailureKind::transport);
      EXPECT_FALSE(native.error->message.empty());
    }
  }
}

TEST(NativeTransport, AnswerBeforeTheWholeBodyWasTakenReachesTheCaller) {
  // A server that refuses a large upload at once and hangs up.
  RawUpstream server([](std::size_t) {
    return RawUpstream::Step{.reply =
                                 "HTTP/1.1 413 Payload Too Large\r\nContent-Length: "
                                 "8\r\nConnection: close\r\n\r\ntoo big!",
                             .early = true};
  });
  Transports transports;
  Request upload = make("POST", server.url("/v1/chat/completions"),
                        {{"Content-Type", "application/json"}}, std::string(32 << 20, 'x'));
  auto curl = transports.libcurl(upload);
  auto native = transports.native(upload);
  EXPECT_EQ(curl.status, 413) << (curl.error ? curl.error->message : "");
  EXPECT_EQ(native.status, 413) << (native.error ? native.error->message : "");
  EXPECT_EQ(native.body(), "too big!");
}

TEST(NativeTransport, KeptConnectionClosedByTheServerIsReplacedAndTheRequestSucceeds) {
  // Closed while idle (seen before reuse), or closed on reading the next
  // request without answering (the request goes once more, on a new connection).
  for (bool silent_on_second : {false, true}) {
    SCOPED_TRACE(silent_on_second);
    RawUpstream server([&](std::size_t n) {
      const std::string ok = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", n);
      if (n == 0) return RawUpstream::Step{ok, !silent_on_second};
      if (n == 1 && silent_on_second) return RawUpstream::Step{"", false, true};
      return RawUpstream::Step{ok};
    });
    Transports transports;
    auto first = transports.native(make("GET", server.url("/1")));
    ASSERT_FALSE(first.error) << first.error->message;
    auto second = transports.native(make("POST", server.url("/2"), {}, "body"));
    ASSERT_FALSE(second.error) << second.error->message;
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(server.connections(), 2u);
    auto recorded = server.requests();
    EXPECT_EQ(recorded.back().substr(0, 8), "POST /2 ");
  }
}

TEST(NativeTransport, CancelMidBodyClosesTheConnectionAndTheNextRequestOpensAnother) {
  testing::FakeUpstream upstream;
  testing::Reply endless = testing::Reply::sse({"data: 1\n\n"});
  endless.end = testing::Reply::End::stall;
  upstream.push(endless);
  upstream.push(testing::Reply::json(200, "{}"));
  asio::io_context io;
  drive_transfers_on(io, true);
  Client client = direct_client();
  auto first = run_async(io, [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(make("GET", upstream.url("/stream")));
    auto chunk = co_await response->next_chunk();
    co_return chunk&&* chunk ? **chunk : "";
  }());  // the response is dropped mid-body
  EXPECT_EQ(first, "data: 1\n\n");
  EXPECT_TRUE(upstream.wait_for_closed(1));
  auto second = run_async(io, send_and_read(client, make("GET", upstream.url("/next"))));
  ASSERT_FALSE(second.error) << second.error->message;
  EXPECT_EQ(second.body(), "{}");
  EXPECT_EQ(upstream.connections_accepted(), 2u);
}

TEST(NativeTransport, RefusedConnectionReadsLikeLibcurl) {
  testing::RefusingPort dead;
  asio::io_context io;
  drive_transfers_on(io, true);
  Client client = direct_client();
  auto out = run_async(io, send_and_read(client, make("GET", dead.url("/"))));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, FailureKind::transport);
  EXPECT_TRUE(out.error->message.starts_with(
      fmt::format("Failed to connect to 127.0.0.1 port {} after ", dead.port())))
      << out.error->message;
  EXPECT_TRUE(out.error->message.ends_with(": Connection refused")) << out.error->message;
}

TEST(NativeTransport, OnlyDirectPlainHttpToKnownAddressesSkipsLibcurl) {
  auto with_proxy = [](std::string no_proxy) {
    detail::EngineOptions o;
    o.proxy = {
        .mode = ProxyMode::system,
        .custom_url = "",
        .environment = {.http = "http://proxy:3128", .https = "", .all = "", .no_proxy = no_proxy}};
    return o;
  };
  detail::EngineOptions direct;
  direct.proxy.mode = ProxyMode::direct;
  detail::EngineOptions pinned = direct;
  pinned.resolve = {"127.0.0.1:8080:10.0.0.1"};
  struct Case {
    std::string url;
    detail::EngineOptions options;
    bool native;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", direct, true},
      {"http://[::1]:8080/v1", direct, true},
      {"http://LOCALHOST:11434/api", direct, true},
      {"http://10.1.2.3/v1", direct, true},
      {"https://127.0.0.1:8080/v1", direct, false},
      {"http://model.example/v1", direct, false},
      {"http://user:pw@127.0.0.1:8080/v1", direct, false},
      {"http://127.0.0.1:8080/a/../b", direct, false},
      {"http://127.0.0.1:8080/a b", direct, false},
      {"http://127.0.0.1:8080/v1", pinned, false},
      {"http://127.0.0.1:9090/v1", pinned, true},
      {"http://127.0.0.1:8080/v1", with_proxy(""), false},
      {"http://127.0.0.1:8080/v1", with_proxy("localhost, 127.0.0.1"), true},
      {"http://127.0.0.1:8080/v1", with_proxy("*"), true},
      {"http://127.0.0.1:8080/v1", with_proxy("127.0.0.0/8"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::wire_request(make("GET", c.url), c.options).has_value(), c.native) << c.url;
  }
  Request chunked = make("POST", "http://127.0.0.1:8080/", {{"Transfer-Encoding", "chunked"}}, "x");
  EXPECT_FALSE(detail::wire_request(chunked, direct));
}

// One thread sending to several upstreams in turn: each head names its own
// URL's target and host, however often the URLs alternate.
TEST(NativeTransport, EachHeadNamesItsOwnUrl) {
  detail::EngineOptions direct;
  direct.proxy.mode = ProxyMode::direct;
  struct Case {
    std::string_view url;
    std::string_view start;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat?x=1",
       "GET /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"},
      {"http://[::1]/v2", "GET /v2 HTTP/1.1\r\nHost: [::1]\r\n"},
      {"http://localhost:11434", "GET / HTTP/1.1\r\nHost: localhost:11434\r\n"},
      {"http://127.0.0.1:8080/v1/chat?", "GET /v1/chat? HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto wire = detail::wire_request(make("GET", std::string(c.url)), direct);
      ASSERT_TRUE(wire) << c.url;
      EXPECT_TRUE(wire->head.starts_with(c.start)) << wire->head;
    }
    EXPECT_FALSE(detail::wire_request(make("GET", "http://user:pw@127.0.0.1:8080/v1"), direct));
  }
}

}  // namespace
}  // namespace vantrel::resilience
