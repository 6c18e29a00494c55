#pragma once
// The neutral, protocol-free form of a conversation while a request is
// converted: what the client reader produces and the target encoder consumes.
// Plain values; copying one copies every text and nested list.

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::protocol::request {

// One piece of content of a message.
struct Part {
  struct Text {
    std::string text;  // may be empty
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string url;  // an ordinary URL or a base64 data URL, as read or as built from a source
    bool operator==(const Image&) const = default;
  };
  struct File {
    std::string filename;
    std::string data;  // always begins with "data:application/pdf;base64,"
    bool operator==(const File&) const = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the client sent it, unchecked
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string id;  // the tool call it answers
    // May itself hold tool calls or results; the reader allows that and every
    // encoder refuses it. Nesting is bounded by the reader.
    std::vector<Part> content;
    bool is_error = false;
    bool operator==(const ToolResult&) const;
  };

  Part(Text t) : kind(std::move(t)) {}
  Part(Image i) : kind(std::move(i)) {}
  Part(File f) : kind(std::move(f)) {}
  Part(ToolCall c) : kind(std::move(c)) {}
  Part(ToolResult r) : kind(std::move(r)) {}

  bool operator==(const Part&) const = default;

  std::variant<Text, Image, File, ToolCall, ToolResult> kind;
};

inline bool Part::ToolResult::operator==(const ToolResult& other) const {
  return id == other.id && content == other.content && is_error == other.is_error;
}

// One turn of the conversation. `role` is kept as the client sent it, apart
// from the fixed roles the reader gives to system prompts, tool calls and
// tool results; which roles a target admits is the encoder's decision.
struct Message {
  std::string role;
  std::vector<Part> parts;  // may be empty
  bool operator==(const Message&) const = default;
};

}  // namespace vantrel::protocol::request
