/*
 * Reads an event stream for display in two independent ways. The live way parses each chunk, picks
 * the new text and a reasoning flag out of each frame by protocol, and keeps only the parser's
 * unfinished bytes between calls. The other runs a complete body through a bridge and renders the
 * completion it built.
 */
#include "protocol/stream/debug_stream.hpp"

#include "common/json.hpp"
#include "protocol/response/completion.hpp"
#include "protocol/stream/bridge.hpp"
#include "protocol/stream/members.hpp"

namespace vantrel::protocol::stream {

using detail::member;
using detail::string_of;
using detail::text_of;

namespace {

struct Progress {
  // Points into the parsed event, so it must be used before that JSON value is destroyed.
  std::string_view text;
  bool reasoning = false;
};

// Chat streams flag reasoning but never show its text.
Progress chat_progress(const bj::value& chunk) {
  const bj::value* choices = member(chunk, "choices");
  const bj::array* array = choices ? choices->if_array() : nullptr;
  const bj::value* delta = array && !array->empty() ? member((*array)[0], "delta") : nullptr;
  Progress progress{text_of(member(delta, "content"))};
  // When this member is a string it decides alone, even if empty; `reasoning` is read only in its
  // absence.
  if (auto content = string_of(member(delta, "reasoning_content"))) {
    progress.reasoning = !content->empty();
  } else if (auto reasoning = string_of(member(delta, "reasoning"))) {
    progress.reasoning = !reasoning->empty();
  }
  return progress;
}

Progress responses_progress(const bj::value& event) {
  const std::string_view type = text_of(member(event, "type"));
  Progress progress;
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    progress.text = text_of(member(event, "delta"));
  }
  progress.reasoning = type.starts_with("response.reasoning");
  return progress;
}

Progress messages_progress(const bj::value& event) {
  const bj::value* delta = member(event, "delta");
  const bj::value* block = member(event, "content_block");
  Progress progress;
  // A block start may carry text of its own, which counts only when the delta has no text string.
  if (auto text = string_of(member(delta, "text"))) {
    progress.text = *text;
  } else {
    progress.text = text_of(member(block, "text"));
  }
  progress.reasoning = text_of(member(delta, "type")) == "thinking_delta" ||
                       text_of(member(block, "type")) == "thinking";
  return progress;
}

}  // namespace

Result<std::vector<bj::object>> DebugProgress::push(std::string_view chunk, Protocol protocol) {
  const std::vector<SseFrame> frames = VANTREL_TRY(parser_.push(chunk));
  std::vector<bj::object> out;
  for (const SseFrame& frame : frames) {
    if (frame.data == "[DONE]") continue;
    // A failure here loses the progress of the chunk's earlier frames, but the parser has already
    // consumed them all, so the next push starts after them.
    const bj::value value = VANTREL_TRY(json::parse(frame.data));
    Progress progress;
    switch (protocol) {
      case Protocol::ChatCompletions:
        progress = chat_progress(value);
        break;
      case Protocol::Responses:
        progress = responses_progress(value);
        break;
      case Protocol::Messages:
        progress = messages_progress(value);
        break;
    }
    if (progress.text.empty() && !progress.reasoning) continue;
    // Copies the text into the object while `value` is still alive.
    out.push_back(bj::object{
        {"text", bj::string_view(progress.text.data(), progress.text.size())},
        {"reasoning", progress.reasoning},
    });
  }
  return out;
}

Result<bj::value> collect_debug_stream(std::string_view body, Protocol protocol,
                                       std::string model) {
  // The same protocol on both sides, with an empty tool map, so the body comes back in the form it
  // was sent in.
  Bridge bridge(response::Completion::create(std::move(model)), request::ToolMap{}, protocol,
                protocol);
  SseParser parser;
  // The whole body goes in at once; the parser's size limit applies to each frame, not to the
  // total.
  const std::vector<SseFrame> frames = VANTREL_TRY(parser.push(body));
  // Only the completion is wanted; the events the bridge writes are dropped.
  for (const SseFrame& frame : frames) VANTREL_TRY(bridge.frame(frame.event, frame.data));
  // Checked before finish(), so leftover bytes of a frame are reported first.
  VANTREL_TRY_VOID(parser.end());
  VANTREL_TRY(bridge.finish());
  return bridge.completion.value(protocol, bridge.tools, true);
}

}  // namespace vantrel::protocol::stream
