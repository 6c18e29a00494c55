/*
 * Turns KEY=VALUE text into a flat object of strings and back. Reading skips comments and lines
 * without "="; writing takes just those lines from the previous text and puts them ahead of the
 * sorted members. A key absent from the value therefore disappears from the file.
 */
#include "ownership/env_file.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

namespace {

bool is_comment(std::string_view line) {
  return utf8::first_non_space(line) == '#';
}

// Calls `each` with every line of `text`, without its "\n" and one "\r"
// before it. A final line without "\n" counts (keeping a "\r" it ends
// with); the empty text has none.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  std::size_t at = 0;
  // Text ending in "\n" yields no extra empty line, so repeated rewrites do not add blank lines.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      each(text.substr(at));
      return;
    }
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    at = end + 1;
  }
}

}  // namespace

bj::object parse_env(std::string_view text) {
  bj::object out;
  for_each_line(text, [&](std::string_view line) {
    if (is_comment(line)) return;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = utf8::trim(line.substr(0, eq));
    if (key.size() >= 7 && key.starts_with("export ")) key.remove_prefix(7);
    // Splits at the first "=" and keeps the rest raw, quotes and spaces included: "A=b=c" gives
    // "b=c".
    std::string_view value = line.substr(eq + 1);
    // For a repeated key the last line wins.
    out.insert_or_assign(bj::string_view(key.data(), key.size()),
                         bj::string(value.data(), value.size()));
  });
  return out;
}

std::string write_env(const bj::value& value, std::string_view previous) {
  std::vector<std::string> lines;
  for_each_line(previous, [&](std::string_view line) {
    if (is_comment(line) || line.find('=') == std::string_view::npos) {
      // Only an unterminated last line, or one ending "\r\r\n", still has a "\r" here.
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.emplace_back(line);
    }
  });
  if (const auto* object = value.if_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : *object) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (const auto* kv : members) {
      std::string line(kv->key());
      line += '=';
      // A value that is not a string leaves "KEY=" with nothing after it.
      if (const auto* s = kv->value().if_string()) line += std::string_view(*s);
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // With no lines at all the result is a single "\n".
  out += '\n';
  return out;
}

}  // namespace vantrel::ownership
