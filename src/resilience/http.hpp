#pragma once
// Plain values exchanged with the outbound HTTP client: header lists, the
// request, and the client's failures.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::resilience {

struct Header {
  std::string name;
  std::string value;
  // A value that must never appear in an error text (a key, a token). The
  // client logs nothing; this only feeds the redaction of error texts.
  // "authorization", "proxy-authorization", "x-api-key" and
  // "x-goog-api-key" are treated as sensitive whatever this says.
  bool sensitive = false;
};

// Headers in the order they were sent or received; names keep their case.
using Headers = std::vector<Header>;

// The first value of `name`, compared case-insensitively; null when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
  // For `send`: the answer's status and headers must have arrived by then.
  // For `fetch`: the whole body must have arrived by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class FailureKind {
  transport,       // could not connect (its connect time-out included), TLS, a broken read
  timed_out,       // a deadline or idle time-out given by the caller passed
  cancelled,       // the caller cancelled the wait or dropped the response
  too_large,       // `fetch`: the body is larger than the caller's limit
  invalid_request  // the request could not be set up (an unusable URL or method)
};

struct ClientError {
  FailureKind kind = FailureKind::transport;
  // Free of URL credentials, proxy credentials and sensitive header values.
  std::string message;

  Error to_error() const { return Error(message); }
  bool operator==(const ClientError&) const = default;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

// Removes the user information ("user:password@") of every URL in `text`
// and replaces each of `secrets` (those of at least 4 characters) with
// "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets = {});

}  // namespace vantrel::resilience
