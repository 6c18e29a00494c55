#pragma once
// TEMPORARY stand-in until the ownership module's atomic write is merged.
#include <filesystem>
#include <string_view>
#include "common/error.hpp"
namespace vantrel::ownership {
[[nodiscard]] Result<void> atomic(const std::filesystem::path& target, std::string_view bytes);
}
