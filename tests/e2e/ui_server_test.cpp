// `vantrel --serve-ui` end to end: the real binary in a temporary HOME, its
// commands and events driven over the loopback HTTP contract.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/forward_support.hpp"
#include "e2e/ui_support.hpp"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A binary serving the UI, with its gateway on a free port.
class UiServerTest : public ::testing::Test {
 protected:
  void start() {
    process_.emplace(home_.path(), std::vector<std::string>{"--serve-ui", "--port", "0"});
    auto ui = ui_address(*process_);
    ASSERT_TRUE(ui) << process_->standard_error();
    ui_ = *ui;
  }

  void TearDown() override {
    if (process_ && !process_->wait_exit(0ms)) {
      process_->signal(SIGTERM);
      EXPECT_EQ(process_->wait_exit(10s), 0) << process_->standard_error();
    }
  }

  // Waits for the gateway that the start launches on its own; the UI answers
  // before it listens.
  void wait_for_gateway() { ASSERT_TRUE(process_->listening_port()) << process_->standard_error(); }

  bj::value snapshot() { return ok_of(ipc(ui_, "get_snapshot")); }
  bj::value proxy_status() { return snapshot().at("proxy"); }

  TempHome home_;
  std::optional<VantrelProcess> process_;
  UiAddress ui_;
};

TEST_F(UiServerTest, CommandsAnswerWithTheTablesMessages) {
  start();
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"x", "{}", "Command x not found"},
      {"Get_Snapshot", "{}", "Command Get_Snapshot not found"},
      {"get_request_logs", "{}",
       "invalid args `since` for command `get_request_logs`: command get_request_logs missing "
       "required key since"},
      {"get_request_logs", R"({"since":5})",
       "invalid args `since` for command `get_request_logs`: invalid type: integer `5`, expected a "
       "string"},
      {"open_agent_config", R"({"id":"codex","index":-1})",
       "invalid args `index` for command `open_agent_config`: invalid value: integer `-1`, "
       "expected u64"},
      {"open_agent_config", R"({"id":"codex","index":1.5})",
       "invalid args `index` for command `open_agent_config`: invalid type: floating point `1.5`, "
       "expected u64"},
      // Arguments are decoded in the table's order: the first failure wins.
      {"connect_agent", R"({"routeId":7})",
       "invalid args `id` for command `connect_agent`: command connect_agent missing required key "
       "id"},
      {"connect_agent", R"({"id":"codex"})",
       "invalid args `routeId` for command `connect_agent`: command connect_agent missing required "
       "key routeId"},
      {"debug_curl",
       R"({"id":"r","endpoint":"responses","body":{},"headers":{"a":1},"onProgress":{"__channel":1}})",
       "invalid args `headers` for command `debug_curl`: invalid type: integer `1`, expected a "
       "string"},
      {"debug_request", R"({"target":"vantrel/auto","endpoint":"responses","prompt":null})",
       "invalid args `onProgress` for command `debug_request`: command debug_request missing "
       "required key onProgress"},
      {"save_performance_settings", R"({"settings":{"interval_minutes":4}})",
       "Test interval must be between 5 and 120 minutes"},
      {"save_performance_settings", R"({"settings":{"enabled":false,"interval_minutes":0}})",
       "Test interval must be between 5 and 120 minutes"},
      {"start_model_speed_tests", R"({"ids":[]})", "Select enabled models with enabled providers"},
      {"save_gateway_settings", R"({"gateway":{"connect_timeout_seconds":0}})",
       "Timeout settings are out of range"},
      {"shell:nothing", "{}", "Command shell:nothing not found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(ipc(ui_, c.cmd, c.args)), c.error) << c.cmd << " " << c.args;

  // Extra keys are ignored; a missing optional is none.
  EXPECT_TRUE(ok_of(ipc(ui_, "get_snapshot", R"({"extra":1})")).is_object());
  EXPECT_EQ(ok_of(ipc(ui_, "cancel_debug_curl", R"({"id":"never","extra":[1]})")), nullptr);
  EXPECT_EQ(ok_of(ipc(ui_, "save_performance_settings",
                      R"({"settings":{"version":7,"interval_minutes":120}})")),
            nullptr);
  EXPECT_EQ(ok_of(ipc(ui_, "get_model_performance")).at("settings"),
            *json::parse(R"({"version":1,"enabled":true,"interval_minutes":120})"));
  EXPECT_EQ(ok_of(ipc(ui_, "shell:app_version")), "0.1.7");
  EXPECT_EQ(ok_of(ipc(ui_, "shell:window_minimize")), nullptr);

  // A body that is not one JSON object is refused before any command runs.
  auto bad = ipc_raw(ui_, "get_snapshot", "[1]");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(UiServerTest, RefusesWithoutTheTokenOrFromAnotherHostOrOrigin) {
  start();
  const std::string port = std::to_string(ui_.port);
  const std::string bearer = "Authorization: Bearer " + ui_.token + "\r\n";
  auto raw = [&](std::string_view method, std::string_view target, std::string_view host,
                 std::string headers) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 2\r\n\r\n{{}}",
                                   method, target, host, headers);
    auto answer = http_exchange(ui_.port, text);
    EXPECT_TRUE(answer) << text;
    if (!answer) return HttpAnswer{};
    for (const auto& [name, value] : answer->headers) {
      EXPECT_FALSE(name.starts_with("access-control-")) << name << " on " << text;
    }
    return *answer;
  };
  const std::string own = "127.0.0.1:" + port;
  struct Case {
    const char* method;
    const char* target;
    std::string host;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"POST", "/ipc/get_snapshot", own, bearer, 200},
      {"POST", "/ipc/get_snapshot", "localhost:" + port, bearer, 200},
      {"POST", "/ipc/get_snapshot", own, bearer + "Origin: http://127.0.0.1:" + port + "\r\n", 200},
      {"POST", "/ipc/get_snapshot", own, bearer + "Origin: http://localhost:" + port + "\r\n", 200},
      {"POST", "/ipc/get_snapshot", own, "", 403},
      {"POST", "/ipc/get_snapshot", own, "Authorization: Bearer " + std::string(64, '0') + "\r\n",
       403},
      {"POST", "/ipc/get_snapshot", own, "Authorization: " + ui_.token + "\r\n", 403},
      {"GET", "/ipc/events", own, "", 403},
      {"POST", "/ipc/get_snapshot", "evil.example:" + port, bearer, 403},
      {"POST", "/ipc/get_snapshot", "127.0.0.1:1", bearer, 403},
      {"POST", "/ipc/get_snapshot", own, bearer + "Origin: http://evil.example\r\n", 403},
      {"POST", "/ipc/get_snapshot", own, bearer + "Origin: null\r\n", 403},
      {"OPTIONS", "/ipc/get_snapshot", own, "Origin: http://evil.example\r\n", 403},
      {"GET", "/", own, "", 200},
      {"GET", "/", "evil.example:" + port, "", 403},
      {"GET", "/", own, "Origin: http://evil.example\r\n", 403},
      {"GET", "/missing.js", own, "", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw(c.method, c.target, c.host, c.headers).status, c.status)
        << c.method << " " << c.target << " " << c.host << " " << c.headers;
  }
  // The page goes out under its policy.
  const HttpAnswer page = raw("GET", "/", own, "");
  EXPECT_THAT(page.header("content-security-policy").value_or(""), HasSubstr("script-src 'self'"));
}

TEST_F(UiServerTest, RequestLogsFromABoundInAnyOffset) {
  {
    auto store = open_store(home_);
    ASSERT_TRUE(store) << store.error().chain();
    for (auto [id, at] : {std::pair{"before", "2026-01-30T23:59:59.999+00:00"},
                          std::pair{"exact", "2026-01-31T00:00:00+00:00"},
                          std::pair{"after", "2026-01-31T00:00:00.001+00:00"},
                          std::pair{"later", "2026-02-01T10:00:00+00:00"}}) {
      config::RequestLog log;
      log.id = id;
      log.created_at = at;
      log.status = "success";
      ASSERT_TRUE((*store)->save_request_log(log));
    }
  }
  start();
  auto ids = [&](std::string_view since) {
    std::vector<std::string> out;
    auto line = ipc(ui_, "get_request_logs", fmt::format(R"({{"since":"{}"}})", since));
    const bj::value logs = ok_of(line);
    if (!logs.is_array()) return out;
    for (const auto& log : logs.as_array()) out.emplace_back(log.at("id").as_string());
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(ids("2026-01-31T08:00:00+08:00"), ElementsAre("later", "after", "exact"));
  EXPECT_THAT(ids("2026-01-31T00:00:00.000Z"), ElementsAre("later", "after", "exact"));
  EXPECT_THAT(ids("2026-01-30T23:59:59.999Z"), ElementsAre("later", "after", "exact", "before"));
  EXPECT_THAT(ids("2027-01-01T00:00:00Z"), ElementsAre());
  for (const char* bad : {"2026-01-31", "yesterday", "2026-01-31T00:00:00"}) {
    EXPECT_EQ(error_of(ipc(ui_, "get_request_logs", fmt::format(R"({{"since":"{}"}})", bad))),
              "Invalid start date")
        << bad;
  }
}

TEST_F(UiServerTest, GatewayControlTransitions) {
  start();
  wait_for_gateway();
  auto settings = [](int connect, int attempts) {
    return fmt::format(R"({{"gateway":{{"connect_timeout_seconds":{},"max_attempts":{}}}}})",
                       connect, attempts);
  };
  const std::string refused =
      "Stop the gateway before changing outbound proxy or connection timeout";
  auto status = [&] {
    const bj::value proxy = proxy_status();
    return std::pair{proxy.at("running").as_bool(), proxy.at("paused").as_bool()};
  };

  // Started at launch: running. Only the client's settings are guarded.
  EXPECT_EQ(status(), std::pair(true, false));
  EXPECT_EQ(
      ok_of(ipc(ui_, "save_gateway_settings", settings(10, 6))).at("gateway").at("max_attempts"),
      6);
  EXPECT_EQ(error_of(ipc(ui_, "save_gateway_settings", settings(11, 6))), refused);
  EXPECT_EQ(error_of(ipc(ui_, "save_gateway_settings",
                         R"({"gateway":{"proxy_url":"http://p.example"}})")),
            refused);

  // running -> paused (twice), still refusing; paused -> running.
  EXPECT_EQ(ok_of(ipc(ui_, "pause_proxy")).at("proxy").at("paused"), true);
  EXPECT_EQ(ok_of(ipc(ui_, "pause_proxy")).at("proxy").at("paused"), true);
  EXPECT_EQ(error_of(ipc(ui_, "save_gateway_settings", settings(11, 6))), refused);
  const bj::value resumed = ok_of(ipc(ui_, "start_proxy")).at("proxy");
  EXPECT_EQ(resumed.at("running"), true);
  EXPECT_EQ(resumed.at("paused"), false);
  EXPECT_EQ(ok_of(ipc(ui_, "start_proxy")).at("proxy").at("running"), true);
  EXPECT_EQ(ok_of(ipc(ui_, "get_gateway_health")), bj::array());
  EXPECT_EQ(ok_of(ipc(ui_, "reset_gateway_health", R"({"modelId":"none"})")).at("health"),
            bj::array());

  // running -> empty; pausing fails; every valid change is accepted.
  const std::uint16_t gateway_port =
      static_cast<std::uint16_t>(proxy_status().at("port").as_int64());
  EXPECT_EQ(ok_of(ipc(ui_, "stop_proxy")).at("proxy").at("running"), false);
  EXPECT_EQ(ok_of(ipc(ui_, "stop_proxy")).at("proxy").at("running"), false);
  EXPECT_EQ(error_of(ipc(ui_, "pause_proxy")), "Start the local proxy before pausing");
  EXPECT_EQ(ok_of(ipc(ui_, "save_gateway_settings", settings(11, 6)))
                .at("gateway")
                .at("connect_timeout_seconds"),
            11);
  EXPECT_EQ(ok_of(ipc(ui_, "get_gateway_health")), bj::array());

  {
    // Another program holds the port: the start fails with the socket's text
    // and the gateway stays stopped.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    holder.open(asio::ip::tcp::v4());
    holder.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    holder.bind({asio::ip::make_address_v4("127.0.0.1"), gateway_port});
    holder.listen();
    EXPECT_EQ(error_of(ipc(ui_, "start_proxy")), "Address already in use");
    EXPECT_EQ(status(), std::pair(false, false));
  }
  // empty -> running; the gateway answers again.
  EXPECT_EQ(ok_of(ipc(ui_, "start_proxy")).at("proxy").at("running"), true);
  auto health = http_exchange(gateway_port, http_request("GET", "/health", gateway_port));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(UiServerTest, DebugCurlStreamsItsProgressBeforeItsAnswerAndStops) {
  FakeUpstream chat;
  {
    auto store = open_store(home_);
    ASSERT_TRUE(store);
    configure(**store, [&](config::AppConfig& c) {
      c.providers.push_back(provider("chat", chat, "chat_completions"));
      c.models.push_back(model("m1", "chat"));
    });
    ASSERT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
  }
  start();
  wait_for_gateway();
  const std::string args =
      R"({"id":"run-1","endpoint":"chat/completions","headers":{"X-Trace":"t1"},"onProgress":{"__channel":3},)"
      R"("body":{"model":"vantrel/model/m1","messages":[{"role":"user","content":"hi"}]}})";

  chat.push(Reply::json(200, chat_answer("hello")));
  auto answer = ipc_raw(ui_, "debug_curl", args);
  ASSERT_TRUE(answer);
  auto lines = answer_lines(*answer);
  ASSERT_GE(lines.size(), 4u) << answer->body;
  EXPECT_EQ(lines[0], *json::parse(R"({"progress":{"started":true}})"));
  EXPECT_EQ(lines[1].at("progress").at("status"), 200);
  EXPECT_EQ(lines[1].at("progress").at("headers").at("x-vantrel-model"), "up-m1");
  std::string streamed;
  for (std::size_t k = 2; k + 1 < lines.size(); ++k) {
    for (const auto& byte : lines[k].at("progress").at("bytes").as_array()) {
      streamed += static_cast<char>(byte.as_int64());
    }
  }
  const bj::value result = ok_of(lines.back());
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_EQ(result.at("body").as_string(), streamed);
  EXPECT_EQ(*json::parse(streamed), *json::parse(chat_answer("hello")));
  ASSERT_EQ(chat.requests().size(), 1u);

  // A run held by its upstream is stopped by its id; a second stop finds
  // nothing and still answers null.
  Reply held = Reply::json(200, chat_answer("late"));
  held.hold_head = true;
  chat.push(held);
  HttpConnection running(ui_.port, 30);
  ASSERT_TRUE(running.send(ipc_request(ui_, "debug_curl", args)));
  ASSERT_TRUE(chat.wait_for_requests(2));
  EXPECT_EQ(ok_of(ipc(ui_, "cancel_debug_curl", R"({"id":"run-1"})")), nullptr);
  auto stopped = running.read_answer();
  ASSERT_TRUE(stopped);
  auto stopped_lines = answer_lines(*stopped);
  ASSERT_FALSE(stopped_lines.empty());
  EXPECT_EQ(stopped_lines.front(), *json::parse(R"({"progress":{"started":true}})"));
  EXPECT_EQ(error_of(stopped_lines.back()), "Request stopped");
  EXPECT_EQ(ok_of(ipc(ui_, "cancel_debug_curl", R"({"id":"run-1"})")), nullptr);
  chat.release();
}

// A failure reported before anybody listens reaches the next listener once;
// a failed safe quit keeps the process and its gateway, tells the page, and
// the next signal tries again.
TEST_F(UiServerTest, LifecycleErrorsReachTheirListenerAndAFailedQuitIsRetried) {
  // Agent configurations cannot be locked while the lock file's path is a
  // directory: both the reconnection at start and the restore fail.
  const auto lock_path = home_.path() / ".vantrel" / "agent-config.lock";
  std::filesystem::create_directories(lock_path);
  start();
  {
    EventStream first(ui_);
    auto event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event,
              *json::parse(R"({"event":"gateway-lifecycle-error","payload":"Is a directory"})"));
  }
  EXPECT_TRUE(process_->standard_error_contains("Vantrel agent reconnection: Is a directory\n"));

  // Stopping the gateway restores first: its failure is the answer, and
  // the gateway keeps running.
  EXPECT_EQ(error_of(ipc(ui_, "stop_proxy")), "Is a directory");
  EXPECT_EQ(proxy_status().at("running"), true);

  EventStream second(ui_);
  process_->signal(SIGTERM);
  auto event = second.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            *json::parse(R"({"event":"gateway-lifecycle-error","payload":"Is a directory"})"));
  EXPECT_FALSE(process_->wait_exit(0ms));
  EXPECT_EQ(proxy_status().at("running"), true);

  std::filesystem::remove(lock_path);
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(10s), 0);
  // The stream ends with the server, and the kept failure of the start never
  // came to this second listener.
  EXPECT_FALSE(second.next());
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// The page's restart replaces the program in place: the same process, a new
// page address and token, the gateway started again. The restart call hears
// that it was accepted, then its connection ends with the old image.
TEST_F(UiServerTest, RestartKeepsTheProcess) {
  start();
  const UiAddress before = ui_;
  HttpConnection restart(before.port, 30);
  ASSERT_TRUE(restart.send(ipc_request(before, "shell:restart", "{}")));
  // The call is accepted before the new image takes over, and the
  // connection then ends without an answer line: that is the success.
  const std::string heard = restart.receive(1 << 20);
  EXPECT_NE(heard.find("{\"progress\":\"restarting\"}\n"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("\"ok\""), std::string::npos) << heard;
  EXPECT_EQ(heard.find("\"error\""), std::string::npos) << heard;

  auto after = ui_address(*process_);
  ASSERT_TRUE(after) << process_->standard_error();
  EXPECT_FALSE(process_->wait_exit(0ms));
  EXPECT_NE(after->token, before.token);
  ui_ = *after;
  static const std::regex kListening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(process_->wait_for_output(kListening));
  EXPECT_EQ(proxy_status().at("running"), true);
  EXPECT_EQ(process_->watchdogs().size(), 1u);
}

}  // namespace
}  // namespace vantrel::testing
