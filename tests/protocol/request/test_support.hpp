#pragma once
// Helpers shared by the request conversion tests: JSON fixtures in, compact
// output or the refusal message out.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/convert_request.hpp"
#include "support/kept_messages.hpp"

namespace vantrel::protocol::request::testing {

namespace bj = boost::json;

inline bj::value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message()) << "\n" << text;
  return v ? std::move(*v) : bj::value();
}

// The refusal texts, written out here rather than taken from the module so
// that a change of wording shows up.
inline std::string unsupported(std::string_view feature) {
  return "Cross-protocol conversion does not support " + std::string(feature) +
         ". Use a model with the client's native API for this feature.";
}
inline std::string missing(std::string_view field) {
  return "Missing " + std::string(field) + " in protocol content";
}

// The converted body as compact JSON, or "error: " and the message. A body
// whose "messages" is an array converts alike with them kept as text.
inline std::string convert(std::string_view body, Protocol client, Protocol upstream,
                           std::string_view model = "up") {
  const auto written = [](const Result<ConvertedRequest>& result) {
    return result ? result->body.text() : "error: " + result.error().message();
  };
  const bj::value parsed = parse_json(body);
  const std::string converted = written(convert_request(parsed, client, upstream, model));
  if (auto kept = vantrel::testing::keep_messages(parsed)) {
    EXPECT_EQ(written(convert_request(kept->rest, client, upstream, model, &kept->messages)),
              converted)
        << "with the messages kept as text: " << body;
  }
  return converted;
}

// The members of a converted body, read back from its text.
inline bj::object members(const ConvertedRequest& converted) {
  bj::value read = parse_json(converted.body.text());
  return read.is_object() ? std::move(read.get_object()) : bj::object();
}

inline std::string refusal(std::string_view message) {
  return "error: " + std::string(message);
}

inline const char* name(Protocol p) {
  switch (p) {
    case Protocol::ChatCompletions:
      return "chat";
    case Protocol::Responses:
      return "responses";
    case Protocol::Messages:
      return "messages";
  }
  return "?";
}

}  // namespace vantrel::protocol::request::testing
