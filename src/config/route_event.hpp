#pragma once
// One upstream answer to one gateway attempt, kept newest first in the
// configuration document's "events" (at most 250).

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"

namespace vantrel::config {

struct RouteEvent {
  std::string id;          // the gateway request's id; attempts of one request share it
  std::string created_at;  // RFC 3339 UTC, as the request log holds it
  std::string endpoint;    // "chat/completions", "responses" or "messages"
  std::string provider_name;
  std::string model_name;
  std::string reason;
  std::string source;  // "local", "observe", "assist" or "qel"
  std::uint64_t estimated_input_tokens = 0;
  std::optional<double> estimated_cost;
  double estimated_savings = 0;
  bool success = false;  // the upstream answered 2xx

  bool operator==(const RouteEvent&) const = default;
};

inline bool is_success_status(unsigned status) {
  return status >= 200 && status <= 299;
}

json::ReadResult read_value(const json::Node& node, RouteEvent& out);
void write_value(json::Out& out, const RouteEvent& value);

}  // namespace vantrel::config
