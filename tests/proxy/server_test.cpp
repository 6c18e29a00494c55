// Black-box tests of the gateway server: a real gateway on a free loopback
// port, a real configuration store, requests written byte by byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/errors.hpp"
#include "proxy/gateway_fixture.hpp"
#include "support/records.hpp"

namespace vantrel::proxy::testing {
namespace {

using vantrel::testing::http_request;
using vantrel::testing::HttpAnswer;
using vantrel::testing::HttpConnection;

// Header arguments in these tests are whole lines that end in CRLF, so several can be joined by
// plain concatenation. A test that wants a POST without a content type passes "" in place of this
// default.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

using vantrel::testing::provider;

config::Model model(std::string id, std::string provider_id, bool enabled) {
  // The id is copied here because the next two lines still need it; provider_id is not used again
  // and can be moved.
  config::Model m = vantrel::testing::model(id, std::move(provider_id), enabled);
  // The upstream name differs from the id, so an expected catalog id such as p1/up-m1 shows that
  // model_id was used and not the configuration's own key m1.
  m.model_id = "up-" + id;
  m.name = "Model " + id;
  return m;
}

// The id also feeds the display name, so route "r1" is expected in the catalog as vantrel/r1 with
// the name "Route r1".
config::RouteRule route(std::string id, std::vector<std::string> models, bool enabled) {
  config::RouteRule r;
  r.id = id;
  r.name = "Route " + id;
  r.strategy = vantrel::config::RouteStrategy::Fixed;
  r.model_ids = std::move(models);
  r.enabled = enabled;
  return r;
}

std::string get(std::string_view target, std::uint16_t port, std::string_view headers = {}) {
  return http_request("GET", target, port, headers);
}

// Tests that write their own Transfer-Encoding or Content-Length do not use this helper: they call
// http_request directly with a final false.
std::string post(std::string_view target, std::uint16_t port, std::string_view body,
                 std::string_view headers = kJson) {
  return http_request("POST", target, port, headers, body);
}

TEST_F(GatewayTest, HealthAndCatalogOfAnEmptyConfiguration) {
  start();
  auto health = exchange(get("/health", port()));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("content-type"), "application/json");
  // The whole body is compared as text, so key order and the version literal count too: a change
  // of the reported version has to be made here as well.
  EXPECT_EQ(health->body,
            R"({"models":0,"service":"vantrel-local-router","status":"ok","version":"0.1.7"})");

  auto catalog = exchange(get("/v1/models", port()));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->status, 200);
  EXPECT_EQ(catalog->body, R"({"data":[],"object":"list"})");

  // HTTP sends no body after a HEAD answer although Content-Length still gives the size of the GET
  // body, so the reader must not wait for those bytes.
  auto head = exchange(http_request("HEAD", "/health", port()), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(health->body.size()));
}

TEST_F(GatewayTest, HealthCountsEnabledModelsAndCatalogOffersWhatCanServe) {
  edit([](config::AppConfig& c) {
    // The models cover four situations: m1 can serve, m2 is itself disabled, m3 belongs to a
    // disabled provider, and m4 names a provider that is not configured.
    c.providers = {provider("p1", true), provider("p2", false)};
    c.models = {model("m1", "p1", true), model("m2", "p1", false), model("m3", "p2", true),
                model("m4", "gone", true)};
    // r2 has only a disabled candidate and cannot be offered; r3 is disabled.
    c.routes = {route("r1", {"m1"}, true), route("r2", {"m2"}, true), route("r3", {"m1"}, false)};
    // The second and third values come back as the id and name of the answered entry; the first
    // does not appear in the answer.
    c.agent_catalogs["codex"] = {{"model/m2", "p1/up-m2", "Saved m2"}};
  });
  start();

  auto health = exchange(get("/health", port()));
  ASSERT_TRUE(health);
  // Three are counted: m1, m3 and m4. The count looks at a model's own flag, not at whether its
  // provider is enabled or even exists, so it can exceed what the catalog offers.
  EXPECT_EQ(health->body,
            R"({"models":3,"service":"vantrel-local-router","status":"ok","version":"0.1.7"})");

  // Of the four models m1 alone is left, and of the three routes r1 alone. This is the catalog
  // worked out from the configuration, for callers that name no agent.
  const std::string built =
      R"({"data":[{"created":0,"id":"p1/up-m1","name":"Model m1","object":"model","owned_by":"vantrel"},)"
      R"({"created":0,"id":"vantrel/r1","name":"Route r1","object":"model","owned_by":"vantrel"}],"object":"list"})";
  struct Case {
    std::string agent_header;
    std::string body;
  };
  // The agent name is matched with its case: "Codex" does not find the catalog saved under
  // "codex". A readable name without a saved catalog gets an empty list, not the built one, which
  // is kept for a missing or unreadable header.
  for (
      const Case& c : std::vector<Case>{
          {"", built},
          // A saved catalog is answered as saved, even for a model disabled since.
          {"x-vantrel-agent: codex\r\n",
           R"({"data":[{"created":0,"id":"p1/up-m2","name":"Saved m2","object":"model","owned_by":"vantrel"}],"object":"list"})"},
          {"x-vantrel-agent: Codex\r\n", R"({"data":[],"object":"list"})"},
          {"x-vantrel-agent: never-connected\r\n", R"({"data":[],"object":"list"})"},
          // A value that is not visible ASCII names no agent.
          {"x-vantrel-agent: c\xC3\xB6"
           "dex\r\n",
           built},
      }) {
    auto answer = exchange(get("/v1/models", port(), c.agent_header));
    ASSERT_TRUE(answer) << c.agent_header;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body) << c.agent_header;
  }
  // Neither route leaves a request-log row.
  EXPECT_TRUE(store_->request_logs("")->empty());
}

// The pause check has to come before routing, method and body checks. Without it these posts would
// differ: the unknown path gives an empty 404, a POST to /health gives 405, and a text/plain body
// gives 415.
TEST_F(GatewayTest, PausedGatewayRefusesEveryPostButServesGetAndPreflight) {
  start();
  handle_->pause();
  // The message comes from the shared constant, so its wording can change without touching this
  // test; the code, the type and the key order are fixed here.
  const std::string paused_body = R"({"error":{"code":"gateway_paused","message":")" +
                                  std::string(kPausedMessage) + R"(","type":"not_found_error"}})";
  for (const std::string& request :
       {post("/v1/chat/completions", port(), R"({"model":"m"})"),
        post("/no/such/route", port(), "{}"), post("/health", port(), "{}"),
        post("/v1/messages", port(), "not json", "Content-Type: text/plain\r\n")}) {
    auto answer = exchange(request);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, 404) << request;
    EXPECT_EQ(answer->body, paused_body);
    EXPECT_EQ(answer->header("content-type"), "application/json");
    // A paused gateway stays paused until someone resumes it, so clients that honour this header
    // are told not to repeat the request.
    EXPECT_EQ(answer->header("x-should-retry"), "false");
    // Bodies refused by a running gateway do carry this id; its absence shows that a paused
    // request is turned away before it is given one.
    EXPECT_FALSE(answer->header("x-vantrel-request-id"));
  }
  auto health = exchange(get("/health", port()));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto catalog = exchange(get("/v1/models", port()));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->status, 200);
  auto preflight =
      exchange(http_request("OPTIONS", "/v1/chat/completions", port(),
                            "Origin: http://localhost\r\nAccess-Control-Request-Method: POST\r\n"));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  // The preflight has to keep working while paused: otherwise a browser would hide the paused
  // answer behind a cross-origin failure.
  EXPECT_EQ(preflight->header("access-control-allow-origin"), "http://localhost");

  // Resumed, a refused body is logged: the only row is that one.
  handle_->resume();
  auto refused = exchange(post("/v1/responses", port(), "{}", "Content-Type: text/plain\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  auto rows = logs(1);
  // One row after five posts: the four sent during the pause left none.
  ASSERT_EQ(rows.size(), 1u);
  // The endpoint is logged without its /v1/ prefix. Gemini paths, by contrast, keep their v1beta/
  // prefix.
  EXPECT_EQ(rows[0].endpoint, "responses");
}

TEST_F(GatewayTest, RefusedBodiesAreAnsweredInPlainTextAndLogged) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string_view body_prefix;
    std::string_view endpoint;
  };
  // The content type is judged before the content: valid JSON sent as text/plain, or with no type
  // at all, gets 415. With the right type, an empty body counts as JSON that cannot be parsed,
  // while the chunk size "zz", which is not hexadecimal, fails earlier, when the body is read.
  std::vector<Case> cases = {
      {post("/v1/messages", port(), R"({"model":"m"})", "Content-Type: text/plain\r\n"), 415,
       "Expected request with `Content-Type: application/json`", "messages"},
      {post("/v1/chat/completions", port(), R"({"model":"m"})", ""), 415,
       "Expected request with `Content-Type: application/json`", "chat/completions"},
      {post("/v1/chat/completions", port(), R"({"model":)"), 400,
       "Failed to parse the request body as JSON: ", "chat/completions"},
      {post("/v1/responses", port(), ""), 400,
       "Failed to parse the request body as JSON: ", "responses"},
      {http_request("POST", "/v1/messages", port(),
                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                    "zz\r\n{}\r\n0\r\n\r\n", false),
       400, "Failed to buffer the request body: ", "messages"},
      {post("/v1beta/models/gemini-pro:generateContent", port(), "[", kJson), 400,
       "Failed to parse the request body as JSON: ", "v1beta/models/gemini-pro:generateContent"},
  };
  for (const Case& c : cases) {
    auto answer = exchange(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status, c.status) << c.request;
    // Only the prefix is compared, because what follows it is the detail of the particular
    // failure.
    EXPECT_TRUE(answer->body.starts_with(c.body_prefix)) << answer->body;
    EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer->header("x-vantrel-request-id"));
  }
  auto rows = logs(cases.size());
  for (const auto& row : rows) {
    // All refusals share one logged error text, although the answers sent to the agent differ.
    EXPECT_EQ(row.error, kInvalidBodyError);
    // The model stays empty even for the two cases whose body names "m": a refused body is not
    // searched for a model.
    EXPECT_EQ(row.requested_model, "");
    EXPECT_FALSE(row.streaming);
    EXPECT_EQ(row.status, "error");
    // Rows are looked up by content, so the test does not depend on the order in which they were
    // stored. The status is part of the match because messages and chat/completions both occur
    // with 415 and with 400.
    auto match = std::find_if(cases.begin(), cases.end(), [&](const Case& c) {
      return c.endpoint == row.endpoint && c.status == row.status_code;
    });
    EXPECT_NE(match, cases.end()) << row.endpoint << " " << row.status_code;
  }
}

// A JSON document of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  std::string body = R"({"pad":")";
  // The opening text is 8 bytes and the closing quote and brace are 2, so a size of 100 gets 90
  // fill bytes. The size must be at least 10: below that the unsigned subtraction wraps to a huge
  // count.
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

TEST_F(GatewayTest, BodyLimitIsThirtyTwoMebibytesInclusive) {
  start();
  const std::size_t limit = 32u * 1024 * 1024;

  auto at_limit = exchange(post("/v1/chat/completions", port(), json_of_size(limit)));
  ASSERT_TRUE(at_limit);
  // The document is valid JSON, so neither the size check nor the parser may refuse it. With no
  // models configured it cannot be served, and the status that results is left open here.
  EXPECT_NE(at_limit->status, 413);
  EXPECT_NE(at_limit->status, 400);

  // Declared beyond the limit: refused at once; the body still sent is
  // drained so that the agent reads the answer rather than a reset.
  auto declared = exchange(post("/v1/chat/completions", port(), json_of_size(limit + 1)));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "Failed to buffer the request body: length limit exceeded");

  // Chunked beyond the limit: refused when the reader passes it.
  std::string chunked =
      http_request("POST", "/v1/messages", port(),
                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "", false);
  const std::string chunk(1024 * 1024, ' ');
  // The hexadecimal size 100000 is 1048576 bytes, one chunk of 1 MiB, so 33 chunks exceed the
  // limit by one. No Content-Length announces this; it shows only as the bytes are counted. Spaces
  // alone are not JSON, so 413 also shows that size was judged before parsing.
  for (int k = 0; k < 33; ++k) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto streamed = exchange(chunked);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 413);
  // Bodies refused for their length are logged like the others: one row for each of the three
  // posts.
  logs(3);
}

TEST_F(GatewayTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  HttpConnection connection(port());
  // One byte, as the Content-Length below declares. It is incomplete JSON, so the final 400 shows
  // that the byte sent after the interim answer really arrived and was parsed.
  const std::string body = "{";
  // Only the head goes out here. Had the body been sent along, the test could not tell whether the
  // gateway answers before it has the body.
  ASSERT_TRUE(connection.send(http_request(
      "POST", "/v1/chat/completions", port(),
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1\r\n", "",
      false)));
  auto interim = connection.read_answer(false, true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.send(body));
  auto answer = connection.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
}

TEST_F(GatewayTest, DefaultNotFoundAndMethodNotAllowed) {
  start();
  struct Case {
    std::string request;
    int status;
    std::optional<std::string> allow;
  };
  // A trailing slash or an extra segment makes a different, unknown path and gives 404. A known
  // path with the wrong method gives 405 and lists what it accepts; the GET routes also list HEAD.
  for (const Case& c : std::vector<Case>{
           {get("/nope", port()), 404, std::nullopt},
           {get("/health/", port()), 404, std::nullopt},
           {get("/v1/chat/completions/extra", port()), 404, std::nullopt},
           {post("/health", port(), "{}"), 405, "GET,HEAD"},
           {get("/v1/messages", port()), 405, "POST"},
           {http_request("DELETE", "/v1/models", port()), 405, "GET,HEAD"},
       }) {
    auto answer = exchange(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status, c.status) << c.request;
    EXPECT_EQ(answer->body, "");
    // An empty optional means that the header must be absent, so the 404 cases check that no Allow
    // is sent.
    EXPECT_EQ(answer->header("allow"), c.allow) << c.request;
  }
}

TEST_F(GatewayTest, CrossOriginPerOrigin) {
  start();
  struct Case {
    std::string origin_header;
    int status;
    std::optional<std::string> allow_origin;
  };
  // This is the gateway's own address with the port it really bound. It is still refused: being
  // local does not make an origin acceptable, as the accepted ones are matched as given.
  const std::string numeric_loopback =
      "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n";
  for (const Case& c : std::vector<Case>{
           {"", 200, std::nullopt},
           {"Origin: http://localhost\r\n", 200, "http://localhost"},
           {"Origin: vantrel://app\r\n", 200, "vantrel://app"},
           // Any other origin is a web page: refused before anything runs.
           {numeric_loopback, 403, std::nullopt},
           {"Origin: https://evil.example\r\n", 403, std::nullopt},
           {"Origin: null\r\n", 403, std::nullopt},
       }) {
    // Each origin is tried with a plain GET as well as an OPTIONS request, because a refusal must
    // not depend on the browser sending a preflight first.
    for (const std::string& request :
         {get("/health", port(), c.origin_header),
          http_request("OPTIONS", "/v1/messages", port(), c.origin_header)}) {
      auto answer = exchange(request);
      ASSERT_TRUE(answer) << request;
      EXPECT_EQ(answer->status, c.status) << request;
      EXPECT_EQ(answer->header("access-control-allow-origin"), c.allow_origin) << request;
    }
  }
  auto preflight =
      exchange(http_request("OPTIONS", "/v1/messages", port(), "Origin: http://localhost\r\n"));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(preflight->header("access-control-allow-headers"), "authorization,content-type,accept");
  EXPECT_EQ(preflight->body, "");

  // A refused cross-origin POST never reaches the handler: nothing is logged.
  auto refused = exchange(post("/v1/messages", port(), "{}",
                               "Origin: https://evil.example\r\nContent-Type: text/plain\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The code is the number 403 here, whereas the paused answer carries a string code; clients that
  // read the field meet both kinds.
  EXPECT_EQ(
      refused->body,
      R"({"error":{"code":403,"message":"Origin is not allowed","type":"vantrel_proxy_error"}})");
  // The same post without an Origin serves as the control: it reaches the handler, gets 415 and is
  // logged, so the single row expected below belongs to it and not to the refused one.
  auto accepted = exchange(post("/v1/messages", port(), "{}", "Content-Type: text/plain\r\n"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 415);
  logs(1);
}

TEST_F(GatewayTest, HostMustNameThisGateway) {
  start();
  const std::string p = std::to_string(port());
  struct Case {
    std::string request;
    int status;
  };
  // Both name and port must match. A Host without a port means the default port 80 and is refused,
  // and so is an HTTP/1.0 request without any Host. The requests are written out in full because
  // the Host field is what varies.
  for (const Case& c : std::vector<Case>{
           {"GET /health HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", 200},
           {"GET /health HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
           {"GET /health HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403},
           {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
           {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
           {"GET /health HTTP/1.0\r\n\r\n", 403},
       }) {
    auto answer = exchange(c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status, c.status) << c.request;
  }
}

TEST_F(GatewayTest, MalformedHeadsAreRefused) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // The head is left open, without its blank line, so that each case can add its transfer headers
  // and then end it.
  const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\n" + host + std::string(kJson);
  struct Case {
    std::string request;
    int status;
  };
  // Two Host fields are refused even when they are equal. Splitting the codings over two fields
  // gives the same 501 as listing them in one. The padding value alone is 65536 bytes, so the
  // request line and the other headers take the head past the limit.
  for (const Case& c : std::vector<Case>{
           // Which of two Host or Origin fields counts would be a guess.
           {"GET /health HTTP/1.1\r\n" + host + host + "\r\n", 400},
           {"GET /health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
           {"GET /health HTTP/1.1\r\n" + host +
                "Origin: http://localhost\r\nOrigin: http://evil.example\r\n\r\n",
            400},
           // A transfer coding the gateway cannot undo is not read as plain.
           {chat + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
           {chat +
                "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
            501},
           {chat + "Transfer-Encoding: gzip\r\n\r\n{}", 501},
           // A head over 64 KiB.
           {"GET /health HTTP/1.1\r\n" + host + "X-Padding: " + std::string(64 * 1024, 'p') +
                "\r\n\r\n",
            431},
       }) {
    auto answer = exchange(c.request);
    // The request is cut to 200 characters because one case would otherwise print 64 KiB of
    // padding.
    ASSERT_TRUE(answer) << c.request.substr(0, 200);
    EXPECT_EQ(answer->status, c.status) << c.request.substr(0, 200);
  }
  // Nothing was forwarded or logged.
  EXPECT_TRUE(store_->request_logs("")->empty());
}

TEST_F(GatewayTest, KeepAliveAndPipelining) {
  start();
  HttpConnection connection(port());
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(connection.send(get("/health", port())));
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // Two requests in one write, a refused body between them.
  ASSERT_TRUE(
      connection.send(post("/v1/messages", port(), "[", kJson) + get("/v1/models", port())));
  // Answers come back in the order of the requests. The refused body must be consumed exactly and
  // the connection kept open, or the second request would be misread or lost.
  auto first = connection.read_answer();
  auto second = connection.read_answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 400);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"data":[],"object":"list"})");
}

TEST_F(GatewayTest, GeminiRouteAnswersTokenCountsAndActionsAndLogsEachRequest) {
  start();
  struct Case {
    std::string operation;
    std::string body;
    int status;
    std::string answer;
  };
  // The expected counts fit a quarter of the body's length, rounded down but at least 1: 16 bytes
  // give 4, 15 give 3 and 2 give 1. A colon inside the model name is allowed, as in
  // a:b:countTokens. A missing action is a 400, an unknown one a 501, and a known one without
  // contents a 400 again.
  for (
      const Case& c : std::vector<Case>{
          {"gemini-pro:countTokens", "{}", 200, R"({"totalTokens":1})"},
          {"gemini-pro:countTokens", R"({"b":"xx","a":1})", 200, R"({"totalTokens":4})"},
          {"a:b:countTokens", R"({"contents":[]})", 200, R"({"totalTokens":3})"},
          {"gemini-pro", "{}", 400,
           R"({"error":{"code":400,"message":"Invalid Gemini action","type":"vantrel_proxy_error"}})"},
          {"gemini-pro:embedContent", "{}", 501,
           R"({"error":{"code":501,"message":"Unsupported Gemini action","type":"vantrel_proxy_error"}})"},
          {"gemini-pro:generateContent", "{}", 400,
           R"({"error":{"code":400,"message":"Missing Gemini contents","type":"vantrel_proxy_error"}})"},
      }) {
    auto answer = exchange(post("/v1beta/models/" + c.operation, port(), c.body));
    ASSERT_TRUE(answer) << c.operation;
    EXPECT_EQ(answer->status, c.status) << c.operation;
    EXPECT_EQ(answer->body, c.answer) << c.operation;
    EXPECT_TRUE(answer->header("x-vantrel-request-id"));
  }
  // Token counts and refused actions are logged too, so six requests give six rows.
  auto rows = logs(6);
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& row : rows)
    EXPECT_TRUE(row.endpoint.starts_with("v1beta/models/")) << row.endpoint;
}

TEST_F(GatewayTest, GeminiCaptureNamesModelAndStreaming) {
  start();
  const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  auto streamed =
      exchange(post("/v1beta/models/gemini-pro:streamGenerateContent?alt=sse", port(), body));
  // The status is not checked: no provider is configured, and what matters here is the row that
  // the request leaves.
  ASSERT_TRUE(streamed);
  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  // The query string is not part of the logged endpoint.
  EXPECT_EQ(rows[0].endpoint, "v1beta/models/gemini-pro:streamGenerateContent");
  // The body holds neither a model nor a stream flag, so both this value and the next have to come
  // from the URL.
  EXPECT_EQ(rows[0].requested_model, "gemini-pro");
  EXPECT_TRUE(rows[0].streaming);

  auto plain = exchange(post("/v1beta/models/gemini-pro:generateContent", port(), body));
  ASSERT_TRUE(plain);
  rows = logs(2);
  // The leading colon matters: the first row ends in ":streamGenerateContent" and so does not
  // match, whichever order the rows come in.
  auto row = std::find_if(rows.begin(), rows.end(),
                          [](const auto& r) { return r.endpoint.ends_with(":generateContent"); });
  ASSERT_NE(row, rows.end());
  EXPECT_FALSE(row->streaming);
}

bool port_accepts(std::uint16_t port) {
  HttpConnection connection(port, 1);
  return connection.connected();
}

TEST_F(GatewayTest, StopClosesIdleConnectionsAtOnce) {
  start();
  HttpConnection idle(port());
  ASSERT_TRUE(idle.send(get("/health", port())));
  // Reading the whole answer first is what makes the connection idle; otherwise the stop might
  // find it in the middle of a request.
  ASSERT_TRUE(idle.read_answer());
  // The port is kept before the stop so that it can still be tried afterwards.
  const std::uint16_t bound = port();
  auto elapsed = stop();
  // Two seconds is well below the five that a busy connection is granted, so passing shows that
  // idle connections are not waited for.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(port_accepts(bound));
}

TEST_F(GatewayTest, StopAbortsARequestStillInProgressAfterFiveSeconds) {
  start();
  ProxyHandle& handle = *handle_;
  // A request whose body never finishes arriving keeps its connection busy.
  // The 100 Continue tells that the gateway is reading the body: only then
  // is the connection known to be in a request (its bytes may reach the
  // gateway after a later connection's on a loaded machine).
  HttpConnection busy(port());
  ASSERT_TRUE(busy.send(http_request("POST", "/v1/chat/completions", port(),
                                     "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 100\r\n",
                                     "", false)));
  auto go_on = busy.read_answer(false, true);
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  // These are 5 of the 100 declared bytes, so the gateway goes on waiting for the other 95 until
  // the stop aborts it.
  ASSERT_TRUE(busy.send("{\"a\":"));
  const std::uint16_t bound = port();
  // The task is copied before the stop so that it can still be asked about its state once the stop
  // has returned.
  ServerTask task = handle.server;
  auto elapsed = stop();
  // The lower bound leaves 100 ms of slack for clock and timer differences, the upper one 1.5 s
  // for a slow machine. A shorter time would mean that the request was cut off before its grace
  // period was over.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6500));
  EXPECT_TRUE(task.finished());
  // The aborted connection's coroutine had ended when the stop returned: it
  // no longer holds the server, whose listener belongs to the caller's
  // io_context.
  EXPECT_TRUE(boost::asio::co_spawn(io_, task.wait_unwound(std::chrono::seconds(0)),
                                    boost::asio::use_future)
                  .get());
  EXPECT_FALSE(port_accepts(bound));
}

TEST_F(GatewayTest, BindConflictFailsWithTheSystemError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at the bind; getsockname then tells
  // which. A fixed number could already be in use on the machine running the test.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t taken = ntohs(address.sin_port);
  // The gateway is given the port that the test's own socket holds and is listening on.
  edit([&](config::AppConfig& c) { c.port = taken; });

  // The start function is called directly because the failure itself, returned as a value, is what
  // the test examines.
  auto handle = proxy::start(io_, store_);
  ASSERT_FALSE(handle);
  // The chain must be the bare system text for the failed bind, without any context added in
  // front.
  EXPECT_EQ(handle.error().chain(), "Address already in use");
  ::close(fd);
}

TEST_F(GatewayTest, RestartBeginsWithNoCircuitsNoSessionRoutesAndNotPaused) {
  start();
  handle_->pause();
  {
    auto lease = handle_->health.acquire("m1");
    ASSERT_TRUE(lease);
    // A 429 result is what gives m1 a health status. Completing through std::move spends the
    // lease, so it must not be used again.
    std::move(*lease).complete(429, std::nullopt, store_->read().gateway);
  }
  // A null value is enough, as only the number of remembered sessions is checked.
  handle_->session_routes->insert("session", nullptr);
  // These checks confirm that there is state to lose; without them, the empty results after the
  // restart would prove nothing. Pausing does not count as stopping: the handle still reports that
  // it is running.
  ASSERT_FALSE(handle_->health.statuses().empty());
  ASSERT_EQ(handle_->session_routes->size(), 1u);
  ASSERT_TRUE(handle_->running());

  const std::uint16_t previous = port();
  stop();
  // Asking for the same port again also shows that the stop released it, so that it can be bound
  // at once.
  edit([&](config::AppConfig& c) { c.port = previous; });
  // A fatal assertion inside a helper ends only that helper. This wrapper ends the test as well,
  // so the lines below do not use a gateway that failed to start.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(port(), previous);
  EXPECT_TRUE(handle_->running());
  EXPECT_FALSE(handle_->is_paused());
  EXPECT_TRUE(handle_->health.statuses().empty());
  EXPECT_EQ(handle_->session_routes->size(), 0u);
  auto answer = exchange(post("/v1/messages", port(), "{}", "Content-Type: text/plain\r\n"));
  ASSERT_TRUE(answer);
  // A gateway that was still paused would answer 404 here; 415 shows that the post got as far as
  // the content type check.
  EXPECT_EQ(answer->status, 415);
}

}  // namespace
}  // namespace vantrel::proxy::testing
