/*
 * Lists the model and provider pairs that can serve a request, and explains an empty list.
 * `eligible_models` filters the models in configuration order; `no_eligible_model_error` walks the
 * same tests again, leaving out the vision one, to find how far the best pair got. The two share
 * the provider lookup and the protocol test, but each has its own loop, so a filter changed in one
 * has to be matched in the other.
 */
#include "router/candidates.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/protocol.hpp"

namespace vantrel::router {

namespace {

// The first enabled provider of `id`: a disabled provider of the same id is
// passed over.
const config::Provider* enabled_provider(const config::RoutingConfig& config, std::string_view id) {
  const auto it = std::find_if(config.providers.begin(), config.providers.end(),
                               [id](const config::Provider& p) { return p.id == id && p.enabled; });
  // Points at the stored record, not a copy; null tells the callers to skip the model.
  return it == config.providers.end() ? nullptr : &*it;
}

bool known_protocol(std::string_view api_type) {
  return protocol::parse(api_type).has_value();
}

}  // namespace

std::vector<Candidate> eligible_models(const config::RoutingConfig& config,
                                       const RoutePreviewInput& input) {
  std::vector<Candidate> out;
  // Any known client protocol may reach any known upstream protocol: the
  // gateway converts between them.
  if (!known_protocol(input.endpoint)) return out;
  for (const config::Model& model : config.models) {
    if (!model.enabled) continue;
    if (input.requires_vision && !model.supports_vision) continue;
    const config::Provider* provider = enabled_provider(config, model.provider_id);
    if (!provider) continue;
    if (!known_protocol(config::effective_api_type(model, *provider))) continue;
    out.push_back(Candidate{&model, provider});
  }
  return out;
}

Error no_eligible_model_error(const config::RoutingConfig& config, const RoutePreviewInput& input) {
  bool any_enabled_pair = false;
  bool any_supported_pair = false;
  const bool endpoint_known = known_protocol(input.endpoint);
  for (const config::Model& model : config.models) {
    if (!model.enabled) continue;
    const config::Provider* provider = enabled_provider(config, model.provider_id);
    if (!provider) continue;
    any_enabled_pair = true;
    if (endpoint_known && known_protocol(config::effective_api_type(model, *provider))) {
      any_supported_pair = true;
      // Both flags are true by now, so further models cannot change the answer.
      break;
    }
  }
  // Reasons run from the broadest to the narrowest, and the first that holds is reported. An
  // unknown endpoint ends at the second, since no pair then counts as supported.
  if (!any_enabled_pair) {
    return Error(
        "No enabled model with an enabled provider. Add or enable a model in Vantrel → Models.");
  }
  if (!any_supported_pair) {
    return Error::format(
        "No model has a supported upstream API configuration for /v1/{}. Select Chat Completions, "
        "Responses or Messages in Vantrel → Models.",
        input.endpoint);
  }
  // A supported pair exists at this point, so the image requirement is what emptied the list.
  if (input.requires_vision) {
    return Error(
        "No image-capable model is available for this route. Enable image support on a compatible "
        "model or choose another route.");
  }
  return Error("No enabled model with a supported upstream API is available for this route.");
}

}  // namespace vantrel::router
