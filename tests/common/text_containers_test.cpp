// JSON written as text that can still be changed (an object's members) or
// read a piece at a time (an array's elements).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/array_text.hpp"
#include "common/json.hpp"
#include "common/object_text.hpp"

namespace vantrel::json {
namespace {

TEST(ObjectText, MembersKeepKeyOrderWhereverTheyAreSetAndCanBeReadAndReplaced) {
  ObjectText object;
  EXPECT_EQ(object.text(), "{}");
  EXPECT_FALSE(object.find("a"));
  object.open("m") += "[1,2]";
  object.close();
  object.set("t", bj::value(1.5));
  object.set("b", bj::value("x"));                  // before every member
  object.set("p", bj::object{{"z", 1}, {"a", 2}});  // between two, its own keys sorted
  object.set_text("z", "null");                     // after every member
  EXPECT_EQ(object.text(), R"({"b":"x","m":[1,2],"p":{"a":2,"z":1},"t":1.5,"z":null})");
  // Replacing a value moves the members after it, longer or shorter.
  object.set("m", bj::value("a longer value than before"));
  object.set_text("b", "0");
  EXPECT_EQ(object.text(),
            R"({"b":0,"m":"a longer value than before","p":{"a":2,"z":1},"t":1.5,"z":null})");
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"b", "0"},
                                                        {"m", R"("a longer value than before")"},
                                                        {"p", R"({"a":2,"z":1})"},
                                                        {"t", "1.5"},
                                                        {"z", "null"}}) {
    ASSERT_TRUE(object.find(key)) << key;
    EXPECT_EQ(*object.find(key), value) << key;
  }
  EXPECT_FALSE(object.find("q"));
  // A key that needs escapes is written with them.
  object.set("\"q\"", bj::value(true));
  EXPECT_EQ(*object.find("\"q\""), "true");
  EXPECT_EQ(
      std::move(object).take(),
      R"({"\"q\"":true,"b":0,"m":"a longer value than before","p":{"a":2,"z":1},"t":1.5,"z":null})");
}

// The elements as `json::write` gives them, or "error: " and the message.
std::string elements(const std::string& text) {
  std::string out;
  auto read = ArrayText(text).for_each([&](const bj::value& element) -> Result<void> {
    out += json::write(element) + ";";
    return {};
  });
  return read ? out : "error: " + read.error().message();
}

TEST(ArrayText, ElementsAreReadInOrderAndBrokenTextIsRefused) {
  EXPECT_EQ(elements("[]"), "");
  EXPECT_EQ(elements(" [ ] "), "");
  EXPECT_EQ(elements(R"([1,"a,]",{"b":[2,{"c":"]"}]},null,-0.5])"),
            R"(1;"a,]";{"b":[2,{"c":"]"}]};null;-0.5;)");
  EXPECT_EQ(elements("[ 1 , [ ] ,\n{ } ]"), "1;[];{};");
  for (const char* broken : {"", "{}", "[1", "[1,", "[1 2]", "[1,]", "[tru]", "[\"a]"}) {
    EXPECT_TRUE(elements(broken).starts_with("error: ")) << broken;
  }
  // A failing visit stops the reading and is what it returns.
  int visited = 0;
  auto stopped = ArrayText("[1,2,3]").for_each([&](const bj::value&) -> Result<void> {
    if (++visited == 2) return fail("enough");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(visited, 2);
}

}  // namespace
}  // namespace vantrel::json
