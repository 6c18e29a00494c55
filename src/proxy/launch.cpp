#include "proxy/launch.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "platform/paths.hpp"

namespace vantrel::proxy {

bool is_development_identifier(std::string_view identifier) {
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

boost::asio::awaitable<bool> auto_start(boost::asio::io_context& io,
                                        std::shared_ptr<config::ConfigStore> store,
                                        std::shared_ptr<Slot> slot, ReconnectAgents reconnect) {
  Slot::Lock lock = co_await slot->lock();
  if (lock.handle()) co_return true;
  auto handle = start(io, store);
  if (!handle) {
    fmt::print(stderr, "Vantrel proxy did not start automatically: {}\n", handle.error().message());
    std::fflush(stderr);
    co_return false;
  }
  lock.handle() = std::move(*handle);
  if (reconnect) {
    if (auto reconnected = reconnect(); !reconnected) {
      fmt::print(stderr, "Vantrel agent reconnection: {}\n", reconnected.error().message());
      std::fflush(stderr);
    }
  }
  co_return true;
}

}  // namespace vantrel::proxy
