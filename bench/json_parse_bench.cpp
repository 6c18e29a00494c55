// Reading agents' request bodies: Boost.JSON's parser against `json::parse`
// (our fast reader, Boost's parser for what it gives up on), on the 200 KB
// coding-agent body and on a small chat body, into the default storage and
// into a monotonic arena as the gateway's large-body path does.
//
//   bench_json_parse [rounds]      median of `rounds` samples (default 301)
//
// "parse" is the median time to build the value, "free" to destroy it (and
// its arena); small bodies are timed in batches of 100.

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "common/json.hpp"

namespace bj = boost::json;
using namespace vantrel;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double parse_us;
  double free_us;
};

// `read(text, storage)` returns a value; the storage is made fresh for each
// parse when `arena` is set, as the gateway makes one per large body.
template <typename Read>
Figures measure(const std::string& text, bool arena, int rounds, int batch, Read read) {
  std::vector<double> parse, free;
  std::vector<std::optional<bj::value>> values(static_cast<std::size_t>(batch));
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (auto& v : values) {
      bj::storage_ptr storage;
      if (arena) storage = bj::make_shared_resource<bj::monotonic_resource>(text.size() * 2);
      v.emplace(read(text, std::move(storage)));
    }
    auto parsed = Clock::now();
    for (auto& v : values) v.reset();
    auto freed = Clock::now();
    parse.push_back(micros(parsed - start) / batch);
    free.push_back(micros(freed - parsed) / batch);
  }
  return {median(parse), median(free)};
}

bj::value boost_parse(const std::string& text, bj::storage_ptr storage) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  bj::value value =
      bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(storage), options);
  if (ec) {
    std::fprintf(stderr, "Boost refused the body: %s\n", ec.message().c_str());
    std::exit(1);
  }
  return value;
}

bj::value our_parse(const std::string& text, bj::storage_ptr storage) {
  auto value = json::parse(text, json::kMaxDepth, std::move(storage));
  if (!value) {
    std::fprintf(stderr, "json::parse refused the body: %s\n", value.error().message().c_str());
    std::exit(1);
  }
  return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 301;
  struct Body {
    const char* name;
    std::string text;
    int batch;
  };
  const Body bodies[] = {
      {"coding agent", bench::coding_agent_messages_body("vantrel/model/bench", false, 200 * 1024),
       1},
      {"small chat", bench::small_chat_body("vantrel/model/bench", false), 100},
  };
  std::printf("%-13s %8s %-8s %-11s %12s %11s %8s\n", "body", "bytes", "storage", "parser",
              "parse p50 us", "free p50 us", "MB/s");
  for (const auto& body : bodies) {
    for (bool arena : {false, true}) {
      for (bool ours : {false, true}) {
        const Figures f = ours ? measure(body.text, arena, rounds, body.batch, our_parse)
                               : measure(body.text, arena, rounds, body.batch, boost_parse);
        std::printf("%-13s %8zu %-8s %-11s %12.2f %11.2f %8.0f\n", body.name, body.text.size(),
                    arena ? "arena" : "default", ours ? "json::parse" : "boost", f.parse_us,
                    f.free_us, static_cast<double>(body.text.size()) / f.parse_us);
      }
    }
  }
  return 0;
}
