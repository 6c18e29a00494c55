#pragma once
// The header fields of one HTTP message, the one type the gateway's server,
// handlers, inspection and capture share.
//
// Names keep the case they arrived or were set with and compare without
// regard to ASCII case; values are bytes, kept exactly (they need not be
// UTF-8). Order is kept, repeated names included. Not synchronised: a
// request's headers belong to the task that serves it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_token.hpp"

namespace vantrel::http {

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

  // The first value of `name`; null when absent. Invalidated by any change.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The same first value, as a view.
  std::optional<std::string_view> get(std::string_view name) const {
    const std::string* value = find(name);
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }

  // Appends a field, keeping any others of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field at the first one's place
  // (appended when there was none).
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace vantrel::http
