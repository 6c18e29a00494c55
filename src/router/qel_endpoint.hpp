#pragma once
// Where the decision service may be reached, and which of its request forms
// an endpoint asks for.
//
// The access key travels only to an endpoint that passes this rule: HTTPS to
// any host, or plain HTTP to the loopback address, never with credentials in
// the URL. The rule runs when a policy is saved and again right before each
// request that carries the key, so a policy stored by an older version, or
// edited outside the application, cannot send the key elsewhere.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/route.hpp"

namespace vantrel::router {

// Fails with "Invalid Qel endpoint" when the policy's `qel_endpoint` is no
// absolute URL, and with "Qel endpoint must use HTTPS or loopback HTTP without
// embedded credentials" when its scheme, host or user information is refused.
// The URL is read by the outbound client's own parser, so the host judged is
// the host a request would reach; it is judged in its normalised form, so
// "127.1" and "[0:0:0:0:0:0:0:1]" count as loopback.
[[nodiscard]] Result<void> validate_qel_policy(const config::RoutingPolicy& policy);

// The URL a request to the decision service goes to: the endpoint as checked
// by `validate_qel_policy` (surrounding blanks and control characters
// removed, as URL parsing does), or that check's error.
[[nodiscard]] Result<std::string> qel_request_url(std::string_view endpoint);

// Whether the endpoint is a Decisions API endpoint: it parses and its path,
// without trailing slashes, is exactly "/api/alpha/decisions".
bool is_decisions_endpoint(std::string_view endpoint);

}  // namespace vantrel::router
