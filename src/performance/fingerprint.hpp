#pragma once
// The measurement context of a model (see cost/fingerprint.hpp), under the
// name the performance code uses, with the record names it uses.

#include "config/performance_records.hpp"
#include "cost/fingerprint.hpp"

namespace vantrel::performance {

using Settings = config::PerformanceSettings;
using Sample = config::Sample;
using cost::fingerprint;

}  // namespace vantrel::performance
