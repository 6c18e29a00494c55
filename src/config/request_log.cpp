/*
 * Turns request logs and the attempts nested in them into JSON and back, and packs a log into the
 * row form that is inserted. Both readers fill a fresh local record through a json::FieldSet bound
 * to its members, and hand it to the caller only once the whole node has been read. The writers
 * emit the same keys in the same order, and stored_form runs the log writer into a string. A
 * member therefore has to appear in the struct, its reader and its writer to survive a round trip.
 */
#include "config/request_log.hpp"

namespace vantrel::config {

// All four keys have to be present: an object with provider, model and status 200 but no
// duration_ms fails, rather than reading as a try that took 0 ms.
json::ReadResult read_value(const json::Node& node, Attempt& out) {
  Attempt a;
  json::FieldSet f("Attempt");
  f.required("provider", a.provider)
      .required("model", a.model)
      .required("status", a.status)
      .required("duration_ms", a.duration_ms);
  auto r = f.read(node);
  // Assigned only on success, so a failed read leaves the caller's attempt as it was instead of
  // half filled.
  if (r) out = std::move(a);
  return r;
}

void write_value(json::Out& o, const Attempt& a) {
  o.begin_object();
  json::field(o, "provider", a.provider);
  json::field(o, "model", a.model);
  json::field(o, "status", a.status);
  json::field(o, "duration_ms", a.duration_ms);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, RequestLog& out) {
  RequestLog l;
  json::FieldSet f("RequestLog");
  // With every key optional, an absent one keeps the default of the fresh record: an empty object
  // reads as a RequestLog equal to a default one. Members held in std::optional stay empty, so a
  // missing input_tokens remains distinct from a count of 0, while a missing cache_read_tokens
  // becomes 0.
  f.optional("performance_model_id", l.performance_model_id)
      .optional("performance_fingerprint", l.performance_fingerprint)
      .optional("performance_context_tokens", l.performance_context_tokens)
      .optional("performance_requires_vision", l.performance_requires_vision)
      .optional("first_content_ms", l.first_content_ms)
      .optional("upstream_duration_ms", l.upstream_duration_ms)
      .optional("attempts", l.attempts)
      .optional("id", l.id)
      .optional("created_at", l.created_at)
      .optional("agent", l.agent)
      .optional("endpoint", l.endpoint)
      .optional("requested_model", l.requested_model)
      .optional("route_id", l.route_id)
      .optional("route_strategy", l.route_strategy)
      .optional("route_preference", l.route_preference)
      .optional("provider_name", l.provider_name)
      .optional("model_name", l.model_name)
      .optional("model_id", l.model_id)
      .optional("source", l.source)
      .optional("reason", l.reason)
      .optional("streaming", l.streaming)
      .optional("status", l.status)
      .optional("status_code", l.status_code)
      .optional("duration_ms", l.duration_ms)
      .optional("first_byte_ms", l.first_byte_ms)
      .optional("input_tokens", l.input_tokens)
      .optional("output_tokens", l.output_tokens)
      .optional("cache_read_tokens", l.cache_read_tokens)
      .optional("cache_write_tokens", l.cache_write_tokens)
      .optional("estimated_cost", l.estimated_cost)
      .optional("error", l.error);
  auto r = f.read(node);
  if (r) out = std::move(l);
  return r;
}

// A key left out here causes no read error later, since the reader treats it as optional; the
// value would silently come back as its default.
void write_value(json::Out& o, const RequestLog& l) {
  o.begin_object();
  json::field(o, "performance_model_id", l.performance_model_id);
  json::field(o, "performance_fingerprint", l.performance_fingerprint);
  json::field(o, "performance_context_tokens", l.performance_context_tokens);
  json::field(o, "performance_requires_vision", l.performance_requires_vision);
  json::field(o, "first_content_ms", l.first_content_ms);
  json::field(o, "upstream_duration_ms", l.upstream_duration_ms);
  json::field(o, "attempts", l.attempts);
  json::field(o, "id", l.id);
  json::field(o, "created_at", l.created_at);
  json::field(o, "agent", l.agent);
  json::field(o, "endpoint", l.endpoint);
  json::field(o, "requested_model", l.requested_model);
  json::field(o, "route_id", l.route_id);
  json::field(o, "route_strategy", l.route_strategy);
  json::field(o, "route_preference", l.route_preference);
  json::field(o, "provider_name", l.provider_name);
  json::field(o, "model_name", l.model_name);
  json::field(o, "model_id", l.model_id);
  json::field(o, "source", l.source);
  json::field(o, "reason", l.reason);
  json::field(o, "streaming", l.streaming);
  json::field(o, "status", l.status);
  json::field(o, "status_code", l.status_code);
  json::field(o, "duration_ms", l.duration_ms);
  json::field(o, "first_byte_ms", l.first_byte_ms);
  json::field(o, "input_tokens", l.input_tokens);
  json::field(o, "output_tokens", l.output_tokens);
  json::field(o, "cache_read_tokens", l.cache_read_tokens);
  json::field(o, "cache_write_tokens", l.cache_write_tokens);
  json::field(o, "estimated_cost", l.estimated_cost);
  json::field(o, "error", l.error);
  o.end_object();
}

// The id and created_at go both into their own members and into the JSON text. Both come from the
// same log, so the columns and the text agree as long as neither is edited separately afterwards.
StoredLog stored_form(const RequestLog& log) {
  StoredLog stored{.id = log.id, .created_at = log.created_at, .data = {}};
  // The writer's output goes into stored.data, which starts empty, so it holds exactly this one
  // record.
  json::Out out(stored.data);
  write_value(out, log);
  return stored;
}

}  // namespace vantrel::config
