#pragma once
// The request headers that the gateway hands to inspection and to the
// traffic capture, kept free of the HTTP server's own types.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::traffic {

// Header fields in arrival order. A name may repeat; lookups return the
// first value, names compared ignoring ASCII case.
class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

  // The first value of `name`, or none. Values are bytes as received; callers
  // that need text check them with `is_visible_text`.
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when every byte is visible ASCII (space to tilde) or a tab: the only
// header values the gateway reads as text.
bool is_visible_text(std::string_view value);

// `get` when the value is visible text, else none.
std::optional<std::string_view> text_header(const HeaderMap& headers, std::string_view name);

}  // namespace vantrel::traffic
