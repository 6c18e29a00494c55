/*
 * Runs hand-written API requests through the debug tool against a fake gateway and checks the raw
 * answer, the progress events and the bytes sent. A run is registered under its id, reports that
 * it started, then reports the answer's head and its body chunks, and gives the id back at the
 * end. Cancelling goes by that id from the test thread while the run proceeds on the fixture's
 * threads. Tests that cancel or collide therefore first wait for a sign that the run is under way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/json.hpp"
#include "debug_curl/debug_curl.hpp"
#include "debug_curl/support.hpp"

namespace vantrel::debug_curl {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DebugCurlTest : public DebugFixture {
 protected:
  // The body's keys are deliberately not in sorted order, which lets a test see the order in which
  // they are sent.
  static CurlRequest request(std::string id, HeaderFields headers = {}) {
    CurlRequest r;
    r.id = std::move(id);
    r.endpoint = "chat/completions";
    r.body = *json::parse(R"({"model":"vantrel/auto","messages":[]})");
    r.headers = std::move(headers);
    return r;
  }
  // Returns at once, leaving the test thread free to cancel, release the gateway or start a second
  // run; `curl` below blocks until the result is there.
  std::future<Result<CurlResult>> start(CurlRequest r) {
    return spawn(debug_curl(gateway, std::move(r), events.sink(), blocking()));
  }
  Result<CurlResult> curl(CurlRequest r) {
    return run(debug_curl(gateway, std::move(r), events.sink(), blocking()));
  }
  static Result<CurlResult> wait(std::future<Result<CurlResult>>& f) {
    // The bound turns a run that hangs into a test failure instead of a test program that does not
    // end.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("stuck");
    return f.get();
  }
};

TEST_F(DebugCurlTest, SendsTheRequestAsWrittenAndReturnsTheRawAnswer) {
  save_log("req-9");
  Reply r;
  r.status = 201;
  r.headers = {{"Content-Type", "application/json"},
               {"X-Vantrel-Request-Id", "req-9"},
               {"X-Dup", "one"},
               {"X-Dup", "two"},
               {"X-Odd", "caf\xC3\xA9"}};
  // The last byte, 0xFF, is not valid UTF-8. It separates the two views of the answer: the
  // progress events carry the raw byte, the result carries text.
  r.chunks = {"{\"ok\":", "true}\xFF"};
  r.framing = Reply::Framing::chunked;
  upstream.push(r);
  auto result = curl(request("run-1", {{"Accept", "text/plain"},
                                       {"Authorization", "Bearer local"},
                                       {"User-Agent", "mine"},
                                       {"Content-Type", "application/json; charset=utf-8"}}));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(result->status, 201);
  // The invalid byte has become U+FFFD, written here as its three UTF-8 bytes, so the result can
  // be put into JSON.
  EXPECT_EQ(result->body, "{\"ok\":true}\xEF\xBF\xBD");
  EXPECT_EQ(result->headers.at("x-dup"), "two");
  EXPECT_EQ(result->headers.at("x-odd"), "");
  EXPECT_EQ(result->headers.at("x-vantrel-request-id"), "req-9");
  ASSERT_TRUE(result->telemetry);
  EXPECT_EQ(result->telemetry->id, "req-9");
  const std::string written = json::to_json(*result);
  EXPECT_THAT(written, StartsWith(R"({"body":"{\"ok\":true}�","elapsed_ms":)"));
  EXPECT_THAT(written, HasSubstr(R"("status":201,"telemetry":{)"));

  auto all = events.all();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], R"({"started":true})");
  // The head is reported as the second event, ahead of the body, with lower-case header names and
  // the status.
  EXPECT_THAT(all[1], StartsWith(R"({"headers":{"content-type":"application/json",)"));
  EXPECT_THAT(
      all[1],
      HasSubstr(R"("x-dup":"two","x-odd":"","x-vantrel-request-id":"req-9"},"status":201})"));
  // Chunk boundaries are the transport's: the client may join chunks that
  // arrived together, so only the bytes in order are fixed.
  std::string bytes;
  // Events 0 and 1 are the start and the head, so the body begins at index 2.
  for (std::size_t k = 2; k < all.size(); ++k) {
    ASSERT_THAT(all[k], StartsWith(R"({"bytes":[)"));
    // `{"bytes":[` is 10 characters and the closing `]}` is 2, hence 12 in all. For
    // `{"bytes":[1,2]}`, 15 characters long, this takes 3 from position 10: "1,2".
    std::string inner = all[k].substr(10, all[k].size() - 12);
    // Joins the lists as if they had come in one event, without a stray comma when either side is
    // empty.
    if (!bytes.empty() && !inner.empty()) bytes += ',';
    bytes += inner;
  }
  // The final 255 is the 0xFF byte, unchanged here although the text body replaced it.
  EXPECT_EQ(bytes, "123,34,111,107,34,58,116,114,117,101,125,255");

  const auto sent = upstream.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // The body is written in compact form with sorted keys, so `messages` now comes before `model`.
  EXPECT_EQ(sent.body, R"({"messages":[],"model":"vantrel/auto"})");
  EXPECT_EQ(sent.header("accept"), "text/plain");
  EXPECT_EQ(sent.header("authorization"), "Bearer local");
  EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");
  std::vector<std::string> agents;
  for (const auto& [name, value] : sent.headers) {
    // Collects the values under both spellings, since a lookup by name yields a single value and
    // could not show that two were sent.
    if (name == "User-Agent" || name == "user-agent") agents.push_back(value);
  }
  // The caller's own agent is not replaced: the tool's is added after it, and the order is part of
  // the check.
  EXPECT_THAT(agents, ElementsAre("mine", "Vantrel/Debug"));
}

TEST_F(DebugCurlTest, RedirectAndErrorStatusesAreAnswers) {
  upstream.push(Reply::redirect(302, "http://127.0.0.1:1/elsewhere"));
  auto redirected = curl(request("run-r"));
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->status, 302);
  // The location is handed back as data. Following it would have led to another port and changed
  // the status.
  EXPECT_EQ(redirected->headers.at("location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_FALSE(redirected->telemetry);

  upstream.push(Reply::json(503, R"({"error":"paused"})"));
  auto failed = curl(request("run-r"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  // One request for each call: neither the redirect nor the 503 caused a second attempt.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(DebugCurlTest, RefusedAndMalformedHeadersSendNothing) {
  struct Case {
    HeaderFields headers;
    std::string message;
  };
  // Refused names match in any letter case and are reported as the caller wrote them. With two
  // refused headers the first one is named. An invalid name is shown quoted and escaped, so its
  // line break cannot split the message.
  const Case cases[] = {
      {{{"Accept", "x"}, {"Host", "evil"}}, "Unsupported header: Host"},
      {{{"CONTENT-LENGTH", "3"}}, "Unsupported header: CONTENT-LENGTH"},
      {{{"Transfer-Encoding", "chunked"}, {"connection", "close"}},
       "Unsupported header: Transfer-Encoding"},
      {{{"connection", "close"}}, "Unsupported header: connection"},
      {{{"X-Note", "a\r\nX-Injected: 1"}},
       "Invalid value for header X-Note: line breaks and NUL bytes are not allowed"},
      {{{"X-Note", "a\nGET / HTTP/1.1"}},
       "Invalid value for header X-Note: line breaks and NUL bytes are not allowed"},
      {{{"X-Note\r\nX-Injected", "1"}}, R"(Invalid header name: "X-Note\r\nX-Injected")"},
      {{{"Bad Name", "1"}}, R"(Invalid header name: "Bad Name")"},
  };
  for (const auto& c : cases) {
    auto result = curl(request("same-id", c.headers));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Each refused run left the registry, so the id could be reused each time.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(DebugCurlTest, RefusalsBeforeRegistration) {
  CurlRequest array_body = request("v");
  array_body.body = bj::array{1};
  EXPECT_EQ(curl(array_body).error().message(), "Invalid API request");
  CurlRequest string_body = request("v");
  // A JSON string whose text happens to be an object is still a string, and is refused like the
  // array.
  string_body.body = "{}";
  EXPECT_EQ(curl(string_body).error().message(), "Invalid API request");
  CurlRequest endpoint = request("v");
  endpoint.endpoint = "models";
  EXPECT_EQ(curl(endpoint).error().message(), "Invalid API request");

  // A body whose compact JSON is exactly 24 MiB passes; one byte more does not.
  const std::string frame = R"({"p":""})";
  CurlRequest at_limit = request("v");
  // The frame `{"p":""}` is 8 bytes, so the fill is the limit less 8, and `over` below gets one
  // byte more.
  at_limit.body = bj::object{{"p", std::string(kMaxCurlRequestBytes - frame.size(), 'a')}};
  CurlRequest over = request("v");
  over.body = bj::object{{"p", std::string(kMaxCurlRequestBytes - frame.size() + 1, 'a')}};
  EXPECT_EQ(curl(over).error().message(), "Request exceeds 24 MB");
  gateway.slot = std::make_shared<proxy::EmptyGatewaySlot>();
  // Acceptance of the full-size body shows in how far it gets: it passes the size check and stops
  // at the gateway check, which spares sending 24 MiB.
  EXPECT_EQ(curl(at_limit).error().message(), "Start the local proxy before testing");
  // No "started" event either, because these refusals come before the run begins.
  EXPECT_TRUE(events.all().empty());
}

TEST_F(DebugCurlTest, AnswerOfFourMebibytesIsTheLimit) {
  Reply exact;
  exact.headers = {{"Content-Type", "application/octet-stream"}};
  // Four chunks of 1 MiB with different letters add up to the limit, and the final 'd' checked
  // below shows that the last chunk arrived too.
  for (int i = 0; i < 4; ++i)
    exact.chunks.push_back(std::string(1 << 20, static_cast<char>('a' + i)));
  upstream.push(exact);
  auto whole = curl(request("big"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), kMaxCurlResponseBytes);
  EXPECT_EQ(whole->body.back(), 'd');

  Reply over = exact;
  over.chunks.push_back("e");
  upstream.push(over);
  auto failed = curl(request("big"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Response exceeds 4 MB");
}

TEST_F(DebugCurlTest, CancelStopsTheTransferOfARunningRequest) {
  Reply endless = Reply::sse({"data: 1\n\n"});
  // The stream stays open after its one frame, so the run is still reading when it is cancelled.
  endless.end = Reply::End::stall;
  upstream.push(endless);
  auto running = start(request("stop-me"));
  ASSERT_TRUE(events.wait_for(3));  // started, head, first chunk

  cancel_debug_curl("not-running");  // ignored
  cancel_debug_curl("stop-me");
  auto result = wait(running);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Request stopped");
  // Cancelling has to close the connection as well as end the call; otherwise the gateway would go
  // on serving a request nobody reads.
  EXPECT_TRUE(upstream.wait_for_closed(1));
  // Still the three events from before the cancel: stopping is told through the result, not
  // through an event.
  EXPECT_EQ(events.all().size(), 3u);

  // The id is free again.
  upstream.push(Reply::json(200, "{}"));
  EXPECT_TRUE(curl(request("stop-me")));
}

TEST_F(DebugCurlTest, CancelWhileWaitingForTheHead) {
  Reply held = Reply::json(200, "{}");
  // Keeps back the status line and headers until `release`, which holds the run at the point where
  // it waits for them.
  held.hold_head = true;
  upstream.push(held);
  auto running = start(request("held"));
  // The request's arrival proves that the run has registered its id. A cancel sent earlier could
  // find no such id and be ignored, leaving the run to wait.
  ASSERT_TRUE(upstream.wait_for_requests(1));
  cancel_debug_curl("held");
  auto result = wait(running);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Request stopped");
  // The held server notices the closed connection once it writes.
  upstream.release();
  EXPECT_TRUE(upstream.wait_for_closed(1));
  EXPECT_THAT(events.all(), ElementsAre(R"({"started":true})"));
}

TEST_F(DebugCurlTest, SecondRunWithARunningIdIsRefused) {
  Reply held = Reply::json(200, R"({"first":true})");
  held.hold_head = true;
  upstream.push(held);
  auto first = start(request("twice"));
  // Makes sure that the first run holds the id before the second one asks for it; without this the
  // two would race.
  ASSERT_TRUE(upstream.wait_for_requests(1));

  auto second = curl(request("twice"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Request is already running");

  upstream.release();
  auto result = wait(first);
  ASSERT_TRUE(result) << result.error().message();
  // The refused run must not remove or stop the entry of the first, which still finishes with its
  // own answer.
  EXPECT_EQ(result->body, R"({"first":true})");
  // The second run was turned away before anything was sent.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel::debug_curl
