#pragma once
// The connection test's request: the smallest real request a provider
// answers with model output, in the provider's own wire protocol. Pure;
// safe on any thread.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "resilience/http.hpp"

namespace vantrel::provider_test {

struct TestEndpoint {
  protocol::Protocol protocol;
  std::string_view path;  // appended to the base URL's "/v1"
};

// From a provider's `api_type`: "" and "chat_completions" (chat
// completions), "responses", "messages"; anything else fails with
// "Unsupported API type".
[[nodiscard]] Result<TestEndpoint> test_endpoint(std::string_view api_type);

// The base URL without its trailing slashes, "/v1" added unless it already
// ends with it, then "/" and `path`.
std::string test_url(std::string_view base_url, std::string_view path);

// "Say OK" for at most 16 tokens, not streamed, asked of `model` as given.
boost::json::object test_body(protocol::Protocol protocol, const std::string& model);

// The product's own headers, then the protocol's and, when `key` is given
// and not blank, the key (trimmed) as "x-api-key" for messages or as bearer
// credentials otherwise.
resilience::Headers test_headers(protocol::Protocol protocol,
                                 const std::optional<std::string>& key);

}  // namespace vantrel::provider_test
