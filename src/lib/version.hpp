#pragma once

namespace vantrel {

inline constexpr const char* kVersion = "0.1.7";

}  // namespace vantrel
