/*
 * Builds the parts of a test request: protocol and path from the provider's API type, then the
 * address, JSON body and headers. The protocol picked by the first step must be passed to the body
 * and header builders, because both vary their fields by it.
 */
#include "provider_test/request.hpp"

#include <boost/json/array.hpp>

#include "common/product.hpp"
#include "config/text.hpp"

namespace vantrel::provider_test {
namespace bj = boost::json;
using protocol::Protocol;

Result<TestEndpoint> test_endpoint(std::string_view api_type) {
  if (api_type.empty() || api_type == "chat_completions")
    return TestEndpoint{Protocol::ChatCompletions, "chat/completions"};
  if (api_type == "responses") return TestEndpoint{Protocol::Responses, "responses"};
  if (api_type == "messages") return TestEndpoint{Protocol::Messages, "messages"};
  return fail("Unsupported API type");
}

std::string test_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // With the path "messages", a base of "x/v1//" becomes "x/v1/messages", and so does plain "x".
  std::string url(base_url);
  if (url.size() < 3 || !url.ends_with("/v1")) url += "/v1";
  url += '/';
  url += path;
  return url;
}

bj::object test_body(Protocol protocol, const std::string& model) {
  bj::object body;
  // The Responses protocol takes the prompt as a plain string and has its own name for the token
  // limit; the other two share the message list form.
  if (protocol == Protocol::Responses) {
    body["input"] = "Say OK";
    body["max_output_tokens"] = 16;
  } else {
    bj::object turn;
    turn["content"] = "Say OK";
    turn["role"] = "user";
    body["max_tokens"] = 16;
    body["messages"] = bj::array{std::move(turn)};
  }
  body["model"] = model;
  body["stream"] = false;
  return body;
}

resilience::Headers test_headers(Protocol protocol, const std::optional<std::string>& key) {
  resilience::Headers headers = {
      {"user-agent", "Vantrel/ProviderTest"},
      {"HTTP-Referer", std::string(kProductWebAddress)},
      {"X-Title", "Vantrel"},
  };
  if (protocol == Protocol::Messages) headers.push_back({"anthropic-version", "2023-06-01"});
  // This view points into the caller's key, so the header values below copy it. A missing or blank
  // key adds no credential header at all, and the request goes out without one.
  const std::string_view trimmed = key ? config::trim(*key) : std::string_view();
  if (!trimmed.empty()) {
    if (protocol == Protocol::Messages) {
      headers.push_back({"x-api-key", std::string(trimmed), true});
    } else {
      headers.push_back({"Authorization", fmt::format("Bearer {}", trimmed), true});
    }
  }
  return headers;
}

}  // namespace vantrel::provider_test
