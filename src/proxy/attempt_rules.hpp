#pragma once
// The rules the forwarding loop and each attempt apply before anything is
// sent upstream: the route binding and attempt budget of a request, the
// models an attempt may still use, the session-route key, and whether a
// remembered session route may serve again.
//
// Pure functions of their arguments (the configuration or a request's view
// of it, the request's headers and body); no I/O, no locks. `still_eligible` reads
// the measured performance through routing's performance source.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/convert_request.hpp"
#include "router/decision.hpp"
#include "router/input/route_preview_input.hpp"
#include "traffic/headers.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

inline constexpr std::string_view kRoutePrefix = "vantrel/";
inline constexpr std::string_view kBindingHeader = "x-vantrel-binding";
inline constexpr std::string_view kAgentHeader = "x-vantrel-agent";

// 401, 402, 403, 408, 429 and 500 to 599: the statuses the loop retries on
// another model while attempts remain.
bool is_retryable(unsigned status);

// The route binding the attempt budget is computed for: the requested
// model's route id after normalisation ("auto", a route id, or "model/" and a
// model id), replaced by a visible "x-vantrel-binding" header, replaced in
// turn by the binding of the calling agent's catalog entry whose public id is
// the body's "model". Empty when none applies.
std::string request_binding(const config::AppConfig& config, const traffic::HeaderMap& headers,
                            const bj::value& body);

// The route id in a normalised requested model ("vantrel/{id}"): empty for
// none, for a failed normalisation and for anything else.
std::string route_binding(const Result<std::optional<std::string>>& normalized);

// The catalog entry of `agent` whose public id is `public_id`; null when the
// agent has no catalog or no such entry.
const config::CatalogEntry* catalog_entry(const config::AppConfig& config, std::string_view agent,
                                          std::string_view public_id);
// How many catalog look-ups this process has made: one per request that
// names its agent, which tests hold the gateway to.
std::uint64_t catalog_lookups();

// How many attempts a request bound to `binding` may use: for an enabled
// "qel" or "round_robin" route, its enabled models of enabled providers
// (every model for a "qel" route with all_models), at least 1 and at most
// the gateway's max_attempts; 1 for everything else. A max_attempts of 0,
// which validation never lets through, still gives one attempt.
std::uint64_t attempt_budget(const config::AppConfig& config, std::string_view binding);

// The requested model an agent's catalog binds it to: none without a visible
// "x-vantrel-agent" header; "vantrel/" followed by the binding of the agent's
// first catalog entry whose id is the body's "model" (the empty text when the
// model is not a string); "Model is not in this agent's selected model list"
// when the agent has no catalog or no such entry.
[[nodiscard]] Result<std::optional<std::string>> agent_binding(const config::AppConfig& config,
                                                               const traffic::HeaderMap& headers,
                                                               const bj::value& body);

// Whether `model` is one the request names: the model itself for
// "vantrel/model/{id}", the models of the route rule of that id (enabled or
// not) for "vantrel/{id}", and every model when no rule has the id.
bool is_targeted(const config::RoutingConfig& config, const config::Model& model,
                 const std::optional<std::string>& requested_model);

// The agent's body converted for the upstream protocols one attempt needs,
// each conversion made at most once: the compatibility test of every
// candidate and the request finally sent share it, so a large body is
// converted once per protocol, not once per candidate. Lives for one
// attempt; `body` must outlive it.
// Why a body that is not a JSON object cannot be converted.
inline constexpr std::string_view kBodyNotObject = "Request body must be a JSON object";

class Conversions {
 public:
  // `messages`, when given, is the body's "messages" kept as text (see
  // `convert_request`); it must outlive this too.
  Conversions(const bj::value& body, protocol::Protocol client,
              const json::ArrayText* messages = nullptr)
      : body_(body), messages_(messages), client_(client) {}

  // Whether `model` through `provider` can take the request: its effective
  // API type is a protocol and the body converts to it. Returns the first
  // error unchanged.
  [[nodiscard]] Result<void> request_compatible(const config::Model& model,
                                                const config::Provider& provider);

  // The request to send to `model_id` over `upstream`: the conversion made
  // earlier for that protocol, moved out (so take each protocol once), or a
  // new one; its "model" is `model_id`.
  [[nodiscard]] Result<protocol::request::ConvertedRequest> take(protocol::Protocol upstream,
                                                                 std::string_view model_id);

 private:
  Result<protocol::request::ConvertedRequest>& convert(protocol::Protocol upstream,
                                                       std::string_view model_id);

  const bj::value& body_;
  const json::ArrayText* messages_;
  protocol::Protocol client_;
  // By protocol; none until that conversion is needed.
  std::array<std::optional<Result<protocol::request::ConvertedRequest>>, 3> done_;
};

// SipHash with `c` compression and `d` finalisation rounds and the 128-bit key
// (k0, k1), over `bytes`.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The hash that keys session routes to the routing configuration they were
// made under: SipHash-1-3 with zero keys over the compact JSON array of the
// configuration's routes, models, providers and policy (as the stored
// document writes them) followed by the byte 0xFF. Any edit of those four
// changes it.
std::uint64_t routing_fingerprint(const config::AppConfig& config);

// "{session}:{endpoint}:{requested model}:{fingerprint}".
std::string session_route_key(std::string_view session, std::string_view endpoint,
                              std::string_view requested_model, std::uint64_t fingerprint);

// Whether a remembered session route may serve this request on `config`
// (the attempt's narrowed copy): a balanced "qel" session that has become
// slow, a tool request on a speed-preferring "qel" route whose model lacks
// tools, a model or provider no longer enabled, a vision request on a model
// without vision, and an endpoint or API type that is no protocol all say no.
bool still_eligible(const router::ResolvedRoute& route, const router::RoutePreviewInput& input,
                    const config::RoutingConfig& config);

}  // namespace vantrel::proxy
