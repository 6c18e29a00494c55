// The agent commands end to end: custom agents, connecting and restoring a
// real Codex configuration, detection, opening files, and commands waiting
// for an agent-configuration lock held by another process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e/config_support.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so it is closed and flushed at the end of its statement, before the mode is set.
// Scripts pass owner_all, since the default mode would leave them without execute permission.
void write_file(const fs::path& path, std::string_view bytes,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty bytes also
// fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Leaving out config_path keeps it absent, while "" sends a path that is present but empty; the
// tests below use both.
config::CustomAgent custom(std::string id, std::string command,
                           std::optional<std::string> config_path = {}) {
  config::CustomAgent a;
  a.id = std::move(id);
  a.name = "Tool";
  a.command = std::move(command);
  a.config_path = std::move(config_path);
  return a;
}

class AgentCommandsTest : public ConfigCommandsTest {
 protected:
  fs::path home() const { return home_.path(); }
  // Turns success and failure into one string, so that a refused save shows its message in the
  // same comparison as an accepted one.
  std::string save(const config::CustomAgent& agent) {
    bj::value line = call("save_custom_agent", args({{"agent", record(agent)}}));
    return line.as_object().contains("ok") ? "ok" : error_of(line);
  }
};

TEST_F(AgentCommandsTest, CustomAgentPathsAreManagedOnce) {
  write_file(home() / "cfg" / "opencode.json", "{}\n");
  fs::create_symlink(home() / "cfg" / "opencode.json", home() / "link.json");
  start();
  const std::string taken = "Configuration path is already managed by another agent";

  // The built-in Hermes agent's file, reached by the default path; Kimi's
  // and OpenCode's files, also the alternatives that do not exist yet.
  EXPECT_EQ(save(custom("custom-h", "hermes", "")), taken);
  EXPECT_EQ(save(custom("custom-k", "kimi", "")), taken);
  // The command is not OpenCode's here, so the refusal has to come from the path alone.
  EXPECT_EQ(save(custom("custom-o", "mytool", "~/.config/opencode/opencode.jsonc")), taken);
  // Nothing recognised: stored without injection and with an empty path,
  // whatever injection the page sent.
  config::CustomAgent plain = custom("custom-", "  mytool ", "");
  plain.injection = config::Injection{"opencode", "/etc/opencode.json", "chat_completions"};
  EXPECT_EQ(save(plain), "ok");
  // These three saves each break one rule: the ID lacks the lower-case "custom-" prefix, the
  // command is only spaces, and the path is relative. The bare prefix "custom-" was accepted just
  // above.
  EXPECT_EQ(save(custom("Custom-x", "mytool")), "Invalid custom agent ID");
  EXPECT_EQ(save(custom("custom-e", "  ")), "Agent name and executable are required");
  EXPECT_EQ(save(custom("custom-r", "opencode", "cfg/opencode.json")),
            "Use an absolute configuration path or ~/ path");

  // One file under three names: "~/", absolute, and a link to it.
  EXPECT_EQ(save(custom("custom-a", "opencode", "~/cfg/opencode.json")), "ok");
  // The doubled slash and "/./" match only once the path is normalised, and link.json only once
  // the link is followed. Comparing the paths as plain strings would let two agents manage one
  // file.
  EXPECT_EQ(save(custom("custom-b", "opencode", (home() / "cfg//./opencode.json").string())),
            taken);
  EXPECT_EQ(save(custom("custom-c", "opencode", (home() / "link.json").string())), taken);
  // The agent itself may be saved again; it moves to the end.
  EXPECT_EQ(save(custom("custom-", "mytool", "")), "ok");

  const config::AppConfig stored = document(home_);
  // Only two IDs were ever accepted, so a refused save must leave nothing behind. "custom-" was
  // stored first, but its second save puts it after "custom-a".
  ASSERT_EQ(stored.custom_agents.size(), 2u);
  EXPECT_EQ(stored.custom_agents[0].id, "custom-a");
  // No injection was sent for this agent: it was worked out from the command and path. The path
  // keeps its "~/" form as typed rather than the expanded one.
  EXPECT_EQ(stored.custom_agents[0].injection,
            (config::Injection{"opencode", "~/cfg/opencode.json", "chat_completions"}));
  EXPECT_EQ(stored.custom_agents[1].id, "custom-");
  EXPECT_EQ(stored.custom_agents[1].command, "mytool");
  EXPECT_EQ(stored.custom_agents[1].injection, std::nullopt);
  // An absent path would not compare equal to "", so this also checks that the value is present.
  EXPECT_EQ(stored.custom_agents[1].config_path, "");
}

TEST_F(AgentCommandsTest, ConnectedCustomAgentMustBeDisconnectedBeforeEditing) {
  // Supplies the model behind the route "model/m1", which the connection below needs.
  seed_model(home_);
  write_file(home() / "cfg" / "opencode.json", "{}\n");
  start();
  EXPECT_EQ(save(custom("custom-a", "opencode", "~/cfg/opencode.json")), "ok");
  ok("connect_agent", args({{"id", text("custom-a")}, {"routeId", text("model/m1")}}));
  // The owner file beside the configuration exists while the agent is connected; the Codex test
  // below checks that restoring removes it.
  EXPECT_TRUE(fs::exists(home() / "cfg" / "opencode.json.vantrel-owner.json"));
  // The agent is the same as the one stored, so the connection itself blocks the save, whether or
  // not anything differs.
  EXPECT_EQ(save(custom("custom-a", "opencode", "~/cfg/opencode.json")),
            "Disconnect the agent before editing its configuration");

  ok("restore_agent", args({{"id", text("custom-a")}}));
  // Restoring gives back the exact bytes and also lifts the block on saving.
  EXPECT_EQ(read_file(home() / "cfg" / "opencode.json"), "{}\n");
  EXPECT_EQ(save(custom("custom-a", "opencode", "~/cfg/opencode.json")), "ok");
}

TEST_F(AgentCommandsTest, TestRunReportsTheAgentsReply) {
  start();
  // The script echoes its first argument between leading spaces and a final newline, so the
  // expected reply shows both that the prompt arrived and that the output was trimmed.
  write_file(home() / "bin" / "agent-ok", "#!/bin/sh\necho \"  $1 OK\"\n", fs::perms::owner_all);
  write_file(home() / "bin" / "agent-mute", "#!/bin/sh\necho '   '\n", fs::perms::owner_all);
  config::CustomAgent agent = custom("custom-t", (home() / "bin" / "agent-ok").string());
  // The placeholder is only part of the argument. It must be replaced in place with the brackets
  // kept, giving "[Reply with OK only.]" as one argument despite its spaces.
  agent.args = {"[{prompt}]"};
  EXPECT_EQ(ok("test_custom_agent", args({{"agent", record(agent)}})), "[Reply with OK only.] OK");
  agent.command = (home() / "bin" / "agent-mute").string();
  // This script succeeds but prints only blanks, which count as no response once trimmed.
  EXPECT_EQ(error("test_custom_agent", args({{"agent", record(agent)}})),
            "Agent returned no response");
  agent.command = (home() / "bin" / "none").string();
  EXPECT_EQ(error("test_custom_agent", args({{"agent", record(agent)}})),
            "Agent executable not found");
}

// The comments, the uneven spacing and the unrelated table are there because parsing and writing
// the file anew could lose them, and the restore is compared byte for byte.
constexpr std::string_view kCodexConfig =
    "# my settings\n"
    "model = \"o3\"   # the usual\n"
    "\n"
    "[projects.\"/work\"]\n"
    "trust_level = \"trusted\"\n";

TEST_F(AgentCommandsTest, ConnectThenRestoreCodex) {
  seed_model(home_);
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, kCodexConfig);
  start();

  // Connecting while the gateway is stopped starts it.
  EXPECT_EQ(ok("stop_proxy").at("proxy").at("running"), false);
  bj::value snap =
      ok("connect_agent", args({{"id", text("codex")}, {"routeId", text("model/m1")}}));
  EXPECT_EQ(snap.at("proxy").at("running"), true);
  EXPECT_NE(read_file(codex), kCodexConfig);
  EXPECT_THAT(read_file(codex), HasSubstr("# my settings"));
  EXPECT_TRUE(fs::exists(fs::path(codex.string() + ".vantrel-owner.json")));
  config::AppConfig stored = document(home_);
  // The selection stores the route that was asked for, while the catalog entry below carries the
  // model's own ID.
  EXPECT_EQ(stored.agent_selections.at("codex"), "model/m1");
  EXPECT_EQ(stored.agent_auto_connect.at("codex"), true);
  ASSERT_EQ(stored.agent_catalogs.at("codex").size(), 1u);
  EXPECT_EQ(stored.agent_catalogs.at("codex")[0].id, "p/gpt-x");

  // A refresh of a connected agent rewrites it again.
  ok("connect_agent",
     args({{"id", text("codex")}, {"routeId", text("model/m1")}, {"onlyConnected", "true"}}));

  snap = ok("restore_agent", args({{"id", text("codex")}}));
  // The agent was connected twice, so this also shows that the refresh did not take the already
  // rewritten file for the user's original.
  EXPECT_EQ(read_file(codex), kCodexConfig);
  EXPECT_FALSE(fs::exists(fs::path(codex.string() + ".vantrel-owner.json")));
  stored = document(home_);
  // Restoring only turns off the automatic connection; the chosen model and its catalog stay.
  EXPECT_EQ(stored.agent_auto_connect.at("codex"), false);
  EXPECT_EQ(stored.agent_selections.at("codex"), "model/m1");
  EXPECT_EQ(stored.agent_catalogs.at("codex").size(), 1u);

  // Restored, or never connected: no refresh, no restore; a stopped gateway
  // stays stopped.
  ok("stop_proxy");
  // With onlyConnected set, the command must refuse instead of connecting. A plain connect would
  // start the stopped gateway, as it did above.
  const std::string refresh =
      args({{"id", text("codex")}, {"routeId", text("model/m1")}, {"onlyConnected", "true"}});
  EXPECT_EQ(error("connect_agent", refresh), "Agent disconnected; configuration update skipped.");
  EXPECT_EQ(
      error(
          "connect_agent",
          args({{"id", text("claude")}, {"routeId", text("model/m1")}, {"onlyConnected", "true"}})),
      "Agent disconnected; configuration update skipped.");
  EXPECT_EQ(ok("get_snapshot").at("proxy").at("running"), false);
  EXPECT_EQ(error("restore_agent", args({{"id", text("codex")}})),
            "This agent is not connected to this gateway instance");
  EXPECT_EQ(error("restore_agent", args({{"id", text("claude")}})),
            "This agent is not connected to this gateway instance");
  EXPECT_EQ(read_file(codex), kCodexConfig);

  // Checks made before anything is locked.
  EXPECT_EQ(error("connect_agent",
                  args({{"id", text("codex")}, {"routeId", text("model/m1")}, {"routeIds", "[]"}})),
            "Default model must be selected");
  EXPECT_EQ(error("connect_agent", args({{"id", text("codex")}, {"routeId", text("model/none")}})),
            "Model is unavailable");
}

TEST_F(AgentCommandsTest, DetectionAndOpeningConfigurationFiles) {
  write_file(home() / ".codex" / "config.toml", kCodexConfig);
  write_file(home() / "cfg" / "opencode.json", "{}\n");
  // The opener: a program first on PATH that records what it was given.
  const fs::path log = home() / "opened.log";
  // All four opener names get the same script, so the result does not depend on which one is tried
  // first. "$*" joins the arguments into one line of the log.
  const fs::path bin = home() / "fake-bin";
  for (const char* name : {"xdg-open", "gio", "gdbus", "dbus-send"}) {
    write_file(bin / name, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n", log.string()),
               fs::perms::owner_all);
  }
  // The test creates neither XDG directory, which keeps desktop entries of the machine running it
  // out of the result.
  start({"PATH=" + bin.string() + ":/usr/bin:/bin", "XDG_DATA_HOME=" + (home() / "xdg").string(),
         "XDG_DATA_DIRS=" + (home() / "xdg-none").string()});
  EXPECT_EQ(save(custom("custom-a", "opencode", "~/cfg/opencode.json")), "ok");
  EXPECT_EQ(save(custom("custom-n", "mytool")), "ok");

  const bj::value detected = ok("detect_agents");
  std::vector<std::string> ids;
  for (const auto& status : detected.as_array()) ids.emplace_back(status.at("id").as_string());
  // The built-in agents come first in a fixed order, then the custom ones as saved. "custom-n" is
  // listed although its executable does not exist.
  EXPECT_THAT(ids, ElementsAre("codex", "claude", "gemini", "grok", "openclaw", "hermes",
                               "opencode", "cursor", "kimi", "omp", "custom-a", "custom-n"));

  auto open = [&](std::string_view id, int index) {
    return call("open_agent_config", args({{"id", text(id)}, {"index", std::to_string(index)}}));
  };
  struct Case {
    std::string id;
    int index;
    std::string error;
  };
  // "claude" at 0 is a valid place whose file was never written, hence its different message.
  // "custom-n" has no path at all, so even 0 is unavailable, and "custom-a" has one file, so 1 is
  // past the end.
  const Case cases[] = {
      {"fastclaw", 0, "Unknown agent"},
      {"nobody", 0, "Unknown agent"},
      {"codex", 1, "Configuration file is unavailable"},
      {"claude", 0, "Configuration file does not exist yet"},
      {"gemini", 2, "Configuration file is unavailable"},
      {"custom-n", 0, "Configuration file is unavailable"},
      {"custom-a", 1, "Configuration file is unavailable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(open(c.id, c.index)), c.error) << c.id << " " << c.index;

  EXPECT_EQ(error("launch_agent", args({{"id", text("nobody")}})), "Agent not found");
  EXPECT_EQ(error("launch_agent", args({{"id", text("custom-n")}})), "Agent executable not found");

  EXPECT_EQ(ok_of(open("codex", 0)), nullptr);
  EXPECT_EQ(ok_of(open("custom-a", 0)), nullptr);
  // Nothing waits here: the opener must have written its line by the time the commands answer.
  const std::string opened = read_file(log);
  EXPECT_THAT(opened, HasSubstr((home() / ".codex" / "config.toml").string()));
  EXPECT_THAT(opened, HasSubstr((home() / "cfg" / "opencode.json").string()));
}

// Another process holds the agent-configuration lock: the commands waiting
// for it wait off the run time, and the gateway keeps answering.
TEST_F(AgentCommandsTest, WaitersForTheLockLeaveTheGatewayAnswering) {
  const fs::path lock_path = home() / ".vantrel" / "agent-config.lock";
  fs::create_directories(lock_path.parent_path());
  // O_CLOEXEC keeps this descriptor out of the application, because an inherited copy would share
  // the same flock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  start();
  const std::uint16_t gateway_port =
      static_cast<std::uint16_t>(ok("get_snapshot").at("proxy").at("port").as_int64());
  // Taken only after the gateway has answered, so that the start-up does not have to wait for the
  // lock.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::vector<std::unique_ptr<HttpConnection>> waiting;
  // Each request needs its own connection and is only sent here, since reading its answer would
  // block until the lock is free. If each waiter held a thread of the run time, eight could use
  // them up and the requests below would hang.
  for (int k = 0; k < 8; ++k) {
    auto connection = std::make_unique<HttpConnection>(ui_.port, 30);
    const std::string agent = record(custom(fmt::format("custom-{}", k), "mytool"));
    ASSERT_TRUE(connection->send(ipc_request(ui_, "save_custom_agent", args({{"agent", agent}}))));
    waiting.push_back(std::move(connection));
  }
  for (int k = 0; k < 3; ++k) {
    auto health = http_exchange(gateway_port, http_request("GET", "/health", gateway_port));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(ok("get_model_performance").is_object());
  }
  // No save may get past the lock while it is held.
  EXPECT_TRUE(document(home_).custom_agents.empty());

  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  ::close(fd);
  // The waiters may get the lock in any order; reading in sending order still works because each
  // answer stays on its own connection.
  for (auto& connection : waiting) {
    auto answer = connection->read_answer();
    ASSERT_TRUE(answer);
    auto lines = answer_lines(*answer);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(ok_of(lines.back()).is_object());
  }
  // All eight must survive. A waiter that wrote back a document read before it had the lock would
  // drop the agents saved by the others.
  EXPECT_EQ(document(home_).custom_agents.size(), 8u);
}

}  // namespace
}  // namespace vantrel::testing
