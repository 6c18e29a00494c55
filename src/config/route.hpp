#pragma once
// Routes that agents bind to, and the global routing policy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace vantrel::config {

enum class RoutingMode : std::uint8_t { Observe, Assist, Auto };
std::string_view to_string(RoutingMode mode);

struct RoutingPolicy {
  RoutingMode mode = RoutingMode::Auto;
  bool prefer_local = false;
  bool use_qel_when_ambiguous = false;
  std::string qel_endpoint;
  std::string qel_model;
  // "balanced", "speed", "quality" or "cost"; routing reads anything else as "balanced".
  std::string decision_preference;
  // Set by the dashboard snapshot from the credentials; routing never reads it.
  bool has_vantrel_key = false;
  std::optional<std::string> savings_baseline_model_id;

  RoutingPolicy clone() const { return *this; }
  bool operator==(const RoutingPolicy&) const = default;
};

// A route's strategy: one of the kinds routing knows, or a text this version
// does not know, kept as it stands so a stored document writes back unchanged
// (routing treats such a route as "fixed"; validation refuses it).
class RouteStrategy {
 public:
  enum Kind : std::uint8_t { Fixed, RoundRobin, Qel, Unknown };

  RouteStrategy() = default;  // an unknown, empty text: what an unset field holds
  RouteStrategy(Kind kind) : kind_(kind) {}
  explicit RouteStrategy(std::string_view text);

  Kind kind() const { return kind_; }
  // "fixed", "round_robin", "qel", or the unknown text as read.
  std::string_view text() const;

  bool operator==(Kind kind) const { return kind_ == kind; }
  bool operator==(const RouteStrategy&) const = default;

 private:
  Kind kind_ = Unknown;
  std::string unknown_;  // empty unless kind_ is Unknown
};

struct RouteModelSettings {
  std::uint32_t priority = 0;
  std::uint32_t weight = 0;  // 0 counts as 1

  bool operator==(const RouteModelSettings&) const = default;
};

struct RouteRule {
  bool all_models = false;
  std::optional<RoutingPolicy> automatic_policy;
  std::map<std::string, RouteModelSettings> model_settings;
  std::string id;
  std::string name;
  RouteStrategy strategy;
  std::vector<std::string> model_ids;
  bool enabled = false;

  // Whether the model of that id is one of the rule's members: every model
  // for a "qel" rule with all_models, else the listed ones.
  bool includes(std::string_view model_id) const;

  bool operator==(const RouteRule&) const = default;
};

json::ReadResult read_value(const json::Node& node, RoutingMode& out);
void write_value(json::Out& out, RoutingMode value);
json::ReadResult read_value(const json::Node& node, RoutingPolicy& out);
void write_value(json::Out& out, const RoutingPolicy& value);
json::ReadResult read_value(const json::Node& node, RouteStrategy& out);
void write_value(json::Out& out, const RouteStrategy& value);
json::ReadResult read_value(const json::Node& node, RouteModelSettings& out);
void write_value(json::Out& out, const RouteModelSettings& value);
json::ReadResult read_value(const json::Node& node, RouteRule& out);
void write_value(json::Out& out, const RouteRule& value);

}  // namespace vantrel::config
