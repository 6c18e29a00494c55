#pragma once
// The durable record of one agent request, stored as the JSON text of one
// request_logs row. The gateway's traffic capture fills it; the store keeps
// it; routing's cost estimate reads recent ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"

namespace vantrel::config {

// One upstream try within a request.
struct Attempt {
  std::string provider;
  std::string model;
  std::uint16_t status = 0;
  std::uint64_t duration_ms = 0;

  bool operator==(const Attempt&) const = default;
};

struct RequestLog {
  std::string performance_model_id;
  std::string performance_fingerprint;
  std::uint64_t performance_context_tokens = 0;
  bool performance_requires_vision = false;
  std::optional<std::uint64_t> first_content_ms;
  std::uint64_t upstream_duration_ms = 0;
  std::vector<Attempt> attempts;
  std::string id;
  std::string created_at;
  std::string agent;
  std::string endpoint;
  std::string requested_model;
  std::string route_id;
  std::string route_strategy;
  std::string route_preference;
  std::string provider_name;
  std::string model_name;
  std::string model_id;
  std::string source;
  std::string reason;
  bool streaming = false;
  std::string status;  // "pending", then "success", "error" or "cancelled"
  std::uint16_t status_code = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> first_byte_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::optional<double> estimated_cost;
  std::string error;

  bool operator==(const RequestLog&) const = default;
};

// Every key of a log is optional (the empty record's value); every key of an
// attempt is required.
json::ReadResult read_value(const json::Node& node, Attempt& out);
void write_value(json::Out& out, const Attempt& value);
json::ReadResult read_value(const json::Node& node, RequestLog& out);
void write_value(json::Out& out, const RequestLog& value);

// A record as its row stores it: the row's id and created_at columns and
// the record's compact JSON text. Written where the record is made, so
// that a writer of many rows only inserts them.
struct StoredLog {
  std::string id;
  std::string created_at;
  std::string data;
};

StoredLog stored_form(const RequestLog& log);

}  // namespace vantrel::config
