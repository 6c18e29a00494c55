#pragma once
// A JSON array kept as the text it was written as and read one element at a
// time: a conversation too large to hold as a document while it is routed
// and converted. Each element read is a document of its own, gone when its
// visit ends, so that only the text and one element are in memory at once.

#include <boost/json/value.hpp>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace vantrel::json {

namespace bj = boost::json;

class ArrayText {
 public:
  // `text`: one JSON array, as `json::write` or a writer of the same form
  // wrote it (read with the usual depth limit).
  explicit ArrayText(std::string text) : text_(std::move(text)) {}

  // Parses the elements in order and hands each to `visit`; stops at, and
  // returns, the first failure: the visit's, or the reader's when the text
  // is no array of JSON values.
  [[nodiscard]] Result<void> for_each(
      const std::function<Result<void>(const bj::value&)>& visit) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vantrel::json
