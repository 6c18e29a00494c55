/*
 * Writes a run's progress, and the view that carries it beside settings and summaries, as JSON
 * objects. The keys are literal texts, so renaming a struct member leaves the output that the
 * interface polls unchanged.
 */
#include "performance/job.hpp"

namespace vantrel::performance {

void write_value(json::Out& o, const Job& job) {
  o.begin_object();
  json::field(o, "running", job.running);
  json::field(o, "completed", job.completed);
  json::field(o, "completed_models", job.completed_models);
  json::field(o, "total_models", job.total_models);
  json::field(o, "total", job.total);
  json::field(o, "current_models", job.current_models);
  json::field(o, "error", job.error);
  o.end_object();
}

void write_value(json::Out& o, const View& view) {
  o.begin_object();
  json::field(o, "settings", view.settings);
  json::field(o, "models", view.models);
  json::field(o, "job", view.job);
  o.end_object();
}

}  // namespace vantrel::performance
