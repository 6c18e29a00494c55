#pragma once

#include <optional>
// The forwarding of an agent's request to an upstream model: routing,
// conversion, the upstream call with the provider's key, retries and
// failover across candidates, and the answer in the agent's protocol.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "common/array_text.hpp"
#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/response.hpp"
#include "traffic/capture.hpp"

namespace vantrel::proxy {

// Opens the request's capture, forwards with `forward_captured` and returns
// the answer wrapped so that the capture is finished and stored when the
// answer's body ends or is dropped. `endpoint` is "chat/completions",
// "responses" or "messages" and names the agent's protocol. Never fails:
// every failure is an answer. A request whose agent goes away before the
// answer still leaves its row, with "Client disconnected before completion".
boost::asio::awaitable<Response> forward(ProxyContext context, Headers headers,
                                         std::string endpoint, boost::json::value body);

// Routes, converts and sends `body` upstream, recording into `capture`; the
// answer is not yet wrapped for the capture. Requests bound to an enabled
// "qel" or "round_robin" route may try several models: a retryable failure
// (401, 402, 403, 408, 429, 5xx) moves on to a model not yet tried while the
// budget lasts, and when no model is left the last real failure is
// answered. Each tried model's circuit learns the outcome: at once for a
// failure, when the body ends for a success. `messages`, when given, is the
// body's "messages" kept as text (the body has none of its own): routed and
// converted one message at a time, never held as a document.
boost::asio::awaitable<Response> forward_captured(
    ProxyContext context, Headers headers, boost::json::value body, std::string endpoint,
    traffic::SharedCapture capture, std::optional<json::ArrayText> messages = std::nullopt);

}  // namespace vantrel::proxy
