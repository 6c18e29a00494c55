#include "common/array_text.hpp"

#include <boost/json/parser.hpp>

#include "common/json.hpp"

namespace vantrel::json {

namespace {

// The index of the first character at or after `at` that is not JSON
// whitespace.
std::size_t skip_whitespace(const std::string& text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
    ++at;
  return at;
}

}  // namespace

Result<void> ArrayText::for_each(const std::function<Result<void>(const bj::value&)>& visit) const {
  std::size_t at = skip_whitespace(text_, 0);
  if (at == text_.size() || text_[at] != '[') return fail("invalid JSON: expected an array");
  at = skip_whitespace(text_, at + 1);
  if (at < text_.size() && text_[at] == ']') return {};
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::parser parser({}, options);
  for (;;) {
    // The parser reads one value and stops after it (and the whitespace
    // that follows), wherever the array goes on. A value that runs to the
    // end of the text is unfinished: the array's bracket must follow it.
    parser.reset();
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(text_.data() + at, text_.size() - at, ec);
    if (!ec && at + used >= text_.size()) ec = bj::error::incomplete;
    if (ec) return failf("invalid JSON: {}", ec.message());
    VANTREL_TRY_VOID(visit(parser.release()));
    at = skip_whitespace(text_, at + used);
    if (at < text_.size() && text_[at] == ',') {
      at = skip_whitespace(text_, at + 1);
      continue;
    }
    if (at < text_.size() && text_[at] == ']') return {};
    return fail("invalid JSON: expected ',' or ']' in an array");
  }
}

}  // namespace vantrel::json
