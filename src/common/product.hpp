#pragma once
// The product's own identity as it appears on the wire.

#include <string_view>

namespace vantrel {

// Sent as "HTTP-Referer" (with "X-Title" "Vantrel") so that aggregating
// providers can attribute traffic.
inline constexpr std::string_view kProductWebAddress = "https://vantrel.dev";
inline constexpr std::string_view kProductTitle = "Vantrel";

}  // namespace vantrel
