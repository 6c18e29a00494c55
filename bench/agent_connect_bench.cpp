// What connecting and then restoring all eight adapter agents costs on a
// normal home: each agent's realistic configuration files (the test
// fixtures), FastClaw's database, journals, backups and fsyncs included.
// Prints the median of whole rounds (connect of every agent, then restore
// of every agent).
//
//   bench_agent_connect [rounds]

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_adapters/seeded_home.hpp"  // the tests' home and fixtures

using namespace vantrel;
using namespace vantrel::agent_adapters;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TempHome home;
  test::seed(home.path());
  std::vector<double> connect_ms, restore_ms;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (std::string_view agent : test::kAgents) {
      if (auto done = test::connect(agent, home.path(), r % 2 ? "r1" : "model/m"); !done) {
        fmt::print(stderr, "connect {}: {}\n", agent, done.error().chain());
        return 1;
      }
    }
    auto middle = std::chrono::steady_clock::now();
    for (std::string_view agent : test::kAgents) {
      if (auto done = restore(agent, home.path()); !done) {
        fmt::print(stderr, "restore {}: {}\n", agent, done.error().chain());
        return 1;
      }
    }
    auto end = std::chrono::steady_clock::now();
    connect_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    restore_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print(
      "eight adapter agents, {} rounds (median)\n  connect all  {:8.2f} ms\n  restore all  {:8.2f} "
      "ms\n"
      "  together     {:8.2f} ms\n",
      rounds, median(connect_ms), median(restore_ms), median(connect_ms) + median(restore_ms));
  return 0;
}
