#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/version.hpp"

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (arg == "--version") {
      std::printf("vantrel %s\n", vantrel::kVersion);
      return 0;
    }
  }
  const char* home = std::getenv("HOME");
  std::printf("vantrel %s\ndata directory: %s/.vantrel\n", vantrel::kVersion, home ? home : "?");
  return 0;
}
