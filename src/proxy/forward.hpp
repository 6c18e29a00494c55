#pragma once
// The forwarding of an agent's request to an upstream model: the seam between
// the gateway's endpoints and the forwarding machinery.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/response.hpp"
#include "traffic/capture.hpp"

namespace vantrel::proxy {

// Opens the request's capture, forwards with `forward_captured` and returns
// the answer wrapped so that the capture is finished and stored when the
// answer's body ends or is dropped. `endpoint` is "chat/completions",
// "responses" or "messages" and names the agent's protocol.
boost::asio::awaitable<Response> forward(ProxyContext context, Headers headers, std::string endpoint,
                                         boost::json::value body);

// Routes, converts and sends `body` upstream, with retries and failover,
// recording into `capture`; the answer is not yet wrapped for the capture.
boost::asio::awaitable<Response> forward_captured(ProxyContext context, Headers headers,
                                                  boost::json::value body, std::string endpoint,
                                                  traffic::SharedCapture capture);

}  // namespace vantrel::proxy
