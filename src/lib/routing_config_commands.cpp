// The model, route and routing-policy commands. They change the stored
// configuration only; the running gateway reads their result from the store
// on its next routing decision and is neither called nor notified.

#include <algorithm>

#include "config/text.hpp"
#include "lib/command_call.hpp"
#include "lib/edit_rules.hpp"
#include "lib/snapshot.hpp"
#include "router/qel_endpoint.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

// The decision-service key stored with the change, when one was typed; a
// blank key leaves the stored one as it is.
std::optional<config::CredentialChange> qel_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string key = config::trimmed(*text);
  if (key.empty()) return std::nullopt;
  return config::CredentialChange::storing(std::string(config::kQelAccount), std::move(key));
}

}  // namespace

asio::awaitable<Result<std::string>> save_model(Call& call) {
  VANTREL_ARG(model, call.required<config::Model>("model"));
  model->model_id = config::trimmed(model->model_id);
  // Checked against the document it is saved into, under the same lock.
  auto saved = call.ctx().state.store->update_checked(
      [&](config::AppConfig& config) -> Result<void> {
        VANTREL_TRY_VOID(validate_model(config, *model));
        auto it = std::ranges::find_if(config.models,
                                       [&](const config::Model& m) { return m.id == model->id; });
        if (it != config.models.end())
          *it = std::move(*model);
        else
          config.models.push_back(std::move(*model));
        return {};
      },
      std::nullopt, {.document = config::kSaveConfigFailed});
  if (!saved) co_return fail(std::move(saved).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> delete_model(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  // Routes and savings baselines lose the model; selections, catalogs and
  // performance samples keep naming it, as the user chose them.
  auto deleted = call.ctx().state.store->update([&](config::AppConfig& config) {
    std::erase_if(config.models, [&](const config::Model& m) { return m.id == *id; });
    for (config::RouteRule& route : config.routes) {
      std::erase(route.model_ids, *id);
      std::erase_if(route.model_settings, [&](const auto& entry) { return entry.first == *id; });
      if (route.automatic_policy && route.automatic_policy->savings_baseline_model_id == *id) {
        route.automatic_policy->savings_baseline_model_id.reset();
      }
    }
    if (config.policy.savings_baseline_model_id == *id)
      config.policy.savings_baseline_model_id.reset();
  });
  if (!deleted) co_return fail(std::move(deleted).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> save_route(Call& call) {
  VANTREL_ARG(route, call.required<config::RouteRule>("route"));
  VANTREL_ARG(creating, call.required<bool>("creating"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  VANTREL_ARG(original_id, call.optional<std::string>("originalId"));
  route->id = config::trimmed(route->id);
  // The key is written in the route's transaction: a failed key write leaves
  // the route as it was, and a failed route save stores no key. A failed
  // document write answers the database's own text.
  auto saved = call.ctx().state.store->update_checked(
      [&](config::AppConfig& config) {
        return apply_route_edit(config, *route, *original_id, *creating);
      },
      qel_key(*api_key), {.credential = config::kSaveCredentialFailed});
  if (!saved) co_return fail(std::move(saved).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> delete_route(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  auto deleted = call.ctx().state.store->update([&](config::AppConfig& config) {
    std::erase_if(config.routes, [&](const config::RouteRule& r) { return r.id == *id; });
  });
  if (!deleted) co_return fail(std::move(deleted).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> save_policy(Call& call) {
  VANTREL_ARG(policy, call.required<config::RoutingPolicy>("policy"));
  VANTREL_ARG(vantrel_key, call.optional<std::string>("vantrelKey"));
  if (auto valid = router::validate_qel_policy(*policy); !valid)
    co_return fail(std::move(valid).error());
  policy->qel_model = config::trimmed(policy->qel_model);
  policy->has_vantrel_key = false;
  // Key and policy in one transaction: both are stored, or neither.
  auto saved = call.ctx().state.store->update_checked(
      [&](config::AppConfig& config) -> Result<void> {
        config.policy = std::move(*policy);
        return {};
      },
      qel_key(*vantrel_key),
      {.credential = config::kSaveCredentialFailed, .document = config::kSaveConfigFailed});
  if (!saved) co_return fail(std::move(saved).error());
  co_return co_await answer_snapshot(call);
}

}  // namespace vantrel::lib::detail
