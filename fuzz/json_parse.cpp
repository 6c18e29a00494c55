// The JSON parser every agent body, upstream answer and file goes through.
//
// Input: any bytes. Properties, at the usual nesting limit and at a small
// one:
// - `json::parse` gives exactly what Boost's parser gives: the same value
//   (kinds, doubles bit for bit, strings, member order, duplicate keys) or
//   the same error message;
// - the fast reader behind it never reads a text Boost refuses, and what it
//   reads is Boost's value;
// - parsing into an arena gives the same value, built in the arena.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "fuzz_support.hpp"
#include "support/json_identical.hpp"

using namespace vantrel;
namespace bj = boost::json;

namespace {

void check(std::string_view text, std::size_t max_depth) {
  bj::parse_options options;
  options.max_depth = max_depth;
  boost::system::error_code ec;
  const bj::value expected = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, options);

  const auto fast = json::detail::read_fast(text, max_depth);
  if (ec) {
    fuzz::require(!fast, "fast reader read a text Boost refuses", ec.message());
  } else if (fast) {
    fuzz::require(testing::identical(*fast, expected), "fast reader read another value than Boost",
                  [&] { return bj::serialize(*fast) + "\n----\n" + bj::serialize(expected); });
  }

  auto arena = bj::make_shared_resource<bj::monotonic_resource>();
  for (bj::storage_ptr storage : {bj::storage_ptr(), bj::storage_ptr(arena)}) {
    auto got = json::parse(text, max_depth, storage);
    if (ec) {
      fuzz::require(!got, "parse read a text Boost refuses", ec.message());
      fuzz::require(got.error().message() == "invalid JSON: " + ec.message(),
                    "parse words the error otherwise", got.error().message());
    } else {
      fuzz::require(got.has_value(), "parse refused a text Boost reads",
                    [&] { return got.error().message(); });
      fuzz::require(testing::identical(*got, expected), "parse read another value than Boost",
                    [&] { return bj::serialize(*got) + "\n----\n" + bj::serialize(expected); });
      fuzz::require(got->storage().get() == storage.get(), "value not built in the given storage");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check(text, json::kMaxDepth);
  check(text, 3);
  return 0;
}
