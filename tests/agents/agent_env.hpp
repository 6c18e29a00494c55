#pragma once
// The surroundings agent tests need: a temporary HOME with none of the
// agents' path overrides set, and a search path fixed for the test process.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/user_path.hpp"
#include "platform/fake_programs.hpp"

namespace vantrel::agents::test {

using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;

// The one directory of this test process's search path. The search path is
// computed once per process, so the first call sets SHELL to a fake shell
// that answers with this directory, and PATH to it alone. Tests put fake
// agents here and remove them when done.
inline const std::filesystem::path& search_bin() {
  static TempDir dir;
  static const bool ready = [] {
    std::filesystem::create_directories(dir / "bin");
    vantrel::testing::write_file(
        dir / "shell",
        "#!/bin/sh\nprintf '\\n__VANTREL_PATH__%s\\n' '" + (dir / "bin").string() + "'\n", 0755);
    ::setenv("SHELL", (dir / "shell").c_str(), 1);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    return user_path() == (dir / "bin").string() + ":" + (dir / "bin").string();
  }();
  EXPECT_TRUE(ready) << "search path: " << user_path();
  static const std::filesystem::path bin = dir / "bin";
  return bin;
}

class AgentHome {
 public:
  AgentHome() : home_env_("HOME", dir_.path().string()) {
    for (const char* name : kOverrides)
      overrides_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    search_bin();
  }
  ~AgentHome() {
    for (const std::string& name : fakes_) std::filesystem::remove(search_bin() / name);
    for (const std::string& name : fakes_) std::filesystem::remove(search_bin() / (name + ".log"));
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // A fake executable `name` on the search path, for this test only.
  std::filesystem::path install(const std::string& name, const std::string& body = "exit 0") {
    vantrel::testing::write_fake(search_bin() / name, body);
    fakes_.push_back(name);
    return search_bin() / name;
  }

  static constexpr const char* kOverrides[] = {
      "PI_CODING_AGENT_DIR", "GROK_HOME",       "HERMES_HOME",   "CURSOR_CONFIG_DIR",
      "OPENCLAW_STATE_DIR",  "XDG_CONFIG_HOME", "FASTCLAW_HOME", "OPENCLAW_CONFIG_PATH",
      "OPENCODE_CONFIG"};

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  std::vector<std::unique_ptr<ScopedEnv>> overrides_;
  std::vector<std::string> fakes_;
};

}  // namespace vantrel::agents::test
