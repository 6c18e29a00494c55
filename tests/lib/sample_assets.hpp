#pragma once
// The asset table built from tests/lib/sample_dist (see src/lib/module.cmake).

#include "lib/assets.hpp"

namespace vantrel::lib::testing {

const AssetTable& sample_assets();

}  // namespace vantrel::lib::testing
