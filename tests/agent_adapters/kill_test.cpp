// A process connecting and restoring every agent in a loop, killed with
// SIGKILL at random moments: the files it was writing are whole (their old
// or their new version), and the next restore gives back the originals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "agent_adapters/binding.hpp"
#include "agent_adapters/connect.hpp"
#include "agent_adapters/paths.hpp"
#include "ownership/codec.hpp"
#include "ownership/journal.hpp"
#include "seeded_home.hpp"
#include "support/kill_child.hpp"

namespace vantrel::agent_adapters {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Leftover temporary files of a killed write are allowed; nothing else may
// differ.
std::string dump_without_temporaries(const fs::path& h) {
  std::string out;
  for (const auto& [name, bytes] : snapshot(h)) {
    if (name.starts_with(".fastclaw") || name.ends_with(".tmp")) continue;
    out += "=== " + name + "\n" + bytes + "\n";
  }
  return out;
}

[[noreturn]] void churn(const fs::path& h, int ready) {
  const char byte = 1;
  for (int round = 0;; ++round) {
    for (std::string_view agent : kAgents) (void)connect(agent, h, round % 2 ? "r1" : "model/m");
    if (round == 0) (void)!::write(ready, &byte, 1);
    for (std::string_view agent : kAgents) (void)restore(agent, h);
  }
}

TEST(AdapterKill, EveryFileWholeAndTheNextRestoreGivesTheOriginalsBack) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  const std::string before = dump_without_temporaries(h);
  std::mt19937 random(std::random_device{}());

  for (int iteration = 0; iteration < 25; ++iteration) {
    // Half of the kills come during the first connect, the rest after it.
    ASSERT_NO_FATAL_FAILURE(vantrel::testing::kill_churning_child(
        [&](int ready) { churn(h, ready); }, iteration % 2 != 0, random));

    for (std::string_view agent : kAgents) {
      if (agent == "fastclaw") continue;
      for (const fs::path& file : paths(agent, h)) {
        if (auto bytes = read_file(file)) {
          EXPECT_TRUE(ownership::parse(file, *bytes)) << file << " after kill " << iteration;
        }
        if (auto journal = read_file(ownership::journal_path(file))) {
          EXPECT_TRUE(ownership::parse_journal(*journal))
              << file << " journal after kill " << iteration;
        }
      }
    }
    for (std::string_view agent : kAgents) {
      auto restored = restore(agent, h);
      // FastClaw's database answers for itself (its tables may not exist
      // yet); its binding is checked below.
      if (!restored && agent != "fastclaw") {
        EXPECT_EQ(restored.error().message(), "No Vantrel backup exists")
            << agent << " " << iteration;
      }
    }
    ASSERT_EQ(dump_without_temporaries(h), before) << "after kill " << iteration;
    EXPECT_FALSE(binding("fastclaw", h));
  }
}

}  // namespace
}  // namespace vantrel::agent_adapters
