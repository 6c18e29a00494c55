/*
 * Joins the settings that tell one measurement context from another into a JSON array, whose
 * quoting keeps neighbouring values from running together.
 */
#include "performance/fingerprint.hpp"

#include "common/json.hpp"

namespace vantrel::performance {

std::string fingerprint(const config::Model& model, const config::Provider& provider) {
  std::string out;
  json::Out o(out);
  o.begin_array()
      .str(model.provider_id)
      .str(model.model_id)
      .str(provider.base_url)
      .str(provider.api_type)
      .str(model.api_type)
      .end_array();
  return out;
}

}  // namespace vantrel::performance
