#pragma once
// Shared builders for the traffic tests: configured models, captures opened
// on a body, and records with their clock-dependent fields blanked so that
// two captures of the same traffic compare equal.

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/capture.hpp"

namespace vantrel::traffic::testing {

inline config::Provider provider(std::string id = "p1", std::string name = "Provider One") {
  config::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.base_url = "https://api.example.test/v1";
  p.enabled = true;
  return p;
}

// A model of provider "p1" priced 3 / 15 / 0.3 per million tokens.
inline config::Model model(std::string id = "m1", std::string name = "Model One") {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = "p1";
  m.model_id = "upstream-" + m.id;
  m.name = std::move(name);
  m.enabled = true;
  m.input_cost_per_million = 3;
  m.output_cost_per_million = 15;
  m.cache_cost_per_million = 0.3;
  return m;
}

inline Capture open_capture(std::string_view body = "{}", const HeaderMap& headers = {}) {
  return Capture("chat/completions", boost::json::parse(body), headers);
}

// A capture routed to `m` whose upstream answers with status 200 in `protocol`.
inline Capture routed_capture(protocol::Protocol protocol, bool sse,
                              const config::Model& m = model(), std::string_view body = "{}") {
  Capture c = open_capture(body);
  c.route(m, provider(), "local", "Cheapest fit");
  c.set_protocol(protocol);
  c.set_sse(sse);
  c.log().status_code = 200;
  return c;
}

// The record without its identity and clock readings: times that were taken
// become 0, absent ones stay absent.
inline RequestLog without_clock(RequestLog log) {
  log.id.clear();
  log.created_at.clear();
  log.duration_ms = 0;
  log.upstream_duration_ms = 0;
  if (log.first_byte_ms) log.first_byte_ms = 0;
  if (log.first_content_ms) log.first_content_ms = 0;
  return log;
}

inline void feed(Capture& c, const std::vector<std::string_view>& chunks) {
  for (std::string_view chunk : chunks) c.bytes(chunk);
}

}  // namespace vantrel::traffic::testing
