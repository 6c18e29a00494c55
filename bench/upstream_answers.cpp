/*
 * Builds complete HTTP/1.1 responses in memory for three chat protocols, as plain JSON and as
 * chunked event streams. build_answers() drives it: the JSON builders wrap a body in a head
 * through json_answer(), while the stream builders collect their events in protocol order and hand
 * them to assemble(), which frames them as chunks. The whole answers carry kAnswerText, the
 * streams a cycle of kWords. wire_of_path() picks the protocol for a request path, and its enum
 * value is the index into the finished arrays.
 */
#include "upstream_answers.hpp"

#include <fmt/format.h>

namespace vantrel::bench {

namespace {

// Held as text but placed in the JSON without quotes, so it must stay a plain number.
constexpr std::string_view kCreated = "1700000000";
constexpr std::string_view kModel = "bench-model";
// Token usage every answer reports; the request log and cost read it.
constexpr int kInputTokens = 1200;
// Fixed whatever the number of deltas; the totals are computed from the two constants, here 1680.
constexpr int kOutputTokens = 480;

// Words the deltas of a stream cycle through; JSON-safe as they are.
constexpr std::string_view kWords[] = {
    "Here ", "is ",  "the ",     "updated ", "function ", "with ", "its ",     "tests; ",
    "it ",   "now ", "handles ", "empty ",   "input ",    "and ",  "returns ", "early. "};

// Wraps round the 16 words, so k = 17 gives "is " again. The trailing spaces matter, as the deltas
// are joined with nothing between them.
std::string delta_text(std::size_t k) {
  return std::string(kWords[k % std::size(kWords)]);
}

// Must use the same words in the same order as the deltas, because the closing events of a
// responses stream repeat the whole text.
std::string full_text(std::size_t deltas) {
  std::string text;
  for (std::size_t k = 0; k < deltas; ++k) text += delta_text(k);
  return text;
}

// The length is taken from the finished body in bytes. On a kept-alive connection a wrong count
// would make the client misread where the next response starts.
std::string json_answer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "x-request-id: req_bench\r\n\r\n{}",
      body.size(), body);
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\nx-request-id: req_bench\r\n\r\n";

// The size is in hexadecimal and leaves out both line breaks of the framing: the 14 bytes of
// "data: [DONE]" with its blank line are sent under "e". Empty data would produce a zero size,
// which ends the body.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// The blank line ends the event; without it a reader would merge it with the next one.
std::string data_event(std::string_view json) {
  return fmt::format("data: {}\n\n", json);
}

std::string named_event(std::string_view name, std::string_view json) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json);
}

// Needs at least one event, since front() is read unchecked. The first goes out with the head; the
// others are kept both singly and joined. The zero-size chunk that ends the body is only in
// `rest`, so a sender that walks `events` has to write it itself.
StreamAnswer assemble(std::vector<std::string> events) {
  StreamAnswer answer;
  answer.first = std::string(kStreamHead) + chunk(events.front());
  for (std::size_t k = 1; k < events.size(); ++k) {
    answer.events.push_back(chunk(events[k]));
    answer.rest += answer.events.back();
  }
  answer.rest += "0\r\n\r\n";
  return answer;
}

// In the format strings doubled braces stand for single ones. kAnswerText is inserted unescaped,
// so it may not contain quotes or backslashes.
std::string chat_json() {
  return json_answer(fmt::format(
      R"({{"id":"chatcmpl-bench","object":"chat.completion","created":{},"model":"{}","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      kCreated, kModel, kAnswerText, kInputTokens, kOutputTokens, kInputTokens + kOutputTokens));
}

std::string responses_json() {
  return json_answer(fmt::format(
      R"({{"id":"resp_bench","object":"response","created_at":{},"status":"completed","model":"{}","output":[{{"type":"message","id":"msg_bench","status":"completed","role":"assistant","content":[{{"type":"output_text","text":"{}","annotations":[]}}]}}],"usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{}}}}})",
      kCreated, kModel, kAnswerText, kInputTokens, kOutputTokens, kInputTokens + kOutputTokens));
}

std::string messages_json() {
  return json_answer(fmt::format(
      R"({{"id":"msg_bench","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{{"input_tokens":{},"output_tokens":{}}}}})",
      kModel, kAnswerText, kInputTokens, kOutputTokens));
}

// role, deltas, finish, usage, [DONE]
StreamAnswer chat_stream(std::size_t events) {
  // Four events are framing, so 500 events leave 496 deltas. The subtraction is unsigned and would
  // wrap round to a huge count below 4; build_answers() raises the number to 8 first.
  const std::size_t deltas = events - 4;
  // An object left open after its last comma: the events add their own "choices" and the closing
  // brace. Pieces that do not pass through fmt::format use single braces.
  const std::string prefix = fmt::format(
      R"({{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":{},"model":"{}",)",
      kCreated, kModel);
  std::vector<std::string> out;
  out.push_back(data_event(
      prefix +
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"));
  for (std::size_t k = 0; k < deltas; ++k) {
    out.push_back(data_event(
        prefix +
        fmt::format(
            R"("choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})",
            delta_text(k))));
  }
  out.push_back(
      data_event(prefix + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  // Usage comes in an event of its own with an empty "choices" list, after the one that carries
  // the finish reason.
  out.push_back(data_event(
      prefix +
      fmt::format(
          R"("choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
          kInputTokens, kOutputTokens, kInputTokens + kOutputTokens)));
  // The end marker is bare text, not JSON, so it takes no prefix.
  out.push_back(data_event("[DONE]"));
  return assemble(std::move(out));
}

// created, item added, part added, deltas, text done, part done, item done, completed
StreamAnswer responses_stream(std::size_t events) {
  // Seven framing events, which is why 8 is the smallest total that leaves a delta in all three
  // protocols.
  const std::size_t deltas = events - 7;
  const std::string text = full_text(deltas);
  // Numbers the events without gaps from 0, raised once per event. With 500 events the deltas take
  // 3 to 495 and the completed event 499, so a new event must take its number at its place in the
  // order.
  std::size_t sequence = 0;
  std::vector<std::string> out;
  out.push_back(named_event(
      "response.created",
      fmt::format(
          R"({{"type":"response.created","sequence_number":{},"response":{{"id":"resp_bench","object":"response","created_at":{},"status":"in_progress","model":"{}","output":[]}}}})",
          sequence++, kCreated, kModel)));
  out.push_back(named_event(
      "response.output_item.added",
      fmt::format(
          R"({{"type":"response.output_item.added","sequence_number":{},"output_index":0,"item":{{"type":"message","id":"msg_bench","status":"in_progress","role":"assistant","content":[]}}}})",
          sequence++)));
  out.push_back(named_event(
      "response.content_part.added",
      fmt::format(
          R"({{"type":"response.content_part.added","sequence_number":{},"item_id":"msg_bench","output_index":0,"content_index":0,"part":{{"type":"output_text","text":"","annotations":[]}}}})",
          sequence++)));
  for (std::size_t k = 0; k < deltas; ++k) {
    out.push_back(named_event(
        "response.output_text.delta",
        fmt::format(
            R"({{"type":"response.output_text.delta","sequence_number":{},"item_id":"msg_bench","output_index":0,"content_index":0,"delta":"{}"}})",
            sequence++, delta_text(k))));
  }
  out.push_back(named_event(
      "response.output_text.done",
      fmt::format(
          R"({{"type":"response.output_text.done","sequence_number":{},"item_id":"msg_bench","output_index":0,"content_index":0,"text":"{}"}})",
          sequence++, text)));
  out.push_back(named_event(
      "response.content_part.done",
      fmt::format(
          R"({{"type":"response.content_part.done","sequence_number":{},"item_id":"msg_bench","output_index":0,"content_index":0,"part":{{"type":"output_text","text":"{}","annotations":[]}}}})",
          sequence++, text)));
  // Built once because the finished item appears both in the item's done event and in the final
  // response. Its braces are left alone when it is passed as a format argument.
  const std::string item = fmt::format(
      R"({{"type":"message","id":"msg_bench","status":"completed","role":"assistant","content":[{{"type":"output_text","text":"{}","annotations":[]}}]}})",
      text);
  out.push_back(named_event(
      "response.output_item.done",
      fmt::format(
          R"({{"type":"response.output_item.done","sequence_number":{},"output_index":0,"item":{}}})",
          sequence++, item)));
  out.push_back(named_event(
      "response.completed",
      fmt::format(
          R"({{"type":"response.completed","sequence_number":{},"response":{{"id":"resp_bench","object":"response","created_at":{},"status":"completed","model":"{}","output":[{}],"usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{}}}}}}})",
          sequence++, kCreated, kModel, item, kInputTokens, kOutputTokens,
          kInputTokens + kOutputTokens)));
  return assemble(std::move(out));
}

// message_start, block start, deltas, block stop, message_delta, message_stop
StreamAnswer messages_stream(std::size_t events) {
  // Five framing events; a total of 8 leaves 3 deltas.
  const std::size_t deltas = events - 5;
  std::vector<std::string> out;
  // Input tokens are reported here and an output count of 1 to begin with; the final output count
  // follows in message_delta.
  out.push_back(named_event(
      "message_start",
      fmt::format(
          R"({{"type":"message_start","message":{{"id":"msg_bench","type":"message","role":"assistant","model":"{}","content":[],"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":{},"output_tokens":1}}}}}})",
          kModel, kInputTokens)));
  out.push_back(named_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (std::size_t k = 0; k < deltas; ++k) {
    out.push_back(named_event(
        "content_block_delta",
        fmt::format(
            R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
            delta_text(k))));
  }
  out.push_back(named_event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  out.push_back(named_event(
      "message_delta",
      fmt::format(
          R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn","stop_sequence":null}},"usage":{{"output_tokens":{}}}}})",
          kOutputTokens)));
  out.push_back(named_event("message_stop", R"({"type":"message_stop"})"));
  return assemble(std::move(out));
}

}  // namespace

// The query is cut off first, so "/v1/messages?beta=true" still matches by its ending. The match
// is exact in case and a trailing slash defeats it, which leads to Chat.
Wire wire_of_path(std::string_view target) {
  if (auto query = target.find('?'); query != std::string_view::npos)
    target = target.substr(0, query);
  if (target.ends_with("/responses")) return Wire::Responses;
  if (target.ends_with("/messages")) return Wire::Messages;
  return Wire::Chat;
}

std::string_view to_string(Wire wire) {
  switch (wire) {
    case Wire::Chat:
      return "chat";
    case Wire::Responses:
      return "responses";
    case Wire::Messages:
      return "messages";
  }
  // Reached only by a value outside the enumerators; gives the same name as the default protocol.
  return "chat";
}

// Smaller totals are raised to 8, which keeps the delta counts of the stream builders above zero.
Answers build_answers(std::size_t events) {
  if (events < 8) events = 8;
  Answers answers;
  // Slots 0, 1 and 2 follow the order of the Wire enumerators, since the server indexes with the
  // enum's value. Reordering Wire means reordering these lines.
  answers.json[0] = chat_json();
  answers.json[1] = responses_json();
  answers.json[2] = messages_json();
  answers.stream[0] = chat_stream(events);
  answers.stream[1] = responses_stream(events);
  answers.stream[2] = messages_stream(events);
  answers.health = json_answer(R"({"status":"ok"})");
  const std::string_view missing = R"({"error":{"message":"not found"}})";
  // Written out separately because json_answer() always gives status 200.
  answers.not_found = fmt::format(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      missing.size(), missing);
  return answers;
}

}  // namespace vantrel::bench
