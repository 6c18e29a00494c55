#pragma once
// Helpers shared by the fuzz targets: reading the input as JSON the way the
// gateway does, walking the protocols, and stopping loudly when a property
// does not hold (libFuzzer records the input that got there).

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::fuzz {

namespace bj = boost::json;
using protocol::Protocol;

inline constexpr Protocol kProtocols[] = {Protocol::ChatCompletions, Protocol::Responses,
                                          Protocol::Messages};

inline const char* name(Protocol p) {
  switch (p) {
    case Protocol::ChatCompletions:
      return "chat";
    case Protocol::Responses:
      return "responses";
    case Protocol::Messages:
      return "messages";
  }
  return "?";
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as a JSON value, through the same depth-limited parser that
// reads agents' and upstreams' bodies.
inline std::optional<bj::value> parse_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// `bytes` cut into chunks of the given lengths, used in turn; a length of 0
// is an empty chunk. No lengths, or only zeros: the bytes in one chunk.
inline std::vector<std::string_view> split(std::string_view bytes,
                                           const std::vector<std::size_t>& lengths) {
  std::size_t sum = 0;
  for (std::size_t length : lengths) sum += length;
  if (sum == 0) return {bytes};
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0, k = 0; at < bytes.size(); ++k) {
    const std::size_t length = std::min(lengths[k % lengths.size()], bytes.size() - at);
    chunks.push_back(bytes.substr(at, length));
    at += length;
  }
  return chunks;
}

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) property_failed(what, detail);
}

// The same with the detail made only when the property fails: `detail` is
// a callable returning text.
template <typename Detail>
requires std::is_invocable_v<Detail>
void require(bool holds, std::string_view what, Detail&& detail) {
  if (!holds) property_failed(what, std::string(detail()));
}

}  // namespace vantrel::fuzz
