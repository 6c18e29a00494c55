#pragma once
// Trimming of user-typed texts (ids, names, keys) before they are checked or
// stored.

#include <string>
#include <string_view>

namespace vantrel::config {

// `text` without the Unicode white space (the White_Space property) at both
// ends. The text is UTF-8; a malformed sequence counts as not white space.
std::string_view trim(std::string_view text);
inline std::string trimmed(std::string_view text) {
  return std::string(trim(text));
}

}  // namespace vantrel::config
