// The desktop window is a module embedded in `vantrel` and loaded only when
// a display is named: the executable itself needs no desktop library, a
// gateway without a display maps none, and a display that cannot be opened
// still gets the page over loopback.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/vantrel_process.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The libraries that only the window needs.
constexpr const char* kDesktopLibraries[] = {
    "libwebkit2gtk", "libjavascriptcoregtk",     "libgtk-3",
    "libgdk-3",      "libayatana-appindicator3", "libsoup-3"};

std::string matching_desktop_library(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (const char* library : kDesktopLibraries) {
      if (name.find(library) != std::string::npos) return name;
    }
  }
  return "";
}

// The DT_NEEDED entries of a 64-bit ELF file, read from its section headers:
// the dynamic section and the string table it links to. Empty when the file
// is not such an ELF file.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto read = [&](std::size_t offset, auto& into) {
    if (offset > file.size() || file.size() - offset < sizeof into) return false;
    std::memcpy(&into, file.data() + offset, sizeof into);
    return true;
  };
  Elf64_Ehdr header{};
  if (!read(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  auto section = [&](std::size_t index, Elf64_Shdr& into) {
    return index < header.e_shnum && read(header.e_shoff + index * sizeof(Elf64_Shdr), into);
  };
  std::vector<std::string> names;
  for (std::size_t k = 0; k < header.e_shnum; ++k) {
    Elf64_Shdr dynamic{}, strings{};
    if (!section(k, dynamic) || dynamic.sh_type != SHT_DYNAMIC ||
        !section(dynamic.sh_link, strings))
      continue;
    for (std::size_t at = dynamic.sh_offset;
         at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!read(at, entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
      const std::size_t offset = strings.sh_offset + entry.d_un.d_val;
      if (offset >= file.size()) continue;
      names.emplace_back(file.c_str() + offset);
    }
  }
  return names;
}

// The files mapped into process `pid`.
std::vector<std::string> mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    if (auto slash = line.find('/'); slash != std::string::npos)
      files.push_back(line.substr(slash));
  }
  return files;
}

TEST(DesktopWindow, TheExecutableNeedsNoDesktopLibrary) {
  const auto needed = needed_libraries(VANTREL_BINARY);
  // The reader found the dynamic section: every program needs the C library.
  ASSERT_NE(std::ranges::find(needed, "libc.so.6"), needed.end());
  EXPECT_EQ(matching_desktop_library(needed), "");
}

// Started without "--serve-ui", the program serves the page over loopback
// whenever no window can be shown. Without a display named it does not even
// load the window's module; with one that cannot be opened it loads it (so
// every symbol the module needs resolves against the executable) and falls
// back; when the module cannot be loaded it says why and falls back too.
TEST(DesktopWindow, WithoutAUsableDisplayThePageIsServedOverLoopback) {
  TempHome libraries;
  // A GTK library that is there but broken, found first by the loader.
  std::ofstream(libraries.path() / "libgtk-3.so.0").put('\0');
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool module_loaded;
    std::string error;  // the start of the one line on standard error; empty: none
  };
  const std::vector<std::string> unserved_display = {"DISPLAY=:62731",
                                                     "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"};
  auto with = [](std::vector<std::string> environment, std::string entry) {
    environment.push_back(std::move(entry));
    return environment;
  };
  const Case cases[] = {
      {"no display", {"DISPLAY=", "WAYLAND_DISPLAY="}, false, ""},
      // An X display nobody serves, and no Wayland fallback.
      {"display at nothing", unserved_display, true, ""},
      {"module not loadable",
       with(unserved_display, "LD_LIBRARY_PATH=" + libraries.path().string()), false,
       "Could not load the desktop window: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    VantrelProcess vantrel(home.path(), {"--port", "0"}, VANTREL_BINARY, c.environment);
    static const std::regex kPage("VANTREL_UI http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{64}\n");
    ASSERT_TRUE(vantrel.wait_for_output(kPage)) << vantrel.standard_error();
    ASSERT_TRUE(vantrel.listening_port()) << vantrel.standard_error();

    EXPECT_EQ(matching_desktop_library(mapped_files(vantrel.pid())) != "", c.module_loaded);
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.wait_exit(5s), 0);
    const std::string error = vantrel.standard_error();
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      EXPECT_EQ(std::ranges::count(error, '\n'), 1) << error;
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
