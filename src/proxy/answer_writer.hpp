#pragma once
// Writing an answer to the agent: a whole body, or a streamed one chunk by
// chunk as its producer yields it, each write under the write-progress
// deadline.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "proxy/connection.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/response.hpp"

namespace vantrel::proxy::detail {

// Writes `response` as an answer of HTTP version `version` (10 or 11),
// only its head when `head_only`; false when it could not be written in
// full. Lowers `keep_alive` when the answer's framing needs the
// connection's close. A streamed body is pulled one chunk at a time and
// dropped as soon as the answer is over; an agent that goes away while
// the stream waits for more ends the stream (and its upstream transfer).
boost::asio::awaitable<bool> write_answer(Connection& connection, const ConnectionLimits& limits,
                                          Response& response, unsigned version, bool& keep_alive,
                                          bool head_only);

// Writes all of `bytes`; each write must see the agent accept some within
// the write-progress deadline.
boost::asio::awaitable<boost::system::error_code> send_bytes(Connection& connection,
                                                             const ConnectionLimits& limits,
                                                             std::string_view bytes);

}  // namespace vantrel::proxy::detail
