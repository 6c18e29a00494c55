#pragma once
// Test helpers of the agent connectors: a temporary HOME (shared with the
// adapter tests), fixture files beside this header and golden files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_adapters/home.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agents::test {

namespace fs = std::filesystem;
using agent_adapters::test::read_file;
using agent_adapters::test::snapshot;
using agent_adapters::test::TempHome;
using agent_adapters::test::write_file;

inline fs::path data_dir() {
  const fs::path here = fs::path(__FILE__).parent_path() / "data";
  for (const fs::path& dir : {fs::path("data"), here, fs::path("tests/agents/data")}) {
    if (fs::is_directory(dir)) return dir;
  }
  throw std::runtime_error("missing tests/agents/data");
}

inline std::string fixture(const std::string& name) {
  auto bytes = read_file(data_dir() / name);
  if (!bytes) throw std::runtime_error("missing fixture " + name);
  return *bytes;
}

// Compares with the golden file; VANTREL_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& actual, const std::string& name) {
  if (getenv("VANTREL_UPDATE_GOLDEN"))
    write_file(fs::path(__FILE__).parent_path() / "data" / name, actual);
  EXPECT_EQ(actual, fixture(name)) << name;
}

inline const std::vector<config::CatalogEntry> kCatalog = {
    {"r1", "vantrel/r1", "Route one"},
    {"model/m2", "openrouter/x-1.5", "X 1.5"},
    {"r3", "vantrel/r3", "   "}};

// Every file of the home but the agent-configuration lock, as one text.
inline std::string dump(const fs::path& home) {
  std::string out;
  for (const auto& [name, bytes] : snapshot(home)) {
    if (name.ends_with("agent-config.lock")) continue;
    out += "=== " + name + "\n" + bytes + "\n";
  }
  return out;
}

}  // namespace vantrel::agents::test
