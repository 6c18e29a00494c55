// The desktop window end to end, under a virtual X server and a private
// session bus: the program built with its test hooks opens its window on
// the embedded page; the test drives it through standard input (scripts
// run in the page, close requests, screenshots) and the fake tray host,
// and reads its reports from standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "window/tray_host.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kArtifacts = VANTREL_UI_ARTIFACTS;

class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-window-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test build of the program with its window, talked to over its
// standard input and output.
class WindowProcess {
 public:
  explicit WindowProcess(const std::filesystem::path& home) {
    const auto runtime = home / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CACHE_HOME");
      ::execl(VANTREL_TEST_SHELL, VANTREL_TEST_SHELL, "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~WindowProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Waits for an output line matching `pattern` that no earlier wait has
  // taken, takes it and returns its first group (or the whole line).
  std::optional<std::string> wait_line(const std::string& pattern,
                                       std::chrono::seconds timeout = 30s) {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        lines_.push_back(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
      }
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        std::smatch m;
        if (!std::regex_search(*it, m, re)) continue;
        std::string found = m.size() > 1 ? m[1].str() : *it;
        lines_.erase(it);
        return found;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Sends a test command and returns its JSON reply.
  std::optional<bj::value> command(const std::string& verb, const std::string& argument = {}) {
    const std::string id = "c" + std::to_string(++next_id_);
    std::string line = id + " " + verb + (argument.empty() ? "" : " " + argument) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::nullopt;
    auto reply = wait_line("^VANTREL_TEST " + id + " (.*)$");
    if (!reply) return std::nullopt;
    boost::system::error_code ec;
    auto value = bj::parse(*reply, ec);
    if (ec) return std::nullopt;
    return value;
  }

  // Runs `body` as an async function in the page; its result.
  bj::value eval(const std::string& body) {
    std::string flat = body;
    for (char& c : flat) {
      if (c == '\n') c = ' ';
    }
    auto reply = command("eval", flat);
    if (!reply) return "no reply";
    if (auto* ok = reply->as_object().if_contains("ok")) return *ok;
    return bj::value{{"evalError", reply->as_object().at("error")}};
  }

  bj::object state() {
    auto reply = command("state");
    return reply && reply->is_object() ? reply->as_object() : bj::object{};
  }

  // Saves the window as the screen shows it (name.png) and, while it is
  // visible, the page as the web view drew it (name-page.png); returns the
  // window's state.
  bj::object screenshot(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    const bool visible = state().at("visible") == true;
    if (visible) {
      // Two animation frames: the page has been drawn since it last changed.
      eval(
          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return "
          "null");
      command("snap", (kArtifacts / (name + "-page.png")).string());
    }
    auto reply = command("shot", (kArtifacts / (name + ".png")).string());
    return reply && reply->is_object() ? reply->as_object() : bj::object{};
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      // Drain the output so the child never blocks on a full pipe.
      read_some(Clock::now() + 20ms);
    }
    return status_;
  }

  // Waits until the standard error holds `text`.
  bool wait_error(std::string_view text, std::chrono::seconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (standard_error().find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      pollfd p{err_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }

  std::string standard_error() {
    char chunk[4096];
    for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;)
      error_.append(chunk, static_cast<std::size_t>(n));
    return error_;
  }

 private:
  bool read_some(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::list<std::string> lines_;
  std::string error_;
  std::optional<int> status_;
  int next_id_ = 0;
};

// The status of GET /health on the gateway; 0 when nothing answers.
int gateway_health(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char chunk[1024];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("^HTTP/1\\.1 ([0-9]{3})"))) return 0;
  return std::stoi(m[1].str());
}

class WindowTest : public ::testing::Test {
 protected:
  // Starts the program and waits until the page has loaded.
  void start() {
    process_ = std::make_unique<WindowProcess>(home_.path());
    auto port = process_->wait_line("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << process_->standard_error();
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
    ASSERT_TRUE(process_->wait_line("^VANTREL_TEST loaded vantrel://app/$"))
        << process_->standard_error();
  }

  // Registers a listener for the lifecycle event that collects payloads.
  void collect_events() {
    EXPECT_EQ(
        process_->eval(
            "window.__events = []; let wake = () => {};"
            "window.__eventCount = n => new Promise(r => { wake = () => { if (__events.length >= n)"
            "  r(__events) }; wake(); });"
            "await window.__VANTREL_SHELL__.listen('gateway-lifecycle-error',"
            "  p => { __events.push(p); wake(); });"
            "return true;"),
        true);
  }

  TempHome home_;
  std::unique_ptr<WindowProcess> process_;
  std::uint16_t port_ = 0;
};

TEST_F(WindowTest, OpensCentredUndecoratedWithThePageAndItsBridge) {
  start();
  auto state = process_->screenshot("window-open");
  EXPECT_EQ(state.at("saved"), true);
  EXPECT_EQ(state.at("width"), 1260);
  EXPECT_EQ(state.at("height"), 800);
  EXPECT_EQ(state.at("decorated"), false);
  EXPECT_EQ(state.at("rgba"), true);
  EXPECT_EQ(state.at("visible"), true);
  EXPECT_EQ(state.at("x").as_int64(), (state.at("screenWidth").as_int64() - 1260) / 2);
  EXPECT_EQ(state.at("y").as_int64(), (state.at("screenHeight").as_int64() - 800) / 2);

  // The bridge and the embedded page.
  EXPECT_EQ(process_->eval("return window.__VANTREL_SHELL__.kind"), "window");
  EXPECT_EQ(process_->eval("return document.body.textContent.includes('Vantrel')"), true);
  EXPECT_EQ(process_->eval("return await window.__VANTREL_SHELL__.invoke('shell:app_version')"),
            "0.1.7");
  EXPECT_EQ(process_->eval("const s = await window.__VANTREL_SHELL__.invoke('get_snapshot');"
                           "return typeof s === 'object' && s !== null"),
            true);
  EXPECT_EQ(
      process_->eval(
          "try { await window.__VANTREL_SHELL__.invoke('no_such_command'); return 'answered' }"
          " catch (e) { return e }"),
      "Command no_such_command not found");
  // Served with the policy; unknown paths are not found.
  EXPECT_EQ(
      process_->eval(
          "const r = await fetch('/'); return [r.status, r.headers.get('content-security-policy')"
          ".includes(\"frame-src 'none'\")]"),
      (bj::array{200, true}));
  EXPECT_EQ(process_->eval("return (await fetch('/assets/none.js')).status"), 404);
  // Style sheets arrive with their type and are applied, not left empty.
  EXPECT_EQ(process_->eval("const sheets = [...document.styleSheets];"
                           "return sheets.length > 0 && sheets.every(s => s.cssRules.length > 0)"),
            true);
  // The policy holds: no eval in the page.
  EXPECT_EQ(process_->eval("try { eval('1'); return 'ran' } catch (e) { return e.name }"),
            "EvalError");
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(30s), 0);
}

// Only the application's page reaches the commands, and only its own
// origin: navigation away, frames and foreign senders are refused, and the
// opener takes the three About addresses alone.
TEST_F(WindowTest, RefusesOtherOriginsFramesForeignSendersAndOtherUrls) {
  start();
  // Navigation to another origin is denied; the page stays.
  process_->eval("location.href = 'https://other.example/'; return true");
  EXPECT_TRUE(process_->wait_line("^VANTREL_TEST denied https://other.example/$"));
  EXPECT_EQ(process_->eval("return location.href"), "vantrel://app/");

  // Frames are blocked by the policy, the application's own included.
  EXPECT_EQ(process_->eval(
                "return await new Promise(resolve => {"
                "  document.addEventListener('securitypolicyviolation', e => "
                "resolve(e.violatedDirective),"
                "    {once: true});"
                "  const f = document.createElement('iframe'); f.src = 'vantrel://app/index.html';"
                "  document.body.appendChild(f); })"),
            "frame-src");

  // The opener: the About addresses only, by exact match.
  EXPECT_EQ(
      process_->eval("try { await window.__VANTREL_SHELL__.invoke('shell:open_url', "
                     "{url: 'https://example.com/'}); return 'opened' } catch (e) { return e }"),
      "This address cannot be opened");
  EXPECT_EQ(
      process_->eval("try { await window.__VANTREL_SHELL__.invoke('shell:open_url', "
                     "{url: 'https://vantrel.app/'}); return 'opened' } catch (e) { return e }"),
      "This address cannot be opened");

  // A debug run's progress reaches the page before its answer.
  EXPECT_EQ(
      process_->eval("const seen = []; const ch = new window.__VANTREL_SHELL__.Channel();"
                     "ch.onmessage = m => seen.push('progress');"
                     "try { await window.__VANTREL_SHELL__.invoke('debug_curl', {id: 'r1', "
                     "endpoint: 'chat/completions',"
                     "  headers: {}, body: {model: 'none'}, onProgress: ch}); seen.push('answer') }"
                     "catch (e) { seen.push('error') }"
                     "return [seen[0], seen[seen.length - 1], seen.length > 1]"),
      (bj::array{"progress", "answer", true}));

  // A page of another origin finds the handler but is not heard.
  process_->command("foreign");
  EXPECT_TRUE(process_->wait_line("^VANTREL_TEST refused https://other.example/$"));
  EXPECT_TRUE(process_->wait_line("^VANTREL_TEST loaded https://other.example/$"));
  process_->command("home");
  EXPECT_TRUE(process_->wait_line("^VANTREL_TEST loaded vantrel://app/$"));
  EXPECT_EQ(process_->eval("return await window.__VANTREL_SHELL__.invoke('shell:app_version')"),
            "0.1.7");
  process_->screenshot("window-after-security-checks");
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(30s), 0);
}

// With a tray host, closing hides the window while the gateway keeps
// answering; the tray's menu brings it back and quits once, safely.
TEST_F(WindowTest, CloseHidesTrayShowsAndQuits) {
  FakeTrayHost tray;
  ASSERT_TRUE(tray.owns_name());
  start();
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST tray (connected)$")) << process_->standard_error();
  ASSERT_TRUE(tray.wait_item(30));
  EXPECT_EQ(tray.item_title(), "Vantrel");
  EXPECT_THAT(tray.labels(),
              ::testing::ElementsAre("Open Vantrel", "Quit Vantrel (restore agents)"));
  // The icon the panel loads, written where only this user can reach it.
  EXPECT_TRUE(
      std::filesystem::exists(home_.path() / "run" / "vantrel" / "vantrel-tray-symbolic.svg"));

  process_->command("ctrlw");
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST hidden$"));
  auto hidden = process_->screenshot("window-hidden");
  EXPECT_EQ(hidden.at("visible"), false);
  EXPECT_EQ(hidden.at("skipTaskbar"), true);
  EXPECT_EQ(gateway_health(port_), 200);

  ASSERT_TRUE(tray.click("Open Vantrel"));
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST shown$"));
  auto shown = process_->screenshot("window-shown-again");
  EXPECT_EQ(shown.at("visible"), true);
  EXPECT_EQ(shown.at("skipTaskbar"), false);

  // The page's own close button hides as well.
  EXPECT_EQ(process_->eval("return await window.__VANTREL_SHELL__.invoke('shell:window_close')"),
            nullptr);
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST hidden$"));

  // Two clicks on quit: one safe quit, exit 0.
  ASSERT_TRUE(tray.click("Quit Vantrel (restore agents)"));
  tray.click("Quit Vantrel (restore agents)");
  EXPECT_EQ(process_->wait_exit(30s), 0);
  EXPECT_EQ(gateway_health(port_), 0);
}

// Without a tray host a closed window could not come back: it is minimised.
TEST_F(WindowTest, CloseWithoutTrayHostMinimises) {
  start();
  process_->command("close");
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST iconified$"));
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(30s), 0);
}

// SIGTERM runs the safe quit; when restoring fails the window comes to the
// front and the page is told, and the next signal quits.
TEST_F(WindowTest, StopSignalQuitsSafelyAndAFailedRestoreShowsTheWindow) {
  // The agent-configuration lock cannot be taken while its path is a
  // directory: the reconnection at start and the restore fail.
  const auto lock_path = home_.path() / ".vantrel" / "agent-config.lock";
  std::filesystem::create_directories(lock_path);
  FakeTrayHost tray;
  ASSERT_TRUE(tray.owns_name());
  start();
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST tray (connected)$")) << process_->standard_error();
  // The start's failed reconnection has been reported before the quit.
  ASSERT_TRUE(process_->wait_error("Vantrel agent reconnection: Is a directory"))
      << process_->standard_error();
  collect_events();
  // The failure kept from the start went to the page's first listener: the
  // front end's own (which alerts) when the real front end is embedded, else
  // this test's. Only what comes after it counts.
  const bj::value before = process_->eval("return __events.length;");
  ASSERT_TRUE(before.is_int64()) << before;
  process_->command("close");
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST hidden$"));

  process_->signal(SIGTERM);
  ASSERT_TRUE(process_->wait_line("^VANTREL_TEST shown$"));
  // The failed quit's message reaches the page.
  EXPECT_EQ(process_->eval("const e = await __eventCount(" + std::to_string(before.as_int64() + 1) +
                           "); return e[e.length - 1];"),
            "Is a directory");
  auto state = process_->screenshot("window-after-failed-quit");
  EXPECT_EQ(state.at("visible"), true);
  EXPECT_EQ(gateway_health(port_), 200);

  std::filesystem::remove(lock_path);
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(30s), 0);
}

}  // namespace
}  // namespace vantrel::testing
