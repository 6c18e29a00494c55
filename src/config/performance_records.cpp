/*
 * Reads and writes the speed-test settings and single performance samples. Both readers work on a
 * local record and hand it over only on success.
 */
#include "config/performance_records.hpp"

namespace vantrel::config {

json::ReadResult read_value(const json::Node& node, PerformanceSettings& out) {
  // The version starts at 0 here, whereas a fresh document sets it to 1, so a stored object
  // without "version" stays distinguishable.
  PerformanceSettings s;
  json::FieldSet f("Settings");
  f.optional("version", s.version)
      .optional("enabled", s.enabled)
      .optional("interval_minutes", s.interval_minutes);
  auto r = f.read(node);
  if (r) out = s;
  return r;
}

void write_value(json::Out& o, const PerformanceSettings& s) {
  o.begin_object();
  o.key("version").u64(s.version);
  o.key("enabled").boolean(s.enabled);
  o.key("interval_minutes").u64(s.interval_minutes);
  o.end_object();
}

// A sample may lack its first-content time, its output tokens and the vision flag; a missing key
// among the other six fails the read.
json::ReadResult read_value(const json::Node& node, Sample& out) {
  Sample s;
  json::FieldSet f("Sample");
  f.required("at", s.at)
      .required("fingerprint", s.fingerprint)
      .required("success", s.success)
      .optional("first_content_ms", s.first_content_ms)
      .required("duration_ms", s.duration_ms)
      .optional("output_tokens", s.output_tokens)
      .required("context_tokens", s.context_tokens)
      .required("probe", s.probe)
      .optional("requires_vision", s.requires_vision);
  auto r = f.read(node);
  if (r) out = std::move(s);
  return r;
}

void write_value(json::Out& o, const Sample& s) {
  o.begin_object();
  o.key("at").i64(s.at);
  o.key("fingerprint").str(s.fingerprint);
  o.key("success").boolean(s.success);
  o.key("first_content_ms");
  // The two optional measurements go through json::write_value, which takes the optional itself,
  // while the plain fields are written directly.
  json::write_value(o, s.first_content_ms);
  o.key("duration_ms").u64(s.duration_ms);
  o.key("output_tokens");
  json::write_value(o, s.output_tokens);
  o.key("context_tokens").u64(s.context_tokens);
  o.key("probe").boolean(s.probe);
  o.key("requires_vision").boolean(s.requires_vision);
  o.end_object();
}

}  // namespace vantrel::config
