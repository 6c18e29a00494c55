/*
 * Holds the rules that decide which models a request may use, how many attempts it gets and
 * whether a session may stay on its earlier route. Bindings are worked out from the body's model
 * and the request headers, and the attempt budget then counts the usable models behind a binding.
 * Converted bodies are kept per upstream protocol, so that a compatibility check and the attempt
 * after it can share one conversion. Session keys carry a hash of the routing settings, which ties
 * each key to the configuration it was made under.
 */
#include "proxy/attempt_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "common/record.hpp"
#include "performance/router_source.hpp"
#include "router/requested_model.hpp"
#include "router/session_recheck.hpp"

namespace vantrel::proxy {

namespace {

constexpr std::string_view kModelPrefix = "model/";

std::atomic<std::uint64_t> catalog_lookup_count{0};

// A body that is no object, lacks "model" or holds a non-string there gives no model rather than
// an error.
std::optional<std::string> body_model(const bj::value& body) {
  const bj::object* object = body.if_object();
  const bj::value* model = object ? object->if_contains("model") : nullptr;
  if (!model || !model->is_string()) return std::nullopt;
  return std::string(model->get_string());
}

template <typename Config>
bool enabled_provider(const Config& config, std::string_view id) {
  return std::any_of(config.providers.begin(), config.providers.end(),
                     [&](const config::Provider& p) { return p.id == id && p.enabled; });
}

std::uint64_t rotl(std::uint64_t x, int b) {
  return std::rotl(x, b);
}

// The four words of SipHash state. Additions wrap modulo 2^64, and the order of the steps in a
// round is part of the algorithm: changing it changes every hash.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    // The word goes into v3 before the rounds and into v0 after them; both halves are needed for a
    // standard result.
    v3 ^= m;
    for (int k = 0; k < rounds; ++k) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const char* p, std::size_t n) {
  std::uint64_t value = 0;
  // Building the value byte by byte makes it independent of the host's byte order: 01 02 gives
  // 0x0201. The cast through unsigned char stops bytes from 0x80 up from sign-extending over the
  // higher ones. At most 8 bytes fit, as a shift by 64 is undefined.
  for (std::size_t k = 0; k < n; ++k)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
  return value;
}

}  // namespace

const config::CatalogEntry* catalog_entry(const config::AppConfig& config, std::string_view agent,
                                          std::string_view public_id) {
  // Relaxed order is enough, since the counter guards no other data.
  catalog_lookup_count.fetch_add(1, std::memory_order_relaxed);
  const auto catalog = config.agent_catalogs.find(std::string(agent));
  if (catalog == config.agent_catalogs.end()) return nullptr;
  const auto entry = std::find_if(catalog->second.begin(), catalog->second.end(),
                                  [&](const config::CatalogEntry& e) { return e.id == public_id; });
  // The pointer leads into `config` and is valid only while that catalog stays unchanged.
  return entry == catalog->second.end() ? nullptr : &*entry;
}

std::uint64_t catalog_lookups() {
  return catalog_lookup_count.load(std::memory_order_relaxed);
}

// An error, an absent model and a model without the route prefix all give an empty binding.
std::string route_binding(const Result<std::optional<std::string>>& normalized) {
  if (normalized && *normalized && (*normalized)->starts_with(kRoutePrefix)) {
    return (*normalized)->substr(kRoutePrefix.size());
  }
  return std::string();
}

// Covers refusals tied to credentials, payment, timing or load, plus all 5xx codes, including
// unregistered ones such as 529. Others, such as 400 or 404, are not retried.
bool is_retryable(unsigned status) {
  return status == 401 || status == 402 || status == 403 || status == 408 || status == 429 ||
         (status >= 500 && status <= 599);
}

std::string request_binding(const config::AppConfig& config, const traffic::HeaderMap& headers,
                            const bj::value& body) {
  const std::optional<std::string> model = body_model(body);
  // A normalisation error is the attempt's to report; here it only leaves
  // the request without a route binding.
  std::string binding = route_binding(router::normalize_requested_model(config, model));
  // Later sources override earlier ones: the binding header replaces the model's own route, and a
  // matching entry in the agent's catalog replaces both.
  if (auto header = traffic::text_header(headers, kBindingHeader)) binding = std::string(*header);
  if (auto agent = traffic::text_header(headers, kAgentHeader)) {
    if (const config::CatalogEntry* entry =
            catalog_entry(config, *agent, model.value_or(std::string()))) {
      binding = entry->binding;
    }
  }
  return binding;
}

std::uint64_t attempt_budget(const config::AppConfig& config, std::string_view binding) {
  // Raising a configured 0 to 1 also keeps the clamp below valid, as its upper bound must not be
  // less than its lower one.
  const std::uint64_t most = std::max<std::uint64_t>(config.gateway.max_attempts, 1);
  const auto rule =
      std::find_if(config.routes.begin(), config.routes.end(), [&](const config::RouteRule& r) {
        return r.id == binding && r.enabled &&
               (r.strategy == config::RouteStrategy::Qel ||
                r.strategy == config::RouteStrategy::RoundRobin);
      });
  // An unknown or disabled rule, or one with another strategy, gets a single attempt.
  if (rule == config.routes.end()) return 1;
  const auto n = static_cast<std::uint64_t>(
      std::count_if(config.models.begin(), config.models.end(), [&](const config::Model& m) {
        return rule->includes(m.id) && m.enabled && enabled_provider(config, m.provider_id);
      }));
  // With a limit of 3, five usable models give 3 attempts and two give 2; none still gives 1, so
  // the request is tried once.
  return std::clamp<std::uint64_t>(n, 1, most);
}

Result<std::optional<std::string>> agent_binding(const config::AppConfig& config,
                                                 const traffic::HeaderMap& headers,
                                                 const bj::value& body) {
  const auto agent = traffic::text_header(headers, kAgentHeader);
  // No agent header is a success without a value, which callers must tell apart from the failure
  // for a model outside the catalog.
  if (!agent) return std::optional<std::string>();
  const config::CatalogEntry* entry =
      catalog_entry(config, *agent, body_model(body).value_or(std::string()));
  if (!entry) return fail("Model is not in this agent's selected model list");
  return std::optional<std::string>(std::string(kRoutePrefix) + entry->binding);
}

bool is_targeted(const config::RoutingConfig& config, const config::Model& model,
                 const std::optional<std::string>& requested_model) {
  std::string_view route_id =
      requested_model ? std::string_view(*requested_model) : std::string_view();
  if (route_id.starts_with(kRoutePrefix)) route_id.remove_prefix(kRoutePrefix.size());
  // After the route prefix is gone, a "model/" prefix pins the request to one model id. Repeated
  // prefixes are stripped too, so "model/model/x" means "x".
  if (route_id.starts_with(kModelPrefix)) {
    while (route_id.starts_with(kModelPrefix)) route_id.remove_prefix(kModelPrefix.size());
    return model.id == route_id;
  }
  const config::RouteRule* rule = config.find_route(route_id);
  // An id that matches no route rules out no model.
  return !rule || rule->includes(model.id);
}

Result<protocol::request::ConvertedRequest>& Conversions::convert(protocol::Protocol upstream,
                                                                  std::string_view model_id) {
  // Each upstream protocol has one slot, filled on first use, failures included. Later calls
  // ignore `model_id` and return the stored result, so its body may name another model.
  auto& slot = done_[static_cast<std::size_t>(upstream)];
  // A JSON null is no request: refused like any other body that is not an
  // object, instead of being read as an empty one.
  if (!slot && body_.is_null()) slot = fail(std::string(kBodyNotObject));
  if (!slot) {
    slot = protocol::request::convert_request(body_, client_, upstream, model_id, messages_);
  }
  return *slot;
}

Result<void> Conversions::request_compatible(const config::Model& model,
                                             const config::Provider& provider) {
  const protocol::Protocol upstream =
      VANTREL_TRY(protocol::parse(config::effective_api_type(model, provider)));
  // Only the body's "model" depends on the model, and no conversion rule
  // reads it: one conversion answers for every model of the protocol.
  const auto& converted = convert(upstream, model.model_id);
  if (!converted) return fail(converted.error());
  return {};
}

Result<protocol::request::ConvertedRequest> Conversions::take(protocol::Protocol upstream,
                                                              std::string_view model_id) {
  Result<protocol::request::ConvertedRequest> converted = std::move(convert(upstream, model_id));
  // The slot now holds a moved-from result. Emptying it makes the next call for this protocol
  // convert again instead of handing out that remnant.
  done_[static_cast<std::size_t>(upstream)].reset();
  // The stored body may have been converted for a different model during a compatibility check, so
  // the name is set again here.
  if (converted) converted->body.set("model", bj::string_view(model_id.data(), model_id.size()));
  return converted;
}

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // For 13 bytes, `whole` is 8: one full word is compressed, then the last word takes the other 5
  // bytes in its low end and the length 13 in its top byte. A tail has at most 7 bytes, so it
  // never reaches the length, and a multiple of 8 still gets this final word.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le(bytes.data() + at, 8), c);
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) |
                             load_le(bytes.data() + whole, bytes.size() - whole);
  s.compress(last, c);
  s.v2 ^= 0xff;
  for (int k = 0; k < d; ++k) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t routing_fingerprint(const config::AppConfig& config) {
  std::string text;
  json::Out out(text);
  out.begin_array();
  // A change to the written form of any of these four sections changes the hashed text. Settings
  // outside them, such as the gateway's, leave the fingerprint alone.
  write_value(out, config.routes);
  write_value(out, config.models);
  write_value(out, config.providers);
  write_value(out, config.policy);
  out.end_array();
  // The text is hashed as a string is: its bytes, then one 0xFF byte.
  text.push_back(static_cast<char>(0xFF));
  return siphash(1, 3, 0, 0, text);
}

std::string session_route_key(std::string_view session, std::string_view endpoint,
                              std::string_view requested_model, std::uint64_t fingerprint) {
  return fmt::format("{}:{}:{}:{}", session, endpoint, requested_model, fingerprint);
}

bool still_eligible(const router::ResolvedRoute& route, const router::RoutePreviewInput& input,
                    const config::RoutingConfig& config) {
  // The route holds copies of the model and provider from when it was resolved, so the checks
  // below compare them with the current configuration.
  if (router::balanced_session_is_slow(config, input, route.model, performance::measured()))
    return false;

  if (input.requested_model && input.requested_model->starts_with(kRoutePrefix) &&
      input.requires_tools && !route.model.supports_tools) {
    const std::string_view route_id =
        std::string_view(*input.requested_model).substr(kRoutePrefix.size());
    const config::RouteRule* rule = config.find_route(route_id);
    if (rule && rule->strategy == config::RouteStrategy::Qel) {
      // A rule's own policy takes the place of the global one as a whole.
      const config::RoutingPolicy& policy =
          rule->automatic_policy ? *rule->automatic_policy : config.policy;
      if (policy.decision_preference == "speed") return false;
    }
  }

  if (!route.model.enabled) return false;
  const bool model_ok =
      std::any_of(config.models.begin(), config.models.end(), [&](const config::Model& m) {
        // Looked up by id in the current models, so a model since removed, disabled or stripped of
        // vision support ends the session's claim to it.
        return m.id == route.model.id && m.enabled && (!input.requires_vision || m.supports_vision);
      });
  if (!model_ok) return false;
  if (!protocol::parse(input.endpoint)) return false;
  if (!protocol::parse(config::effective_api_type(route.model, route.provider))) return false;
  return enabled_provider(config, route.provider.id);
}

}  // namespace vantrel::proxy
