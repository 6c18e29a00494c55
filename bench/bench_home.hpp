#pragma once
// The temporary home the benchmarked `vantrel` runs with: its database
// written through the configuration store, with one provider per protocol
// pointing at the benchmark upstream, one model on each, and a key for each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::bench {

// Model ids in the written configuration; agents name them
// "vantrel/model/{id}".
inline constexpr std::string_view kChatModel = "bench-chat";
inline constexpr std::string_view kResponsesModel = "bench-responses";
inline constexpr std::string_view kMessagesModel = "bench-messages";

// Creates `home`/.vantrel/vantrel.db configured against the upstream on
// 127.0.0.1:`upstream_port`. Outbound requests go direct (no proxy from
// the environment); the scheduled speed tests are off, so that nothing but
// the benchmark's own requests reaches the upstream. With `chat_models`,
// the models are that many chat-completions models instead of the three
// above (ids "bench-auto-1" and on), for routing among many.
[[nodiscard]] Result<void> configure_home(const std::filesystem::path& home,
                                          std::uint16_t upstream_port, std::size_t chat_models = 0);

// The number of request-log rows in the home's database.
[[nodiscard]] Result<std::uint64_t> count_request_logs(const std::filesystem::path& home);

// Waits until the request-log rows reach `expected` or stop changing for
// two seconds (at most `bound`); the last count read.
std::optional<std::uint64_t> settled_rows(const std::filesystem::path& home, std::uint64_t expected,
                                          std::chrono::seconds bound);

}  // namespace vantrel::bench
