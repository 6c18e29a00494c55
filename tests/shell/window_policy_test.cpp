/*
 * Checks the rules that decide what the application window may load, open and call. They are free
 * functions over strings: URI checks for the page's origin, navigation and external links, a
 * mapping from URI to asset path, a parser for messages from the page, and a table of resize
 * edges. No window is needed, so each rule is tested by its inputs and results alone.
 */
#include "shell/window_policy.hpp"

#include <gtest/gtest.h>

namespace vantrel::shell {
namespace {

TEST(WindowPolicy, OnlyTheApplicationsOriginCountsAsThePage) {
  struct Case {
    const char* uri;
    bool app;
  };
  // Path, query and fragment do not matter, but the scheme and host must match, and user info or a
  // port is refused.
  const Case cases[] = {
      {"vantrel://app/", true},
      {"vantrel://app/index.html?x=1#y", true},
      {"vantrel://app", true},
      {"vantrel://localhost/", false},
      {"vantrel://app.evil/", false},
      {"vantrel://user@app/", false},
      {"vantrel://app:80/", false},
      {"https://app/", false},
      {"http://127.0.0.1:1420/", false},
      {"about:blank", false},
      {"", false},
      {"not a uri", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
  // A development build's page server, exactly.
  EXPECT_TRUE(is_app_uri("http://127.0.0.1:1420/src/main.tsx", "http://127.0.0.1:1420"));
  // The development origin is compared as a whole, so another port fails, and localhost does not
  // stand for 127.0.0.1.
  EXPECT_FALSE(is_app_uri("http://127.0.0.1:1421/", "http://127.0.0.1:1420"));
  EXPECT_FALSE(is_app_uri("http://localhost:1420/", "http://127.0.0.1:1420"));
}

TEST(WindowPolicy, NavigationStaysOnThePageAndLinksOpenOnlyWebAddressesByHand) {
  EXPECT_TRUE(navigation_allowed("vantrel://app/index.html"));
  // A blank page may be navigated to although is_app_uri does not count it as the application's
  // page.
  EXPECT_TRUE(navigation_allowed("about:blank"));
  EXPECT_FALSE(navigation_allowed("https://vantrel.app/"));
  EXPECT_FALSE(navigation_allowed("file:///etc/passwd"));
  EXPECT_FALSE(navigation_allowed("data:text/html,hi"));
  EXPECT_FALSE(navigation_allowed("javascript:alert(1)"));

  EXPECT_TRUE(external_open_allowed("https://example.com/docs", true));
  EXPECT_TRUE(external_open_allowed("http://example.com/", true));
  // The same kind of address passes with true and is refused with false, so the flag is needed as
  // well as a web scheme and a host.
  EXPECT_FALSE(external_open_allowed("https://example.com/", false));
  EXPECT_FALSE(external_open_allowed("file:///etc/passwd", true));
  EXPECT_FALSE(external_open_allowed("vantrel://app/", true));
  EXPECT_FALSE(external_open_allowed("mailto:a@b.c", true));
  EXPECT_FALSE(external_open_allowed("https:///nohost", true));
}

TEST(WindowPolicy, AssetPathsComeFromTheApplicationsHostAlone) {
  EXPECT_EQ(asset_path("vantrel://app/"), "/");
  // A URI without a path gives the root, just like one with a bare slash.
  EXPECT_EQ(asset_path("vantrel://app"), "/");
  // Query and fragment are cut off, and in the next case %20 is decoded, so the result is a plain
  // path.
  EXPECT_EQ(asset_path("vantrel://app/assets/index-1.js?v=2#x"), "/assets/index-1.js");
  EXPECT_EQ(asset_path("vantrel://app/icons/a%20b.svg"), "/icons/a b.svg");
  EXPECT_FALSE(asset_path("vantrel://other/index.html"));
  EXPECT_FALSE(asset_path("vantrel://app:1/index.html"));
  EXPECT_FALSE(asset_path("https://app/index.html"));
}

TEST(WindowPolicy, PageCallsAreParsedOrRefusedWithTheirId) {
  auto call = parse_page_call(R"({"id":7,"cmd":"get_snapshot","args":{"a":1}})");
  ASSERT_TRUE(call.call);
  EXPECT_EQ(call.call->id, 7u);
  EXPECT_EQ(call.call->cmd, "get_snapshot");
  EXPECT_EQ(call.call->args.at("a"), 1);
  // Missing arguments become an empty object, so a command can read args without checking for
  // their presence.
  auto bare = parse_page_call(R"({"id":1,"cmd":"x"})");
  ASSERT_TRUE(bare.call);
  EXPECT_TRUE(bare.call->args.empty());

  struct Case {
    const char* text;
    bool has_id;
    const char* error;
  };
  // The id is read before the command and the arguments. Once it is valid it comes back with the
  // error, so the refusal can be matched to its call; a message with no usable id has none to
  // return.
  const Case cases[] = {
      {"[]", false, "The message is not a call"},
      {"{", false, "The message is not a call"},
      {R"({"cmd":"x"})", false, "The call has no id"},
      {R"({"id":-1,"cmd":"x"})", false, "The call's id is not a number"},
      {R"({"id":2})", true, "The call names no command"},
      {R"({"id":3,"cmd":"x","args":[1]})", true, "The call's arguments are not an object"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_page_call(c.text);
    ASSERT_FALSE(parsed.call) << c.text;
    EXPECT_EQ(parsed.call.error().message(), c.error) << c.text;
    EXPECT_EQ(parsed.id.has_value(), c.has_id) << c.text;
  }
}

TEST(WindowPolicy, ResizeDirectionsMapToTheEightEdges) {
  // Index 0 is a real edge, so callers must test whether the result holds a value and not whether
  // it is nonzero.
  EXPECT_EQ(resize_edge("NorthWest"), 0);
  EXPECT_EQ(resize_edge("North"), 1);
  EXPECT_EQ(resize_edge("SouthEast"), 7);
  EXPECT_FALSE(resize_edge("north"));
  EXPECT_FALSE(resize_edge(""));
}

}  // namespace
}  // namespace vantrel::shell
