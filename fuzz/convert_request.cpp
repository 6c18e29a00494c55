// Request conversion between every pair of client and upstream protocols.
//
// Input: an agent's request body (JSON text), converted for each of the
// nine (client, upstream) pairs. Properties:
// - between equal protocols the body comes back unchanged but for "model";
// - a body converted to another protocol and back keeps what it says: its
//   texts, its tool results and its tool calls with their arguments;
// - a responses body declaring tools in "additional_tools" input items
//   converts exactly as the same body with those tools appended to its
//   top-level "tools" and the items left out;
// - a body whose "messages" are kept as text converts exactly as the whole
//   body does.
//
// What conversions may legitimately change is normalised before comparing:
// system prompts move to the front and assistant turns merge or split, so
// texts are compared as a multiset; a tool result's texts are joined by line
// feeds and its error flag becomes a "Tool error: " prefix on targets that
// take tool output as one string; tool arguments are compared as JSON values
// where they are JSON, since the messages protocol carries them parsed.

#include "protocol/request/convert_request.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "protocol/request/client_body.hpp"
#include "protocol/request/namespace_tools.hpp"
#include "protocol/request/read_messages.hpp"
#include "support/kept_messages.hpp"

using namespace vantrel;
using namespace vantrel::protocol::request;
using fuzz::Protocol;

namespace {

struct Said {
  std::vector<std::string> texts;         // sorted, empty texts left out
  std::vector<std::string> tool_results;  // in order: "id: text"
  std::vector<std::string> tool_calls;    // in order: "id: arguments"

  bool operator==(const Said&) const = default;

  std::string dump() const {
    std::string s = "texts:";
    for (const auto& t : texts) s += "\n  [" + t + "]";
    s += "\ntool results:";
    for (const auto& t : tool_results) s += "\n  [" + t + "]";
    s += "\ntool calls:";
    for (const auto& t : tool_calls) s += "\n  [" + t + "]";
    return s;
  }
};

std::string arguments_key(const std::string& arguments) {
  if (auto value = json::parse(arguments)) return "json " + json::write(*value);
  return "text " + arguments;
}

void collect(const std::vector<Part>& parts, Said& said) {
  for (const Part& part : parts) {
    if (const auto* text = std::get_if<Part::Text>(&part.kind)) {
      if (!text->text.empty()) said.texts.push_back(text->text);
    } else if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      said.tool_calls.push_back(call->id + ": " + arguments_key(call->arguments));
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      std::string joined = result->is_error ? "Tool error: " : "";
      bool first = true;
      for (const Part& inner : result->content) {
        const auto* piece = std::get_if<Part::Text>(&inner.kind);
        if (!piece) continue;
        if (!first) joined += '\n';
        first = false;
        joined += piece->text;
      }
      said.tool_results.push_back(result->id + ": " + joined);
    }
  }
}

Said what_is_said(const bj::object& body, Protocol client) {
  ClientBody view(body);
  auto messages = read_messages(view, client);
  fuzz::require(messages.has_value(), "a body that converts can be read again",
                messages ? std::string_view() : std::string_view(messages.error().message()));
  Said said;
  for (const Message& message : *messages) collect(message.parts, said);
  std::sort(said.texts.begin(), said.texts.end());
  return said;
}

void same_protocol(const bj::value& body, Protocol protocol) {
  auto converted = convert_request(body, protocol, protocol, "fuzz-model");
  if (!body.is_object() && !body.is_null()) {
    fuzz::require(!converted, "a body that is not an object is refused");
    return;
  }
  fuzz::require(converted.has_value(), "a same-protocol request always converts");
  bj::object expected = body.is_null() ? bj::object() : body.get_object();
  expected["model"] = "fuzz-model";
  // Compared as written: the parser reads "0e400" as NaN, which equals nothing.
  fuzz::require(converted->body.text() == json::write(expected),
                "a same-protocol request changes only its model");
  fuzz::require(converted->tool_map.empty(), "a same-protocol request renames no tools");
}

void round_trip(const bj::value& body, Protocol client, Protocol upstream) {
  auto there = convert_request(body, client, upstream, "fuzz-model");
  if (!there) return;
  // What the gateway posts upstream.
  const std::string& posted = there->body.text();
  auto reread = json::parse(posted);
  fuzz::require(reread.has_value(), "a converted body is valid JSON", posted);

  auto back = convert_request(*reread, upstream, client, "fuzz-model");
  if (!back) {
    if (std::getenv("VANTREL_FUZZ_VERBOSE")) {
      std::fprintf(stderr, "%s -> %s -> back refused: %s\n", fuzz::name(client),
                   fuzz::name(upstream), back.error().message().c_str());
    }
    return;
  }
  const Said before = what_is_said(body.is_null() ? bj::object() : body.get_object(), client);
  const Said after = what_is_said(json::parse(back->body.text())->get_object(), client);
  if (!(before == after)) {
    fuzz::property_failed("a request converted to another protocol and back says the same",
                          std::string(fuzz::name(client)) + " -> " + fuzz::name(upstream) +
                              " -> back\nbefore:\n" + before.dump() + "\nafter:\n" + after.dump() +
                              "\nconverted: " + posted);
  }
}

// `body` with the tools of its "additional_tools" input items moved after its
// top-level tools; none when it has no such item.
std::optional<bj::object> tools_moved_to_top(const bj::value& body) {
  const bj::object* object = body.if_object();
  const bj::value* input = object ? object->if_contains("input") : nullptr;
  if (!input || !input->is_array()) return std::nullopt;
  bj::array tools;
  if (const bj::value* top = object->if_contains("tools"); top && top->is_array())
    tools = top->get_array();
  bj::array kept;
  bool moved = false;
  for (const bj::value& item : input->get_array()) {
    if (protocol::text(item, "type") != kAdditionalToolsItem) {
      kept.push_back(item);
      continue;
    }
    moved = true;
    for (const bj::value& tool : protocol::array(item, "tools")) tools.push_back(tool);
  }
  if (!moved) return std::nullopt;
  bj::object top = *object;
  top["tools"] = std::move(tools);
  top["input"] = std::move(kept);
  return top;
}

void item_tools_as_top_level(const bj::value& body, Protocol upstream) {
  auto top = tools_moved_to_top(body);
  if (!top) return;
  auto from_items = convert_request(body, Protocol::Responses, upstream, "fuzz-model");
  auto from_top = convert_request(*top, Protocol::Responses, upstream, "fuzz-model");
  auto outcome = [](const Result<ConvertedRequest>& r) {
    return r ? r->body.text() : "error: " + r.error().message();
  };
  const std::string items_outcome = outcome(from_items);
  const std::string top_outcome = outcome(from_top);
  fuzz::require(
      items_outcome == top_outcome && (!from_items || from_items->tool_map == from_top->tool_map),
      "tools of additional_tools items convert as top-level tools",
      [&] { return "from items: " + items_outcome + "\nfrom top level: " + top_outcome; });
}

// A body whose "messages" are kept as text converts as the whole body does.
void kept_messages_alike(const bj::value& body, Protocol client, Protocol upstream) {
  auto kept = testing::keep_messages(body);
  if (!kept) return;
  auto outcome = [](const Result<ConvertedRequest>& r) {
    return r ? r->body.text() : "error: " + r.error().message();
  };
  const std::string whole = outcome(convert_request(body, client, upstream, "fuzz-model"));
  const std::string from_kept =
      outcome(convert_request(kept->rest, client, upstream, "fuzz-model", &kept->messages));
  fuzz::require(whole == from_kept, "messages kept as text convert as the whole body does",
                [&] { return "whole: " + whole + "\nkept: " + from_kept; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = fuzz::parse_json(fuzz::as_text(data, size));
  if (!body) return 0;
  for (Protocol client : fuzz::kProtocols) {
    same_protocol(*body, client);
    for (Protocol upstream : fuzz::kProtocols) {
      kept_messages_alike(*body, client, upstream);
      if (upstream != client) round_trip(*body, client, upstream);
      if (client == Protocol::Responses && upstream != client)
        item_tools_as_top_level(*body, upstream);
    }
  }
  return 0;
}
