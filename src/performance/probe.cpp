/*
 * Builds the parts of a speed-test request from the protocol and provider kind, and judges the
 * type of the answer. Path, body and headers each branch on the same protocol value, so a caller
 * must pass one value to all of them for the request to be consistent. Nothing here does I/O or
 * keeps state.
 */
#include "performance/probe.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "traffic/headers.hpp"

namespace vantrel::performance {

namespace bj = boost::json;
using protocol::Protocol;

std::string_view protocol_path(Protocol protocol) {
  switch (protocol) {
    case Protocol::ChatCompletions:
      return "/v1/chat/completions";
    case Protocol::Responses:
      return "/v1/responses";
    case Protocol::Messages:
      return "/v1/messages";
  }
  // Reached only by a value that no case names; a full path here keeps the substr in
  // probe_endpoint within range.
  return "/v1/chat/completions";
}

std::string_view probe_endpoint(Protocol protocol) {
  // Drops the four characters of "/v1/", so "/v1/messages" gives "messages". The view stays valid
  // because it points into a string literal.
  return protocol_path(protocol).substr(4);
}

bj::value probe_body(Protocol protocol, std::string_view model_id) {
  const bj::string_view model(model_id.data(), model_id.size());
  const bj::string_view prompt(kProbePrompt.data(), kProbePrompt.size());
  if (protocol == Protocol::Responses) {
    return bj::object{{"model", model},
                      {"input", prompt},
                      {"max_output_tokens", kProbeMaxTokens},
                      {"stream", true}};
  }
  bj::object body{{"model", model},
                  {"messages", bj::array{bj::object{{"role", "user"}, {"content", prompt}}}},
                  {"max_tokens", kProbeMaxTokens},
                  {"stream", true}};
  // A chat completions stream reports token usage only when asked to.
  if (protocol == Protocol::ChatCompletions)
    body["stream_options"] = bj::object{{"include_usage", true}};
  return body;
}

Result<resilience::Headers> probe_headers(Protocol protocol, config::ProviderKind kind,
                                          std::optional<std::string> key) {
  resilience::Headers headers = {
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"user-agent", std::string(kProbeUserAgent)},
      {"HTTP-Referer", std::string(kProductWebAddress)},
      {"X-Title", "Vantrel"},
  };
  if (protocol == Protocol::Messages) headers.push_back({"anthropic-version", "2023-06-01"});
  // Returning before the key check is what lets this kind work without a key.
  if (kind == config::ProviderKind::Ollama) return headers;
  if (!key) return fail(std::string(kMissingApiKey));
  if (protocol == Protocol::Messages) {
    headers.push_back({"x-api-key", std::move(*key), true});
  } else {
    headers.push_back({"Authorization", "Bearer " + *key, true});
  }
  return headers;
}

bool is_probe_event_stream(std::string_view content_type) {
  // Parameters after the type do not matter: "text/event-stream; charset=utf-8" passes.
  return traffic::is_visible_text(content_type) &&
         content_type.find("text/event-stream") != std::string_view::npos;
}

}  // namespace vantrel::performance
