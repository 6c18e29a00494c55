// TEMPORARY stand-in until the platform module's paths are merged.
#include "platform/paths.hpp"
#include <cstdlib>
namespace vantrel::platform {
std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  return {};
}
}
