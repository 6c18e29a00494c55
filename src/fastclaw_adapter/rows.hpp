#pragma once
// What the FastClaw operations share: the constant SQL of each layout and
// the reading of a row's JSON data.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"

namespace vantrel::fastclaw_adapter::detail {

namespace bj = boost::json;

// Statements over `configs` that carry a layout's row filter. All constant
// text; values are bound (?1 kind, ?2 name; the insert below).
struct LayoutSql {
  std::string_view filter;
  // ?1 kind, ?2 name: id, data, enabled of the first global row.
  const char* select_row;
  // ?1 kind, ?2 name: data of the first enabled global row.
  const char* select_enabled_data;
  // ?1 id, ?2 kind, ?3 name, ?4 data: a new global row, enabled.
  const char* insert_row;
};

const LayoutSql& sql_for(Layout layout);

inline constexpr std::string_view kInvalidConfiguration = "Invalid FastClaw configuration";

// A row's data text as a JSON value (the reader's message on failure).
[[nodiscard]] Result<bj::value> parse_data(std::string_view text);
// The same, required to be an object.
[[nodiscard]] Result<bj::object> parse_object(std::string_view text);

// The URL in the member "apiBase" of `value`, when it is a string that reads
// as a URL: its host and explicit port.
struct Endpoint {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<Endpoint> api_base(const bj::value& value);

}  // namespace vantrel::fastclaw_adapter::detail
