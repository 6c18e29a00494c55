/*
 * Reads and writes the gateway settings as one JSON object, replacing the caller's record only
 * after a successful read.
 */
#include "config/gateway_settings.hpp"

namespace vantrel::config {

json::ReadResult read_value(const json::Node& node, GatewaySettings& out) {
  // Starts from the struct's defaults, such as a 10-second connect timeout and 4 attempts, rather
  // than from what `out` held before.
  GatewaySettings s;
  json::FieldSet f("Settings");
  f.optional("connect_timeout_seconds", s.connect_timeout_seconds)
      .optional("response_timeout_seconds", s.response_timeout_seconds)
      .optional("stream_idle_seconds", s.stream_idle_seconds)
      .optional("max_attempts", s.max_attempts)
      .optional("failure_threshold", s.failure_threshold)
      .optional("cooldown_seconds", s.cooldown_seconds)
      .optional("proxy_mode", s.proxy_mode)
      .optional("proxy_url", s.proxy_url);
  auto r = f.read(node);
  if (r) out = std::move(s);
  return r;
}

// Emits all eight keys, defaults included, under the names read_value looks for; a key renamed on
// one side only would no longer round-trip.
void write_value(json::Out& o, const GatewaySettings& s) {
  o.begin_object();
  o.key("connect_timeout_seconds").u64(s.connect_timeout_seconds);
  o.key("response_timeout_seconds").u64(s.response_timeout_seconds);
  o.key("stream_idle_seconds").u64(s.stream_idle_seconds);
  o.key("max_attempts").u64(s.max_attempts);
  o.key("failure_threshold").u64(s.failure_threshold);
  o.key("cooldown_seconds").u64(s.cooldown_seconds);
  o.key("proxy_mode").str(s.proxy_mode);
  o.key("proxy_url").str(s.proxy_url);
  o.end_object();
}

}  // namespace vantrel::config
