// The client side of the bridge: the events of each client protocol, written
// as the upstream's frames are read, and the closing and error events.
// Payloads come from the whole-response renderer wherever one exists, so the
// ids, items and usage of a streamed answer match a non-streamed one.

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "common/json.hpp"
#include "protocol/stream/bridge.hpp"
#include "protocol/stream/members.hpp"

namespace vantrel::protocol::stream {

using response::Output;

namespace {

// Views the same bytes without copying them, so `s` must outlive the view. A JSON value built from
// the view makes its own copy, which is why short-lived deltas can be passed through here.
bj::string_view sv(std::string_view s) {
  return bj::string_view(s.data(), s.size());
}

// The text is empty because an opened part carries no content yet; text() sends that as deltas
// afterwards.
bj::object empty_output_text_part() {
  return bj::object{{"type", "output_text"},
                    {"text", ""},
                    {"annotations", bj::array{}},
                    {"logprobs", bj::array{}}};
}

}  // namespace

// Turns one payload into one event in the client's framing. A chat client gets a bare data line,
// so `name` is ignored and no type is added; the other two get an event line and the same name as
// the payload's type.
std::string Bridge::event(std::string_view name, bj::object payload) {
  std::string out;
  switch (client) {
    case Protocol::ChatCompletions:
      out += "data: ";
      json::write_to(out, payload);
      out += "\n\n";
      return out;
    case Protocol::Responses:
      // The number is taken when the event is rendered, so Responses events must be built in the
      // order in which they are sent. Rendering one and then dropping it would leave a gap in the
      // client's numbering.
      payload["sequence_number"] = sequence_number++;
      break;
    case Protocol::Messages:
      break;
  }
  // Adds the member or replaces one that is already there, so the type inside the data always
  // equals the name on the event line.
  payload["type"] = sv(name);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  json::write_to(out, payload);
  out += "\n\n";
  return out;
}

// Wraps a delta in a chunk with a single choice at index 0. Callers pass a null `finish_reason`
// for every chunk but the one that closing_events() writes. The event name is empty because
// event() does not use it for this protocol.
std::string Bridge::chat(bj::value delta, bj::value finish_reason) {
  bj::object choice{
      {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
  return event("", bj::object{
                       {"id", completion.id},
                       {"object", "chat.completion.chunk"},
                       {"created", completion.created},
                       {"model", completion.model},
                       {"choices", bj::array{std::move(choice)}},
                   });
}

// Writes what the client must see before any content, using only what the completion holds at that
// moment. Only the Responses branch renders a body, so only there can rendering fail.
Result<std::string> Bridge::begin() {
  switch (client) {
    case Protocol::ChatCompletions:
      return chat(bj::object{{"role", "assistant"}, {"content", ""}}, nullptr);
    case Protocol::Responses: {
      const bj::value body = VANTREL_TRY(completion.value(Protocol::Responses, tools, false));
      // Both events carry a copy of the same body. They are built in two statements so that the
      // created event takes the lower sequence number.
      std::string out = event("response.created", bj::object{{"response", body}});
      out += event("response.in_progress", bj::object{{"response", body}});
      return out;
    }
    // Token counts are zero here because the message is only starting; the completion's own usage
    // follows in the message_delta event of closing_events().
    case Protocol::Messages:
      return event("message_start",
                   bj::object{{"message",
                               bj::object{
                                   {"id", completion.id},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"content", bj::array{}},
                                   {"model", completion.model},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", bj::object{{"input_tokens", 0}, {"output_tokens", 0}}},
                               }}});
  }
  return fail("Unknown client protocol");
}

// Finds the output for an upstream key or opens a new one, and returns its position with the
// events that announce it. For a known key there are no events and `output` is discarded without
// comparing its kind, so text() and tool() must check the kind themselves.
Result<std::pair<std::size_t, std::string>> Bridge::add(std::string_view key, Output output) {
  if (auto known = indexes.find(key); known != indexes.end()) {
    return std::pair<std::size_t, std::string>(known->second, std::string());
  }
  // Read before the push_back below, so it is the index the new output receives. Clients see this
  // number as the block or output index, so outputs must not be reordered or removed later.
  const std::size_t position = completion.outputs.size();
  // Counts the tool calls opened before this output. For a text followed by two calls, the
  // positions are 0, 1, 2 and the ordinals 0, 0, 1.
  const std::size_t ordinal = tool_calls_;
  indexes.emplace(std::string(key), position);
  completion.outputs.push_back(std::move(output));
  // Texts get an entry too, although they never use it, so that `ordinals_` can be indexed by
  // position.
  ordinals_.push_back(ordinal);
  // Refers into the vector, so it holds only until the next output is pushed.
  const Output& added = completion.outputs.back();
  if (added.tool_call()) ++tool_calls_;

  std::string out;
  switch (client) {
    case Protocol::ChatCompletions:
      // A chat client sees no event when a text begins.
      if (const Output::ToolCall* call = added.tool_call()) {
        // Announces the call with its ID, name and empty arguments. The index is the ordinal, not
        // the position, because chat numbers tool calls alone: a call after one text has position
        // 1 but index 0.
        out =
            chat(bj::object{{"tool_calls",
                             bj::array{bj::object{
                                 {"index", ordinal},
                                 {"id", call->id},
                                 {"type", "function"},
                                 {"function", bj::object{{"name", call->name}, {"arguments", ""}}},
                             }}}},
                 nullptr);
      }
      break;
    case Protocol::Messages: {
      bj::object block;
      if (const Output::ToolCall* call = added.tool_call()) {
        block = bj::object{
            {"type", "tool_use"}, {"id", call->id}, {"name", call->name}, {"input", bj::object{}}};
      } else {
        block = bj::object{{"type", "text"}, {"text", ""}};
      }
      // The block stays open until closing_events() stops it, so several blocks can be open at
      // once when the upstream interleaves its outputs.
      out = event("content_block_start",
                  bj::object{{"index", position}, {"content_block", std::move(block)}});
      break;
    }
    case Protocol::Responses: {
      bj::value item = VANTREL_TRY(completion.item(position, tools, false));
      // Copied out before the item is moved into the event below, because the content part event
      // still needs it. It is null if the rendered item has no ID.
      const bj::value item_id =
          detail::member(item, "id") ? *detail::member(item, "id") : bj::value();
      out = event("response.output_item.added",
                  bj::object{{"output_index", position}, {"item", std::move(item)}});
      // Only a text has a content part. It has exactly one, so the content index is 0 in this and
      // all later events of the item.
      if (added.text()) {
        out += event("response.content_part.added", bj::object{
                                                        {"output_index", position},
                                                        {"content_index", 0},
                                                        {"item_id", item_id},
                                                        {"part", empty_output_text_part()},
                                                    });
      }
      break;
    }
  }
  return std::pair<std::size_t, std::string>(position, std::move(out));
}

// Adds a piece of text to its output and renders it for the client. The first "Hi" for a new key
// gives a Messages client a block start with empty text and then a delta with "Hi"; the next piece
// gives a delta only.
Result<std::string> Bridge::text(std::string_view key, std::string_view delta) {
  // Checked before add(), so an empty delta never opens an output that might stay without text.
  if (delta.empty()) return std::string();
  auto [position, out] = VANTREL_TRY(add(key, Output::Text{}));
  // Looked up after add(), which may have grown the vector and moved its elements. It is null when
  // the key already belongs to a tool call.
  Output::Text* text = completion.outputs[position].text();
  if (!text) return fail("Conflicting upstream content indexes");
  text->text.append(delta);

  switch (client) {
    case Protocol::ChatCompletions:
      out += chat(bj::object{{"content", sv(delta)}}, nullptr);
      break;
    case Protocol::Messages:
      out += event("content_block_delta",
                   bj::object{{"index", position},
                              {"delta", bj::object{{"type", "text_delta"}, {"text", sv(delta)}}}});
      break;
    case Protocol::Responses:
      out += event("response.output_text.delta",
                   bj::object{
                       {"item_id", fmt::format("msg_{}_{}", completion.id, position)},
                       {"output_index", position},
                       {"content_index", 0},
                       {"delta", sv(delta)},
                       {"logprobs", bj::array{}},
                   });
      break;
  }
  return std::move(out);
}

// Adds a fragment of a tool call. The first fragment for a key must bring both ID and name, since
// the opening event shows them; later ones may leave either empty or repeat the same value.
Result<std::string> Bridge::tool(std::string_view key, std::string_view id, std::string_view name,
                                 std::string_view arguments) {
  // Runs before add(), so a call that cannot be announced is neither recorded nor counted in
  // `tool_calls_`.
  if (!indexes.contains(key) && (id.empty() || name.empty())) {
    return fail("Tool arguments arrived before an upstream call ID and name");
  }
  // For a known key the new ToolCall is thrown away, and the stored one keeps the ID and name of
  // its first fragment.
  auto [position, out] =
      VANTREL_TRY(add(key, Output::ToolCall{std::string(id), std::string(name), std::string()}));
  Output::ToolCall* call = completion.outputs[position].tool_call();
  if (!call) return fail("Conflicting upstream content indexes");
  if ((!id.empty() && id != call->id) || (!name.empty() && name != call->name)) {
    return fail("Upstream changed a tool call ID or name mid-stream");
  }
  // The opening event must still go out when the first fragment has no arguments, so `out` is
  // returned rather than an empty string.
  if (arguments.empty()) return std::move(out);
  // Fragments are joined as raw text and not parsed, because one may end in the middle of a JSON
  // token. This happens before the switch so that the closing events have the full arguments even
  // where no delta is sent.
  call->arguments.append(arguments);

  switch (client) {
    case Protocol::ChatCompletions:
      // Later fragments carry only the index, so it must be the ordinal that add() announced for
      // the client to join them to the right call.
      out +=
          chat(bj::object{{"tool_calls", bj::array{bj::object{
                                             {"index", ordinals_[position]},
                                             {"function", bj::object{{"arguments", sv(arguments)}}},
                                         }}}},
               nullptr);
      break;
    case Protocol::Messages:
      out += event("content_block_delta",
                   bj::object{{"index", position},
                              {"delta", bj::object{{"type", "input_json_delta"},
                                                   {"partial_json", sv(arguments)}}}});
      break;
    case Protocol::Responses:
      // A custom tool's input is one string inside the arguments; it is
      // written whole by the closing events.
      if (tools.custom_tools.contains(call->name)) break;
      out += event("response.function_call_arguments.delta",
                   bj::object{
                       {"item_id", fmt::format("fc_{}_{}", completion.id, position)},
                       {"output_index", position},
                       {"delta", sv(arguments)},
                   });
      break;
  }
  return std::move(out);
}

// Ends whatever is still open and writes the final status. The completion's finish and usage must
// be settled before the call, since they are copied into the events. `body` is used for a
// Responses client only, and `finished` is left untouched.
Result<std::string> Bridge::closing_events(const bj::value& body) {
  const bool has_tool_call = tool_calls_ > 0;
  const std::string& finish = completion.finish;
  std::string out;
  switch (client) {
    case Protocol::ChatCompletions: {
      // A filter or a length limit wins over tool calls: finish "length" with one call gives
      // "length", because that call may be cut short. Any other finish is judged by whether a call
      // was opened, not by the upstream's word.
      const char* reason = finish == "content_filter" ? "content_filter"
                           : finish == "length"       ? "length"
                           : has_tool_call            ? "tool_calls"
                                                      : "stop";
      out += chat(bj::object{}, bj::value(reason));
      // Sent whether or not the client asked for usage: agents that did not
      // ask ignore a chunk without choices.
      out += event("", bj::object{
                           {"id", completion.id},
                           {"object", "chat.completion.chunk"},
                           {"created", completion.created},
                           {"model", completion.model},
                           {"choices", bj::array{}},
                           {"usage", completion.usage.value(Protocol::ChatCompletions)},
                       });
      // Written directly because the marker is not JSON and event() would need a payload.
      out += "data: [DONE]\n\n";
      return out;
    }
    case Protocol::Responses: {
      // Items are closed here in position order, whatever the order in which the upstream finished
      // them.
      for (std::size_t i = 0; i < completion.outputs.size(); ++i) {
        bj::value item = VANTREL_TRY(completion.item(i, tools, true));
        const bj::value item_id =
            detail::member(item, "id") ? *detail::member(item, "id") : bj::value();
        if (completion.outputs[i].text()) {
          const bj::value* content = detail::member(item, "content");
          const bj::array* parts = content ? content->if_array() : nullptr;
          // A copy, with an empty object when the item has no content. The text event then falls
          // back to an empty string instead of failing.
          const bj::value part = parts && !parts->empty() ? (*parts)[0] : bj::value(bj::object{});
          const bj::value* part_text = detail::member(part, "text");
          out += event("response.output_text.done",
                       bj::object{
                           {"output_index", i},
                           {"item_id", item_id},
                           {"content_index", 0},
                           {"text", part_text ? *part_text : bj::value("")},
                           {"logprobs", bj::array{}},
                       });
          out += event("response.content_part.done", bj::object{
                                                         {"output_index", i},
                                                         {"item_id", item_id},
                                                         {"content_index", 0},
                                                         {"part", part},
                                                     });
        } else if (detail::text_of(detail::member(item, "type")) == "custom_tool_call") {
          // tool() sent nothing for this input, so it goes out whole as a single delta followed by
          // the done event.
          const bj::value* input = detail::member(item, "input");
          const bj::value input_value = input ? *input : bj::value("");
          out +=
              event("response.custom_tool_call_input.delta",
                    bj::object{{"output_index", i}, {"item_id", item_id}, {"delta", input_value}});
          out +=
              event("response.custom_tool_call_input.done",
                    bj::object{{"output_index", i}, {"item_id", item_id}, {"input", input_value}});
        } else {
          const bj::value* item_name = detail::member(item, "name");
          const bj::value* item_arguments = detail::member(item, "arguments");
          out += event("response.function_call_arguments.done",
                       bj::object{
                           {"output_index", i},
                           {"item_id", item_id},
                           {"name", item_name ? *item_name : bj::value("")},
                           {"arguments", item_arguments ? *item_arguments : bj::value("")},
                       });
        }
        // Must come last for the item: moving it ends the use of the pointers into it that the
        // branches above hold.
        out += event("response.output_item.done",
                     bj::object{{"output_index", i}, {"item", std::move(item)}});
      }
      // The items above are closed in the same way in both cases; only this last event tells the
      // client that the answer was cut short.
      const bool incomplete = finish == "length" || finish == "content_filter";
      out += event(incomplete ? "response.incomplete" : "response.completed",
                   bj::object{{"response", body}});
      return out;
    }
    case Protocol::Messages: {
      // Each position had one block start in add(), so each gets one stop, all before the
      // message_delta event.
      for (std::size_t i = 0; i < completion.outputs.size(); ++i) {
        out += event("content_block_stop", bj::object{{"index", i}});
      }
      // The same order of precedence as for chat, in the words of this protocol: "length" with an
      // open call gives "max_tokens", not "tool_use".
      const char* reason = finish == "content_filter" ? "refusal"
                           : finish == "length"       ? "max_tokens"
                           : has_tool_call            ? "tool_use"
                                                      : "end_turn";
      out += event("message_delta",
                   bj::object{
                       {"delta", bj::object{{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                       {"usage", completion.usage.value(Protocol::Messages)},
                   });
      out += event("message_stop", bj::object{});
      return out;
    }
  }
  return fail("Unknown client protocol");
}

// Ends the stream with a failure in the client's protocol. Open blocks and items get no closing
// events; the error event takes the place of closing_events().
std::string Bridge::error(std::string_view message) {
  // This is the flag ConvertedStream::done() reads, so setting it stops the reading of the
  // upstream.
  finished = true;
  switch (client) {
    case Protocol::ChatCompletions:
    case Protocol::Messages: {
      bj::value body = protocol::error(client, message);
      bj::object* payload = body.if_object();
      // A chat client gets the bare error body; no "[DONE]" follows it.
      return event(client == Protocol::Messages ? "error" : "",
                   payload ? std::move(*payload) : bj::object{});
    }
    case Protocol::Responses: {
      // Shows the client the output gathered so far. If rendering fails too, the body starts empty
      // and still gets its status and error, so an error event is written in any case.
      Result<bj::value> rendered = completion.value(Protocol::Responses, tools, false);
      bj::object body;
      if (rendered && rendered->is_object()) body = std::move(rendered->get_object());
      body["status"] = "failed";
      body["error"] = bj::object{{"code", "upstream_error"}, {"message", sv(message)}};
      return event("response.failed", bj::object{{"response", std::move(body)}});
    }
  }
  return std::string();
}

}  // namespace vantrel::protocol::stream
