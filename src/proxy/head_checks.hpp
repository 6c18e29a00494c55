#pragma once
// The checks of a request's head that come before every other layer.

#include <optional>

#include "proxy/headers.hpp"
#include "proxy/response.hpp"

namespace vantrel::proxy {

// Heads refused before anything else is looked at: a transfer coding other
// than chunked, which the gateway cannot decode (501, as HTTP/1.1 asks),
// and a repeated Host or Origin field (400: the checks after it would read
// the first of them only, while another party may read the other). None
// for a head that passes.
std::optional<Response> malformed_head(const Headers& headers);

}  // namespace vantrel::proxy
