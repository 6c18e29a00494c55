#pragma once
// What every attempt of one agent request shares, worked out once when the
// request arrives: the configuration it is routed over (the store's
// published document, shared and read-only), that document's routing hash,
// the request's inspection, its requested model as routing normalised it,
// the agent's catalog binding, the attempt budget, the client protocol and
// the session-route key.
//
// Building a plan reads no database and copies no document; it never fails:
// what would stop an attempt (an unknown model, a model outside the agent's
// list, an unknown endpoint) is kept for the attempt to answer with.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/array_text.hpp"
#include "common/error.hpp"
#include "config/app_config.hpp"
#include "protocol/protocol.hpp"
#include "router/input/route_preview_input.hpp"
#include "traffic/headers.hpp"

namespace vantrel::proxy {

struct RequestPlan {
  std::shared_ptr<const config::AppConfig> config;
  std::uint64_t fingerprint = 0;  // `routing_fingerprint` of `config`
  std::string endpoint;
  // Inspection of the body; its `requested_model` is the normalised one
  // once `routable` holds.
  router::RoutePreviewInput preview;
  // The model as the request names it: the body's, or the binding header's
  // route; for the request's record.
  std::optional<std::string> named_model;
  // Why no attempt can route this request: the agent's catalog has no such
  // model, or the requested model is unknown or ambiguous.
  Result<void> routable;
  // The normalised requested model names a configured model
  // ("vantrel/model/{id}" of an existing id).
  bool requested_model_configured = false;
  std::uint64_t budget = 1;
  Result<protocol::Protocol> client;
  std::optional<std::string> session_key;

  // "" when the request names no model.
  const std::string& requested() const;
};

// The hash of `config`'s routing parts, computed once per published
// document however many requests read it.
std::uint64_t snapshot_fingerprint(const std::shared_ptr<const config::AppConfig>& config);

// `messages`, when given, is the body's "messages" kept as text.
RequestPlan plan_request(std::shared_ptr<const config::AppConfig> config,
                         const traffic::HeaderMap& fields, const boost::json::value& body,
                         std::string endpoint, const json::ArrayText* messages = nullptr);

}  // namespace vantrel::proxy
