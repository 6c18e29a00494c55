#pragma once
// Upstream event streams as providers send them, and what the stream bridge
// makes of them, for the streaming tests in process and end to end.

#include <fmt/format.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"
#include "protocol/response/completion.hpp"
#include "protocol/stream/converted_stream.hpp"

namespace vantrel::testing {

using protocol::Protocol;

inline std::string chat_chunk(std::string_view delta, std::string_view finish = "null") {
  return fmt::format(
      "data: "
      "{{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up-m1\","
      "\"choices\":[{{\"index\":0,\"delta\":{},\"finish_reason\":{}}}]}}\n\n",
      delta, finish);
}

// A chat-completions stream as upstreams send it: role, two text deltas,
// the finish reason, the usage chunk and the end marker.
inline std::vector<std::string> chat_events() {
  return {
      chat_chunk(R"({"role":"assistant","content":""})"),
      chat_chunk(R"({"content":"Hel"})"),
      chat_chunk(R"({"content":"lo"})"),
      chat_chunk("{}", "\"stop\""),
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up-m1\","
      "\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":2,\"total_tokens\":12}}"
      "\n\n",
      "data: [DONE]\n\n"};
}

inline std::vector<std::string> messages_events() {
  return {
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"up-m1\",\"content\":[],\"stop_reason\":null,"
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n",
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      // Two frames in one chunk.
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":2}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Ids and clock readings of a converted stream are made afresh per stream.
inline std::string normalized(std::string text) {
  static const std::regex kId("resp_[0-9a-f]{32}");
  static const std::regex kCreated("\"(created|created_at)\":[0-9]+");
  text = std::regex_replace(text, kId, "resp_ID");
  return std::regex_replace(text, kCreated, "\"$1\":0");
}

// What the stream bridge itself makes of `events` for an agent of `client`.
// `interrupted`: the upstream read fails after the last event instead of
// ending.
inline std::string bridged(const std::vector<std::string>& events, Protocol upstream,
                           Protocol client, std::string model, bool interrupted = false) {
  protocol::stream::Bridge bridge(protocol::response::Completion::create(std::move(model)), {},
                                  upstream, client);
  protocol::stream::ConvertedStream stream(std::move(bridge), nullptr);
  std::string out = stream.open();
  for (const auto& e : events) out += stream.push(e);
  out += interrupted ? stream.interrupt() : stream.end();
  return out;
}

}  // namespace vantrel::testing
