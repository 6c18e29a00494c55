// The `vantrel` binary under hostile local load: more stalled connections
// than it has descriptors for, bodies that declare far more than they send,
// and large converted bodies. Memory is read from /proc/{pid}/status of the
// binary, with wide margins: the figures guard against a return to holding
// whole multiples of every body at once, not against small changes.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <optional>

#include "e2e/forward_support.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A field of /proc/{pid}/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Resets the process's peak resident set to its current one.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A gateway with one chat-completions model "m1" on `upstream`; with
// `descriptors`, these limits of open descriptors for it.
std::unique_ptr<VantrelProcess> start_gateway(const TempHome& home, const FakeUpstream& upstream,
                                              std::optional<rlimit> descriptors = std::nullopt) {
  auto store = open_store(home);
  EXPECT_TRUE(store);
  if (!store) return nullptr;
  configure(**store, [&](config::AppConfig& c) {
    c.providers.push_back(provider("chat", upstream, "chat_completions"));
    c.models.push_back(model("m1", "chat"));
  });
  EXPECT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
  return std::make_unique<VantrelProcess>(home.path(), std::vector<std::string>{"--port", "0"},
                                          VANTREL_BINARY, std::vector<std::string>{}, descriptors);
}

TEST(HostileLoad, NormalRequestsAreServedBesideMoreStalledConnectionsThanDescriptors) {
  // This test holds all the stalled connections itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
    GTEST_SKIP() << "descriptor limit too low";
  rlimit enough = own;
  enough.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(own.rlim_cur, 2048), own.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &enough), 0);

  struct Case {
    std::string name;
    rlimit descriptors;  // the gateway's
    int stalled;
    bool some_in_body;  // every other one stalls in its body instead of its head
    int normal;
  };
  const std::vector<Case> cases = {
      // Raised to the hard limit at start, which holds fewer than stall.
      {"common soft limit", {1024, own.rlim_max}, 1100, true, 6},
      // About half as many agents as stall.
      {"both limits at 1,024", {1024, 1024}, 1000, false, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeUpstream upstream;
    upstream.on_request(
        [](const RecordedRequest&) { return Reply::json(200, chat_answer("served")); });
    auto vantrel = start_gateway(home, upstream, c.descriptors);
    ASSERT_TRUE(vantrel);
    auto port = vantrel->listening_port();
    ASSERT_TRUE(port) << vantrel->standard_error();
    rlimit limits{};
    ASSERT_EQ(::prlimit(vantrel->pid(), RLIMIT_NOFILE, nullptr, &limits), 0);
    EXPECT_EQ(limits.rlim_cur, c.descriptors.rlim_max);

    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n";
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    for (int k = 0; k < c.stalled; ++k) {
      auto connection = std::make_unique<HttpConnection>(*port, 60);
      ASSERT_TRUE(connection->connected()) << k;
      const std::string sent =
          c.some_in_body && k % 2 == 0
              ? head + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"model\":"
              : head + "X-Slow: a";
      ASSERT_TRUE(connection->send(sent)) << k;
      stalled.push_back(std::move(connection));
    }

    // Normal requests are still answered, each in turn.
    for (int k = 0; k < c.normal; ++k) {
      HttpConnection agent(*port, 60);
      ASSERT_TRUE(agent.send(http_request("POST", "/v1/chat/completions", *port,
                                          "Content-Type: application/json\r\n",
                                          R"({"model":"vantrel/model/m1","messages":[]})")));
      auto answer = agent.read_answer();
      ASSERT_TRUE(answer) << k;
      EXPECT_EQ(answer->status, 200) << k;
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// A chat-completions answer of about `size` bytes: one message with many
// tool calls, each converted into a block of its own.
std::string large_tool_calls_answer(std::size_t size) {
  std::string calls;
  std::size_t k = 0;
  for (; calls.size() < size; ++k) {
    if (k) calls += ',';
    calls += fmt::format(
        R"({{"id":"call_{}","type":"function","function":{{"name":"read","arguments":"{{\"path\":\"src/file_{}.cpp\"}}"}}}})",
        k, k);
  }
  return fmt::format(
      R"({{"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{{"index":0,"message":{{"role":"assistant","content":null,"tool_calls":[{}]}},"finish_reason":"tool_calls"}}],"usage":{{"prompt_tokens":10,"completion_tokens":5}}}})",
      calls);
}

TEST(HostileLoad, SmallRequestsAreAnsweredWhileALargeAnswerWaitsForItsConversion) {
  TempHome home;
  FakeUpstream upstream;
  // Two large requests whose answers the upstream holds back: each keeps
  // one of the two places for large documents. A small request's answer
  // of 3 MiB then waits for a place to be converted in.
  upstream.on_request([](const RecordedRequest& request) {
    if (request.body.find("hold me") != std::string::npos) {
      Reply reply = Reply::json(200, chat_answer("held"));
      reply.hold_head = true;
      return reply;
    }
    if (request.body.find("many tools") != std::string::npos)
      return Reply::json(200, large_tool_calls_answer(3 * kMiB));
    return Reply::json(200, chat_answer("small"));
  });
  auto vantrel = start_gateway(home, upstream);
  ASSERT_TRUE(vantrel);
  auto port = vantrel->listening_port();
  ASSERT_TRUE(port) << vantrel->standard_error();
  const std::string json = "Content-Type: application/json\r\n";

  const std::string large_body = fmt::format(
      R"({{"model":"vantrel/model/m1","messages":[{{"role":"user","content":"hold me {}"}}]}})",
      std::string(2 * kMiB, 'x'));
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int k = 0; k < 2; ++k) {
    held.push_back(std::make_unique<HttpConnection>(*port, 60));
    ASSERT_TRUE(
        held.back()->send(http_request("POST", "/v1/chat/completions", *port, json, large_body)));
  }
  ASSERT_TRUE(upstream.wait_for_requests(2, std::chrono::seconds(60)));

  HttpConnection converted(*port, 60);
  ASSERT_TRUE(converted.send(http_request(
      "POST", "/v1/messages", *port, json,
      R"({"model":"vantrel/model/m1","max_tokens":64,"messages":[{"role":"user","content":"many tools"}]})")));
  ASSERT_TRUE(upstream.wait_for_replies_written(1, std::chrono::seconds(60)));

  // Small requests on connections of their own, spread over every worker
  // thread (connections are dealt out in turn), are all answered while the
  // large answer is still unconverted.
  for (int k = 0; k < 18; ++k) {
    HttpConnection agent(*port, 60);
    ASSERT_TRUE(agent.send(http_request("POST", "/v1/chat/completions", *port, json,
                                        R"({"model":"vantrel/model/m1","messages":[]})")));
    auto answer = agent.read_answer();
    ASSERT_TRUE(answer) << k;
    EXPECT_EQ(answer->status, 200) << k;
  }
  EXPECT_FALSE(converted.anything_arrived());

  upstream.release();
  upstream.release();
  for (auto& connection : held) {
    auto answer = connection->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto answer = converted.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body.substr(0, 200);
  EXPECT_NE(answer->body.find(R"("type":"tool_use")"), std::string::npos);
}

// A messages request of about `size` bytes made of many small turns.
std::string large_messages_body(std::size_t size) {
  std::string body = R"({"model":"vantrel/model/m1","max_tokens":16,"messages":[)";
  for (std::size_t k = 0; body.size() < size; ++k) {
    if (k) body += ',';
    body += fmt::format(R"({{"role":"{}","content":"turn {} of a long session"}})",
                        k % 2 ? "assistant" : "user", k);
  }
  body += R"(,{"role":"user","content":"and now?"}]})";
  return body;
}

TEST(HostileLoad, MemoryFollowsWhatArrivesAndIsGivenBackAfterLargeBodies) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the gateway's";
#endif
  TempHome home;
  FakeUpstream upstream;
  auto vantrel = start_gateway(home, upstream);
  ASSERT_TRUE(vantrel);
  auto port = vantrel->listening_port();
  ASSERT_TRUE(port) << vantrel->standard_error();
  const pid_t pid = vantrel->pid();

  // Sixteen bodies that declare 32 MiB each and send 1 KiB: nothing is
  // reserved for what has not arrived.
  std::vector<std::unique_ptr<HttpConnection>> declared;
  for (int k = 0; k < 16; ++k) {
    auto connection = std::make_unique<HttpConnection>(*port, 30);
    ASSERT_TRUE(connection->send(
        http_request("POST", "/v1/chat/completions", *port,
                     "Content-Type: application/json\r\nContent-Length: 33554432\r\n", "", false) +
        std::string(1024, ' ')));
    declared.push_back(std::move(connection));
  }
  for (auto& connection : declared) {
    connection->shutdown_write();
    auto answer = connection->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
  }
  EXPECT_LT(status_bytes(pid, "VmHWM"), 256 * kMiB);

  // One large converted body: its peak, the gateway's own memory included,
  // stays within ten times the body, and most of it is given back afterwards.
  const std::string body = large_messages_body(16 * kMiB);
  reset_peak(pid);
  upstream.push(Reply::json(200, chat_answer("large")));
  // A generous wait: converting 16 MiB takes a while on a loaded machine.
  HttpConnection large(*port, 120);
  ASSERT_TRUE(large.send(
      http_request("POST", "/v1/messages", *port, "Content-Type: application/json\r\n", body)));
  auto answer = large.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body.substr(0, 200);
  const std::uint64_t peak = status_bytes(pid, "VmHWM");
  EXPECT_LT(peak, 10 * body.size()) << "peak " << peak / kMiB << " MiB";
  const bool given_back =
      wait_until<std::uint64_t>(
          [&]() -> Result<std::uint64_t> { return status_bytes(pid, "VmRSS"); },
          [&](const std::uint64_t& resident) { return resident < peak / 2; }) < peak / 2;
  EXPECT_TRUE(given_back) << "peak " << peak / kMiB << " MiB, resident "
                          << status_bytes(pid, "VmRSS") / kMiB << " MiB";
}

}  // namespace
}  // namespace vantrel::testing
