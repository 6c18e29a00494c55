#pragma once
// The start-up decisions that concern the gateway: where the data lives, and
// which database and port an application identifier uses.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "config/store.hpp"
#include "proxy/slot.hpp"

namespace vantrel::proxy {

inline constexpr std::string_view kDataDirectoryName = ".vantrel";

// True when `identifier` is at least four bytes long and ends in exactly
// ".dev" (byte comparison): a development build.
bool is_development_identifier(std::string_view identifier);
// "vantrel-dev.db" for a development identifier, else "vantrel.db".
std::string_view database_file_name(std::string_view identifier);
// 9526 for a development identifier, else 9527.
std::uint16_t gateway_port(std::string_view identifier);

// `.vantrel` directly under the home directory (platform::home_dir: $HOME
// when absolute, else the password database); "find home directory" when there
// is none.
[[nodiscard]] Result<std::filesystem::path> data_directory();

}  // namespace vantrel::proxy
