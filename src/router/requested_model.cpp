/*
 * Reduces a requested model name to a canonical form by trying a fixed series of lookups, where
 * the first one that finds something decides. Already canonical strings leave early, then come
 * qualified names, then ids and upstream names, and last the "route/" and "model/" forms.
 * `single_match` does the model lookups and reports a double hit separately from no hit, which
 * lets `normalize` stop with an error instead of trying the next lookup. One template serves both
 * configuration types, and the sole shared state is an atomic counter.
 */
#include "router/requested_model.hpp"

#include <atomic>
#include <string_view>

namespace vantrel::router {

namespace {

constexpr std::string_view kPrefix = "vantrel/";
constexpr std::string_view kModelPrefix = "vantrel/model/";
constexpr std::string_view kRoutePrefix = "vantrel/route/";

// Relaxed order is enough, since no other data is published through this count.
std::atomic<std::uint64_t> normalization_count{0};

// "{provider_id}/{model_id}" == text, without building the joined string.
bool qualified_name_is(const config::Model& model, std::string_view text) {
  // The size test must come first: it guarantees that the index of the slash is inside `text`. For
  // provider "p1" and model "m-7" the size must be 2 + 1 + 3 = 6, with the slash at index 2.
  // Slashes inside either part are harmless, so "a/b/c" matches provider "a" with model "b/c" and
  // also provider "a/b" with model "c".
  return text.size() == model.provider_id.size() + 1 + model.model_id.size() &&
         text.starts_with(model.provider_id) && text[model.provider_id.size()] == '/' &&
         text.ends_with(model.model_id);
}

// The one model that `matches` accepts, or none; `ambiguous` is set when
// more than one does.
template <typename Config, typename Pred>
const config::Model* single_match(const Config& config, Pred matches, bool& ambiguous) {
  const config::Model* found = nullptr;
  ambiguous = false;
  for (const config::Model& model : config.models) {
    if (!matches(model)) continue;
    // Null is returned for two hits as well as for none, so callers must look at `ambiguous`
    // before taking null as not found.
    if (found) {
      ambiguous = true;
      return nullptr;
    }
    found = &model;
  }
  return found;
}

std::unexpected<Error> unknown(std::string_view requested) {
  return failf("Unknown model: {}. Use a configured model or an vantrel/ route ID.", requested);
}

std::unexpected<Error> ambiguous_model(std::string_view requested) {
  return failf("Ambiguous model: {}. Use <provider>/<model> to select a provider explicitly.",
               requested);
}

std::string model_form(const config::Model& model) {
  return std::string(kModelPrefix) + model.id;
}

template <typename Config>
Result<std::optional<std::string>> normalize(const Config& config,
                                             const std::optional<std::string>& requested) {
  // Counted before the early returns, so requests without a model and failed ones are included.
  normalization_count.fetch_add(1, std::memory_order_relaxed);
  if (!requested) return std::optional<std::string>();
  const std::string_view s = *requested;
  if (s == "auto") return std::optional<std::string>("vantrel/auto");
  // Kept as it is when the id is known. Otherwise the text goes on to the lookups below, where the
  // part after the prefix may still match as an upstream or qualified name.
  if (s.starts_with(kModelPrefix) && config.find_model(s.substr(kModelPrefix.size()))) {
    return std::optional<std::string>(*requested);
  }
  if (s.starts_with(kPrefix) && !s.starts_with(kModelPrefix) && !s.starts_with(kRoutePrefix)) {
    return std::optional<std::string>(*requested);
  }

  // Provider-qualified names first, then ids and upstream names: the first
  // lookup that finds anything decides.
  bool ambiguous = false;
  const config::Model* match = single_match(
      config, [s](const config::Model& m) { return qualified_name_is(m, s); }, ambiguous);
  if (!match && !ambiguous) {
    // One predicate tests both fields, so a model whose id equals its upstream name counts once.
    // If the id of one model is the upstream name of another, the result is ambiguous.
    match = single_match(
        config, [s](const config::Model& m) { return m.id == s || m.model_id == s; }, ambiguous);
  }
  if (ambiguous) return ambiguous_model(s);
  if (match) return std::optional<std::string>(model_form(*match));

  std::string_view rest = s;
  // Makes "vantrel/route/r1" and "route/r1" take the same path, both ending as "vantrel/r1"; `s`
  // stays whole for the error text. The 6 used below is the length of "route/" and of "model/".
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  if (rest.starts_with("route/")) {
    const std::string_view route_id = rest.substr(6);
    if (config.find_route(route_id)) {
      return std::optional<std::string>(std::string(kPrefix) + std::string(route_id));
    }
    return unknown(s);
  }
  if (rest.starts_with("model/")) {
    const std::string_view name = rest.substr(6);
    match = single_match(
        config,
        [name](const config::Model& m) { return m.model_id == name || qualified_name_is(m, name); },
        ambiguous);
    if (ambiguous) return ambiguous_model(s);
    if (match) return std::optional<std::string>(model_form(*match));
  }
  return unknown(s);
}

}  // namespace

Result<std::optional<std::string>> normalize_requested_model(
    const config::AppConfig& config, const std::optional<std::string>& requested) {
  return normalize(config, requested);
}

Result<std::optional<std::string>> normalize_requested_model(
    const config::RoutingConfig& config, const std::optional<std::string>& requested) {
  return normalize(config, requested);
}

std::uint64_t normalizations() {
  return normalization_count.load(std::memory_order_relaxed);
}

}  // namespace vantrel::router
