#pragma once
// Reading a request's body after its head, under the body-progress deadline
// and the body limit.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <expected>
#include <string>

#include "proxy/connection.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/headers.hpp"
#include "proxy/json_body.hpp"

namespace vantrel::proxy::detail {

// A request body as the body reader got it: its text, or the refusal.
using BodyText = std::expected<std::string, Rejection>;

// Reads the body of the request whose head `head` has parsed (its field
// values in `headers`), taking first what `buffer` holds of it: the
// refusal of a body that is not JSON or longer than kBodyLimit (then left
// unread), or of one that could not be read. Sends "100 Continue" first
// when the agent waits for it. The body has been read whole exactly when
// text comes back.
boost::asio::awaitable<BodyText> read_body(
    Connection& connection, const ConnectionLimits& limits, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& head,
    const Headers& headers);

}  // namespace vantrel::proxy::detail
