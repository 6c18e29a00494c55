// A refused request gives back every byte it allocated. Early returns from
// inside a braced initializer skip the destructors of the members already
// built, which leaks on every such refusal in a long-running gateway.
//
// This binary counts live heap allocations through a replaced global
// operator new/delete; the array and nothrow forms forward to these.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "test_support.hpp"

namespace {
std::atomic<long> live_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  live_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  live_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

TEST(RefusalMemory, RefusedResponsesItemsFreeWhatTheyRead) {
  // Long ids and roles, so that no string fits the small-string buffer.
  const std::string long_text(64, 'x');
  const std::string bodies[] = {
      // A tool output with a block no protocol carries (found by fuzzing).
      R"({"input":[{"type":"function_call_output","call_id":")" + long_text +
          R"(","output":[{"type":"bogus"}]}]})",
      R"({"input":[{"type":"custom_tool_call_output","call_id":")" + long_text +
          R"(","output":5}]})",
      // A message whose role is kept while its content is refused.
      R"({"input":[{"role":")" + long_text + R"(","content":[{"type":"bogus"}]}]})",
  };
  for (const std::string& text : bodies) {
    const bj::value body = parse_json(text);
    for (P target : {P::ChatCompletions, P::Messages}) {
      const long before = live_allocations.load();
      {
        auto result = convert_request(body, P::Responses, target, "up");
        EXPECT_FALSE(result) << text;
      }
      EXPECT_EQ(live_allocations.load(), before) << text;
    }
  }
}

}  // namespace
}  // namespace vantrel::protocol::request
