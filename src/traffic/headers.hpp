#pragma once
// The request headers as inspection and the traffic capture read them.

#include <optional>
#include <string_view>

#include "common/headers.hpp"

namespace vantrel::traffic {

// The request's header fields, as the server read them.
using HeaderMap = http::Headers;

// True when every byte is visible ASCII (space to tilde) or a tab: the only
// header values the gateway reads as text.
bool is_visible_text(std::string_view value);

// `get` when the value is visible text, else none.
std::optional<std::string_view> text_header(const HeaderMap& headers, std::string_view name);

}  // namespace vantrel::traffic
