#pragma once
// The upstream side of one attempt, as plain values: where the request goes,
// the header fields it carries, and the head of the answer the agent gets
// back from an upstream's answer.
//
// Pure functions; no I/O. The provider key is handed in by the caller and
// only ever placed in the field its upstream protocol reads; none of the
// agent's own credentials is copied.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/object_text.hpp"
#include "config/provider.hpp"
#include "protocol/protocol.hpp"
#include "proxy/headers.hpp"
#include "resilience/http.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

// Sent to messages upstreams unless the agent, speaking messages itself,
// sent its own value.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// "/v1/chat/completions", "/v1/responses" or "/v1/messages".
std::string_view upstream_path(protocol::Protocol protocol);

// The request's header fields in sending order: "accept", the
// "anthropic-version" of a messages upstream (the agent's own value when it
// speaks messages too and sent one, else the fixed one), the provider key
// (`x-api-key` for messages upstreams, else a bearer "authorization"; none
// without `key`), the agent's "user-agent", the agent's "anthropic-beta" and
// "openai-beta" (and "anthropic-version" for other upstreams) when no
// conversion happens, and OpenRouter's attribution fields. The key field is
// marked sensitive. Nothing else of the agent's headers is sent.
resilience::Headers upstream_headers(protocol::Protocol client, protocol::Protocol upstream,
                                     const config::Provider& provider,
                                     const std::optional<std::string>& key, const Headers& agent,
                                     bool stream);

// Makes a chat-completions stream report its usage: "stream_options" becomes
// an object (kept when it is one) with "include_usage" true.
void include_stream_usage(json::ObjectText& body);

// The head of the answer built on an upstream answer: the upstream's
// "content-type", "cache-control", "retry-after", "x-request-id",
// "openai-request-id" and "request-id" when present, then "x-vantrel-model"
// and "x-vantrel-route-source".
Headers answer_headers(const resilience::Headers& upstream, std::string_view model_id,
                       std::string_view source);

// Whether every field can go on the wire as it is: a token name and a value
// without control characters other than tab.
bool writable_headers(const Headers& headers);

// The status of an equal-protocol 2xx JSON answer: when it carries a
// non-null top-level "error", its "/error/code" if that is an integer from
// 400 to 599, else 502; otherwise `status` unchanged.
unsigned json_answer_status(const bj::value& answer, unsigned status);

// A duration of `seconds` when the clock can represent it, none otherwise
// (the wait then has no limit).
std::optional<std::chrono::steady_clock::duration> seconds_limit(std::uint64_t seconds);

}  // namespace vantrel::proxy
