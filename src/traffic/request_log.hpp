#pragma once
// Record-level operations on request logs: display names for a request that
// asked for one model, and the listing behind the request-log command.
//
// The record and its stored form belong to the configuration module; the
// traffic capture fills it.

#include <concepts>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/request_log.hpp"
#include "config/routing_config.hpp"

namespace vantrel::traffic {

using RequestLog = config::RequestLog;
using Attempt = config::Attempt;

inline constexpr std::string_view kModelRequestPrefix = "vantrel/model/";

// For a request of "vantrel/model/{id}" whose record names no model yet (empty
// `model_name`, `provider_name` and `performance_model_id`): sets `model_name`
// to that model's name (its upstream name when the name is empty) and
// `provider_name` to its provider's name, from `config`. Changes nothing in
// every other case. Never fails.
void resolve_requested_model(RequestLog& log, const config::AppConfig& config,
                             std::string_view requested_model);
// The same from a request's view (its models as narrowed so far).
void resolve_requested_model(RequestLog& log, const config::RoutingConfig& config,
                             std::string_view requested_model);

// What the listing needs of the configuration store.
template <typename Store>
concept RequestLogSource = requires(const Store& store, std::string_view since) {
  { store.request_logs(since) } -> std::same_as<Result<std::vector<RequestLog>>>;
  { store.read() } -> std::same_as<config::AppConfig>;
};

// The records created at or after `since` (RFC 3339 UTC in the stored form),
// newest first, with display names filled for the answer only; stored rows
// are not changed. Any store failure, one unreadable row included, fails the
// whole listing. Blocking: run it on a blocking worker.
template <RequestLogSource Store>
Result<std::vector<RequestLog>> get_request_logs(const Store& store, std::string_view since) {
  Result<std::vector<RequestLog>> logs = store.request_logs(since);
  if (!logs) return logs;
  const config::AppConfig config = store.read();
  for (RequestLog& log : *logs) {
    // resolve_requested_model changes only the names, so the view stays valid.
    resolve_requested_model(log, config, log.requested_model);
  }
  return logs;
}

}  // namespace vantrel::traffic
