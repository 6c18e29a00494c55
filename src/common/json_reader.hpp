#pragma once
// A fast reader for the JSON the gateway reads most: agents' request bodies,
// long strings dense with escapes (source files, diffs, command output) in
// small objects and arrays of objects.
//
// It builds the very value Boost.JSON's parser builds (same kinds, strings,
// member order and duplicate-key handling, doubles bit for bit) and never
// reports an error of its own: on anything it does not handle itself (any
// syntax error, invalid UTF-8, an unpaired surrogate escape, nesting past the
// limit, a number with a fraction or exponent it cannot take over exactly)
// it gives up, and `json::parse` runs Boost's parser, which then produces the
// value or the error message.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel::json::detail {

namespace bj = boost::json;

// The value Boost.JSON's parser reads from `text` with `max_depth`, built in
// `storage`; nullopt when this reader gives up (always on invalid text,
// sometimes on valid text). Uses per-thread scratch space: safe to call from
// any number of threads at once.
[[nodiscard]] std::optional<bj::value> read_fast(std::string_view text, std::size_t max_depth,
                                                 bj::storage_ptr storage = {});

}  // namespace vantrel::json::detail
