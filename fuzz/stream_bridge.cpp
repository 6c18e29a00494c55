// The converting stream bridge, for every (upstream, client) pair.
//
// Input: an upstream event-stream body, followed by a trailer read from the
// end: a flags byte (the protocol pair, renamed tools, how the body ends) and
// up to 15 chunk lengths. Properties:
// - a body that parses as an event stream converts to the same client bytes
//   however it is split, and fails for one split exactly when it fails for
//   another;
// - what reaches the client is a well-formed event stream of its protocol:
//   every event's data is JSON (or a chat stream's "[DONE]"), responses
//   events are numbered in rising order from 0;
// - a client stream that succeeded, collected as the client's own protocol,
//   gives back the answer the bridge built: the same texts, tool calls,
//   finish and usage (for a chat client, whose one text stream interleaves
//   the upstream's text outputs as their deltas arrive, the same text bytes).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "protocol/response/completion.hpp"
#include "protocol/stream/converted_stream.hpp"
#include "protocol/stream/debug_stream.hpp"
#include "protocol/stream/sse_parser.hpp"

using namespace vantrel;
using namespace vantrel::protocol::stream;
using fuzz::Protocol;
using protocol::response::Completion;
using protocol::response::Output;

namespace {

constexpr char kModel[] = "fuzz-model";

struct Setup {
  Protocol upstream;
  Protocol client;
  protocol::request::ToolMap tools;
  bool interrupted = false;  // the upstream transport fails after the last chunk
};

struct Outcome {
  std::string client_bytes;
  int failures = 0;  // observer calls
  bool done = false;
  Completion completion;
};

// Tool names as a responses client's conversion leaves them.
protocol::request::ToolMap renamed_tools() {
  protocol::request::ToolMap tools;
  for (const char* name : {"f", "g", "shell", "apply_patch"}) tools.custom_tools.insert(name);
  tools.aliases["vn_read"] = {"fs", "read"};
  tools.aliases["h"] = {"ns", "h"};
  return tools;
}

Outcome run(const Setup& setup, std::string_view body, const std::vector<std::size_t>& lengths) {
  Completion completion = Completion::create(kModel);
  completion.id = "resp_fuzz";
  completion.created = 1700000000;
  Outcome out;
  ConvertedStream stream(Bridge(std::move(completion), setup.tools, setup.upstream, setup.client),
                         [&out] { ++out.failures; });
  out.client_bytes = stream.open();
  for (std::string_view chunk : fuzz::split(body, lengths)) {
    // Nothing is read once the stream is done; what follows must not matter.
    if (stream.done()) break;
    out.client_bytes += stream.push(chunk);
  }
  out.client_bytes += setup.interrupted ? stream.interrupt() : stream.end();
  // Once done, the stream writes nothing more.
  fuzz::require(
      stream.push("data: {}\n\n").empty() && stream.end().empty() && stream.interrupt().empty(),
      "a finished stream stays silent");
  out.done = stream.done();
  out.completion = stream.bridge().completion;
  return out;
}

void check_well_formed(const Setup& setup, const std::string& bytes) {
  SseParser parser;
  auto frames = parser.push(bytes);
  fuzz::require(frames.has_value(), "the client stream parses as an event stream", bytes);
  fuzz::require(parser.end().has_value(), "the client stream ends with a whole event", bytes);
  // Events dropped with a failing upstream chunk keep their numbers, so the
  // numbers rise from 0 but may skip.
  std::uint64_t next_sequence = 0;
  for (const SseFrame& frame : *frames) {
    if (frame.data == "[DONE]") {
      fuzz::require(setup.client == Protocol::ChatCompletions,
                    "only a chat stream ends with [DONE]", bytes);
      continue;
    }
    auto value = json::parse(frame.data);
    fuzz::require(value.has_value() && value->is_object(), "every client event is a JSON object",
                  frame.data);
    if (setup.client == Protocol::Responses) {
      const bj::value* sequence = value->get_object().if_contains("sequence_number");
      boost::system::error_code ec;
      const std::uint64_t number = sequence ? sequence->to_number<std::uint64_t>(ec) : 0;
      const bool in_order = next_sequence == 0 ? number == 0 : number >= next_sequence;
      fuzz::require(sequence && !ec && in_order,
                    "responses events are numbered in rising order from 0", frame.data);
      next_sequence = number + 1;
    }
  }
}

// `text_in_any_order`: a chat client has one text stream, which receives
// the deltas of several upstream text outputs in the order they arrive, not
// output by output; then only the text's bytes are compared, not their order.
std::string summary(const Completion& completion, bool with_usage, bool text_in_any_order) {
  std::string text;
  for (const Output& output : completion.outputs) {
    if (const Output::Text* t = output.text()) text += t->text;
  }
  if (text_in_any_order) std::sort(text.begin(), text.end());
  std::string s = "text: " + text;
  for (const Output& output : completion.outputs) {
    if (const Output::ToolCall* call = output.tool_call()) {
      auto arguments = json::parse(call->arguments);
      s += "\ncall " + call->id + " " + call->name + " " +
           (arguments ? json::write(*arguments) : "invalid " + call->arguments);
    }
  }
  const bool special = completion.finish == "length" || completion.finish == "content_filter";
  s += "\nfinish: " + (special ? completion.finish : std::string("other"));
  if (with_usage) {
    s += "\nusage: " + std::to_string(completion.usage.input) + " " +
         std::to_string(completion.usage.output) + " " + std::to_string(completion.usage.cached);
  }
  return s;
}

// The client's stream, collected as its own protocol, tells the same answer.
void check_collects(const Setup& setup, const Outcome& outcome) {
  auto collected = collect_debug_stream(outcome.client_bytes, setup.client, kModel);
  fuzz::require(collected.has_value(), "a converted stream collects as the client's protocol", [&] {
    return (collected ? std::string() : collected.error().message()) + "\n" + outcome.client_bytes;
  });
  auto decoded = protocol::response::decode_response(*collected, setup.client, kModel);
  fuzz::require(decoded.has_value(), "a collected client stream decodes",
                [&] { return json::write(*collected); });
  // A messages client counts cache reads apart from an input that cannot go
  // below zero.
  const bool with_usage = outcome.completion.usage.cached <= outcome.completion.usage.input;
  const bool chat = setup.client == Protocol::ChatCompletions;
  const std::string before = summary(outcome.completion, with_usage, chat);
  const std::string after = summary(*decoded, with_usage, chat);
  fuzz::require(before == after, "a converted stream carries the bridge's answer", [&] {
    return "bridge:\n" + before + "\ncollected:\n" + after + "\nclient stream:\n" +
           outcome.client_bytes;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const std::uint8_t split = input.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> lengths;
  for (int k = split & 0x0F; k > 0; --k)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string body = input.ConsumeRemainingBytesAsString();

  const unsigned pair = flags % 9;
  Setup setup{fuzz::kProtocols[pair / 3], fuzz::kProtocols[pair % 3], {}, false};
  if (flags & 0x40) setup.tools = renamed_tools();
  setup.interrupted = (flags & 0x80) != 0;

  const Outcome whole = run(setup, body, {});
  const Outcome pieces = run(setup, body, lengths);

  fuzz::require(whole.failures <= 1 && pieces.failures <= 1, "a stream fails at most once");
  fuzz::require(whole.done && pieces.done, "an ended stream is done");
  // A chunk with a malformed frame fails as a whole, also when an earlier
  // frame of it completed the answer, while the same frame in a later chunk
  // is never read: the split matters only for bodies that do not parse.
  if (SseParser().push(body).has_value()) {
    fuzz::require(
        whole.failures == pieces.failures, "a split stream fails exactly when the whole one does",
        [&] { return "whole:\n" + whole.client_bytes + "\nsplit:\n" + pieces.client_bytes; });
    if (whole.failures == 0) {
      fuzz::require(
          whole.client_bytes == pieces.client_bytes, "a split stream converts to the same bytes",
          [&] { return "whole:\n" + whole.client_bytes + "\nsplit:\n" + pieces.client_bytes; });
    }
  }
  check_well_formed(setup, whole.client_bytes);
  if (pieces.client_bytes != whole.client_bytes) check_well_formed(setup, pieces.client_bytes);
  if (whole.failures == 0 && setup.tools.empty()) check_collects(setup, whole);
  return 0;
}
