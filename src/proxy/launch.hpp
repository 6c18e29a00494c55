#pragma once
// The start-up decisions that concern the gateway: where the data lives, which
// database and port an application identifier uses, and the task that starts
// the gateway when the application starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Reconnects the agents whose saved selection asks for it once a gateway has
// been started; a failure's message is reported, the gateway keeps running.
using ReconnectAgents = std::function<Result<void>()>;

// The gateway auto-start task: with the slot locked for its whole run, does
// nothing when the slot already holds a handle; otherwise starts a gateway,
// keeps its handle in the slot and reconnects the saved agents. A start
// failure prints "Vantrel proxy did not start automatically: {}" and a
// reconnection failure "Vantrel agent reconnection: {}" (each the error's
// outermost message) to standard error. Returns whether a handle is in the
// slot afterwards.
boost::asio::awaitable<bool> auto_start(boost::asio::io_context& io,
                                        std::shared_ptr<config::ConfigStore> store,
                                        std::shared_ptr<Slot> slot, ReconnectAgents reconnect = {});

}  // namespace vantrel::proxy
