#pragma once
// A JSON object written as compact text as it is built, its members in
// ascending byte order of their keys (as `json::write` writes a generic
// object), that keeps where each member's value lies, so that a member can
// still be read, replaced or added once the text is written.
//
// A converted request is written this way straight from the agent's parsed
// body: its large members (the conversation, the tools) go into the text as
// they are read, with no second document of the request built, while the
// gateway can still name another model or complete "stream_options" before
// the text is sent.

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::json {

namespace bj = boost::json;

class ObjectText {
 public:
  // Adds the member `key` at its place in key order, or replaces its value,
  // with `value` written as `json::write` writes it.
  void set(std::string_view key, const bj::value& value);
  // The same with the value's JSON text, written already.
  void set_text(std::string_view key, std::string_view value);

  // Starts the member `key`, which must sort after every member present,
  // and returns the text to append its value to, in place; `close` ends the
  // member, before any other call.
  std::string& open(std::string_view key);
  void close();

  // The JSON text of the member `key`'s value; none when absent. Valid until
  // the next change.
  std::optional<std::string_view> find(std::string_view key) const;

  // The object's JSON text.
  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  struct Member {
    std::string key;
    std::size_t start;  // of the member's text, at its quoted key
    std::size_t begin;  // of its value
    std::size_t end;    // just after its value
  };

  // The member `key`, or the first one whose key sorts after it (the end
  // when there is none).
  std::vector<Member>::const_iterator place(std::string_view key) const;
  // Moves the members from `from` on by `delta` bytes.
  void shift(std::size_t from, std::ptrdiff_t delta);

  std::string text_ = "{}";
  std::vector<Member> members_;  // in key order, as in the text
};

}  // namespace vantrel::json
