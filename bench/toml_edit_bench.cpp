// What editing a large agent TOML file costs: a hand-formatted file of about
// 100 KB (comments, many model tables) through the Kimi renderer, its
// catalog step and the Codex edit. Each is one read (toml++ and ours), the
// edits, and one final read of the result by toml++; toml++'s own read is
// printed beside them as the floor.
//
//   bench_toml_edit [rounds]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agent_adapters/codex_config.hpp"
#include "agent_adapters/toml_agents.hpp"
#include "ownership/toml_document.hpp"

using namespace vantrel;

namespace {

std::string big_file() {
  std::string text =
      "# Kimi CLI configuration, grown by hand over the years\ndefault_model = \"m0\"\n";
  for (int i = 0; text.size() < 100'000; ++i) {
    text += fmt::format(
        "\n# model {0}: kept for the old project\n[models.m{0}]\nprovider = \"p{1}\"   # provider\n"
        "model = \"upstream-{0}\"\nmax_context_size = {2}\n\n[providers.p{0}]\ntype = \"openai\"\n"
        "base_url = \"https://p{0}.example/v1\"\napi_key = 'sk-{0}'\n",
        i, i % 7, 8192 * (i % 16 + 1));
  }
  return text;
}

double median_ms(int rounds, const std::function<void()>& run) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void require(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "bench_toml_edit: {} failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string text = big_file();
  std::vector<config::CatalogEntry> catalog;
  for (int i = 0; i < 20; ++i)
    catalog.push_back({fmt::format("r{}", i), fmt::format("vantrel/r{}", i), "Route"});
  const auto values = agent_adapters::render_values("kimi", 9527, "vantrel/r0", "chat_completions");
  const std::string rendered = *agent_adapters::render_kimi(text, values);

  fmt::print("file: {} bytes; median of {} rounds\n", text.size(), rounds);
  fmt::print("{:<34}{:>10.2f} ms\n", "toml++ read alone",
             median_ms(rounds, [&] { require(bool(ownership::validate_toml(text)), "read"); }));
  fmt::print("{:<34}{:>10.2f} ms\n", "Kimi render", median_ms(rounds, [&] {
               require(bool(agent_adapters::render_kimi(text, values)), "render");
             }));
  fmt::print("{:<34}{:>10.2f} ms\n", "Kimi catalog of 20 entries", median_ms(rounds, [&] {
               require(bool(agent_adapters::render_kimi_catalog(rendered, catalog, catalog[0])),
                       "catalog");
             }));
  fmt::print("{:<34}{:>10.2f} ms\n", "Codex edit", median_ms(rounds, [&] {
               require(bool(agent_adapters::edit_codex_config(text, 9527, "r0", catalog,
                                                              "/h/.codex/m.json")),
                       "codex");
             }));
}
