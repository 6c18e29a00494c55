// The forwarding of one agent request: the loop over attempts with its
// budget, retries and failover, and one attempt from the choice of a model
// to the answer built on the upstream's.
//
// Everything runs on the request's task. The request's plan is made once,
// over the store's published document (shared, never copied); each attempt
// narrows its own small view of it. A request owns its plan, its attempted
// set and its lease slot; what it shares (the
// session routes, the circuits, the capture) is locked for single updates
// only, never across a decision, an upstream call or a store write. Store
// writes on the answer's path (route events, failed-attempt samples) are
// handed to the gateway's ordered background writer.

#include "proxy/forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/coroutine_frame_warning.hpp"
#include "common/json.hpp"
#include "cost/estimate.hpp"
#include "performance/router_source.hpp"
#include "protocol/response/completion.hpp"
#include "proxy/attempt_rules.hpp"
#include "proxy/dispatched_job.hpp"
#include "proxy/errors.hpp"
#include "proxy/request_plan.hpp"
#include "proxy/respond.hpp"
#include "proxy/upstream_bodies.hpp"
#include "proxy/upstream_request.hpp"
#include "resilience/endpoint.hpp"
#include "resilience/retry_after.hpp"
#include "router/priced_request.hpp"
#include "router/resolve.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::Protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAllCooling =
    "All candidate models are cooling down or unavailable. Retry shortly.";
constexpr std::string_view kRouteCooling =
    "All candidates for this route are cooling down or already attempted. Retry shortly.";
constexpr std::string_view kBeingProbed =
    "Candidate is being probed by another request. Retry shortly.";
constexpr std::string_view kSessionReason = "Kept the model selected for this agent session.";
constexpr std::string_view kModelRoutePrefix = "vantrel/model/";
// Recorded for a request whose agent went away before any answer.
constexpr unsigned kAgentGoneStatus = 499;

using Lease = resilience::Lease;

bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

Response cooling(std::string_view message) {
  Response response = error_response(503, message);
  response.headers.add("retry-after", "5");
  return response;
}

// An error in the agent's own protocol.
Response client_error(Protocol client, unsigned status, std::string_view message) {
  return json_response(status, protocol::error(client, message));
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed, 0));
}

// Whether the request's task was cancelled: the agent went away. Reading
// the state involves no asynchronous wait, so it never throws.
asio::awaitable<bool> agent_gone() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::optional<std::uint64_t> retry_after_of(const Headers& headers) {
  const std::string* value = headers.find("retry-after");
  if (!value) return std::nullopt;
  resilience::Headers fields;
  fields.push_back({"retry-after", *value});
  return resilience::retry_after(fields);
}

// The recent request logs for the cost estimate, read on the blocking pool;
// empty when the read fails.
asio::awaitable<std::vector<config::RequestLog>> recent_cost_logs(const ProxyContext& context) {
  using Logs = std::vector<config::RequestLog>;
  auto read = [store = context.store]() -> Logs {
    try {
      auto logs = store->recent_cost_logs();
      if (logs) return std::move(*logs);
    } catch (const std::exception&) {
    }
    return {};
  };
  co_return co_await await_dispatched(context.blocking, std::move(read));
}

// The request's parts an attempt reads, owned by the loop.
struct AttemptInput {
  const Headers& headers;
  const bj::value& body;
  const json::ArrayText* messages;  // the body's "messages" kept as text, or null
  const RequestPlan& plan;
  const traffic::SharedCapture& capture;
};

// What a chosen route needs for its upstream call.
struct Chosen {
  router::ResolvedRoute route;
  Protocol client;
};

// The second half of an attempt: the request converted and sent to the
// chosen model, the answer built on the upstream's.
asio::awaitable<Response> call_upstream(const ProxyContext& context, const AttemptInput& in,
                                        Chosen& chosen, Conversions& conversions) {
  const router::ResolvedRoute& route = chosen.route;
  const Protocol client = chosen.client;
  auto parsed = protocol::parse(config::effective_api_type(route.model, route.provider));
  if (!parsed) co_return client_error(client, 422, parsed.error().message());
  const Protocol upstream_protocol = *parsed;

  const bj::object* object = in.body.if_object();
  const bj::value* stream_member = object ? object->if_contains("stream") : nullptr;
  const bool stream = stream_member && stream_member->is_bool() && stream_member->get_bool();

  auto converted = conversions.take(upstream_protocol, route.model.model_id);
  if (!converted) co_return client_error(client, 422, converted.error().message());
  if (upstream_protocol == Protocol::ChatCompletions && stream)
    include_stream_usage(converted->body);

  std::optional<std::string> key;
  if (route.provider.kind != config::ProviderKind::Ollama) {
    key = context.store->read_secret(config::provider_account(route.provider.id));
    if (!key) {
      co_return client_error(client, 428,
                             fmt::format("{} requires an API key. Add it in Vantrel → Providers.",
                                         route.provider.name));
    }
  }

  resilience::Request request;
  request.url = resilience::endpoint_url(route.provider.base_url, upstream_path(upstream_protocol));
  request.headers.push_back({"content-type", "application/json"});
  for (auto& field :
       upstream_headers(client, upstream_protocol, route.provider, key, in.headers, stream)) {
    request.headers.push_back(std::move(field));
  }
  // Kept until the answer is built: an upstream's error text that echoes
  // the key loses it before it reaches the agent.
  const std::string sent_key = key.value_or(std::string());
  key.reset();
  request.body = std::move(converted->body).take();
  const resilience::Settings& settings = in.plan.config->gateway;
  if (auto limit = seconds_limit(settings.response_timeout_seconds))
    request.deadline = Clock::now() + *limit;

  auto sent = co_await context.client.send(std::move(request));
  if (!sent) {
    const resilience::ClientError& error = sent.error();
    if (error.kind == resilience::FailureKind::timed_out)
      co_return error_response(504, "Upstream response timed out");
    co_return error_response(
        502, fmt::format("Could not reach {}: {}", route.provider.name, error.message));
  }
  resilience::Response upstream = std::move(*sent);
  const unsigned upstream_status = upstream.status();
  const std::string* content_type = upstream.header("content-type");
  const bool event_stream = content_type && traffic::is_event_stream(*content_type);
  {
    auto capture = in.capture.lock();
    capture->set_protocol(upstream_protocol);
    capture->set_sse(event_stream);
  }

  Response answer;
  answer.status = upstream_status;
  answer.headers = answer_headers(upstream.headers(), route.model.model_id, route.decision.source);
  const IdleLimit idle = seconds_limit(settings.stream_idle_seconds);
  const bool same = client == upstream_protocol;
  const bool success = is_success(upstream_status);

  if (!writable_headers(answer.headers)) {
    answer = error_response(500, "Could not construct upstream response");
  } else if (same && success && !stream) {
    auto use = [&](Result<bj::value> value) {
      if (!value) {
        answer =
            error_response(502, "Upstream returned invalid JSON or the response body timed out");
      } else {
        answer.status = json_answer_status(*value, upstream_status);
        answer.headers.set("content-type", "application/json");
        answer.body = json::write(*value);
        if (!is_success(answer.status))
          answer.body = redact_secret(std::move(answer.body), sent_key);
      }
    };
    co_await read_upstream_json(upstream, in.capture, idle, context.heavy, use);
  } else if (same) {
    answer.stream = relayed_body(std::move(upstream), in.capture, idle);
    if (!success) answer.stream = redacted_body(std::move(answer.stream), sent_key);
  } else if (!success) {
    auto use = [&](Result<bj::value> value) {
      std::string message = "Upstream rejected the converted request";
      if (value) {
        boost::system::error_code ec;
        const bj::value* text = value->find_pointer("/error/message", ec);
        if (text && text->is_string())
          message = redact_secret(std::string(text->get_string()), sent_key);
      }
      answer.headers.set("content-type", "application/json");
      answer.body = json::write(protocol::error(client, message));
    };
    co_await read_upstream_json(upstream, in.capture, idle, context.heavy, use);
  } else if (!stream) {
    auto use = [&](Result<bj::value> rendered) {
      if (rendered) {
        auto completion =
            protocol::response::decode_response(*rendered, upstream_protocol, route.model.model_id);
        if (completion) {
          rendered = completion->value(client, converted->tool_map, true);
        } else {
          rendered = fail(std::move(completion.error()));
        }
      }
      if (!rendered) {
        answer = client_error(client, 502, rendered.error().message());
      } else {
        answer.headers.set("content-type", "application/json");
        answer.body = json::write(*rendered);
      }
    };
    co_await read_upstream_json(upstream, in.capture, idle, context.heavy, use);
  } else if (!event_stream) {
    answer = client_error(client, 502, "Upstream did not return the requested event stream");
  } else {
    answer.headers.set("content-type", "text/event-stream");
    answer.headers.add("cache-control", "no-cache");
    answer.stream = converted_body(std::move(upstream), in.capture, idle, upstream_protocol, client,
                                   route.model.model_id, std::move(converted->tool_map));
    // An upstream's error event that echoes the key passes it into the
    // converted error event.
    answer.stream = redacted_body(std::move(answer.stream), sent_key);
  }

  const bool gone = co_await agent_gone();
  if (gone) co_return answer;
  config::RouteEvent event;
  {
    auto capture = in.capture.lock();
    event.id = capture->log().id;
    event.created_at = capture->log().created_at;
  }
  event.endpoint = in.plan.endpoint;
  event.provider_name = route.provider.name;
  event.model_name = route.model.name;
  event.reason = route.decision.reason;
  event.source = route.decision.source;
  event.estimated_input_tokens = in.plan.preview.estimated_context_tokens;
  event.estimated_cost = route.decision.estimated_cost;
  event.estimated_savings = route.decision.estimated_savings;
  // Success is what the agent is told, not what the upstream's head said:
  // a 2xx head can still end as an error answer here.
  event.success = is_success(answer.status);
  context.store_writer->event(context.blocking, context.store, std::move(event));
  co_return answer;
}

// One attempt: the request's view of the configuration narrowed to the
// models this attempt may use, a remembered session route or a new
// decision, the lease on the chosen model, then the upstream call. Adds the
// chosen model to `attempted` and its lease to `slot` exactly when it took
// one; every failure is an answer.
asio::awaitable<Response> forward_attempt(const ProxyContext& context, const AttemptInput& in,
                                          std::set<std::string>& attempted,
                                          std::optional<Lease>& slot) {
  const RequestPlan& plan = in.plan;
  config::RoutingConfig config(*plan.config);
  // The circuits are read once for the whole list: few models, if any, are
  // cooling down.
  std::vector<std::string> unavailable = context.health.unavailable();
  std::sort(unavailable.begin(), unavailable.end());
  std::erase_if(config.models, [&](const config::Model& m) {
    return attempted.contains(m.id) ||
           std::binary_search(unavailable.begin(), unavailable.end(), m.id);
  });
  if (config.models.empty()) co_return cooling(kAllCooling);
  if (!plan.routable) co_return error_response(422, plan.routable.error().message());
  const std::string& requested = plan.requested();
  in.capture.lock()->record_route_rule(config, requested);

  if (requested.starts_with(kModelRoutePrefix)) {
    const std::string_view id = std::string_view(requested).substr(kModelRoutePrefix.size());
    if (plan.requested_model_configured && !config.find_model(id)) co_return cooling(kRouteCooling);
  } else if (requested.starts_with(kRoutePrefix)) {
    const std::string_view id = std::string_view(requested).substr(kRoutePrefix.size());
    const auto rule =
        std::find_if(config.routes.begin(), config.routes.end(),
                     [&](const config::RouteRule& r) { return r.id == id && r.enabled; });
    if (rule != config.routes.end()) {
      const bool any = std::any_of(config.models.begin(), config.models.end(),
                                   [&](const config::Model& m) { return rule->includes(m.id); });
      if (!any) co_return cooling(kRouteCooling);
    }
  }

  if (!plan.client) co_return error_response(422, plan.client.error().message());
  const router::RoutePreviewInput& preview = plan.preview;

  Conversions conversions(in.body, *plan.client, in.messages);
  std::optional<std::string> refusal;
  std::erase_if(config.models, [&](const config::Model& m) {
    if (!is_targeted(config, m, preview.requested_model)) return false;
    const config::Provider* provider = config.find_provider(m.provider_id);
    if (!provider) return true;
    auto compatible = conversions.request_compatible(m, *provider);
    if (compatible) return false;
    refusal = compatible.error().message();
    return true;
  });
  if (refusal &&
      std::none_of(config.models.begin(), config.models.end(), [&](const config::Model& m) {
        return is_targeted(config, m, preview.requested_model);
      })) {
    co_return error_response(422, fmt::format("No candidate supports this request. {} For Codex "
                                              "through Vantrel, reconnect and restart "
                                              "Codex to apply web_search=disabled, or choose a "
                                              "native Responses model supporting this "
                                              "tool.",
                                              *refusal));
  }

  std::shared_ptr<const ResolvedRoute> remembered;
  if (plan.session_key) {
    remembered = context.session_routes->find(*plan.session_key);
    if (remembered && !still_eligible(*remembered, preview, config)) remembered.reset();
  }

  const bool cost_route = cost::is_cost_route(config, router::as_priced(preview));
  std::vector<config::RequestLog> recent_logs;
  if (cost_route) {
    recent_logs = co_await recent_cost_logs(context);
    config.recent_logs = recent_logs;
    const bj::object* object = in.body.if_object();
    config.requested_output_tokens =
        object ? config::requested_output_tokens(*object) : std::nullopt;
    config.session_model_id =
        remembered ? std::optional<std::string>(remembered->model.id) : std::nullopt;
  }

  Chosen chosen{.route = {}, .client = *plan.client};
  if (!cost_route && remembered) {
    chosen.route = *remembered;
    chosen.route.decision.reason = std::string(kSessionReason);
  } else {
    router::RoutingServices services;
    services.client = &context.client;
    // A request for one model is decided without the decision service, so
    // its key is not fetched for it.
    if (!requested.starts_with(kModelRoutePrefix))
      services.qel_key = context.store->read_secret(config::kQelAccount);
    services.performance = &performance::measured();
    auto decided = co_await router::decide_normalized(config, preview, services);
    if (!decided) co_return error_response(422, decided.error().message());
    chosen.route = std::move(*decided);
    if (plan.session_key) {
      context.session_routes->insert(*plan.session_key,
                                     std::make_shared<const ResolvedRoute>(chosen.route));
    }
  }

  slot.reset();
  slot = context.health.acquire(chosen.route.model.id);
  if (!slot) co_return error_response(503, kBeingProbed);
  attempted.insert(chosen.route.model.id);
  in.capture.lock()->route(chosen.route.model, chosen.route.provider, chosen.route.decision.source,
                           chosen.route.decision.reason, preview);
  co_return co_await call_upstream(context, in, chosen, conversions);
}

}  // namespace

asio::awaitable<Response> forward(ProxyContext context, Headers headers, std::string endpoint,
                                  bj::value body) {
  auto capture = traffic::Capture::create(endpoint, body, headers);
  Response answer;
  bool gone = false;
  try {
    answer =
        co_await forward_captured(context, headers, std::move(body), std::move(endpoint), capture);
  } catch (const boost::system::system_error& e) {
    // Cancellation surfaces as an exception from the next wait once the
    // agent has gone; anything else is a fault for the server to answer.
    if (e.code() != asio::error::operation_aborted) throw;
    gone = true;
  }
  if (!gone) gone = co_await agent_gone();
  if (gone) {
    // Nobody reads this answer; it only closes the request's record.
    capture.lock()->disconnected();
    answer = error_response(kAgentGoneStatus, traffic::kClientDisconnected);
  }
  co_return respond(std::move(answer), std::move(capture), context);
}

VANTREL_ASIO_FRAME_WARNING_OFF
asio::awaitable<Response> forward_captured(ProxyContext context, Headers headers, bj::value body,
                                           std::string endpoint, traffic::SharedCapture capture,
                                           std::optional<json::ArrayText> messages) {
  const json::ArrayText* kept = messages ? &*messages : nullptr;
  const RequestPlan plan =
      plan_request(context.store->snapshot(), headers, body, std::move(endpoint), kept);
  capture.lock()->record_requested_model(*plan.config, plan.named_model);
  const AttemptInput in{headers, body, kept, plan, capture};
  const std::uint64_t budget = plan.budget;
  const resilience::Settings& settings = plan.config->gateway;

  std::set<std::string> attempted;
  std::optional<Lease> slot;
  std::optional<Response> saved_failure;
  for (std::uint64_t i = 0; i < budget; ++i) {
    const std::size_t tried = attempted.size();
    slot.reset();
    const Clock::time_point started = Clock::now();
    Response answer = co_await forward_attempt(context, in, attempted, slot);
    // An agent that went away leaves no outcome: its lease is dropped.
    const bool gone = co_await agent_gone();
    if (gone) co_return answer;
    if (attempted.size() == tried && saved_failure) co_return std::move(*saved_failure);

    if (slot) {
      if (is_success(answer.status)) {
        std::unique_ptr<BodyStream> inner =
            answer.stream ? std::move(answer.stream) : whole_body_stream(std::move(answer.body));
        answer.body.clear();
        answer.stream = observe_health(std::move(inner), std::move(*slot), settings, capture);
      } else {
        std::move(*slot).complete(static_cast<std::uint16_t>(answer.status),
                                  retry_after_of(answer.headers), settings);
      }
      slot.reset();
    }

    const bool retry = is_retryable(answer.status) && i + 1 < budget;
    std::optional<config::RequestLog> failed = capture.lock()->attempt_ended(
        static_cast<std::uint16_t>(answer.status), ms_since(started), retry);
    if (!retry) co_return answer;
    context.store_writer->sample(context.blocking, context.store, *failed, true);
    saved_failure = std::move(answer);
  }
  // Not reached: the last attempt never retries. Kept for a budget of 0.
  co_return saved_failure ? std::move(*saved_failure) : error_response(500, "No attempt was made");
}
VANTREL_ASIO_FRAME_WARNING_ON

}  // namespace vantrel::proxy
