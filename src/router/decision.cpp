/*
 * Writes a routing decision as one JSON object, passing its floating-point fields through a helper
 * that turns non-finite values into null.
 */
#include "router/decision.hpp"

#include <cmath>

namespace vantrel::router {

namespace {
// JSON has no spelling for NaN or infinity, so writing them as numbers would make the document
// unparseable.
void number(json::Out& o, double v) {
  if (std::isfinite(v)) {
    o.f64(v);
  } else {
    o.null();
  }
}
}  // namespace

void write_value(json::Out& o, const RouteDecision& d) {
  o.begin_object();
  o.key("model_id").str(d.model_id);
  o.key("model_name").str(d.model_name);
  o.key("provider_name").str(d.provider_name);
  o.key("tier").str(config::to_string(d.tier));
  o.key("source").str(d.source);
  o.key("confidence");
  number(o, d.confidence);
  o.key("reason").str(d.reason);
  o.key("estimated_cost");
  if (d.estimated_cost) {
    number(o, *d.estimated_cost);
  } else {
    o.null();
  }
  o.key("estimated_savings");
  number(o, d.estimated_savings);
  o.end_object();
}

}  // namespace vantrel::router
