// The request-log listing as the page polls it: `get_request_logs` through
// the loopback UI server of the real `vantrel --serve-ui`, over a database
// of 100,000 request-log rows spread evenly over 90 days.
//
// The activity views ask every 5 seconds for the last 24 hours (about 1,100
// rows here) and the usage view for up to 90 days (every row). Each bound is
// asked `--rounds` times (default 20; 3 with --smoke) on one kept-alive
// connection after a warm-up; the table shows the round trip (query, JSON of
// every row read and written again, HTTP), the server's CPU time per call
// (which a busy machine does not inflate) and the answer's size.
// Target: the 24-hour listing's p50 well under 50 ms.

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/crypto.hpp"
#include "common/time.hpp"
#include "config/store.hpp"
#include "proxy/http_client.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 100'000;
constexpr auto kSpan = std::chrono::hours(24 * 90);
constexpr std::size_t kBatch = 5'000;

// A row as the gateway writes it for an ordinary streamed request.
config::RequestLog sample_row(std::size_t k, time::TimePoint at) {
  config::RequestLog log;
  log.id = crypto::uuid_v4();
  log.created_at = time::format_rfc3339(at);
  log.agent = k % 3 == 0 ? "Codex" : k % 3 == 1 ? "Claude Code" : "OpenCode";
  log.endpoint = "/v1/chat/completions";
  log.requested_model = "vantrel/auto";
  log.route_id = "default";
  log.route_strategy = "qel";
  log.provider_name = "OpenRouter";
  log.model_name = "Balanced model";
  log.model_id = "openrouter-balanced";
  log.source = "local";
  log.reason = "Balanced tier chosen for a medium coding task";
  log.streaming = true;
  log.status = k % 50 == 0 ? "error" : "success";
  log.status_code = k % 50 == 0 ? 502 : 200;
  log.duration_ms = 800 + k % 4000;
  log.first_byte_ms = 200 + k % 700;
  log.input_tokens = 12'000 + k % 9000;
  log.output_tokens = 300 + k % 2000;
  log.cache_read_tokens = k % 4000;
  log.estimated_cost = 0.0042 + static_cast<double>(k % 100) / 10'000;
  log.performance_model_id = "openrouter-balanced";
  log.upstream_duration_ms = 780 + k % 4000;
  log.attempts.push_back(
      {.provider = "OpenRouter", .model = "Balanced model", .status = 200, .duration_ms = 790});
  return log;
}

Result<void> fill(const std::filesystem::path& home) {
  auto store = VANTREL_TRY(config::ConfigStore::open(home / ".vantrel" / "vantrel.db"));
  const time::TimePoint now = time::now();
  std::vector<config::RequestLog> batch;
  for (std::size_t k = 0; k < kRows; ++k) {
    // Evenly spread, newest a minute ago.
    const auto age = std::chrono::minutes(1) +
                     kSpan * static_cast<std::int64_t>(k) / static_cast<std::int64_t>(kRows);
    batch.push_back(sample_row(k, now - std::chrono::duration_cast<std::chrono::nanoseconds>(age)));
    if (batch.size() == kBatch) {
      VANTREL_TRY_VOID(store->save_request_logs(batch));
      batch.clear();
    }
  }
  return store->save_request_logs(batch);
}

// CPU time the process has used so far (user and system), in milliseconds;
// it grows the same on a busy machine as on an idle one.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int k = 3; k < 14; ++k) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double cpu_ms = 0;  // of the server, summed over the timed rounds
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::size_t rows = 0;
};

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--smoke")
      rounds = 3;
    else if (arg == "--rounds" && k + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++k]));
    else {
      fmt::print(stderr, "usage: bench_request_logs [--smoke] [--rounds N]\n");
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    fmt::print(stderr, "bench_request_logs: cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path home = pattern;
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{home};

  const auto fill_start = Clock::now();
  if (auto filled = fill(home); !filled) {
    fmt::print(stderr, "bench_request_logs: {}\n", filled.error().chain());
    return 1;
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();

  bench::ChildProcess vantrel(VANTREL_BINARY, {"--serve-ui", "--port", "0"},
                              (home / "vantrel.err").string(), {{"HOME", home.string()}});
  static const std::regex kLine("VANTREL_UI (http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]+)\n");
  auto url = vantrel.output_match(kLine, std::chrono::seconds(20));
  std::smatch parts;
  static const std::regex kParts("http://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)");
  if (!url || !std::regex_match(*url, parts, kParts)) {
    fmt::print(stderr, "bench_request_logs: vantrel did not start: {}\n", vantrel.standard_error());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(parts[1]));
  const std::string token = parts[2];

  testing::HttpConnection connection(port, 60);
  auto ask = [&](std::string_view since, Figures& figures) {
    const std::string body = fmt::format(R"({{"since":"{}"}})", since);
    const std::string request =
        testing::http_request("POST", "/ipc/get_request_logs", port,
                              fmt::format("Authorization: Bearer {}\r\n", token), body);
    const auto start = Clock::now();
    if (!connection.send(request)) return false;
    auto answer = connection.read_answer();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || answer->status != 200 || !answer->body.starts_with("{\"ok\":[")) return false;
    figures.ms.push_back(ms);
    figures.bytes = answer->body.size();
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(answer->body, ec);
    if (ec || !parsed.is_object()) return false;
    figures.rows = parsed.at("ok").as_array().size();
    return true;
  };

  const time::TimePoint now = time::now();
  struct Case {
    const char* name;
    std::string since;
    Figures figures;
  };
  std::vector<Case> cases;
  cases.push_back({"last 24 hours", time::format_rfc3339(now - std::chrono::hours(24)), {}});
  cases.push_back({"last 7 days", time::format_rfc3339(now - std::chrono::hours(24 * 7)), {}});
  cases.push_back({"last 90 days", time::format_rfc3339(now - kSpan - std::chrono::hours(1)), {}});
  for (Case& c : cases) {
    Figures warm;
    if (!ask(c.since, warm)) {
      fmt::print(stderr, "bench_request_logs: the listing failed: {}\n", vantrel.standard_error());
      return 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      const double cpu_before = cpu_ms(vantrel.pid());
      const bool asked = ask(c.since, c.figures);
      c.figures.cpu_ms += cpu_ms(vantrel.pid()) - cpu_before;
      if (!asked) {
        fmt::print(stderr, "bench_request_logs: the listing failed: {}\n",
                   vantrel.standard_error());
        return 1;
      }
    }
  }

  fmt::print(
      "request-log listing over --serve-ui: {} rows over 90 days (written in {:.1f} s), {} "
      "rounds\n",
      kRows, fill_s, rounds);
  fmt::print("{:<16} {:>8} {:>10} {:>9} {:>9} {:>9} {:>9}  {}\n", "since", "rows", "answer",
             "p50 ms", "p95 ms", "max ms", "cpu ms", "target");
  for (const Case& c : cases) {
    const bool day = std::string_view(c.name) == "last 24 hours";
    const double p50 = percentile(c.figures.ms, 0.5);
    fmt::print("{:<16} {:>8} {:>8.1f}MB {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}  {}\n", c.name,
               c.figures.rows, static_cast<double>(c.figures.bytes) / 1e6, p50,
               percentile(c.figures.ms, 0.95), percentile(c.figures.ms, 1.0),
               c.figures.cpu_ms / rounds,
               day ? (p50 < 50 ? "p50 < 50 ms: met" : "p50 < 50 ms: MISSED") : "shown only");
  }
  vantrel.stop(std::chrono::seconds(10));
  return 0;
}
