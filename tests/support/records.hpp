#pragma once
// Builders of the configuration records that tests set up: enabled, named
// after their id, with nothing else set. A test changes what it is about on
// the returned record.

#include <string>
#include <utility>
#include <vector>

#include "config/provider.hpp"
#include "config/route.hpp"

namespace vantrel::testing {

// A provider at https://{id}.example/v1.
inline config::Provider provider(
    std::string id, bool enabled = true,
    config::ProviderKind kind = config::ProviderKind::OpenAiCompatible) {
  config::Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = kind;
  p.base_url = "https://" + p.id + ".example/v1";
  p.enabled = enabled;
  return p;
}

// A model of that provider, known upstream by its id.
inline config::Model model(std::string id, std::string provider_id, bool enabled = true) {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  m.model_id = m.id;
  m.name = m.id;
  m.enabled = enabled;
  return m;
}

inline config::RouteRule route(std::string id, config::RouteStrategy strategy,
                               std::vector<std::string> model_ids, bool enabled = true) {
  config::RouteRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.strategy = std::move(strategy);
  r.model_ids = std::move(model_ids);
  r.enabled = enabled;
  return r;
}

}  // namespace vantrel::testing
