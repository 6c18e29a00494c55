#pragma once
// Small configuration builders shared by the router tests.

#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "support/records.hpp"

namespace vantrel::router::testing {

using vantrel::testing::model;
using vantrel::testing::provider;

inline config::RouteRule rule(std::string id, std::string strategy,
                              std::vector<std::string> model_ids) {
  return vantrel::testing::route(std::move(id), config::RouteStrategy(strategy),
                                 std::move(model_ids));
}

}  // namespace vantrel::router::testing
