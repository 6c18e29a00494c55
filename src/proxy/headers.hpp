#pragma once
// The gateway's header fields under the names the proxy's code uses.

#include "common/headers.hpp"
#include "common/http_token.hpp"

namespace vantrel::proxy {

using HeaderField = http::HeaderField;
using Headers = http::Headers;
using http::iequals;

}  // namespace vantrel::proxy
