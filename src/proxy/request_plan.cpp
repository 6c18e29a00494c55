#include "proxy/request_plan.hpp"

#include <mutex>

#include "proxy/attempt_rules.hpp"
#include "router/requested_model.hpp"
#include "traffic/inspect.hpp"

namespace vantrel::proxy {

namespace {

constexpr std::string_view kModelRoutePrefix = "vantrel/model/";

}  // namespace

const std::string& RequestPlan::requested() const {
  static const std::string none;
  return preview.requested_model ? *preview.requested_model : none;
}

std::uint64_t snapshot_fingerprint(const std::shared_ptr<const config::AppConfig>& config) {
  // The last document hashed; a new one is published only by a settings
  // change or a batch of the gateway's own writes, a few times a second at
  // most.
  static std::mutex mutex;
  static std::weak_ptr<const config::AppConfig> last;
  static std::uint64_t value = 0;
  {
    std::lock_guard lock(mutex);
    if (!last.owner_before(config) && !config.owner_before(last) && !last.expired()) return value;
  }
  const std::uint64_t computed = routing_fingerprint(*config);
  std::lock_guard lock(mutex);
  last = config;
  value = computed;
  return computed;
}

RequestPlan plan_request(std::shared_ptr<const config::AppConfig> config,
                         const traffic::HeaderMap& fields, const boost::json::value& body,
                         std::string endpoint, const json::ArrayText* messages) {
  RequestPlan plan;
  plan.config = std::move(config);
  const config::AppConfig& document = *plan.config;
  plan.fingerprint = snapshot_fingerprint(plan.config);
  plan.preview = traffic::inspect_request(body, endpoint, messages);
  plan.client = protocol::parse(endpoint);
  plan.endpoint = std::move(endpoint);

  // The agent's own binding, from its catalog, takes the place of the
  // model the body names; a visible binding header does the same below it.
  const std::optional<std::string> body_model = plan.preview.requested_model;
  const std::optional<std::string_view> binding_header =
      traffic::text_header(fields, kBindingHeader);
  const std::optional<std::string_view> agent = traffic::text_header(fields, kAgentHeader);
  const config::CatalogEntry* entry =
      agent ? catalog_entry(document, *agent, body_model.value_or(std::string())) : nullptr;
  if (binding_header)
    plan.preview.requested_model = std::string(kRoutePrefix) + std::string(*binding_header);
  plan.named_model = plan.preview.requested_model;

  Result<std::optional<std::string>> normalized = std::optional<std::string>();
  if (agent && !entry) {
    normalized = fail("Model is not in this agent's selected model list");
  } else {
    const std::optional<std::string> requested =
        entry ? std::optional<std::string>(std::string(kRoutePrefix) + entry->binding)
              : plan.preview.requested_model;
    normalized = router::normalize_requested_model(document, requested);
  }

  // The budget's binding: the agent's, else the header's, else the route
  // the body's model normalises to (which the attempt's normalisation
  // already is when neither header applies).
  std::string binding;
  if (entry) {
    binding = entry->binding;
  } else if (binding_header) {
    binding = std::string(*binding_header);
  } else {
    binding =
        route_binding(agent ? router::normalize_requested_model(document, body_model) : normalized);
  }
  plan.budget = attempt_budget(document, binding);

  if (!normalized) {
    plan.routable = fail(std::move(normalized.error()));
    return plan;
  }
  plan.preview.requested_model = std::move(*normalized);
  const std::string& requested = plan.requested();
  if (requested.starts_with(kModelRoutePrefix)) {
    plan.requested_model_configured =
        document.find_model(std::string_view(requested).substr(kModelRoutePrefix.size())) !=
        nullptr;
  }
  if (auto session = traffic::session_id(fields, body)) {
    plan.session_key = session_route_key(*session, plan.endpoint, requested, plan.fingerprint);
  }
  return plan;
}

}  // namespace vantrel::proxy
