/*
 * Checks how JSON text becomes a RoutePreviewInput and how one is written back. The reading tests
 * go through the local read helper, which parses the text to a node and then converts the node, so
 * syntax errors and shape errors arrive in the same Result. An input may be an object with named
 * keys or an array in field order, and the refusal table pins the exact error wording. The writing
 * test expects the object form.
 */
#include "router/input/route_preview_input.hpp"

#include <gtest/gtest.h>

namespace vantrel::router {
namespace {

Result<RoutePreviewInput> read(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(node.error());
  return json::from_node<RoutePreviewInput>(*node);
}

TEST(RoutePreviewInputJson, ObjectForm) {
  // The key "extra" matches no field and is skipped without an error.
  auto in = read(R"({"prompt":"hi","endpoint":"responses","requires_tools":true,
                     "requires_vision":false,"estimated_context_tokens":12,
                     "requested_model":"vantrel/auto","extra":[1]})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(*in, (RoutePreviewInput{"hi", "responses", true, false, 12, "vantrel/auto"}));

  // An absent requested_model and an explicit null both give an empty optional.
  for (const char* no_model : {R"({"prompt":"","endpoint":"e","requires_tools":false,
                                   "requires_vision":false,"estimated_context_tokens":0})",
                               R"({"prompt":"","endpoint":"e","requires_tools":false,
                                   "requires_vision":false,"estimated_context_tokens":0,
                                   "requested_model":null})"}) {
    auto r = read(no_model);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->requested_model);
  }
}

TEST(RoutePreviewInputJson, ArrayForm) {
  // Elements are matched by position, so the one optional field, requested_model, has to come last
  // to be left out.
  auto five = read(R"(["p","messages",false,true,7])");
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, (RoutePreviewInput{"p", "messages", false, true, 7, std::nullopt}));
  auto six = read(R"(["p","messages",false,true,7,"m1"])");
  ASSERT_TRUE(six) << six.error().message();
  EXPECT_EQ(six->requested_model, "m1");
}

TEST(RoutePreviewInputJson, Refusals) {
  // Array elements are converted before the length is judged: ["p","e",1,true] is also too short,
  // yet the error is about the 1 in third place. Too many elements get a wording of their own,
  // unlike the length 4 case.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"prompt":"","requires_tools":false,"requires_vision":false,"estimated_context_tokens":0})",
       "missing field `endpoint`"},
      {R"({"prompt":"","prompt":"","endpoint":"e","requires_tools":false,"requires_vision":false,
           "estimated_context_tokens":0})",
       "duplicate field `prompt`"},
      {R"({"prompt":"","endpoint":"e","requires_tools":"yes","requires_vision":false,
           "estimated_context_tokens":0})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"prompt":"","endpoint":"e","requires_tools":false,"requires_vision":false,
           "estimated_context_tokens":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["p","e",false,true])",
       "invalid length 4, expected struct RoutePreviewInput with 6 elements"},
      {R"(["p","e",false,true,1,null,3])", "invalid length 7, expected fewer elements in array"},
      {R"(["p","e",1,true])", "invalid type: integer `1`, expected a boolean"},
      {R"("prompt")", "invalid type: string \"prompt\", expected struct RoutePreviewInput"},
      {"null", "invalid type: null, expected struct RoutePreviewInput"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(RoutePreviewInputJson, WritesEveryKeyInOrder) {
  // An empty requested_model is written as null instead of being dropped, so the output has all
  // six keys.
  EXPECT_EQ(json::to_json(RoutePreviewInput{"a", "responses", true, false, 3, std::nullopt}),
            R"({"prompt":"a","endpoint":"responses","requires_tools":true,"requires_vision":false,)"
            R"("estimated_context_tokens":3,"requested_model":null})");
}

}  // namespace
}  // namespace vantrel::router
