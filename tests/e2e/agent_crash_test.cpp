// The application and its recovery watchdog both killed with SIGKILL inside
// the windows in which agent files change: the start-up's reconnection of
// the saved agents and the quit's restore. Nobody restores after such a
// kill; the next start reconnects whatever it finds and its quit restores.
// Three agents with files of the user's own (TOML with comments, profiles
// and an MCP server; JSON with hooks and permissions; YAML with yes/no/on/off
// and a date) must then hold their original bytes, whichever step was the
// last before the kill.
//
// The steps are counted by a small library preloaded into the binary
// (programs/fault_points.cpp): every rename over, and every removal of, a
// file in the home outside the data directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "e2e/config_support.hpp"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path tests_dir() {
  return fs::path(__FILE__).parent_path().parent_path();
}

// The user's files, by their place under the home directory.
const std::map<std::string, std::string>& originals() {
  static const std::map<std::string, std::string> files = {
      {".codex/config.toml", read_file(tests_dir() / "agent_adapters/fixtures/codex.toml")},
      {".claude/settings.json", read_file(tests_dir() / "agents/data/claude_settings.json")},
      {".hermes/config.yaml",
       read_file(tests_dir() / "agent_adapters/fixtures/home/hermes_flags.yaml")},
  };
  return files;
}

// A home holding the user's agent files and a configuration whose saved
// selections connect the three agents at every start, on one fixed port.
class CrashHome {
 public:
  CrashHome() : port_(unused_port()) {
    for (const auto& [name, bytes] : originals()) write_file(home_.path() / name, bytes);
    seed_model(home_);
    auto store = open_store(home_);
    EXPECT_TRUE(store) << store.error().chain();
    if (!store) return;
    configure(**store, [](config::AppConfig& c) {
      c.agent_selections = {{"claude", "model/m1"}, {"codex", "model/m1"}, {"hermes", "model/m1"}};
    });
  }

  const fs::path& path() const { return home_.path(); }
  std::vector<std::string> args() const { return {"--port", std::to_string(port_)}; }

  // What is not as the user left it, outside the data directory: one line
  // per changed, missing or extra file; empty when all is back byte for
  // byte. Temporary files of killed writes are removed on the way (an
  // atomic write that is killed may leave one).
  std::string differences() const {
    std::map<std::string, std::string> found;
    std::vector<fs::path> temporaries;
    for (const auto& entry : fs::recursive_directory_iterator(path())) {
      const std::string name = fs::relative(entry.path(), path()).string();
      if (name.starts_with(".vantrel") || !entry.is_regular_file()) continue;
      if (name.ends_with(".tmp")) {
        temporaries.push_back(entry.path());
        continue;
      }
      found[name] = read_file(entry.path());
    }
    for (const fs::path& temporary : temporaries) fs::remove(temporary);
    std::string out;
    for (const auto& [name, bytes] : originals()) {
      auto it = found.find(name);
      if (it == found.end()) {
        out += "missing " + name + "\n";
        continue;
      }
      if (it->second != bytes) out += "changed " + name + ":\n" + it->second + "\n";
      found.erase(it);
    }
    for (const auto& [name, bytes] : found) out += "left " + name + "\n";
    return out;
  }

  // Puts the user's files back after a round that lost them.
  void reset() const {
    for (const auto& entry : fs::directory_iterator(path())) {
      if (entry.path().filename() != ".vantrel") fs::remove_all(entry.path());
    }
    for (const auto& [name, bytes] : originals()) write_file(path() / name, bytes);
  }

 private:
  TempHome home_;
  std::uint16_t port_;
};

std::vector<std::string> preload(std::string variable) {
  return {std::string("LD_PRELOAD=") + FAULT_POINTS, std::move(variable)};
}

// Both processes killed where they are: the watchdogs first, so that none
// sees its application gone.
void kill_both(VantrelProcess& app) {
  for (pid_t watchdog : app.watchdogs()) ::kill(watchdog, SIGKILL);
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait_exit(30s));
  ASSERT_TRUE(app.wait_for_watchdogs());
}

// A start that reconnects the saved agents (the gateway reports that it
// listens once they are), then a quit that restores them. The watchdog
// would only restore again: it is ended.
void start_and_quit(const CrashHome& home) {
  VantrelProcess app(home.path(), home.args());
  ASSERT_TRUE(app.listening_port(60s)) << app.standard_error();
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(60s), 0) << app.standard_error();
  EXPECT_EQ(app.standard_error(), "");
  for (pid_t watchdog : app.watchdogs()) ::kill(watchdog, SIGKILL);
  ASSERT_TRUE(app.wait_for_watchdogs());
}

// Waits until the process has stopped itself at its fault point.
bool wait_stopped(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (done == pid) return WIFSTOPPED(status);
    if (done < 0) return false;
    ::usleep(1000);
  }
  return false;
}

struct Step {
  long long at_ns = 0;
  std::string what;  // "rename {path}" or "remove {path}"
};

std::vector<Step> read_steps(const fs::path& log) {
  std::vector<Step> steps;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    steps.push_back(Step{std::stoll(line.substr(0, space)), line.substr(space + 1)});
  }
  return steps;
}

// The steps of one clean cycle: those of the start's reconnection, then
// those of the quit's restore. The cycle itself must give the files back.
struct Cycle {
  std::vector<Step> connect;
  std::vector<Step> restore;
};

Cycle record_cycle(const CrashHome& home, const fs::path& log) {
  Cycle cycle;
  VantrelProcess app(home.path(), home.args(), VANTREL_BINARY,
                     preload("VANTREL_STEP_LOG=" + log.string()));
  EXPECT_TRUE(app.listening_port(60s)) << app.standard_error();
  cycle.connect = read_steps(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(60s), 0) << app.standard_error();
  for (pid_t watchdog : app.watchdogs()) ::kill(watchdog, SIGKILL);
  app.wait_for_watchdogs();
  std::vector<Step> all = read_steps(log);
  cycle.restore.assign(all.begin() + static_cast<long>(cycle.connect.size()), all.end());
  EXPECT_EQ(home.differences(), "");
  return cycle;
}

std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    out += fmt::format("  {}: {}\n", k + 1, steps[k].what);
  }
  return out;
}

// A home whose steps of one clean cycle are known.
class AgentCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    cycle = record_cycle(home, scratch.path() / "steps.log");
    ASSERT_FALSE(cycle.connect.empty());
    ASSERT_FALSE(cycle.restore.empty());
  }

  CrashHome home;
  TempHome scratch;  // the step log, outside the home
  Cycle cycle;
};

TEST_F(AgentCrash, BothKilledAtEveryStepOfConnectAndRestore) {
  std::vector<Step> steps = cycle.connect;
  steps.insert(steps.end(), cycle.restore.begin(), cycle.restore.end());
  SCOPED_TRACE("steps of a cycle:\n" + describe(steps));

  for (std::size_t n = 1; n <= steps.size(); ++n) {
    const bool restoring = n > cycle.connect.size();
    const std::string point =
        fmt::format("killed after step {} ({}) of the {}", n, steps[n - 1].what,
                    restoring ? "quit's restore" : "start's reconnection");
    {
      VantrelProcess app(home.path(), home.args(), VANTREL_BINARY,
                         preload(fmt::format("VANTREL_STOP_AFTER={}", n)));
      if (restoring) {
        ASSERT_TRUE(app.listening_port(60s)) << point << "\n" << app.standard_error();
        app.signal(SIGTERM);
      }
      ASSERT_TRUE(wait_stopped(app.pid(), 60s)) << point;
      ASSERT_NO_FATAL_FAILURE(kill_both(app)) << point;
    }
    ASSERT_NO_FATAL_FAILURE(start_and_quit(home)) << point;
    const std::string differences = home.differences();
    EXPECT_EQ(differences, "") << point;
    if (!differences.empty()) home.reset();
  }
}

// Reads until nothing is left, without waiting.
void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Rounds follow one another without a clean cycle between them, so that a
// kill also falls on the recovery from earlier kills. A clean cycle every
// few rounds compares the files: bytes the user had, once lost, are lost for
// good, so a clean comparison clears every round before it.
TEST_F(AgentCrash, BothKilledAtRandomMomentsLoseNothing) {
  // Kills fall from the first step of a window to twice its length.
  auto window_us = [](const std::vector<Step>& steps) {
    return std::max<long long>(1, 2 * (steps.back().at_ns - steps.front().at_ns) / 1000);
  };
  const long long windows_us[] = {window_us(cycle.connect), window_us(cycle.restore)};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  constexpr int kRounds = 200;
  constexpr int kRoundsPerCheck = 5;
  int lost = 0;
  std::string first_loss;
  std::string kills;  // of the rounds since the last check
  for (int round = 0; round < kRounds; ++round) {
    const bool restoring = std::bernoulli_distribution(0.5)(random);
    const long long delay_us =
        std::uniform_int_distribution<long long>(0, windows_us[restoring])(random);
    kills += fmt::format("  round {}: {} window, {} us after its first step\n", round,
                         restoring ? "restore" : "connect", delay_us);
    int steps[2];
    ASSERT_EQ(::pipe(steps), 0);
    ASSERT_EQ(::fcntl(steps[0], F_SETFL, O_NONBLOCK), 0);
    {
      VantrelProcess app(home.path(), home.args(), VANTREL_BINARY,
                         preload(fmt::format("VANTREL_STEP_FD={}", steps[1])));
      ::close(steps[1]);
      if (restoring) {
        ASSERT_TRUE(app.listening_port(60s)) << app.standard_error();
        drain(steps[0]);
        app.signal(SIGTERM);
      }
      ASSERT_TRUE(readable(steps[0], 60s)) << kills;
      ::usleep(static_cast<useconds_t>(delay_us));
      ASSERT_NO_FATAL_FAILURE(kill_both(app));
    }
    ::close(steps[0]);
    if ((round + 1) % kRoundsPerCheck != 0) continue;

    ASSERT_NO_FATAL_FAILURE(start_and_quit(home)) << kills;
    if (const std::string differences = home.differences(); !differences.empty()) {
      if (lost == 0) first_loss = kills + differences;
      lost += kRoundsPerCheck;
      home.reset();
    }
    kills.clear();
  }
  EXPECT_EQ(lost, 0) << "rounds (in groups of " << kRoundsPerCheck << ") after which the user's "
                     << "bytes were lost, of " << kRounds << "; the first group:\n"
                     << first_loss;
}

}  // namespace
}  // namespace vantrel::testing
