/*
 * Runs whole request bodies through convert_request and compares the tool-related part of the
 * result, or the refusal message, with exact text. Most tables go through one helper that cuts a
 * converted body down to its tool members, while tests that also look at the messages or the alias
 * map call convert_request themselves. The namespace tests start from Responses bodies, whose
 * grouped tools become flat ones under hashed names. The later tables take tool definitions, tool
 * choice and the parallel-call flag across pairs of client and target protocol. Expected texts are
 * compared as strings, so they must list their keys in sorted order.
 */
#include "protocol/request/tools.hpp"

#include <gtest/gtest.h>

#include "protocol/request/namespace_tools.hpp"
#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// Converts and keeps only the tool-related members of the converted body.
std::string tool_members(std::string_view body, P client, P target) {
  // The failure text has the same form that refusal() builds, so one expected column in a table
  // can hold either a converted body or a refusal.
  auto result = convert_request(parse_json(body), client, target, "up");
  if (!result) return "error: " + result.error().message();
  const bj::object converted = members(*result);
  bj::object kept;
  // A member missing from the converted body is left out here too, so an expected "{}" means that
  // none of the three was written. The order of this list does not reach the output: json::write
  // sorts, which is why parallel_tool_calls comes before tool_choice in the expected texts.
  for (const char* key : {"tools", "tool_choice", "parallel_tool_calls"}) {
    if (auto* v = converted.if_contains(key)) kept[key] = *v;
  }
  return json::write(kept);
}

// An alias is "vn_" and 60 hex digits, 63 characters in all, so the last 4 of the 64 digits of a
// SHA-256 are cut off. The digests are written out as literals, so a change to the hashed bytes or
// to the cut fails here instead of silently renaming tools.
TEST(NamespaceAlias, IsTruncatedSha256OfNamespaceZeroByteAndName) {
  ToolMap map;
  const std::string alias = namespace_alias("github", "create_issue", map);
  EXPECT_EQ(alias, "vn_5b9912e694bb311f19e7ae135eeb21a45e827b0383d5541da680988adfe6");
  EXPECT_EQ(alias.size(), 63u);
  // Swapping the two parts must give another alias, since the order of namespace and name counts.
  // This call also records its alias in the map, which makes the size below 2.
  EXPECT_EQ(namespace_alias("create_issue", "github", map),
            "vn_63f7c38471a018b73019ea089dd56e81bfff179959b5d0875c1f86eeb6ea");
  const std::pair<std::string, std::string> pair("github", "create_issue");
  EXPECT_EQ(map.aliases.at(alias), pair);
  EXPECT_EQ(map.aliases.size(), 2u);
  // Asking again for a known pair returns the same alias and adds no second entry, so definitions,
  // calls and tool_choice can each ask for it on their own.
  EXPECT_EQ(namespace_alias("github", "create_issue", map), alias);
  EXPECT_EQ(map.aliases.size(), 2u);
}

// The namespace appears in each place the conversion has to handle: a group of definitions, an
// earlier call, a call output and tool_choice. The group holds one function and one custom tool,
// and "shell" stands outside it to show that plain names are kept.
constexpr const char* kNamespaceBody = R"({
  "tools": [
    {"type": "namespace", "name": "mcp__fs", "description": "Files",
     "tools": [{"type": "function", "name": "read", "description": "Read one", "parameters": {"type": "object"}, "strict": true},
               {"type": "custom", "name": "patch"}]},
    {"type": "function", "name": "shell"}
  ],
  "input": [
    {"type": "function_call", "namespace": "mcp__fs", "name": "read", "call_id": "c1", "arguments": "{}"},
    {"type": "function_call_output", "call_id": "c1", "namespace": "ignored", "output": "ok"},
    {"type": "function_call", "name": "shell", "call_id": "c2", "arguments": "{}"}
  ],
  "tool_choice": {"type": "function", "namespace": "mcp__fs", "name": "read"}
})";

// The alias of "read" is a literal and must turn up in the definition, the earlier call and
// tool_choice alike. If one of them kept the plain name, the upstream would see a call or a choice
// for a tool that is not defined.
TEST(Flattening, NamespaceToolsBecomeAliasedToolsEverywhere) {
  const std::string read = "vn_9d922f06df25dcb14e6f8692f9d6c05891ca59cd79e380dbea1b5a406e59";
  auto first = convert_request(parse_json(kNamespaceBody), P::Responses, P::ChatCompletions, "up");
  ASSERT_TRUE(first) << first.error().message();
  // This works on the map of the conversion itself. The pair has the same alias there, so the call
  // leaves the map with the two entries compared below.
  const std::string patch = namespace_alias("mcp__fs", "patch", first->tool_map);
  // A flattened description is built as namespace.name, a colon, the namespace's description, a
  // line break and the tool's own description. "patch" has none of its own, so its text ends in
  // the break. Inside the raw strings \n is the JSON escape, not a real line break. The custom
  // tool turns into a function with one required string, "input", and the namespace on the call
  // output leaves no trace.
  EXPECT_EQ(
      first->body.text(),
      R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":")" +
          read +
          R"("},"id":"c1","type":"function"}]},{"content":"ok","role":"tool","tool_call_id":"c1"},)"
          R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"shell"},"id":"c2","type":"function"}]}],)"
          R"("model":"up","stream":false,"tool_choice":{"function":{"name":")" +
          read +
          R"("},"type":"function"},)"
          R"("tools":[{"function":{"description":"mcp__fs.read: Files\nRead one","name":")" +
          read +
          R"(","parameters":{"type":"object"},"strict":true},"type":"function"},)"
          R"({"function":{"description":"mcp__fs.patch: Files\n","name":")" +
          patch +
          R"(","parameters":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}},"type":"function"},)"
          R"({"function":{"description":"","name":"shell","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
  // The custom tool is recorded under its alias, the name the upstream gets to see, and not as
  // "patch". "read" and "shell" are function tools and must not be in the set.
  EXPECT_EQ(first->tool_map.custom_tools, std::set<std::string>{patch});
  // Each alias leads back to its namespace and name. "shell" had no namespace, so it has no entry.
  const std::map<std::string, std::pair<std::string, std::string>> aliases = {
      {read, {"mcp__fs", "read"}}, {patch, {"mcp__fs", "patch"}}};
  EXPECT_EQ(first->tool_map.aliases, aliases);

  // The same request converted again, for another target, gives the same names.
  auto second = convert_request(parse_json(kNamespaceBody), P::Responses, P::Messages, "up");
  ASSERT_TRUE(second);
  // The map must not depend on the target protocol; only the form of the body does. For Messages
  // the same choice is written flat, with type "tool" and the alias as its name.
  EXPECT_EQ(second->tool_map, first->tool_map);
  EXPECT_EQ(json::write(members(*second).at("tool_choice")),
            R"({"name":")" + read + R"(","type":"tool"})");
}

// Each body breaks one rule of flattening, or two where the order of the checks matters, and the
// expected text shows which check answers first.
TEST(Flattening, Refusals) {
  struct Case {
    const char* body;
    std::string expected;
  };
  // Names are compared across kinds after flattening, so a function "a" and a custom tool "a"
  // collide. The long vn_ name is the alias of github and create_issue, so a plain tool of that
  // name collides with the flattened one. Calls and choices that give a namespace need a name as
  // well, because the alias is made from both.
  const Case cases[] = {
      {R"({"tools":[{"type":"namespace","tools":[]}]})", refusal(missing("name"))},
      {R"({"tools":[{"type":"namespace","name":"ns"}]})",
       refusal("Namespace tools must be an array")},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":{}}]})",
       refusal("Namespace tools must be an array")},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"namespace","name":"x","tools":[]}]}]})",
       refusal(unsupported("nested namespace tool type"))},
      {R"({"tools":[{"type":"namespace","name":"ns","tools":[{"type":"function"}]}]})",
       refusal(missing("name"))},
      {R"({"tools":[{"type":"function","name":"a"},{"type":"custom","name":"a"}]})",
       refusal("Conflicting tool names after namespace conversion")},
      // Hosted tools without names conflict before their kinds are looked at.
      {R"({"tools":[{"type":"web_search"},{"type":"file_search"}]})",
       refusal("Conflicting tool names after namespace conversion")},
      {R"({"tools":[{"type":"function","name":"vn_5b9912e694bb311f19e7ae135eeb21a45e827b0383d5541da680988adfe6"},
                    {"type":"namespace","name":"github","tools":[{"type":"function","name":"create_issue"}]}]})",
       refusal("Conflicting tool names after namespace conversion")},
      {R"({"input":[{"type":"custom_tool_call","namespace":"ns","call_id":"c"}]})",
       refusal(missing("name"))},
      {R"({"tool_choice":{"type":"function","namespace":"ns"}})", refusal(missing("name"))},
      // A namespace conflict is found before any feature check.
      {R"({"background":true,"tools":[{"type":"function","name":"a"},{"type":"function","name":"a"}]})",
       refusal("Conflicting tool names after namespace conversion")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_members(c.body, P::Responses, P::Messages), c.expected) << c.body;
}

// An empty group adds no tools, and then no "tools" member is written at all. An empty namespace
// on a call counts as none, so the call keeps its plain name. The "{}" shows only that nothing was
// refused, since the call itself ends up in the messages.
TEST(Flattening, EmptyNamespacesAndPlainItemsPassUntouched) {
  EXPECT_EQ(tool_members(R"({"tools":[{"type":"namespace","name":"ns","tools":[]}],
                              "input":[{"type":"function_call","namespace":"","name":"plain","call_id":"c"}]})",
                         P::Responses, P::ChatCompletions),
            "{}");
  // This body is converted directly because the map and the messages are checked too. A "tools"
  // value that is not an array is dropped without a refusal, and the missing arguments of the call
  // become an empty string.
  auto result = convert_request(
      parse_json(
          R"({"tools":"not a list","input":[{"type":"function_call","name":"plain","call_id":"c"}]})"),
      P::Responses, P::ChatCompletions, "up");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tool_map.empty());
  EXPECT_FALSE(result->body.find("tools"));
  EXPECT_EQ(
      std::string(*result->body.find("messages")),
      R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"plain"},"id":"c","type":"function"}]}])");
}

// Covers how a definition is rewritten for each target, and which tool kinds each client protocol
// may send.
TEST(ToolDefinitions, PerClientAndTarget) {
  struct Case {
    P client;
    P target;
    const char* body;
    std::string expected;
  };
  // A missing schema becomes an object schema without properties, while a given one is kept as it
  // is, even null or {}. "strict" is carried to Responses, null included, but not to Messages, and
  // a description that is not a string becomes "". The kind "custom" depends on the client: from
  // Messages it is an ordinary tool with a schema, from Responses a free-text tool that gets the
  // "input" schema, and from Chat Completions it is refused.
  const Case cases[] = {
      {P::ChatCompletions, P::Messages,
       R"({"tools":[{"type":"function","function":{"name":"f"}}]})",
       R"({"tools":[{"description":"","input_schema":{"properties":{},"type":"object"},"name":"f"}]})"},
      {P::Messages, P::ChatCompletions,
       R"({"tools":[{"name":"f","description":"d","input_schema":{"type":"object","required":["a"]}}]})",
       R"({"tools":[{"function":{"description":"d","name":"f","parameters":{"required":["a"],"type":"object"}},"type":"function"}]})"},
      {P::Messages, P::Responses, R"({"tools":[{"type":"custom","name":"f","input_schema":null}]})",
       R"({"tools":[{"description":"","name":"f","parameters":null,"type":"function"}]})"},
      {P::ChatCompletions, P::Responses,
       R"({"tools":[{"type":"function","function":{"name":"f","strict":true,"parameters":{}}}]})",
       R"({"tools":[{"description":"","name":"f","parameters":{},"strict":true,"type":"function"}]})"},
      {P::ChatCompletions, P::Responses,
       R"({"tools":[{"type":"function","function":{"name":"f","strict":null}}]})",
       R"({"tools":[{"description":"","name":"f","parameters":{"properties":{},"type":"object"},"strict":null,"type":"function"}]})"},
      {P::ChatCompletions, P::Messages,
       R"({"tools":[{"type":"function","function":{"name":"f","strict":true,"description":5}}]})",
       R"({"tools":[{"description":"","input_schema":{"properties":{},"type":"object"},"name":"f"}]})"},
      {P::Responses, P::Messages,
       R"({"tools":[{"type":"custom","name":"g","description":"free","format":{"type":"grammar"}}]})",
       R"({"tools":[{"description":"free","input_schema":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"},"name":"g"}]})"},
      {P::ChatCompletions, P::Messages, R"({"tools":[]})", "{}"},
      {P::ChatCompletions, P::Messages, R"({"tools":{"type":"function"}})", "{}"},
      // Kinds the client's protocol does not define, hosted tools among them.
      {P::Messages, P::ChatCompletions, R"({"tools":[{"type":"function","name":"f"}]})",
       refusal(unsupported("function"))},
      {P::Messages, P::ChatCompletions,
       R"({"tools":[{"type":"web_search_20250305","name":"web_search"}]})",
       refusal(unsupported("web_search_20250305"))},
      {P::ChatCompletions, P::Messages, R"({"tools":[{"type":"custom","custom":{"name":"f"}}]})",
       refusal(unsupported("custom"))},
      {P::ChatCompletions, P::Messages, R"({"tools":[{"function":{"name":"f"}}]})",
       refusal(unsupported(""))},
      {P::Responses, P::Messages, R"({"tools":[{"type":"web_search_preview"}]})",
       refusal(unsupported("web_search_preview"))},
      {P::ChatCompletions, P::Messages, R"({"tools":[{"type":"function"}]})",
       refusal(missing("name"))},
      {P::ChatCompletions, P::Messages, R"({"tools":[{"type":"function","function":{"name":""}}]})",
       refusal(missing("name"))},
      {P::Messages, P::ChatCompletions, R"({"tools":["f"]})", refusal(missing("name"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_members(c.body, c.client, c.target), c.expected)
        << name(c.client) << " -> " << name(c.target) << " " << c.body;
  }
}

TEST(ToolChoice, ModesAndNamedTools) {
  struct Case {
    P client;
    P target;
    const char* choice;
    std::string expected;
  };
  // Messages writes {"type":"any"} where the other two write "required". A named tool sits under
  // "function" in Chat Completions and lies flat in Responses and Messages. The form is checked
  // against the client's own protocol, so a flat name from a Chat Completions client is refused
  // although Responses would accept it.
  const Case cases[] = {
      {P::Messages, P::ChatCompletions, R"({"type":"any"})", R"("required")"},
      {P::Messages, P::Responses, R"({"type":"any"})", R"("required")"},
      {P::ChatCompletions, P::Messages, R"("required")", R"({"type":"any"})"},
      {P::ChatCompletions, P::Messages, R"("auto")", R"({"type":"auto"})"},
      {P::Responses, P::Messages, R"("none")", R"({"type":"none"})"},
      {P::Messages, P::ChatCompletions, R"({"type":"auto"})", R"("auto")"},
      {P::Messages, P::ChatCompletions, R"({"type":"tool","name":"f"})",
       R"({"function":{"name":"f"},"type":"function"})"},
      {P::Messages, P::Responses, R"({"type":"tool","name":"f"})",
       R"({"name":"f","type":"function"})"},
      {P::ChatCompletions, P::Messages, R"({"type":"function","function":{"name":"f"}})",
       R"({"name":"f","type":"tool"})"},
      {P::ChatCompletions, P::Responses, R"({"type":"function","function":{"name":"f"}})",
       R"({"name":"f","type":"function"})"},
      {P::Responses, P::ChatCompletions, R"({"type":"function","name":"f"})",
       R"({"function":{"name":"f"},"type":"function"})"},
      {P::Messages, P::ChatCompletions, R"({"type":"tool"})",
       refusal(unsupported("this tool_choice"))},
      {P::ChatCompletions, P::Messages, R"({"type":"function","name":"f"})",
       refusal(unsupported("this tool_choice"))},
      {P::Responses, P::Messages, R"({"type":"allowed_tools","tools":[]})",
       refusal(unsupported("this tool_choice"))},
      {P::ChatCompletions, P::Responses, R"("sometimes")",
       refusal(unsupported("this tool_choice"))},
      {P::ChatCompletions, P::Responses, "5", refusal(unsupported("this tool_choice"))},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"tool_choice":)") + c.choice + "}";
    // Refusals are compared whole, and other values are wrapped in the member they belong to. The
    // prefix test cannot mistake one for the other, because a JSON choice here starts with a brace
    // or a quote.
    std::string expected =
        c.expected.starts_with("error") ? c.expected : R"({"tool_choice":)" + c.expected + "}";
    EXPECT_EQ(tool_members(body, c.client, c.target), expected)
        << name(c.client) << " -> " << name(c.target) << " " << c.choice;
  }
  // A null choice counts as absent. It stands outside the table because the loop would expect a
  // tool_choice member.
  EXPECT_EQ(tool_members(R"({"tool_choice":null})", P::ChatCompletions, P::Messages), "{}");
}

TEST(ParallelToolCalls, CarriedToEachTarget) {
  struct Case {
    P client;
    P target;
    const char* body;
    const char* expected;
  };
  // Messages holds this flag inside tool_choice and with the opposite sense, so
  // parallel_tool_calls false becomes disable_parallel_tool_use true. When the client gives no
  // choice, or null, an "auto" choice is created to carry the flag. A value that is not a boolean,
  // such as "no" or "yes", is dropped and the choice itself is kept.
  const Case cases[] = {
      {P::ChatCompletions, P::Messages, R"({"parallel_tool_calls":false})",
       R"({"tool_choice":{"disable_parallel_tool_use":true,"type":"auto"}})"},
      {P::ChatCompletions, P::Messages, R"({"parallel_tool_calls":false,"tool_choice":"required"})",
       R"({"tool_choice":{"disable_parallel_tool_use":true,"type":"any"}})"},
      {P::Responses, P::Messages, R"({"parallel_tool_calls":true,"tool_choice":null})",
       R"({"tool_choice":{"disable_parallel_tool_use":false,"type":"auto"}})"},
      {P::ChatCompletions, P::Responses, R"({"parallel_tool_calls":false})",
       R"({"parallel_tool_calls":false})"},
      {P::Responses, P::ChatCompletions, R"({"parallel_tool_calls":true})",
       R"({"parallel_tool_calls":true})"},
      {P::ChatCompletions, P::Responses, R"({"parallel_tool_calls":"no"})", "{}"},
      {P::Messages, P::ChatCompletions,
       R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"parallel_tool_calls":false,"tool_choice":"auto"})"},
      {P::Messages, P::Responses,
       R"({"tool_choice":{"type":"any","disable_parallel_tool_use":false}})",
       R"({"parallel_tool_calls":true,"tool_choice":"required"})"},
      {P::Messages, P::Responses,
       R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":"yes"}})",
       R"({"tool_choice":"auto"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_members(c.body, c.client, c.target), c.expected)
        << name(c.client) << " -> " << name(c.target) << " " << c.body;
  }
}

}  // namespace
}  // namespace vantrel::protocol::request
