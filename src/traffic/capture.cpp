/*
 * Builds one request's log record while the request runs, then settles it. The constructor fills
 * in what the request itself tells; each attempt then calls `route`, which clears what the
 * previous attempt's answer left behind, and `attempt_ended` adds that attempt to the list.
 * `finish` reads the gathered flags, error text and usage to choose the final status and the cost.
 * `SharedCapture` puts the record behind a mutex so that several holders can feed it.
 */
#include "traffic/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <limits>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "cost/fingerprint.hpp"
#include "traffic/agent.hpp"
#include "traffic/request_log.hpp"

namespace vantrel::traffic {

namespace {

constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kRoutePrefix = "vantrel/";

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  // Accepts both integer kinds because Boost.JSON's parser stores an integer that fits in int64 as
  // int64 and uses uint64 only above that range. Doubles, negative numbers and a null pointer give
  // none.
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

}  // namespace

bool is_event_stream(std::string_view content_type) {
  // A prefix test, so "text/event-stream; charset=utf-8" passes too.
  return is_visible_text(content_type) && content_type.starts_with(kEventStreamType);
}

Capture::Capture(std::string endpoint, const bj::value& body, const HeaderMap& headers)
    : started_(Clock::now()), attempt_started_(started_) {
  log_.agent = identify_agent(headers);
  log_.id = crypto::uuid_v4();
  log_.created_at = time::now_rfc3339();
  log_.endpoint = std::move(endpoint);
  if (const bj::value* model = member(body, "model"); model && model->is_string()) {
    log_.requested_model = std::string(model->get_string());
  }
  if (const bj::value* stream = member(body, "stream"); stream && stream->is_bool()) {
    log_.streaming = stream->get_bool();
  }
  log_.status = "pending";
  // An "n" of 0 is raised to 1; a missing or negative one leaves the default of 1.
  if (auto n = unsigned_of(member(body, "n"))) choice_count_ = std::max<std::uint64_t>(*n, 1);
}

SharedCapture Capture::create(std::string endpoint, const bj::value& body,
                              const HeaderMap& headers) {
  return SharedCapture(Capture(std::move(endpoint), body, headers));
}

void Capture::routing_rule(RequestLog& log, const config::RoutingConfig& config,
                           std::string_view requested_model) {
  resolve_requested_model(log, config, requested_model);
  // Cleared first because the early returns below leave all three as they are: a plain model name
  // or "vantrel/model/{id}" must end up with no route fields.
  log.route_id.clear();
  log.route_strategy.clear();
  log.route_preference.clear();
  if (!requested_model.starts_with(kRoutePrefix)) return;
  const std::string_view rest = requested_model.substr(kRoutePrefix.size());
  if (rest.empty() || rest.starts_with("model/")) return;

  log.route_id = std::string(rest);
  const auto rule = std::find_if(config.routes.begin(), config.routes.end(),
                                 [&](const config::RouteRule& r) { return r.id == rest; });
  if (rule == config.routes.end()) {
    // "vantrel/auto" needs no configured rule to get a strategy. Any other id without a rule keeps
    // its `route_id`, with strategy and preference empty.
    if (rest == "auto") log.route_strategy = "auto";
    return;
  }
  log.route_strategy = rule->strategy.text();
  if (rule->strategy == config::RouteStrategy::Qel) {
    // The rule's own policy replaces the general one as a whole: if its preference is empty the
    // result is "balanced", not the general policy's preference.
    const config::RoutingPolicy& policy =
        rule->automatic_policy ? *rule->automatic_policy : config.policy;
    log.route_preference =
        policy.decision_preference.empty() ? "balanced" : policy.decision_preference;
  }
}

void Capture::route(const config::Model& model, const config::Provider& provider,
                    std::string_view source, std::string_view reason) {
  restart_attempt();
  log_.performance_model_id = model.id;
  log_.performance_fingerprint = cost::fingerprint(model, provider);
  log_.performance_context_tokens = 0;

  // Half-read lines, completion marks and usage from an earlier attempt must not count towards
  // this one's answer. The list of attempts is left alone, since it covers the whole request.
  buffer_.clear();
  event_data_.clear();
  overflowed_ = false;
  done_ = false;
  finished_choices_.clear();
  usage_final_ = false;
  log_.error.clear();
  log_.input_tokens.reset();
  log_.output_tokens.reset();
  log_.cache_read_tokens = 0;
  log_.cache_write_tokens = 0;

  log_.provider_name = provider.name;
  log_.model_name = model.name;
  log_.model_id = model.model_id;
  log_.source = std::string(source);
  log_.reason = std::string(reason);

  pricing_.reset();
  // Without both prices `pricing_` stays empty and `finish` makes no estimate. The cache price is
  // optional on top of them.
  if (config::input_price_known(model) && config::output_price_known(model)) {
    pricing_ =
        Pricing{.input = model.input_cost_per_million, .output = model.output_cost_per_million};
    if (config::cache_price_known(model)) pricing_->cache = model.cache_cost_per_million;
  }
}

void Capture::route(const config::Model& model, const config::Provider& provider,
                    std::string_view source, std::string_view reason,
                    const router::RoutePreviewInput& request) {
  // Must come first: the shorter overload sets the context tokens to 0.
  route(model, provider, source, reason);
  log_.performance_context_tokens = request.estimated_context_tokens;
  log_.performance_requires_vision = request.requires_vision;
}

void Capture::record_requested_model(const config::AppConfig& config,
                                     const std::optional<std::string>& named) {
  resolve_requested_model(log_, config, named ? std::string_view(*named) : std::string_view());
}

std::optional<RequestLog> Capture::attempt_ended(std::uint16_t status, std::uint64_t elapsed_ms,
                                                 bool retrying) {
  // Provider and model come from the record, so this has to run before `route` names the next
  // candidate.
  log_.attempts.push_back(Attempt{log_.provider_name, log_.model_id, status, elapsed_ms});
  if (!retrying) return std::nullopt;
  // Copied after the attempt is appended and before the model id is cleared, so the returned
  // record includes this attempt and still names its sample model.
  RequestLog failed = log_;
  failed.status = "error";
  failed.upstream_duration_ms = elapsed_ms;
  log_.performance_model_id.clear();
  return failed;
}

void Capture::restart_attempt() {
  attempt_started_ = Clock::now();
  log_.first_content_ms.reset();
  log_.first_byte_ms.reset();
}

std::uint64_t Capture::ms_since(Clock::time_point start) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
}

RequestLog Capture::finish(bool completed) {
  // Comes before the status is settled, because reading a kept body can still change the error
  // text, the usage and the completion flag that the code below tests.
  end_body();
  log_.duration_ms = ms_since(started_);
  log_.upstream_duration_ms = ms_since(attempt_started_);

  const bool ok = log_.status_code >= 200 && log_.status_code <= 299;
  if (!log_.error.empty()) {
    // A recorded error outranks the HTTP status. It counts as "cancelled" only when the agent left
    // before the body's end and the status was 2xx; otherwise the same text gives "error".
    log_.status = !completed && ok && log_.error == kClientDisconnected ? "cancelled" : "error";
  } else if (!ok) {
    log_.error = fmt::format("Request failed (HTTP {})", log_.status_code);
    log_.status = "error";
  } else if (completed) {
    // A stream that ends without its completion signal was cut short, even with a 2xx status.
    // Other bodies need no signal.
    if (sse_ && !done_) {
      log_.error = std::string(kStreamEndedEarly);
      log_.status = "error";
    } else {
      log_.status = "success";
    }
  } else if (sse_ && done_) {
    // The agent may close the connection once it has seen the completion signal, so a body dropped
    // after that still succeeded.
    log_.status = "success";
  } else {
    log_.error = std::string(kClientDisconnected);
    log_.status = "cancelled";
  }

  // Partial usage is discarded rather than logged as the answer's total; both counts must be
  // present.
  const bool tokens_kept = usage_final_ && log_.input_tokens && log_.output_tokens;
  if (!tokens_kept) {
    log_.input_tokens.reset();
    log_.output_tokens.reset();
    log_.cache_read_tokens = 0;
    log_.cache_write_tokens = 0;
  }

  // A model carries no cache-write price, so a request that wrote to the
  // upstream's cache gets no estimate rather than a low one.
  if (tokens_kept && pricing_ && log_.cache_write_tokens == 0 &&
      (pricing_->cache || log_.cache_read_tokens == 0)) {
    const std::uint64_t input = *log_.input_tokens;
    // Cached tokens are taken as part of the input. The cap keeps the unsigned `input - cached`
    // below from wrapping when more cache reads than input are reported.
    const std::uint64_t cached = std::min(log_.cache_read_tokens, input);
    const double cache_term =
        cached == 0 ? 0.0 : static_cast<double>(cached) * pricing_->cache.value_or(0.0);
    // With prices 3 in, 15 out and 0.3 cached, 1000 input tokens of which 400 cached and 200
    // output tokens cost (3000 + 1800 + 120) / 1,000,000 = 0.00492.
    log_.estimated_cost = (static_cast<double>(*log_.output_tokens) * pricing_->output +
                           (static_cast<double>(input - cached) * pricing_->input + cache_term)) /
                          1'000'000.0;
  }
  return log_;
}

SharedCapture::SharedCapture(Capture capture)
    : state_(std::make_shared<State>(std::move(capture))) {}

void SharedCapture::observe(std::string_view chunk) const {
  // The temporary lock lasts until the end of the statement, so the chunk is read under the mutex.
  // A thread that already holds a `Locked` must not call this, because the mutex is not recursive.
  lock()->bytes(chunk);
}

void SharedCapture::observe_failure() const {
  // Replaces any earlier error text. While it stands, `finish` reports "error" whatever the status
  // code.
  lock()->log().error = std::string(kUpstreamInterrupted);
}

std::string SharedCapture::respond(std::uint16_t status) const {
  auto capture = lock();
  capture->log().status_code = status;
  // The id is copied into the return value before `capture` releases the mutex.
  return capture->log().id;
}

}  // namespace vantrel::traffic
