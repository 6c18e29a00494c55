// Reading and writing an agent configuration file of about 100 KB in each
// format the ownership journal handles: what a connect or a restore spends
// on the codec before the write's fsync.
//
//   bench_codec [rounds]      median and best of `rounds` (default 21)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "ownership/codec.hpp"

namespace bj = boost::json;
using namespace vantrel;

namespace {

// A settings document shaped like an agent's: providers with models, nested
// options, lists of strings and numbers.
bj::object document(std::size_t target_bytes) {
  bj::object providers;
  for (int i = 0; json::write(providers).size() < target_bytes; ++i) {
    bj::object model{
        {"name", "vendor/model-" + std::to_string(i)},
        {"context_window", 128000 + i},
        {"input_price", 0.25 * i},
        {"tools", true},
        {"modalities", bj::array{"text", "image"}},
        {"options",
         bj::object{{"temperature", 0.7}, {"headers", bj::object{{"x-vantrel-agent", "bench"}}}}}};
    providers["provider-" + std::to_string(i)] =
        bj::object{{"base_url", "http://127.0.0.1:8080/v1"}, {"models", bj::array{model}}};
  }
  return bj::object{{"model", "vantrel/model/bench"}, {"provider", providers}};
}

template <typename F>
double millis(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const bj::value value = document(100 * 1024);
  std::printf("%-8s %9s %14s %14s %16s %16s\n", "format", "bytes", "parse p50 ms", "parse min ms",
              "serialize p50 ms", "serialize min ms");
  for (const char* name : {"settings.json", "config.yaml", "config.toml"}) {
    auto text = ownership::serialize(name, value);
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", name, text.error().message().c_str());
      return 1;
    }
    std::vector<double> parse, write;
    for (int r = 0; r < rounds; ++r) {
      parse.push_back(millis([&] {
        if (!ownership::parse(name, *text)) std::abort();
      }));
      write.push_back(millis([&] {
        if (!ownership::serialize(name, value)) std::abort();
      }));
    }
    std::sort(parse.begin(), parse.end());
    std::sort(write.begin(), write.end());
    std::printf("%-8s %9zu %14.2f %14.2f %16.2f %16.2f\n", std::strchr(name, '.') + 1, text->size(),
                parse[parse.size() / 2], parse.front(), write[write.size() / 2], write.front());
  }
}
