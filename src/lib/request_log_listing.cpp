/*
 * Splits the stored rows into fixed-size parts that the caller and posted helpers claim from one
 * atomic counter. Each part writes its own slot, and the caller joins the slots in part order, so
 * the rows keep the query's order whichever thread finishes first.
 */
#include "lib/request_log_listing.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/record.hpp"
#include "traffic/request_log.hpp"

namespace vantrel::lib {

namespace {

// Rows per part: small enough to share a day's rows out, large enough that
// taking a part costs nothing next to reading it.
constexpr std::size_t kRowsPerPart = 128;

struct Listing {
  std::vector<std::string> texts;
  config::AppConfig config;
  std::size_t parts = 0;
  std::vector<std::string> written;          // per part: its rows' JSON, comma-separated
  std::vector<std::optional<Error>> errors;  // per part: the first row that did not read
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::size_t finished = 0;  // guarded by mutex

  // Takes parts until none is left.
  void work() {
    for (;;) {
      // The atomic increment gives each part to exactly one thread, so `run` fills its slots
      // without the mutex; counting the part as finished under the mutex makes them visible to the
      // waiting caller.
      const std::size_t part = next.fetch_add(1);
      if (part >= parts) return;
      run(part);
      std::lock_guard lock(mutex);
      if (++finished == parts) finished_cv.notify_all();
    }
  }

  void run(std::size_t part) {
    std::string out;
    json::Out writer(out);
    const std::size_t end = std::min(texts.size(), (part + 1) * kRowsPerPart);
    for (std::size_t k = part * kRowsPerPart; k < end; ++k) {
      auto log = json::from_text<config::RequestLog>(texts[k]);
      if (!log) {
        // A failed part still returns normally and is counted as finished, so the caller's wait
        // ends.
        errors[part] = std::move(log).error();
        return;
      }
      traffic::resolve_requested_model(*log, config, log->requested_model);
      config::write_value(writer, *log);
    }
    written[part] = std::move(out);
  }
};

}  // namespace

Result<std::string> request_log_listing(const config::ConfigStore& store, std::string_view bound,
                                        boost::asio::any_io_executor pool, unsigned helpers) {
  auto listing = std::make_shared<Listing>();
  listing->texts = VANTREL_TRY(store.request_log_texts(bound));
  listing->config = store.read();
  // Rounds up: 300 rows give 427 / 128 = 3 parts, the last holding 44 rows. No rows give 0 parts,
  // the wait below passes at once and the answer is "[]".
  listing->parts = (listing->texts.size() + kRowsPerPart - 1) / kRowsPerPart;
  listing->written.resize(listing->parts);
  listing->errors.resize(listing->parts);
  if (listing->parts > 1) {
    for (unsigned k = 0; k < helpers && k + 1 < listing->parts; ++k) {
      // The shared pointer keeps the listing alive for a helper that runs only after the answer
      // was returned; it finds no part left and ends.
      boost::asio::post(pool, [listing] { listing->work(); });
    }
  }
  listing->work();
  {
    std::unique_lock lock(listing->mutex);
    listing->finished_cv.wait(lock, [&] { return listing->finished == listing->parts; });
  }
  // Goes in part order, so the earliest failing row is reported, not the first one met in time.
  for (auto& error : listing->errors) {
    if (error) return fail(std::move(*error));
  }
  std::string answer = "[";
  for (std::size_t k = 0; k < listing->parts; ++k) {
    if (k) answer += ',';
    answer += listing->written[k];
  }
  answer += ']';
  return answer;
}

}  // namespace vantrel::lib
