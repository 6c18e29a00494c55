/*
 * Database name and port hang on one suffix test of the identifier, so they switch together; the
 * data directory depends on the home directory alone and is shared by both kinds of identifier.
 */
#include "proxy/launch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/paths.hpp"

namespace vantrel::proxy {

bool is_development_identifier(std::string_view identifier) {
  // A bare ".dev" passes; "app.DEV" does not.
  return identifier.size() >= 4 && identifier.ends_with(".dev");
}

std::string_view database_file_name(std::string_view identifier) {
  return is_development_identifier(identifier) ? "vantrel-dev.db" : "vantrel.db";
}

std::uint16_t gateway_port(std::string_view identifier) {
  return is_development_identifier(identifier) ? config::kDevPort : config::kDefaultPort;
}

Result<std::filesystem::path> data_directory() {
  std::filesystem::path home = platform::home_dir();
  if (home.empty()) return fail("find home directory");
  return home / kDataDirectoryName;
}

}  // namespace vantrel::proxy
