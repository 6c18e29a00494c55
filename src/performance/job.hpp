#pragma once
// The progress of a speed-test run as the user interface polls it, and the
// answer of the performance command.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "performance/fingerprint.hpp"
#include "performance/summary.hpp"

namespace vantrel::performance {

// The state of the current or last run. Owned by the runner behind its job
// mutex; everyone else sees copies.
struct Job {
  bool running = false;
  std::uint64_t completed = 0;         // probes finished in this run, passed or failed
  std::uint64_t completed_models = 0;  // models whose probes all finished without a cancel
  std::uint64_t total_models = 0;
  std::uint64_t total = 0;                  // probes planned: three per model
  std::vector<std::string> current_models;  // ids of the models under test now
  std::optional<std::string> error;         // set once any probe of the run failed

  bool operator==(const Job&) const = default;
};

struct View {
  Settings settings;
  std::map<std::string, Summary> models;  // by model id
  Job job;

  bool operator==(const View&) const = default;
};

void write_value(json::Out& out, const Job& value);
void write_value(json::Out& out, const View& value);

}  // namespace vantrel::performance
