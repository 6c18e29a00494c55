// A process connecting Codex in a loop under the agent-configuration lock,
// killed with SIGKILL at random moments: the next gateway-wide restore gives
// the original configuration back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "agents/connect.hpp"
#include "agents/legacy.hpp"
#include "agents/restore.hpp"
#include "agents_home.hpp"
#include "ownership/config_lock.hpp"
#include "ownership/journal.hpp"
#include "support/kill_child.hpp"

namespace vantrel::agents {
namespace {

using namespace test;

[[noreturn]] void churn(const fs::path& h, int ready) {
  const char byte = 1;
  for (int round = 0;; ++round) {
    {
      auto lock = ownership::config_lock(h);
      (void)inject_agent({}, "codex", 9527, round % 2 ? "r1" : "model/m2", kCatalog);
    }
    if (round == 0) (void)!::write(ready, &byte, 1);
    if (round % 3 == 2) {
      auto lock = ownership::config_lock(h);
      (void)restore_at("codex", h);
    }
  }
}

TEST(CodexKill, NextGatewayRestoreBringsTheOriginalBack) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path config = h / ".codex/config.toml";
  std::mt19937 random(std::random_device{}());

  for (int iteration = 0; iteration < 20; ++iteration) {
    write_file(config, fixture("codex.toml"));
    // Half of the kills come during the first connect, the rest after it.
    ASSERT_NO_FATAL_FAILURE(vantrel::testing::kill_churning_child(
        [&](int ready) { churn(h, ready); }, iteration % 2 != 0, random));

    auto restored = restore_gateway_at(9527, h);
    ASSERT_TRUE(restored) << restored.error().chain() << " after kill " << iteration;
    EXPECT_EQ(read_file(config), fixture("codex.toml")) << "after kill " << iteration;
    for (const auto& [name, bytes] : snapshot(h)) {
      // A killed write may leave its temporary file, and a connect killed
      // before its first write its legacy backup of the untouched file.
      if (name.ends_with(".tmp") || name.starts_with(".vantrel/")) continue;
      if (name == ".codex/config.toml.vantrel.bak") {
        EXPECT_EQ(bytes, fixture("codex.toml"));
        continue;
      }
      EXPECT_EQ(name, ".codex/config.toml") << "after kill " << iteration;
    }
    fs::remove_all(h / ".codex");
  }
}

}  // namespace
}  // namespace vantrel::agents

namespace vantrel::agents {
namespace {

using namespace test;

// The states a reconnect leaves when it is killed between a journal and its
// file: the journal already records the new text, the file still holds the
// one written before.
TEST(CodexKill, ReconnectStoppedBetweenJournalAndFile) {
  for (const bool catalog_file : {false, true}) {
    TempHome home;
    const fs::path& h = home.path();
    const fs::path config = h / ".codex/config.toml";
    const fs::path models = h / ".codex/vantrel-models.json";
    write_file(config, fixture("codex.toml"));
    ASSERT_TRUE(inject_agent({}, "codex", 9527, "r1", kCatalog));
    const std::string old_config = read_file(config).value();
    const std::string old_models = read_file(models).value();
    ASSERT_TRUE(inject_agent({}, "codex", 9527, "model/m2", {kCatalog.data() + 1, 1}));
    write_file(config, old_config);
    if (catalog_file) write_file(models, old_models);

    ASSERT_TRUE(restore_gateway_at(9527, h));
    EXPECT_EQ(read_file(config), fixture("codex.toml")) << catalog_file;
    EXPECT_FALSE(fs::exists(models)) << catalog_file << read_file(models).value_or("");
  }
}

}  // namespace
}  // namespace vantrel::agents
