/*
 * Turns a finished log into a sample and stores it under its model. The path runs from record_log
 * through sample_from_log to record, which calls apply_sample inside a store update, so the checks
 * and the change see the same document.
 */
#include "performance/record.hpp"

#include "common/time.hpp"

namespace vantrel::performance {

bool apply_sample(config::AppConfig& config, std::string_view model_id, Sample sample) {
  const config::Model* model = config.find_model(model_id);
  if (!model) return false;
  const config::Provider* provider = config.find_provider(model->provider_id);
  // Settings may have been edited while the request ran; its figures would then describe a
  // different context.
  if (!provider || fingerprint(*model, *provider) != sample.fingerprint) return false;

  // Only the sample lists change here, so the model and its own list survive the pruning.
  std::erase_if(config.performance_samples,
                [&](const auto& entry) { return config.find_model(entry.first) == nullptr; });
  auto& list = config.performance_samples[std::string(model_id)];
  list.push_back(std::move(sample));
  if (list.size() > kMaxSamplesPerModel) {
    // With 31 samples, end minus 30 is the second entry, so just the oldest goes.
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxSamplesPerModel));
  }
  return true;
}

Result<void> record(config::ConfigStore& store, std::string_view model_id, Sample sample) {
  // The result of apply_sample is ignored, so a dropped sample still counts as success.
  auto r = store.update(
      [&](config::AppConfig& config) { apply_sample(config, model_id, std::move(sample)); });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::optional<Sample> sample_from_log(const config::RequestLog& log, bool probe,
                                      std::int64_t now_ms) {
  if (log.performance_model_id.empty() || log.status == "cancelled") return std::nullopt;
  Sample s;
  s.at = now_ms;
  s.fingerprint = log.performance_fingerprint;
  // A probe must also have produced content, while a gateway request needs only its status.
  s.success = log.status == "success" && (!probe || log.first_content_ms.has_value());
  s.first_content_ms = log.streaming ? log.first_content_ms : std::nullopt;
  s.duration_ms = log.upstream_duration_ms;
  s.output_tokens = log.output_tokens;
  s.context_tokens = log.performance_context_tokens;
  s.probe = probe;
  s.requires_vision = log.performance_requires_vision;
  return s;
}

Result<void> record_log(config::ConfigStore& store, const config::RequestLog& log, bool probe) {
  auto sample = sample_from_log(log, probe, time::now_epoch_ms());
  if (!sample) return {};
  return record(store, log.performance_model_id, std::move(*sample));
}

}  // namespace vantrel::performance
