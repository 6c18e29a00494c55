/*
 * Writes the model's five identifying strings straight into the caller's buffer as one JSON array;
 * the quoting keeps neighbouring fields apart, so "a,b" next to "c" differs from "a" next to
 * "b,c".
 */
#include "cost/fingerprint.hpp"

#include "common/json.hpp"

namespace vantrel::cost {

void append_fingerprint(std::string& out, const config::Model& model,
                        const config::Provider& provider) {
  out += '[';
  json::write_string(out, model.provider_id);
  out += ',';
  json::write_string(out, model.model_id);
  out += ',';
  json::write_string(out, provider.base_url);
  out += ',';
  json::write_string(out, provider.api_type);
  out += ',';
  json::write_string(out, model.api_type);
  out += ']';
}

std::string fingerprint(const config::Model& model, const config::Provider& provider) {
  std::string out;
  append_fingerprint(out, model, provider);
  return out;
}

}  // namespace vantrel::cost
