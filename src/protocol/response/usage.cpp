#include <boost/json/object.hpp>

#include "protocol/response/completion.hpp"
#include "protocol/response/members.hpp"

namespace vantrel::protocol::response {

using detail::at_pointer;
using detail::member;
using detail::saturating_add;
using detail::unsigned_of;

void Usage::read(const bj::value& usage, Protocol upstream) {
  if (!usage.is_object()) return;
  const bool chat = upstream == Protocol::ChatCompletions;

  const std::optional<std::uint64_t> in =
      unsigned_of(member(usage, chat ? "prompt_tokens" : "input_tokens"));
  if (in) input = *in;
  if (auto out = unsigned_of(member(usage, chat ? "completion_tokens" : "output_tokens")))
    output = *out;

  // The first candidate that is present decides, even when it is null: a
  // later spelling of the same count is never mixed in.
  const bj::value* cache = at_pointer(&usage, "/prompt_tokens_details/cached_tokens");
  if (!cache) cache = at_pointer(&usage, "/input_tokens_details/cached_tokens");
  if (!cache) cache = member(usage, "cache_read_input_tokens");
  if (auto n = unsigned_of(cache)) cached = *n;

  // A messages upstream reports cache reads and writes apart from
  // "input_tokens"; the neutral input holds all three. The sum is rebuilt
  // only when "input_tokens" itself was just taken, so that re-reading an
  // object, or a stream's later object without a usable input count, never
  // adds the cache a second time.
  if (upstream == Protocol::Messages && in) {
    const std::uint64_t creation =
        unsigned_of(member(usage, "cache_creation_input_tokens")).value_or(0);
    input = saturating_add(saturating_add(input, cached), creation);
  }
}

bj::value Usage::value(Protocol client) const {
  const std::uint64_t total = saturating_add(input, output);
  switch (client) {
    case Protocol::ChatCompletions:
      return bj::object{
          {"prompt_tokens", input},
          {"completion_tokens", output},
          {"total_tokens", total},
          {"prompt_tokens_details", bj::object{{"cached_tokens", cached}}},
      };
    case Protocol::Responses:
      return bj::object{
          {"input_tokens", input},
          {"output_tokens", output},
          {"total_tokens", total},
          {"input_tokens_details", bj::object{{"cached_tokens", cached}}},
          {"output_tokens_details", bj::object{{"reasoning_tokens", std::uint64_t{0}}}},
      };
    case Protocol::Messages:
      // Messages clients count cache reads apart from "input_tokens"; cache
      // writes have no counter of their own here and stay inside it.
      return bj::object{
          {"input_tokens", cached > input ? std::uint64_t{0} : input - cached},
          {"output_tokens", output},
          {"cache_read_input_tokens", cached},
          {"cache_creation_input_tokens", std::uint64_t{0}},
      };
  }
  return nullptr;
}

}  // namespace vantrel::protocol::response
