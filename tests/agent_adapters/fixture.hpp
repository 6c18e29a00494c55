#pragma once
// Fixture files of the agent adapter tests, beside this header.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::agent_adapters::test {

// ctest runs the tests in this directory; by hand they may run from the
// build directory (where __FILE__ is relative to) or the source tree.
inline std::string fixture(std::string_view name) {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  for (const auto& dir : {std::filesystem::path("fixtures"), here / "fixtures",
                          std::filesystem::path("tests/agent_adapters/fixtures")}) {
    std::ifstream in(dir / name, std::ios::binary);
    if (in)
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  throw std::runtime_error("missing fixture " + std::string(name));
}

// `text` with every line break written as CR LF.
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace vantrel::agent_adapters::test
