#pragma once
// A request body split as the gateway forwards a bridged Gemini
// conversation: the body without its "messages", and that member kept as
// text. Header only: the fuzz targets use it too.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "common/array_text.hpp"
#include "common/json.hpp"

namespace vantrel::testing {

struct KeptMessages {
  boost::json::object rest;
  json::ArrayText messages;
};

// None when `body` has no "messages" array.
inline std::optional<KeptMessages> keep_messages(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  const boost::json::value* messages = object ? object->if_contains("messages") : nullptr;
  if (!messages || !messages->is_array()) return std::nullopt;
  KeptMessages kept{*object, json::ArrayText(json::write(*messages))};
  kept.rest.erase("messages");
  return kept;
}

}  // namespace vantrel::testing
