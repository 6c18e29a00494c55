// The database writes that gateway requests cause, without the gateway: the
// request writer's batches of request-log rows, route events and
// performance samples, run on this thread against a real database file, as
// the gateway's writer runs them under load (by default 17,000 requests a
// second: a batch of rows every 20 ms, the document every 250 ms).
//
// Prints the writer's CPU time per request (this thread's, which a busy
// machine does not inflate), split into row inserts and document writes,
// and the size of the write-ahead log at the end.
//
// With --flat-out, the writer runs as in the gateway instead (on the
// gateway's blocking pool, paced by its timers, its places for rows
// bounding what waits) while four threads finish requests as fast as it
// takes their rows: each reserves a place, waiting when none is free, then
// posts the route event, the sample and the row. Prints the rows written
// per second of wall time, until the last row is in the database.
//
//   bench_store_writes [--requests N] [--rate R] [--prefill ROWS] [--keep DIR] [--flat-out]

#include <fmt/format.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "config/store.hpp"
#include "cost/fingerprint.hpp"
#include "proxy/store_writer.hpp"
#include "proxy/workers.hpp"

namespace {

using namespace vantrel;

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A row as the gateway writes it for a small non-streamed chat request.
config::RequestLog request_row(const std::string& fingerprint) {
  config::RequestLog log;
  log.id = crypto::uuid_v4();
  log.created_at = time::now_rfc3339();
  log.agent = "Unknown agent";
  log.endpoint = "/v1/chat/completions";
  log.requested_model = "vantrel/model/bench-chat";
  log.provider_name = "Bench chat";
  log.model_name = "bench-chat";
  log.model_id = "bench-chat";
  log.source = "local";
  log.reason = "Model requested directly";
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 1;
  log.first_byte_ms = 1;
  log.input_tokens = 24;
  log.output_tokens = 12;
  log.estimated_cost = 0.000042;
  log.performance_model_id = "bench-chat";
  log.performance_fingerprint = fingerprint;
  log.upstream_duration_ms = 1;
  log.attempts.push_back(
      {.provider = "Bench chat", .model = "bench-chat", .status = 200, .duration_ms = 1});
  return log;
}

config::RouteEvent route_event(const config::RequestLog& log) {
  config::RouteEvent event;
  event.id = log.id;
  event.created_at = log.created_at;
  event.endpoint = "chat/completions";
  event.provider_name = log.provider_name;
  event.model_name = log.model_name;
  event.reason = log.reason;
  event.source = log.source;
  event.estimated_input_tokens = 24;
  event.estimated_cost = 0.000042;
  event.success = true;
  return event;
}

// Bytes this process has handed to write calls so far (/proc/self/io).
std::uint64_t written_bytes() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  std::uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, io)) {
    if (std::sscanf(line, "wchar: %lu", &bytes) == 1) break;
  }
  std::fclose(io);
  return bytes;
}

// The gateway's writer at full speed: rows per second of wall time.
void flat_out(const std::shared_ptr<config::ConfigStore>& store, const std::string& fingerprint,
              std::size_t requests, std::size_t prefill) {
  namespace asio = boost::asio;
  auto writer = std::make_shared<proxy::StoreWriter>();
  writer->pace({.rows = std::chrono::milliseconds(20), .document = std::chrono::milliseconds(250)},
               [](std::chrono::milliseconds delay, std::function<void()> job) {
                 auto timer = std::make_shared<asio::steady_timer>(
                     proxy::blocking_pool().get_executor(), delay);
                 timer->async_wait(
                     [timer, job = std::move(job)](const boost::system::error_code&) { job(); });
               });
  const proxy::StoreWriter::Dispatch dispatch = [](std::function<void()> job) {
    asio::post(proxy::blocking_pool(), std::move(job));
  };
  constexpr std::size_t kProducers = 4;
  const std::uint64_t written_before = written_bytes();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::size_t k = p; k < requests; k += kProducers) {
        config::RequestLog log = request_row(fingerprint);
        if (!writer->reserve_row()) {
          std::promise<void> reserved;
          writer->reserve_row([&reserved] { reserved.set_value(); });
          reserved.get_future().wait();
        }
        writer->event(dispatch, store, route_event(log));
        writer->sample(dispatch, store, log, false);
        writer->row(dispatch, store, std::move(log));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  writer->flush();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_row = static_cast<double>(written_bytes() - written_before) /
                         static_cast<double>(std::max<std::size_t>(requests, 1));
  fmt::print(
      "{} requests from {} threads, {} rows before: {:.0f} rows/s written ({:.2f} s), "
      "{:.1f} KB written per row (log and checkpoints)\n",
      requests, kProducers, prefill, static_cast<double>(requests) / seconds, seconds,
      per_row / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t requests = 60'000;
  std::size_t rate = 17'000;
  std::size_t prefill = 0;
  std::string keep;
  bool full_speed = false;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    auto next = [&]() -> const char* { return k + 1 < argc ? argv[++k] : "0"; };
    if (arg == "--requests")
      requests = std::strtoull(next(), nullptr, 10);
    else if (arg == "--rate")
      rate = std::max<std::size_t>(1, std::strtoull(next(), nullptr, 10));
    else if (arg == "--prefill")
      prefill = std::strtoull(next(), nullptr, 10);
    else if (arg == "--keep")
      keep = next();
    else if (arg == "--flat-out")
      full_speed = true;
    else {
      fmt::print(
          stderr,
          "usage: bench_store_writes [--requests N] [--rate R] [--prefill ROWS] [--keep DIR] "
          "[--flat-out]\n");
      return 2;
    }
  }
  std::filesystem::path home;
  if (keep.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    home = pattern;
  } else {
    home = keep;
  }
  auto opened = config::ConfigStore::open(home / "vantrel.db");
  if (!opened) {
    fmt::print(stderr, "bench_store_writes: {}\n", opened.error().chain());
    return 1;
  }
  auto store = *opened;
  (void)store->update([](config::AppConfig& c) {
    if (!c.providers.empty()) return;
    config::Provider p;
    p.id = "bench-chat";
    p.name = "Bench chat";
    p.enabled = true;
    c.providers.push_back(p);
    config::Model m;
    m.id = "bench-chat";
    m.provider_id = "bench-chat";
    m.model_id = "bench-chat";
    m.name = "bench-chat";
    c.models.push_back(m);
  });
  const auto config = store->read();
  const std::string fingerprint = cost::fingerprint(config.models.back(), config.providers.back());

  for (std::size_t done = 0; done < prefill;) {
    std::vector<config::RequestLog> batch;
    for (; done < prefill && batch.size() < 5000; ++done) batch.push_back(request_row(fingerprint));
    if (auto saved = store->save_request_logs(batch); !saved) return 1;
  }

  if (full_speed) {
    flat_out(store, fingerprint, requests, prefill);
    std::error_code ec;
    if (keep.empty()) std::filesystem::remove_all(home, ec);
    return 0;
  }

  // The writer's pool: jobs run here, when the loop says.
  std::vector<std::function<void()>> queued;
  proxy::StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<proxy::StoreWriter>();
  const std::size_t rows_per_batch = std::max<std::size_t>(1, rate / 50);  // 20 ms
  const std::size_t batches_per_document = 12;                             // ~250 ms

  double rows_us = 0;
  double document_us = 0;
  std::size_t batch = 0;
  for (std::size_t sent = 0; sent < requests; ++batch) {
    const bool document = batch % batches_per_document == batches_per_document - 1;
    // Rows alone, except every twelfth batch, which also takes the events
    // and samples of the last 250 ms.
    std::vector<config::RequestLog> pending;
    for (std::size_t k = 0; k < rows_per_batch && sent < requests; ++k, ++sent) {
      pending.push_back(request_row(fingerprint));
    }
    for (config::RequestLog& row : pending) writer->row(dispatch, store, std::move(row));
    double start = thread_cpu_us();
    for (auto& job : queued) job();
    queued.clear();
    rows_us += thread_cpu_us() - start;
    if (document) {
      for (std::size_t k = 0; k < rows_per_batch * batches_per_document; ++k) {
        config::RequestLog log = request_row(fingerprint);
        writer->event(dispatch, store, route_event(log));
        writer->sample(dispatch, store, log, false);
      }
      start = thread_cpu_us();
      for (auto& job : queued) job();
      queued.clear();
      document_us += thread_cpu_us() - start;
    }
  }
  std::error_code ec;
  const auto wal = std::filesystem::file_size(home / "vantrel.db-wal", ec);
  const auto db = std::filesystem::file_size(home / "vantrel.db", ec);
  fmt::print("{} requests at {}/s ({} rows a batch), {} rows before\n", requests, rate,
             rows_per_batch, prefill);
  fmt::print("writer CPU per request: {:.1f} us (rows {:.1f} us, document {:.1f} us)\n",
             (rows_us + document_us) / static_cast<double>(requests),
             rows_us / static_cast<double>(requests), document_us / static_cast<double>(requests));
  fmt::print("database {:.1f} MB, write-ahead log {:.1f} MB\n", static_cast<double>(db) / 1e6,
             static_cast<double>(wal) / 1e6);
  if (keep.empty()) std::filesystem::remove_all(home, ec);
  return 0;
}
