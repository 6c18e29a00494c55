#pragma once
// A request's features as the cost estimate reads them.

#include <string_view>

#include "cost/estimate.hpp"
#include "router/input/route_preview_input.hpp"

namespace vantrel::router {

// Views into `input`, which must outlive the result.
inline cost::PricedRequest as_priced(const RoutePreviewInput& input) {
  return {.endpoint = input.endpoint,
          .requested_model =
              input.requested_model ? std::string_view(*input.requested_model) : std::string_view(),
          .requires_vision = input.requires_vision,
          .context_tokens = input.estimated_context_tokens};
}

}  // namespace vantrel::router
