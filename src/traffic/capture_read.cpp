// How the capture reads upstream bodies: a kept JSON body, or an event
// stream scanned line by line, and the JSON documents found in either.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "common/json.hpp"
#include "traffic/capture.hpp"

namespace vantrel::traffic {

namespace {

const bj::value* member(const bj::value* value, std::string_view key) {
  const bj::object* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

// The first element, as the JSON pointer token "0" finds it: in an array
// by position, in an object by the key "0".
const bj::value* first_element(const bj::value* value) {
  if (const bj::array* array = value ? value->if_array() : nullptr) {
    return array->empty() ? nullptr : &array->front();
  }
  return member(value, "0");
}

std::string_view string_of(const bj::value* value) {
  const bj::string* s = value ? value->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view{};
}

bool non_empty_string(const bj::value* value) {
  const bj::string* s = value ? value->if_string() : nullptr;
  return s && !s->empty();
}

std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether one streamed document carries answer content, in any of the
// three protocols' delta shapes.
bool carries_content(const bj::value& doc, std::string_view type) {
  const bj::value* delta = member(first_element(member(&doc, "choices")), "delta");
  if (non_empty_string(member(delta, "content"))) return true;
  if (const bj::value* calls = member(delta, "tool_calls");
      calls && calls->is_array() && !calls->get_array().empty()) {
    return true;
  }
  if ((type == "response.output_text.delta" || type == "response.function_call_arguments.delta") &&
      non_empty_string(member(&doc, "delta"))) {
    return true;
  }
  if (type == "content_block_delta") {
    const bj::value* block = member(&doc, "delta");
    const bj::value* text = member(block, "text");
    return non_empty_string(text ? text : member(block, "partial_json"));
  }
  return false;
}

// Whether an event's JSON text may hold anything `Capture::value` reads once
// the answer's first content has been seen: an error, a status, an ending
// type, or a usage or finish reason that is not null. Most events of a long
// answer are content deltas that hold none of these and are then not
// parsed at all. Any mention of the names counts (a text that merely
// contains the word is parsed), and so does any \u escape, which could
// spell one of the keys.
bool may_hold_outcome(std::string_view data) {
  if (data.find("\\u") != std::string_view::npos) return true;
  for (std::string_view word : {"error", "status", "message_stop", "response.completed",
                                "response.incomplete", "response.failed"}) {
    if (data.find(word) != std::string_view::npos) return true;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::string_view key : {"\"usage\"", "\"finish_reason\""}) {
    for (std::size_t at = data.find(key); at != std::string_view::npos;
         at = data.find(key, at + 1)) {
      std::size_t i = at + key.size();
      while (i < data.size() && space(data[i])) ++i;
      if (i == data.size() || data[i] != ':') return true;  // not a key: decide by parsing
      ++i;
      while (i < data.size() && space(data[i])) ++i;
      if (data.substr(i, 4) != "null") return true;
    }
  }
  return false;
}

}  // namespace

void Capture::bytes(std::string_view chunk) {
  arrived(chunk);
  if (sse_) {
    stream_bytes(chunk);
    return;
  }
  if (overflowed_ || buffer_.size() + chunk.size() > kMaxKeptBody) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    overflowed_ = true;
    return;
  }
  buffer_.append(chunk);
}

// Scans a stream chunk a line at a time; a line may span chunks, so the
// current line lives in `buffer_`.
void Capture::stream_bytes(std::string_view chunk) {
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    const std::size_t length =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data())
              : chunk.size();
    const std::string_view part = chunk.substr(0, length);
    if (!overflowed_) {
      if (buffer_.size() + part.size() > kMaxStreamLine) {
        buffer_.clear();
        overflowed_ = true;
      } else {
        buffer_.append(part);
      }
    }
    if (!found) return;
    end_line();
    chunk.remove_prefix(length + 1);
  }
}

void Capture::end_line() {
  if (overflowed_) {
    buffer_.clear();
    overflowed_ = false;
    return;
  }
  std::string line = std::move(buffer_);
  buffer_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();

  if (line.empty()) {
    end_event();
    return;
  }
  constexpr std::string_view kData = "data:";
  if (!std::string_view(line).starts_with(kData)) return;
  std::string_view payload = std::string_view(line).substr(kData.size());
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload.size() + event_data_.size() > kMaxEventData) return;
  if (!event_data_.empty()) event_data_ += '\n';
  event_data_.append(payload);
}

void Capture::end_event() {
  const std::string data = std::exchange(event_data_, std::string());
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  if (log_.first_content_ms && !may_hold_outcome(data)) return;
  if (auto document = json::parse(data)) value(*document);
}

void Capture::end_body() {
  if (sse_) return;
  if (!buffer_.empty()) {
    if (auto document = json::parse(buffer_)) value(*document);
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void Capture::arrived(std::string_view chunk) {
  if (!chunk.empty() && !log_.first_byte_ms) log_.first_byte_ms = ms_since(started_);
}

void Capture::whole_body(std::size_t size, const bj::value* document) {
  buffer_.clear();
  if (overflowed_ || size > kMaxKeptBody) {
    overflowed_ = true;
    return;
  }
  if (document) value(*document);
}

void Capture::value(const bj::value& doc) {
  const std::string_view type = string_of(member(&doc, "type"));

  if (sse_ && carries_content(doc, type) && !log_.first_content_ms) {
    log_.first_content_ms = ms_since(attempt_started_);
  }

  const bj::value* error = member(&doc, "error");
  if ((error && !error->is_null()) || type == "error" || type == "response.failed") {
    log_.error = std::string(kUpstreamApiError);
  }
  if (string_of(member(member(&doc, "response"), "status")) == "failed") {
    log_.error = std::string(kUpstreamResponseFailed);
  }

  if (type == "message_stop" || type == "response.completed" || type == "response.incomplete" ||
      type == "response.failed") {
    done_ = true;
  }

  if (sse_ && protocol_ == protocol::Protocol::ChatCompletions) {
    if (const bj::value* choices = member(&doc, "choices"); choices && choices->is_array()) {
      for (const bj::value& choice : choices->get_array()) {
        if (!non_empty_string(member(&choice, "finish_reason"))) continue;
        const std::uint64_t index = unsigned_of(member(&choice, "index")).value_or(0);
        if (index < choice_count_) finished_choices_.insert(index);
      }
      if (finished_choices_.size() == choice_count_) done_ = true;
    }
  }

  const bj::value* usage = member(&doc, "usage");
  if (!usage) usage = member(member(&doc, "message"), "usage");
  if (!usage) usage = member(member(&doc, "response"), "usage");
  if (!usage || !usage->is_object()) return;

  // The first spelling present decides, even when its value is unusable.
  const auto count = [&](std::string_view first, std::string_view second) {
    const bj::value* v = member(usage, first);
    return unsigned_of(v ? v : member(usage, second));
  };
  const std::optional<std::uint64_t> input = count("prompt_tokens", "input_tokens");
  const std::optional<std::uint64_t> output = count("completion_tokens", "output_tokens");

  const bj::value* cached = member(member(usage, "prompt_tokens_details"), "cached_tokens");
  if (!cached) cached = member(member(usage, "input_tokens_details"), "cached_tokens");
  if (!cached) cached = member(usage, "cache_read_input_tokens");
  if (auto n = unsigned_of(cached)) log_.cache_read_tokens = *n;
  if (auto n = unsigned_of(member(usage, "cache_creation_input_tokens")))
    log_.cache_write_tokens = *n;

  if (input) {
    // A messages upstream counts cache reads and writes apart from its
    // input; the record's input holds all three.
    std::uint64_t total = *input;
    if (protocol_ == protocol::Protocol::Messages) {
      total =
          saturating_add(saturating_add(total, log_.cache_read_tokens), log_.cache_write_tokens);
    }
    log_.input_tokens = total;
  }
  if (output) log_.output_tokens = *output;

  if (!sse_ || (input && output && protocol_ == protocol::Protocol::ChatCompletions) ||
      type == "response.completed" || type == "response.incomplete" || type == "message_delta") {
    usage_final_ = true;
  }
}

}  // namespace vantrel::traffic
