/*
 * Runs two cases on gateways started just for them, so that earlier load does not blur their
 * figures. The first sends the same small chat request to the upstream and to two gateways that
 * differ in their number of models, and compares latency and CPU time. The second follows one
 * gateway through idling, a burst, a rest and a kill, reading its memory and counting its
 * request-log rows between the steps. Both write their notes and verdicts to the caller's table,
 * and a gateway that fails to start turns its case into a "not measured" note.
 */
#include "gateway_cases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "agent_bodies.hpp"
#include "bench_home.hpp"
#include "load.hpp"
#include "own_gateway.hpp"
#include "upstream_answers.hpp"

namespace vantrel::bench {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::uint64_t kMegabyte = 1024 * 1024;

// Only the port and the model name vary between callers, so differences in the figures come from
// who answers and how the model is routed.
LoadRequest chat_request(const CaseSetting& setting, std::uint16_t port, std::string_view model) {
  return LoadRequest{port,
                     post_request(port, kChatPath, setting.headers, small_chat_body(model, false)),
                     std::string(kAnswerText)};
}

}  // namespace

void many_models_case(const CaseSetting& setting, Table& table) {
  table.title("6. Routing among many models: vantrel/auto, small chat -> chat (whole answer)");
  auto few = OwnGateway::start(setting.program, setting.upstream_port, 2);
  auto many = OwnGateway::start(setting.program, setting.upstream_port, 300);
  if (!few || !many) {
    table.note("not measured: " + (few ? many.error() : few.error()).message());
    return;
  }
  // The arrays below share this index: 0 is the upstream, 1 the gateway with 2 models, 2 the one
  // with 300.
  const std::array<LoadRequest, 3> sides = {
      chat_request(setting, setting.upstream_port, "vantrel/auto"),
      chat_request(setting, (*few)->port(), "vantrel/auto"),
      chat_request(setting, (*many)->port(), "vantrel/auto")};
  const std::uint64_t per_round = setting.smoke ? 200 : 2000;
  for (const LoadRequest& side : sides) (void)run_load(side, {.requests = per_round / 4});
  std::array<LoadResult, 3> results;
  // The gateways' own CPU time over their requests: on a busy machine a
  // steadier figure than the latency.
  std::array<double, 3> cpu{};
  // The upstream has no process handle here, so its CPU figure stays 0 and is not reported.
  std::array<ChildProcess*, 3> processes = {nullptr, &(*few)->process(), &(*many)->process()};
  for (int round = 0; round < setting.rounds; ++round) {
    // Each side goes first in turn.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      // Round 0 runs the sides as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1.
      const std::size_t side = (k + static_cast<std::size_t>(round)) % sides.size();
      // CPU time is a running total, so reading it around the run leaves out start-up and warm-up.
      const auto cpu_before = processes[side] ? processes[side]->cpu_seconds() : std::nullopt;
      merge(results[side], run_load(sides[side], {.requests = per_round}));
      const auto cpu_after = processes[side] ? processes[side]->cpu_seconds() : std::nullopt;
      if (cpu_before && cpu_after) cpu[side] += *cpu_after - *cpu_before;
    }
  }
  table.latency_header();
  table.latency_row("vantrel/auto, 2 models", 1, results[0], results[1], {});
  table.latency_row("vantrel/auto, 300 models", 1, results[0], results[2], {});
  const double direct = percentile(results[0].total_us, 0.5);
  const double added_few = percentile(results[1].total_us, 0.5) - direct;
  const double added_many = percentile(results[2].total_us, 0.5) - direct;
  // The divisor is at least 1 us, since noise can make the added time zero or negative.
  table.note(fmt::format("added p50 with 300 models: {:.2f}x that with 2",
                         added_many / std::max(added_few, 1.0)));
  // Seconds become microseconds per answer: 0.4 s over 2000 answers is 200 us.
  const auto per_request = [&](std::size_t side) {
    return cpu[side] * 1e6 /
           static_cast<double>(std::max<std::uint64_t>(results[side].answered, 1));
  };
  const double ratio = per_request(2) / std::max(per_request(1), 1.0);
  table.verdict_line(
      fmt::format("gateway CPU per request: {:.0f} us with 2 models, {:.0f} us with 300: {:.2f}x  "
                  "(target <= 1.5x)",
                  per_request(1), per_request(2), ratio),
      results[1].errors == 0 && results[2].errors == 0 && ratio <= 1.5);
}

// The order of the steps matters: idle memory comes before the first request, and the kill comes
// last because it ends the process.
void burst_case(const CaseSetting& setting, std::chrono::seconds seconds, Table& table) {
  table.title(
      fmt::format("7. A burst of 32 connections for {} s on a fresh gateway (small chat -> chat)",
                  seconds.count()));
  auto started = OwnGateway::start(setting.program, setting.upstream_port);
  if (!started) {
    table.note("not measured: " + started.error().message());
    return;
  }
  OwnGateway& gateway = **started;
  ChildProcess& process = gateway.process();
  std::this_thread::sleep_for(1s);
  const auto idle = process.resident_bytes();
  const LoadRequest request = chat_request(setting, gateway.port(), "vantrel/model/bench-chat");

  const LoadOptions burst{.connections = 32, .threads = 2, .duration = seconds};
  const LoadResult load = run_load(request, burst);
  // Taken before the wait for the rows, which therefore counts towards the 10 seconds of rest.
  const auto ended = std::chrono::steady_clock::now();
  // The process did nothing before the burst but start: its peak is the
  // burst's.
  const auto peak = process.peak_resident_bytes();
  table.note(fmt::format("{:.0f} requests/s, {} requests, {} errors; idle before: {}",
                         static_cast<double>(load.ok) / std::max(load.seconds, 0.001),
                         load.answered, load.errors, megabytes(idle)));
  table.verdict_line(fmt::format("peak during the burst: {}  (target <= 96 MB)", megabytes(peak)),
                     peak && *peak <= 96 * kMegabyte);
  const auto rows = settled_rows(gateway.home(), load.answered, 30s);
  table.verdict_line(fmt::format("request-log rows written: {} for {} requests",
                                 rows ? std::to_string(*rows) : "?", load.answered),
                     rows && *rows == load.answered);
  // Returns at once if waiting for the rows has already used up the 10 seconds.
  std::this_thread::sleep_until(ended + 10s);
  const auto after = process.resident_bytes();
  table.verdict_line(
      fmt::format("resident 10 s after the burst, no request since: {}  (target <= 2x idle)",
                  megabytes(after)),
      after && idle && *after <= 2 * *idle);

  // The same load again, killed half-way: what the gateway had answered
  // against the rows that reached the database.
  const std::uint64_t before = count_request_logs(gateway.home()).value_or(0);
  // Half the burst but at least 500 ms: 10 s gives 5000 ms, while 1 s is halved to 0 in whole
  // seconds and raised to 500 ms.
  const auto kill_after = std::max<std::chrono::milliseconds>(seconds / 2, 500ms);
  // Needs its own thread because run_load blocks this one.
  std::thread killer([&] {
    std::this_thread::sleep_for(kill_after);
    process.kill();
  });
  LoadOptions killed = burst;
  // The load outlasts the kill by a second, so the gateway dies under traffic.
  killed.duration = kill_after + 1s;
  const LoadResult cut = run_load(request, killed);
  killer.join();
  const auto stored = count_request_logs(gateway.home());
  const std::uint64_t written = stored ? *stored - before : 0;
  // A row may exist for an answer that never arrived, and the unsigned difference would then wrap,
  // hence the 0. With 5000 answers and 4800 rows, 200 are lost.
  const std::uint64_t lost = cut.ok > written ? cut.ok - written : 0;
  table.verdict_line(
      fmt::format("killed (SIGKILL) after {} ms: {} answered, {} rows, {} answered without their "
                  "row  (target: a few hundred, <= 600)",
                  kill_after.count(), cut.ok, written, lost),
      stored && lost <= 600);
}

}  // namespace vantrel::bench
