// The `vantrel` binary under hostile local load: more stalled connections
// than it has descriptors for, bodies that declare far more than they send,
// and large converted bodies. Memory is read from /proc/{pid}/status of the
// binary, with wide margins: the figures guard against a return to holding
// whole multiples of every body at once, not against small changes.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>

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

// A gateway with one chat-completions model "m1" on `upstream`.
std::unique_ptr<VantrelProcess> start_gateway(const TempHome& home, const FakeUpstream& upstream) {
  auto store = open_store(home);
  EXPECT_TRUE(store);
  if (!store) return nullptr;
  configure(**store, [&](config::AppConfig& c) {
    c.providers.push_back(provider("chat", upstream, "chat_completions"));
    c.models.push_back(model("m1", "chat"));
  });
  EXPECT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
  return std::make_unique<VantrelProcess>(home.path(), std::vector<std::string>{"--port", "0"});
}

TEST(HostileLoad, NormalRequestsAreServedBesideMoreStalledConnectionsThanDescriptors) {
  // The binary runs with the common soft limit of 1,024 descriptors; this
  // test needs more for its own connections.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 2048)
    GTEST_SKIP() << "descriptor limit too low";
  TempHome home;
  FakeUpstream upstream;
  rlimit low = original;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto vantrel = start_gateway(home, upstream);
  rlimit high = original;
  high.rlim_cur = std::max<rlim_t>(original.rlim_cur, 4096);
  if (original.rlim_max != RLIM_INFINITY)
    high.rlim_cur = std::min(high.rlim_cur, original.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
  ASSERT_TRUE(vantrel);
  auto port = vantrel->listening_port();
  ASSERT_TRUE(port) << vantrel->standard_error();

  // 1,100 connections that stop in their head or in their body.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int k = 0; k < 1100; ++k) {
    auto connection = std::make_unique<HttpConnection>(*port, 30);
    ASSERT_TRUE(connection->connected()) << k;
    const std::string sent =
        k % 2 ? "POST /v1/chat/completions HTTP/1.1\r\n" + host + "X-Slow: a"
              : "POST /v1/chat/completions HTTP/1.1\r\n" + host +
                    "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"model\":";
    ASSERT_TRUE(connection->send(sent)) << k;
    stalled.push_back(std::move(connection));
  }

  // Normal requests are still answered, each in turn.
  for (int k = 0; k < 6; ++k) {
    upstream.push(Reply::json(200, chat_answer("served")));
    HttpConnection agent(*port, 30);
    ASSERT_TRUE(agent.send(http_request("POST", "/v1/chat/completions", *port,
                                        "Content-Type: application/json\r\n",
                                        R"({"model":"vantrel/model/m1","messages":[]})")));
    auto answer = agent.read_answer();
    ASSERT_TRUE(answer) << k;
    EXPECT_EQ(answer->status, 200) << k;
  }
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
