#pragma once
// What a speed-test probe sends to a provider and how it reads the answer's
// head: the pure half of the probe, apart from the run that sends it.
//
// A probe is a small streamed completion sent straight to the provider (not
// through the gateway), so it carries the provider key itself.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/product.hpp"
#include "config/provider.hpp"
#include "protocol/protocol.hpp"
#include "resilience/http.hpp"

namespace vantrel::performance {

inline constexpr std::string_view kProbePrompt =
    "Count from 1 to 40, separated by spaces. Do not explain.";
inline constexpr std::uint64_t kProbeMaxTokens = 128;
// The context size a probe sample is filed under: probes are tiny prompts.
inline constexpr std::uint64_t kProbeContextTokens = 32;
inline constexpr std::string_view kProbeUserAgent = "Vantrel/ModelTest";

// Failure texts of a probe. They only decide that a probe failed; none of
// them reaches the user.
inline constexpr std::string_view kMissingApiKey = "Missing API key";
inline constexpr std::string_view kProbeHttpFailure = "Speed test HTTP failure";
inline constexpr std::string_view kProbeTooLarge = "Speed test response too large";

// "/v1/chat/completions", "/v1/responses" or "/v1/messages".
std::string_view protocol_path(protocol::Protocol protocol);
// The same without its leading "/v1/": the endpoint a probe's capture names.
std::string_view probe_endpoint(protocol::Protocol protocol);

// The streamed request for at most 128 output tokens of `model_id` in the
// shape of `protocol`. Written through json::write, its keys come out in
// byte order.
boost::json::value probe_body(protocol::Protocol protocol, std::string_view model_id);

// The headers of a probe, the provider key last. An ollama provider takes no
// key (`key` is ignored); any other kind fails with "Missing API key"
// without one. The key goes into "x-api-key" for the messages protocol and
// into a bearer "Authorization" otherwise, marked sensitive either way.
[[nodiscard]] Result<resilience::Headers> probe_headers(protocol::Protocol protocol,
                                                        config::ProviderKind kind,
                                                        std::optional<std::string> key);

// Whether a probe answer's "content-type" marks an event stream: visible
// ASCII text (tabs allowed) containing "text/event-stream" anywhere. Looser
// than the gateway's own test, which wants the type at the start.
bool is_probe_event_stream(std::string_view content_type);

}  // namespace vantrel::performance
