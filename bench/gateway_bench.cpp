// bench_gateway: what the real `vantrel` gateway adds to agents' requests,
// measured against calling the upstream directly in the same run.
//
// It starts bench_upstream (a fast fake provider) on loopback, writes a
// temporary home whose database points one provider per protocol at it,
// starts `vantrel --port 0` with that home, and sends each case both to the
// upstream directly and through the gateway, in alternating rounds so that
// the machine's changing load falls on both alike. Every figure is a
// difference (or a ratio) between the two. bench/README.md says how to read
// the table.
//
// Usage: bench_gateway [--smoke] [--rounds N] [--seconds S] [--delay-ms D]
//                      [--events N] [--cases a,b,...] [--keep-home]
//                      [--vantrel PATH] [--upstream PATH] [--hold]
//   --hold: start both, print their ports, and wait for standard input to
//           close (for a profiler or a load of one's own); no case runs.
//   cases: health, small, converted, stream, throughput (default: all)

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent_bodies.hpp"
#include "bench_home.hpp"
#include "child_process.hpp"
#include "load.hpp"
#include "proxy/http_client.hpp"
#include "table.hpp"
#include "upstream_answers.hpp"

namespace {

using namespace vantrel::bench;
using namespace std::chrono_literals;

// Settings of one run, filled in by parse_options. The counts are clamped there, so later code can
// rely on rounds >= 1, seconds >= 1 and events >= 8 without checking again.
struct Options {
  bool smoke = false;
  bool hold = false;
  int rounds = 3;
  int seconds = 10;
  double delay_ms = 0;
  int events = 500;
  std::set<std::string> cases;  // empty: all
  bool keep_home = false;
  std::string vantrel = VANTREL_BINARY;
  std::string upstream = BENCH_UPSTREAM_BINARY;

  // Names are matched exactly. With `--cases small,stream` this is true for those two and false
  // for health, converted and throughput.
  bool wants(const std::string& name) const { return cases.empty() || cases.contains(name); }
};

// Walks the arguments once. An unknown option, or an option whose value is missing, gives nullopt,
// which main turns into the usage text. When a numeric option or a path is repeated the last one
// counts, while repeated `--cases` lists add up.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    // Takes the next argument as the option's value and moves k onto it, so that the loop does not
    // read the value as an option of its own. Null when the option was the last argument.
    auto value = [&]() -> const char* { return k + 1 < argc ? argv[++k] : nullptr; };
    if (arg == "--smoke") {
      o.smoke = true;
    } else if (arg == "--keep-home") {
      o.keep_home = true;
    } else if (arg == "--hold") {
      o.hold = true;
    } else if (arg == "--rounds" || arg == "--seconds" || arg == "--delay-ms" ||
               arg == "--events" || arg == "--cases" || arg == "--vantrel" || arg == "--upstream") {
      const char* v = value();
      if (!v) return std::nullopt;
      // std::atoi gives 0 for text that is not a number, and the clamp lifts that to the lower
      // bound: `--rounds abc` and `--rounds 0` both run one round, and `--rounds 500` runs 100.
      if (arg == "--rounds") o.rounds = std::clamp(std::atoi(v), 1, 100);
      if (arg == "--seconds") o.seconds = std::clamp(std::atoi(v), 1, 600);
      if (arg == "--delay-ms") o.delay_ms = std::clamp(std::atof(v), 0.0, 10000.0);
      if (arg == "--events") o.events = std::clamp(std::atoi(v), 8, 100000);
      if (arg == "--vantrel") o.vantrel = v;
      if (arg == "--upstream") o.upstream = v;
      if (arg == "--cases") {
        std::stringstream list(v);
        for (std::string name; std::getline(list, name, ',');) o.cases.insert(name);
      }
    } else {
      return std::nullopt;
    }
  }
  // Applied after the loop, so that --smoke wins wherever it stands among the options. The default
  // 10 seconds become 2, but an explicit `--seconds 1` stays 1.
  if (o.smoke) {
    o.rounds = 1;
    o.seconds = std::min(o.seconds, 2);
  }
  return o;
}

// The first three fields of /proc/loadavg, kept as text. If the file cannot be read the fields
// stay empty and the report goes on without them.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// One case sent to both sides: `rounds` alternating runs of `per_round`
// requests each, after a warm-up on each side.
struct Pair {
  LoadResult direct;
  LoadResult gateway;
};

// Pools the samples of several runs instead of averaging their percentiles, so a percentile taken
// later covers the requests of all rounds together. Counts and seconds are summed alike, which
// keeps requests over seconds a valid rate. Of the error texts only the earliest non-empty one is
// kept.
void merge(LoadResult& into, const LoadResult& from) {
  into.first_byte_us.insert(into.first_byte_us.end(), from.first_byte_us.begin(),
                            from.first_byte_us.end());
  into.total_us.insert(into.total_us.end(), from.total_us.begin(), from.total_us.end());
  into.ok += from.ok;
  into.errors += from.errors;
  into.answered += from.answered;
  into.seconds += from.seconds;
  if (into.first_error.empty()) into.first_error = from.first_error;
}

// Runs a case against both sides and keeps the tally of POSTs that the gateway answered, which
// main later holds against the rows of the request log. It stores a reference to the options, so
// they must outlive it.
class Bench {
 public:
  Bench(const Options& options, std::uint16_t upstream_port, std::uint16_t gateway_port)
      : options_(options), upstream_port_(upstream_port), gateway_port_(gateway_port) {}

  // Scales a request count down in smoke mode.
  std::uint64_t count(std::uint64_t full) const {
    // A full count of 2000 becomes 200 and one of 50 becomes 5; the floor of 4 keeps a run from
    // shrinking to almost nothing, as 20 would otherwise become 2.
    return options_.smoke ? std::max<std::uint64_t>(full / 10, 4) : full;
  }

  // Warms up each side, then runs both once per round and pools the results by side.
  // `gateway_post` must be true exactly when the gateway request is a POST, because only those are
  // expected to leave a row in the request log.
  Pair compare(const LoadRequest& direct, const LoadRequest& gateway, unsigned connections,
               std::uint64_t per_round, std::uint64_t warm_up, bool gateway_post) {
    LoadOptions warm{.connections = connections, .requests = count(warm_up)};
    (void)run_load(direct, warm);
    // The samples of the warm-up are dropped, but its POSTs still go into the tally: they leave
    // rows like the measured ones, and without them the log would seem to hold too many.
    count_gateway(run_load(gateway, warm), gateway_post);
    Pair pair;
    LoadOptions measured{.connections = connections, .requests = count(per_round)};
    // With three rounds the order is direct, gateway; gateway, direct; direct, gateway.
    for (int round = 0; round < options_.rounds; ++round) {
      // Alternate which side goes first, so that a drift in the machine's
      // load does not favour one of them.
      if (round % 2 == 0) {
        merge(pair.direct, run_load(direct, measured));
        merge(pair.gateway, count_gateway(run_load(gateway, measured), gateway_post));
      } else {
        merge(pair.gateway, count_gateway(run_load(gateway, measured), gateway_post));
        merge(pair.direct, run_load(direct, measured));
      }
    }
    return pair;
  }

  // Hands the result back unchanged, so that it can wrap a run_load call. It adds `answered` and
  // not `ok`, since the rows are compared with the answers given, whether or not they were the
  // expected ones.
  LoadResult count_gateway(LoadResult result, bool gateway_post) {
    if (gateway_post) gateway_posts_ += result.answered;
    return result;
  }

  std::uint64_t gateway_posts() const { return gateway_posts_; }

  std::uint16_t upstream_port() const { return upstream_port_; }
  std::uint16_t gateway_port() const { return gateway_port_; }

 private:
  const Options& options_;
  std::uint16_t upstream_port_;
  std::uint16_t gateway_port_;
  // Covers the probe, the warm-ups and the measured runs. It only grows, so at each moment it is
  // the number of rows to wait for.
  std::uint64_t gateway_posts_ = 0;
};

// Each header line carries its own line end, so blocks can be joined by plain concatenation, as
// the streamed cases do with kStreamHeader.
constexpr std::string_view kChatHeaders =
    "Content-Type: application/json\r\nAuthorization: Bearer vantrel-local-bench\r\n";
constexpr std::string_view kMessagesHeaders =
    "Content-Type: application/json\r\nx-api-key: vantrel-local-bench\r\nanthropic-version: "
    "2023-06-01\r\n";
constexpr std::string_view kStreamHeader = "Accept: text/event-stream\r\n";

// The same POST for both sides: only the port (Host) differs.
std::pair<LoadRequest, LoadRequest> both(const Bench& bench, std::string_view target,
                                         std::string headers, const std::string& body,
                                         std::string expect) {
  // The first of the pair goes to the upstream and the second to the gateway; callers unpack them
  // in this order. Both expect the same text in the answer.
  return {LoadRequest{bench.upstream_port(),
                      post_request(bench.upstream_port(), target, headers, body), expect},
          LoadRequest{bench.gateway_port(),
                      post_request(bench.gateway_port(), target, headers, body), expect}};
}

// Waits until the request-log rows reach `expected` or stop changing for
// two seconds (at most `bound`); the last count read.
std::optional<std::uint64_t> settled_rows(const std::filesystem::path& home, std::uint64_t expected,
                                          std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Stays empty until a read succeeds, so an empty result means that the count could never be
  // read, which is not the same as zero rows.
  std::optional<std::uint64_t> last;
  auto changed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = count_request_logs(home);
    if (rows) {
      // More rows than expected end the wait as well. A caller for whom a surplus matters has to
      // compare the returned count itself.
      if (*rows >= expected) return *rows;
      // The first successful read restarts the quiet period too, so time spent on failed reads is
      // not taken for a log that has stopped growing.
      if (!last || *rows != *last) changed = std::chrono::steady_clock::now();
      last = *rows;
      // Ends the wait early when rows are missing for good: with 1000 expected and the count stuck
      // at 990, this returns 990 about two seconds after 990 was first seen instead of using up
      // `bound`.
      if (std::chrono::steady_clock::now() - changed > 2s) return last;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// What the upstream counted: requests by protocol, streams, body bytes.
std::string upstream_stats(std::uint16_t port) {
  // A failed request or another status becomes a plain word, so the report gets its line in either
  // case.
  auto answer = vantrel::testing::http_exchange(port, get_request(port, "/bench/stats"));
  return answer && answer->status == 200 ? answer->body : "unavailable";
}

}  // namespace

// Sets up the home, the upstream and the gateway in that order, probes whether the gateway
// forwards, runs the chosen cases and reports memory and rows at the end. Exit code 2 means wrong
// usage and 1 a failed setup. Once the setup is done the code is 0, even if a target was missed,
// so the verdicts have to be read from the table.
int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    fmt::print(
        stderr,
        "usage: bench_gateway [--smoke] [--rounds N] [--seconds S] [--delay-ms D] [--events N]\n"
        "                     [--cases health,small,converted,stream,throughput] [--keep-home] "
        "[--hold]\n"
        "                     [--vantrel PATH] [--upstream PATH]\n");
    return 2;
  }
  const Options& options = *parsed;
  // Read before the child processes start, so that it shows the load the machine had without the
  // benchmark.
  const std::string load_at_start = load_average();

  // mkdtemp replaces the X characters in place, so the string has to be writable and the path may
  // be taken from it only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    fmt::print(stderr, "bench_gateway: cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path home = pattern;
  // Removes the home on every return from here on, the early failures included. It is declared
  // before the two child processes and therefore destroyed after them, so the directory with their
  // error files outlasts both objects. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    const std::filesystem::path& home;
    bool keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove_all(home, ignored);
    }
  } cleanup{home, options.keep_home};

  // The upstream, then the gateway configured against it.
  ChildProcess upstream(options.upstream,
                        {"--threads", "2", "--delay-ms", fmt::format("{}", options.delay_ms),
                         "--events", std::to_string(options.events)},
                        (home / "upstream.err").string());
  auto upstream_port = upstream.listening_port(10s);
  if (!upstream_port) {
    fmt::print(stderr, "bench_gateway: the upstream did not start: {}\n",
               upstream.standard_error());
    return 1;
  }
  // The order is fixed: the upstream's port is known only now, and the home has to name it before
  // the gateway is started on that home.
  if (auto configured = configure_home(home, *upstream_port); !configured) {
    fmt::print(stderr, "bench_gateway: {}\n", configured.error().chain());
    return 1;
  }
  // Port 0 lets the system pick a free port, which is read back below. HOME points the gateway at
  // the temporary directory instead of the user's own, and NO_PROXY set to `*` is the usual way to
  // keep requests from going through a proxy named in the environment.
  ChildProcess vantrel(options.vantrel, {"--port", "0"}, (home / "vantrel.err").string(),
                       {{"HOME", home.string()}, {"NO_PROXY", "*"}});
  auto gateway_port = vantrel.listening_port(20s);
  if (!gateway_port) {
    fmt::print(stderr, "bench_gateway: vantrel did not start: {}\n", vantrel.standard_error());
    return 1;
  }
  // Gives the gateway a second to finish starting. The idle figure must be read before the probe
  // below, which is the first request this program sends it.
  std::this_thread::sleep_for(1s);
  const auto idle_rss = vantrel.resident_bytes();

  Bench bench(options, *upstream_port, *gateway_port);
  Table table;
  fmt::print("Vantrel gateway benchmark{}: {} CPUs, load average {} (1, 5, 15 min) at start\n",
             options.smoke ? " (smoke: few samples, figures are not meaningful)" : "",
             std::thread::hardware_concurrency(), load_at_start);
  fmt::print("upstream: bench_upstream pid {} on 127.0.0.1:{} (delay {} ms, {}-event streams)\n",
             upstream.pid(), *upstream_port, options.delay_ms, options.events);
  fmt::print("gateway:  {} pid {} on 127.0.0.1:{}, home {}\n", options.vantrel, vantrel.pid(),
             *gateway_port, home.string());
  fmt::print(
      "times in milliseconds; 'added' = gateway - direct at the same percentile; {} round(s) per "
      "case\n",
      options.rounds);
  // Output to a pipe or a file is buffered, so without the flush the ports and process ids might
  // not appear until much later.
  std::fflush(stdout);
  if (options.hold) {
    fmt::print("holding until standard input closes\n");
    std::fflush(stdout);
    // Reads and drops input until it ends. The return then runs the destructors, so the processes
    // and the home are dealt with as after a full run.
    for (char c; std::fread(&c, 1, 1, stdin) == 1;) {
    }
    return 0;
  }

  const std::string chat_model = fmt::format("vantrel/model/{}", kChatModel);
  // This one body serves the probe, the small case and the throughput case.
  const std::string small_chat = small_chat_body(chat_model, false);

  // Does the gateway forward at all? One request tells.
  auto [probe_direct, probe_gateway] =
      both(bench, "/v1/chat/completions", std::string(kChatHeaders), small_chat,
           std::string(kAnswerText));
  // Counted like any other POST, since its answer may leave a row of its own.
  LoadResult probe =
      bench.count_gateway(run_load(probe_gateway, {.connections = 1, .requests = 1}), true);
  // Decides the shape of each later case but health: a comparison of both sides, or the direct
  // figures alone beside a note that the gateway was not measured.
  const bool forwarding = probe.ok == 1;
  // Keeps the error text up to its first colon, so that `refused: try later` would be shown as
  // `refused`. Without a colon, find gives npos and substr keeps the whole text.
  const std::string unavailable =
      forwarding ? ""
                 : fmt::format("gateway: not measured ({})",
                               probe.first_error.substr(0, probe.first_error.find(':')));
  if (!forwarding) {
    fmt::print(
        "\nThe gateway does not forward yet ({}); only the direct figures and the server's own\n"
        "GET /health are measured.\n",
        probe.first_error.substr(0, 200));
  }

  // Same protocol, small request.
  if (options.wants("health") || options.wants("small")) {
    // Health and small share this section, so its title and header are printed once if either is
    // wanted.
    table.title("1. Added latency, small non-streamed request, same protocol (whole answer)");
    table.latency_header();
  }
  if (options.wants("health")) {
    LoadRequest direct{*upstream_port, get_request(*upstream_port, "/health"), "ok"};
    LoadRequest gateway{*gateway_port, get_request(*gateway_port, "/health"), "ok"};
    // The last argument is false because a GET is not part of the POST tally.
    Pair p = bench.compare(direct, gateway, 1, 2000, 500, false);
    table.latency_row("GET /health (server alone, no upstream)", 1, p.direct, p.gateway, {});
  }
  if (options.wants("small")) {
    // One connection shows the latency without competing requests, 32 shows it under concurrency.
    // At 32 connections a round has 3200 requests, about 100 for each connection, after a warm-up
    // of 800.
    for (unsigned connections : {1u, 32u}) {
      const std::uint64_t per_round = connections == 1 ? 2000 : 3200;
      if (forwarding) {
        Pair p =
            bench.compare(probe_direct, probe_gateway, connections, per_round, per_round / 4, true);
        table.latency_row("chat -> chat, 0.2 KB", connections, p.direct, p.gateway, {0.3, 1.0});
      } else {
        // A single run without warm-up or rounds: 2000 requests on one connection, where compare
        // would measure 2000 in each round.
        LoadResult d = run_load(probe_direct,
                                {.connections = connections, .requests = bench.count(per_round)});
        table.unavailable_row("chat -> chat, 0.2 KB", connections, d, false, unavailable);
      }
    }
  }

  // Converted, 200 KB coding-agent body.
  if (options.wants("converted")) {
    const std::string body = coding_agent_messages_body(chat_model, false, 200 * 1024);
    // Both sides get the same messages request. The upstream answers it directly in that protocol,
    // while the gateway has to convert it first, so the added time holds the forwarding and the
    // conversion together.
    auto [direct, gateway] =
        both(bench, "/v1/messages", std::string(kMessagesHeaders), body, std::string(kAnswerText));
    table.title(
        fmt::format("2. Added latency, converted request: messages in, chat completions upstream, "
                    "{:.0f} KB coding-agent body with tools",
                    static_cast<double>(body.size()) / 1024.0));
    table.latency_header();
    for (unsigned connections : {1u, 32u}) {
      // Far fewer requests than in the small case because of the body size: 640 requests of 200 KB
      // are already 125 MB per round.
      const std::uint64_t per_round = connections == 1 ? 200 : 640;
      if (forwarding) {
        Pair p = bench.compare(direct, gateway, connections, per_round, per_round / 4, true);
        table.latency_row("messages -> chat, 200 KB, tools", connections, p.direct, p.gateway,
                          {3.0, {}});
      } else {
        LoadResult d =
            run_load(direct, {.connections = connections, .requests = bench.count(per_round)});
        table.unavailable_row("messages -> chat, 200 KB, tools", connections, d, false,
                              unavailable);
      }
    }
  }

  // Streams.
  if (options.wants("stream")) {
    table.title(fmt::format(
        "3. Added time to first body byte (TTFB) and last byte (TTLB), streamed answer of "
        "{} events",
        options.events));
    table.stream_header();
    struct StreamCase {
      std::string name, target, headers, body, expect;
    };
    // The expected text is the marker that closes a stream in each protocol, so an answer cut off
    // before its end does not contain it.
    const StreamCase cases[] = {
        {"chat -> chat (pass-through)", "/v1/chat/completions",
         std::string(kChatHeaders) + std::string(kStreamHeader), small_chat_body(chat_model, true),
         "[DONE]"},
        {"messages -> chat (converted)", "/v1/messages",
         std::string(kMessagesHeaders) + std::string(kStreamHeader),
         small_messages_body(chat_model, true), "message_stop"},
    };
    for (const StreamCase& c : cases) {
      auto [direct, gateway] = both(bench, c.target, c.headers, c.body, c.expect);
      if (forwarding) {
        // 200 streams per round after 50 for warming up, on one connection, so that streams do not
        // compete with each other for the time to the first byte.
        Pair p = bench.compare(direct, gateway, 1, 200, 50, true);
        table.stream_row(c.name, 1, p.direct, p.gateway, 0.5);
      } else {
        LoadResult d = run_load(direct, {.connections = 1, .requests = bench.count(200)});
        table.unavailable_row(c.name, 1, d, true, unavailable);
      }
    }
  }

  // Throughput.
  std::optional<std::uint64_t> end_rss, peak_rss;
  if (options.wants("throughput")) {
    table.title(fmt::format("4. Throughput, 64 connections for {} s each side (small chat -> chat)",
                            options.seconds));
    // Bounded by time and not by a request count. This case does not use --rounds: each side runs
    // once, the direct one first.
    const LoadOptions sustained{
        .connections = 64, .threads = 2, .duration = std::chrono::seconds(options.seconds)};
    LoadResult direct = run_load(probe_direct, sustained);
    table.note(
        fmt::format("direct:  {:.0f} requests/s, {} requests, {} errors, p50 {} ms, p99 {} ms",
                    direct.rate(), direct.answered, direct.errors,
                    ms(percentile(direct.total_us, 0.5)), ms(percentile(direct.total_us, 0.99))));
    if (forwarding) {
      // Rows of the earlier cases may still be on their way to the database.
      auto rows_before = settled_rows(home, bench.gateway_posts(), 30s);
      LoadResult gateway = bench.count_gateway(run_load(probe_gateway, sustained), true);
      // Read straight after the load and before waiting for the rows, so that it includes whatever
      // the gateway still holds for writing.
      end_rss = vantrel.resident_bytes();
      // The divisor is at least 1, so a direct run without any success does not cause a division
      // by zero.
      table.note(fmt::format(
          "gateway: {:.0f} requests/s ({:.1f}% of direct), {} requests, p50 {} ms, p99 {} ms",
          gateway.rate(), 100.0 * gateway.rate() / std::max(1.0, direct.rate()), gateway.answered,
          ms(percentile(gateway.total_us, 0.5)), ms(percentile(gateway.total_us, 0.99))));
      table.verdict_line(
          fmt::format("errors through the gateway: {}{}", gateway.errors,
                      gateway.errors ? " (first: " + gateway.first_error.substr(0, 160) + ")" : ""),
          gateway.errors == 0);
      const std::uint64_t before = rows_before.value_or(0);
      // With 9000 rows before and 50000 answers the wait aims at 59000. If the log stops at 58990,
      // 49990 rows count as written and the verdict below fails; a surplus fails it too, since the
      // numbers must be equal.
      auto rows_after = settled_rows(home, before + gateway.answered, 20s);
      const std::uint64_t written = rows_after ? *rows_after - before : 0;
      table.verdict_line(
          fmt::format("request-log rows written: {} for {} requests", written, gateway.answered),
          rows_after && written == gateway.answered);
    } else {
      // /health needs no upstream, so the server's own throughput can still be shown. These GETs
      // stay out of the POST tally.
      LoadRequest health{*gateway_port, get_request(*gateway_port, "/health"), "ok"};
      LoadResult gateway = run_load(health, sustained);
      end_rss = vantrel.resident_bytes();
      table.note(fmt::format(
          "gateway: forwarding unavailable; GET /health instead: {:.0f} requests/s, {} errors",
          gateway.rate(), gateway.errors));
    }
  }

  // Every POST the gateway answered should have left a row; the wait also
  // lets the gateway's background writes finish before memory is read again.
  std::optional<std::uint64_t> all_rows;
  if (forwarding) all_rows = settled_rows(home, bench.gateway_posts(), 30s);
  // The gateway gives the memory of a backlog of rows back a moment after
  // its writes have caught up.
  std::this_thread::sleep_for(1s);
  const auto settled_rss = vantrel.resident_bytes();

  // Memory.
  table.title("5. Resident memory of vantrel");
  // Only the throughput case sets this earlier. Without that case, the memory read here stands for
  // the end of the load.
  if (!end_rss) end_rss = vantrel.resident_bytes();
  peak_rss = vantrel.peak_resident_bytes();
  // An unreadable figure counts as a miss. The limit is strict and in binary units: 31457280 bytes
  // would already fail.
  table.verdict_line(fmt::format("idle (started, configured, no request yet): {}  (target < 30 MB)",
                                 megabytes(idle_rss)),
                     idle_rss && *idle_rss < 30ull * 1024 * 1024);
  table.note(fmt::format("end of the load: {}   once the rows settled: {}   peak: {}",
                         megabytes(end_rss), megabytes(settled_rss), megabytes(peak_rss)));

  if (forwarding) {
    table.note(fmt::format("request-log rows in all: {} for {} POSTs answered by the gateway",
                           all_rows ? std::to_string(*all_rows) : "?", bench.gateway_posts()));
  }
  // Has to be asked before the upstream is stopped below.
  table.note("the upstream counted: " + upstream_stats(*upstream_port));

  fmt::print("\nload average at the end: {}\n", load_average());
  if (forwarding) table.summary();

  // The gateway stops first, so that its upstream is still there while it shuts down. Its standard
  // error is read afterwards and so includes messages from the shutdown.
  auto vantrel_status = vantrel.stop(10s);
  const std::string vantrel_errors = vantrel.standard_error();
  // Any text on standard error is reported, even with exit status 0.
  if (!vantrel_status || *vantrel_status != 0 || !vantrel_errors.empty()) {
    fmt::print("vantrel exit: {}; standard error: {}\n",
               vantrel_status ? std::to_string(*vantrel_status) : "did not stop in 10 s",
               vantrel_errors.substr(0, 2000));
  }
  (void)upstream.stop(5s);
  if (options.keep_home) fmt::print("home kept: {}\n", home.string());
  return 0;
}
