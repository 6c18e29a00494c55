/*
 * Prepares a home directory for connect tests and turns its state into text that can be compared
 * with golden files. The pieces fit together in order: seed writes the starting files, connect
 * changes them for one agent, dump joins the text files, and expect_golden checks the result. The
 * agent lists and the catalog are shared, so the choice between a catalog and a single model is
 * made in connect alone.
 */
#pragma once
// A home seeded with realistic configuration files of every adapter agent,
// and the connect the tests use (a catalog for the agents that take one).

#include <sqlite3.h>

#include <algorithm>

#include "agent_adapters/connect.hpp"
#include "fixture.hpp"
#include "home.hpp"

namespace vantrel::agent_adapters::test {

inline const std::vector<config::CatalogEntry> kCatalog = {{"r1", "vantrel/r1", "Route one"},
                                                           {"model/m", "p/up", "Model M"}};

// Membership here decides which branch connect takes. Of kAgents, only gemini and fastclaw are
// left out.
inline constexpr std::string_view kCatalogAgents[] = {"omp",    "kimi",     "grok",
                                                      "hermes", "opencode", "openclaw"};

// Creates the configs table with no rows. The directory must be made first, since SQLite does not
// create missing folders. The statement has no IF NOT EXISTS, so seeding the same home twice fails
// here.
inline void make_fastclaw(const fs::path& db) {
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  const char* sql =
      "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, scope TEXT NOT NULL DEFAULT "
      "'system', "
      "scope_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
      "data TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT '2020-01-01 00:00:00')";
  ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

inline void seed(const fs::path& h) {
  write_file(h / ".gemini/settings.json", fixture("home/gemini_settings.json"));
  write_file(h / ".gemini/.env", fixture("home/gemini.env"));
  write_file(h / ".config/opencode/opencode.jsonc", fixture("home/opencode.jsonc"));
  write_file(h / ".openclaw/openclaw.json", fixture("home/openclaw.json"));
  write_file(h / ".omp/agent/models.yml", fixture("home/omp_models.yml"));
  write_file(h / ".omp/agent/config.yml", fixture("home/omp_config.yml"));
  write_file(h / ".hermes/config.yaml", fixture("home/hermes.yaml"));
  write_file(h / ".kimi-code/config.toml", fixture("kimi.toml"));
  write_file(h / ".grok/config.toml", fixture("grok.toml"));
  make_fastclaw(h / ".fastclaw/fastclaw.db");
}

// The text files of the home (FastClaw's database left out), as one text.
inline std::string dump(const fs::path& h) {
  std::string out;
  // Files follow the order that snapshot gives, and the golden texts depend on it.
  for (const auto& [name, bytes] : snapshot(h)) {
    if (name.starts_with(".fastclaw")) continue;
    out += "=== " + name + "\n" + bytes + "\n";
  }
  return out;
}

// Compares with the golden file; VANTREL_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& actual, const std::string& name) {
  const fs::path file = fs::path(__FILE__).parent_path() / "fixtures/golden" / name;
  // The write comes before the comparison, which then reads the golden file through fixture. Only
  // the presence of the variable is tested, so even a value of 0 triggers the rewrite.
  if (getenv("VANTREL_UPDATE_GOLDEN")) write_file(file, actual);
  EXPECT_EQ(actual, fixture("golden/" + name)) << name;
}

inline Result<void> connect(std::string_view agent, const fs::path& h, std::string_view selected,
                            std::uint16_t port = 9527) {
  const bool with_catalog = std::find(std::begin(kCatalogAgents), std::end(kCatalogAgents),
                                      agent) != std::end(kCatalogAgents);
  if (with_catalog) return connect_options(agent, port, selected, "chat_completions", h, kCatalog);
  // Agents without a catalog cannot resolve a binding, so it is turned into the public id from
  // kCatalog here: r1 becomes vantrel/r1, and any other selection becomes p/up.
  const std::string model = selected == "r1" ? "vantrel/r1" : "p/up";
  return connect_options(agent, port, model, "chat_completions", h, std::nullopt);
}

inline constexpr std::string_view kAgents[] = {"gemini", "opencode", "openclaw", "omp",
                                               "hermes", "kimi",     "grok",     "fastclaw"};

}  // namespace vantrel::agent_adapters::test
