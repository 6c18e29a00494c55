/*
 * Fills a request record's empty display names from a configuration. Both public overloads forward
 * to one template, which needs only the `models` and `providers` lists that either configuration
 * type has.
 */
#include "traffic/request_log.hpp"

namespace vantrel::traffic {

namespace {

template <typename Config>
void resolve(RequestLog& log, const Config& config, std::string_view requested_model) {
  if (!log.model_name.empty() || !log.provider_name.empty() || !log.performance_model_id.empty())
    return;
  if (!requested_model.starts_with(kModelRequestPrefix)) return;
  const std::string_view id = requested_model.substr(kModelRequestPrefix.size());

  for (const config::Model& model : config.models) {
    if (model.id != id) continue;
    log.model_name = model.name.empty() ? model.model_id : model.name;
    for (const config::Provider& provider : config.providers) {
      if (provider.id == model.provider_id) {
        log.provider_name = provider.name;
        break;
      }
    }
    // Ids are taken as unique: the first match ends the search. If its provider is not listed,
    // `provider_name` stays empty while `model_name` is already set.
    return;
  }
}

}  // namespace

void resolve_requested_model(RequestLog& log, const config::AppConfig& config,
                             std::string_view requested_model) {
  resolve(log, config, requested_model);
}

void resolve_requested_model(RequestLog& log, const config::RoutingConfig& config,
                             std::string_view requested_model) {
  resolve(log, config, requested_model);
}

}  // namespace vantrel::traffic
