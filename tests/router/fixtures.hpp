#pragma once
// Small configuration builders shared by the router tests.

#include <string>
#include <utility>

#include "config/app_config.hpp"

namespace vantrel::router::testing {

inline config::Provider provider(std::string id, bool enabled = true,
                                 config::ProviderKind kind = config::ProviderKind::OpenAiCompatible) {
  config::Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = kind;
  p.base_url = "https://" + p.id + ".example/v1";
  p.enabled = enabled;
  return p;
}

inline config::Model model(std::string id, std::string provider_id, bool enabled = true) {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  m.model_id = m.id;
  m.name = m.id;
  m.enabled = enabled;
  return m;
}

inline config::RouteRule rule(std::string id, std::string strategy,
                              std::vector<std::string> model_ids) {
  config::RouteRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.strategy = vantrel::config::RouteStrategy(strategy);
  r.model_ids = std::move(model_ids);
  r.enabled = true;
  return r;
}

}  // namespace vantrel::router::testing
