#pragma once
// The bodies that carry an upstream's answer to the agent, pulled one chunk
// at a time by the agent's connection, so that a slow agent slows the
// upstream read (the outbound client pauses a transfer whose reader lags)
// instead of growing a queue; and the whole-body read of answers the
// gateway must examine.
//
// Every upstream chunk is shown to the request's capture. Each body owns
// the upstream answer: dropping it (the agent went away, the answer ended)
// ends the upstream transfer at once. The bodies run on the task that sends
// the answer and take the capture's lock only for one short update.
//
// A read cancelled because the agent went away records nothing and
// completes no lease: the request's completion guard records the
// disconnection when the body is dropped.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/tool_map.hpp"
#include "proxy/context.hpp"
#include "proxy/response.hpp"
#include "resilience/client.hpp"
#include "resilience/health.hpp"
#include "traffic/capture.hpp"

namespace vantrel::proxy {

// The longest wait for each next chunk of an upstream body; none waits
// without a limit.
using IdleLimit = std::optional<std::chrono::steady_clock::duration>;

// The most that is read into memory of one upstream answer body.
inline constexpr std::size_t kMaxUpstreamJson = 16 * 1024 * 1024;

inline constexpr std::string_view kIdleTimeoutMessage = "Upstream idle timeout";
inline constexpr std::string_view kConversionFailed = "Response conversion failed";

// The upstream body relayed unchanged. A failed read (the idle time-out, a
// reset) records "Upstream connection interrupted" and ends the body with an
// error, which cuts the agent's answer off.
std::unique_ptr<BodyStream> relayed_body(resilience::Response upstream,
                                         traffic::SharedCapture capture, IdleLimit idle);

// What a provider key echoed by an upstream is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// `inner` with every occurrence of `secret` replaced by "[redacted]", also
// where it spans chunks; its size is no longer known. `inner` itself when
// `secret` is empty.
std::unique_ptr<BodyStream> redacted_body(std::unique_ptr<BodyStream> inner, std::string secret);
// `text` with every occurrence of `secret` (when not empty) replaced by
// "[redacted]".
std::string redact_secret(std::string text, std::string_view secret);

// The upstream event stream of protocol `from` converted into the agent's
// protocol `to` for the upstream model `model`. Never fails at the HTTP
// level: a failed read or a conversion failure ends the stream with one
// error event of the agent's protocol and records "Response conversion
// failed". Opens with the client stream's opening events before anything is
// read upstream.
std::unique_ptr<BodyStream> converted_body(resilience::Response upstream,
                                           traffic::SharedCapture capture, IdleLimit idle,
                                           protocol::Protocol from, protocol::Protocol to,
                                           std::string model, protocol::request::ToolMap tools);

// Completes a successful attempt's lease when its answer's body is over:
// with 502 at the body's first failure; at its end with 502 when the
// capture recorded an error or an event stream ended without its
// completion, else 200. A body dropped early drops the lease uncompleted,
// which frees a probe. Status and size of `inner` are kept.
std::unique_ptr<BodyStream> observe_health(std::unique_ptr<BodyStream> inner,
                                           resilience::Lease lease, resilience::Settings settings,
                                           traffic::SharedCapture capture);

// Reads a whole upstream answer body as JSON, at most kMaxUpstreamJson
// bytes, each chunk within `idle`, every chunk shown to the capture; the
// capture reads the kept body at its end. Hands the document to `use`, or
// the failure: "Upstream idle timeout", the client's error text, "Upstream
// response exceeds the 16 MiB conversion limit" or "Upstream returned
// invalid JSON". The parse and `use` run through `heavy` for a body of at
// least kHeavyBodyBytes, so that what builds the answer from a large
// document runs there too; the wait for them ignores cancellation.
boost::asio::awaitable<void> read_upstream_json(
    resilience::Response& upstream, const traffic::SharedCapture& capture, IdleLimit idle,
    const BlockingDispatch& heavy, const std::function<void(Result<boost::json::value>)>& use);

}  // namespace vantrel::proxy
