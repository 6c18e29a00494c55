/*
 * Checks path helpers that work on components and not on raw text, and the lookup of the home
 * directory. The path cases are pure comparisons of strings. The home test changes HOME for the
 * whole process, so it does so through a guard that puts the old value back.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace vantrel::platform {
namespace {

TEST(Paths, FileNameAndExtensionByComponents) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    // No value means there is no extension, as in ".env"; an empty string means the name ends in a
    // dot, as in "file.".
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"dir/config.toml", "config.toml", "toml"},
      {"config.TOML", "config.TOML", "TOML"},
      {".toml", ".toml", std::nullopt},
      {".env", ".env", std::nullopt},
      {".env.local", ".env.local", "local"},
      {"prod.env", "prod.env", "env"},
      {"a.b.yml", "a.b.yml", "yml"},
      {"file.", "file.", ""},
      {"noext", "noext", std::nullopt},
      {"dir/settings.json/", "settings.json", "json"},
      {"dir/x.yaml/.", "x.yaml", "yaml"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"dir/..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(extension(c.path), c.extension) << c.path;
  }
}

TEST(Paths, EqualityIsComponentWise) {
  EXPECT_TRUE(same_path("/home/u/.codex/config.toml", "/home/u//.codex/./config.toml"));
  EXPECT_TRUE(same_path("a/b/", "a/b"));
  EXPECT_TRUE(same_path("./a", "./a/."));
  // A leading "." is kept as a component, while a later one is dropped as in the cases above.
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a", "a"));
  // ".." isn't resolved, so the two differ although they may lead to the same place.
  EXPECT_FALSE(same_path("a/../b", "b"));
  EXPECT_FALSE(same_path("a/B", "a/b"));
}

// Restores an environment variable at the end of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, since the pointer from getenv() may not survive the setenv() below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, HomeIsAbsoluteHomeElseThePasswordEntry) {
  passwd* entry = getpwuid(getuid());
  std::filesystem::path from_passwd = entry && entry->pw_dir ? entry->pw_dir : "";
  {
    ScopedEnv home("HOME", "/srv/someone");
    EXPECT_EQ(home_dir(), "/srv/someone");
  }
  // The cast gives the list one element type; a bare nullptr would not let it be deduced.
  for (const char* value : {"", "relative/home", static_cast<const char*>(nullptr)}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), from_passwd) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace vantrel::platform
