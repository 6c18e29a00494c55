/*
 * Reads and writes one route event as a JSON object, with the same keys in both directions. The
 * reader fills a local event and moves it out only after a complete read, so a failure leaves the
 * caller's event untouched.
 */
#include "config/route_event.hpp"

namespace vantrel::config {

json::ReadResult read_value(const json::Node& node, RouteEvent& out) {
  RouteEvent e;
  json::FieldSet f("RouteEvent");
  // Only estimated_cost may be absent, which leaves it empty and so distinct from a cost of 0. Any
  // other missing key, even success or estimated_savings, fails the event rather than falling back
  // to a default.
  f.required("id", e.id)
      .required("created_at", e.created_at)
      .required("endpoint", e.endpoint)
      .required("provider_name", e.provider_name)
      .required("model_name", e.model_name)
      .required("reason", e.reason)
      .required("source", e.source)
      .required("estimated_input_tokens", e.estimated_input_tokens)
      .optional("estimated_cost", e.estimated_cost)
      .required("estimated_savings", e.estimated_savings)
      .required("success", e.success);
  auto r = f.read(node);
  if (r) out = std::move(e);
  return r;
}

void write_value(json::Out& o, const RouteEvent& e) {
  o.begin_object();
  json::field(o, "id", e.id);
  json::field(o, "created_at", e.created_at);
  json::field(o, "endpoint", e.endpoint);
  json::field(o, "provider_name", e.provider_name);
  json::field(o, "model_name", e.model_name);
  json::field(o, "reason", e.reason);
  json::field(o, "source", e.source);
  json::field(o, "estimated_input_tokens", e.estimated_input_tokens);
  json::field(o, "estimated_cost", e.estimated_cost);
  json::field(o, "estimated_savings", e.estimated_savings);
  json::field(o, "success", e.success);
  o.end_object();
}

}  // namespace vantrel::config
