/*
 * Maps routing modes, strategies, policies and route rules to their stored JSON and back, and
 * decides which models belong to a rule. Two name tables tie enum values to text and serve both
 * reading and writing. A rule is read through the readers of its parts, and each record reader
 * replaces the caller's value only when the whole object was read. Strategies are lenient where
 * modes are not: an unlisted strategy text is carried along instead of being lost.
 */
#include "config/route.hpp"

#include <algorithm>

namespace vantrel::config {

namespace {

// These names are the stored text, so renaming one changes how existing documents read. A new
// RoutingMode value needs a row here for both directions.
constexpr std::pair<RoutingMode, std::string_view> kModes[] = {
    {RoutingMode::Observe, "observe"},
    {RoutingMode::Assist, "assist"},
    {RoutingMode::Auto, "auto"},
};

// Unknown has no row on purpose: its text lives in the strategy object, and text() handles it
// before consulting this table.
constexpr std::pair<RouteStrategy::Kind, std::string_view> kStrategies[] = {
    {RouteStrategy::Fixed, "fixed"},
    {RouteStrategy::RoundRobin, "round_robin"},
    {RouteStrategy::Qel, "qel"},
};

}  // namespace

// The match is exact and case-sensitive: "round_robin" gives RoundRobin with unknown_ left empty,
// while "Fixed" stays Unknown and keeps its spelling. An empty text equals a default-constructed
// strategy.
RouteStrategy::RouteStrategy(std::string_view text) {
  for (const auto& [kind, name] : kStrategies) {
    if (name == text) {
      kind_ = kind;
      return;
    }
  }
  unknown_ = text;
}

// For an unknown strategy the view points into this object, so it must not outlive the object or
// an assignment to it.
std::string_view RouteStrategy::text() const {
  if (kind_ == Unknown) return unknown_;
  return json::variant_name(kStrategies, kind_);
}

// Fails only when the node cannot be read as a string; any string at all yields a strategy, so a
// caller that needs a known one must check kind().
json::ReadResult read_value(const json::Node& node, RouteStrategy& out) {
  std::string text;
  auto r = json::read_value(node, text);
  if (r) out = RouteStrategy(text);
  return r;
}
void write_value(json::Out& o, const RouteStrategy& v) {
  o.str(v.text());
}

std::string_view to_string(RoutingMode mode) {
  return json::variant_name(kModes, mode);
}

// RoutingMode has no value that could hold an unlisted text, so unlike a strategy such a text
// cannot be kept and written back.
json::ReadResult read_value(const json::Node& node, RoutingMode& out) {
  return json::read_variant(node, kModes, "RoutingMode", out);
}
void write_value(json::Out& o, RoutingMode v) {
  o.str(to_string(v));
}

json::ReadResult read_value(const json::Node& node, RoutingPolicy& out) {
  RoutingPolicy p;
  json::FieldSet f("RoutingPolicy");
  f.required("mode", p.mode)
      .required("prefer_local", p.prefer_local)
      .required("use_qel_when_ambiguous", p.use_qel_when_ambiguous)
      .required("qel_endpoint", p.qel_endpoint)
      .optional("qel_model", p.qel_model)
      .optional("decision_preference", p.decision_preference)
      .optional("has_vantrel_key", p.has_vantrel_key)
      .optional("savings_baseline_model_id", p.savings_baseline_model_id);
  auto r = f.read(node);
  if (r) out = std::move(p);
  return r;
}

void write_value(json::Out& o, const RoutingPolicy& p) {
  o.begin_object();
  json::field(o, "mode", p.mode);
  json::field(o, "prefer_local", p.prefer_local);
  json::field(o, "use_qel_when_ambiguous", p.use_qel_when_ambiguous);
  json::field(o, "qel_endpoint", p.qel_endpoint);
  json::field(o, "qel_model", p.qel_model);
  json::field(o, "decision_preference", p.decision_preference);
  json::field(o, "has_vantrel_key", p.has_vantrel_key);
  json::field(o, "savings_baseline_model_id", p.savings_baseline_model_id);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, RouteModelSettings& out) {
  RouteModelSettings s;
  json::FieldSet f("RouteModelSettings");
  // Both keys are required, so an entry cannot give a priority and leave the weight to its default
  // of 0.
  f.required("priority", s.priority).required("weight", s.weight);
  auto r = f.read(node);
  if (r) out = s;
  return r;
}

void write_value(json::Out& o, const RouteModelSettings& s) {
  o.begin_object();
  json::field(o, "priority", s.priority);
  json::field(o, "weight", s.weight);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, RouteRule& out) {
  RouteRule r;
  json::FieldSet f("RouteRule");
  f.optional("all_models", r.all_models)
      .optional("automatic_policy", r.automatic_policy)
      .optional("model_settings", r.model_settings)
      .required("id", r.id)
      .required("name", r.name)
      .required("strategy", r.strategy)
      .required("model_ids", r.model_ids)
      .required("enabled", r.enabled);
  auto res = f.read(node);
  if (res) out = std::move(r);
  return res;
}

void write_value(json::Out& o, const RouteRule& r) {
  o.begin_object();
  json::field(o, "all_models", r.all_models);
  json::field(o, "automatic_policy", r.automatic_policy);
  json::field(o, "model_settings", r.model_settings);
  json::field(o, "id", r.id);
  json::field(o, "name", r.name);
  json::field(o, "strategy", r.strategy);
  json::field(o, "model_ids", r.model_ids);
  json::field(o, "enabled", r.enabled);
  o.end_object();
}

// The all_models flag counts only together with the Qel strategy. A Fixed rule with all_models set
// and model_ids holding just "a" includes "a" but not "b". With Qel and the flag, any id is
// accepted, even one no model has, so existence must be checked elsewhere.
bool RouteRule::includes(std::string_view model_id) const {
  return (strategy == RouteStrategy::Qel && all_models) ||
         std::find(model_ids.begin(), model_ids.end(), model_id) != model_ids.end();
}

}  // namespace vantrel::config
