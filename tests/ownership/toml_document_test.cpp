/*
 * Checks editing of TOML text in place: a document is parsed, changed through table handles
 * reached from root() and ensure_table(), and turned back into text by render(), which fails if
 * the result is no longer TOML. Many tests compare the complete output, so comments, spacing, line
 * endings and the position of new lines are part of the contract. Handles stay usable across
 * edits, and several tests read a value back through the handle that set it.
 */
#include "ownership/toml_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sstream>

namespace vantrel::ownership {
namespace {

using ::testing::HasSubstr;

// Non-void functions cannot use ASSERT_TRUE, so a parse failure is recorded with its error chain
// and the test goes on with an empty document.
TomlDocument read(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().chain());
  return doc ? std::move(*doc) : TomlDocument();
}

// As in read(), a failure is recorded and an empty string returned, so the comparison that follows
// may fail as well; the first message is the one that matters.
std::string rendered(const TomlDocument& doc) {
  auto text = doc.render();
  EXPECT_TRUE(text) << (text ? "" : text.error().chain());
  return text ? *text : std::string();
}

// Every form the grammar has, in one hand-formatted file.
constexpr std::string_view kEveryForm = R"(# leading comment
   indented = 1   # trailing comment
"quoted key" = 'literal'
'single' = "esc \" \\ \u00e9 \U0001F600 \t"
a . b . "c d" = 0xFF_00   # dotted, spaced
ml = """
first \
   second"""
ml2 = '''
raw \n''''
nums = [ +1_000, 0o17, 0b101, 3.14, -2e-3, inf, -nan, +inf, ]
dates = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00.999, 1979-05-27, 07:32:00, 1979-05-27t07:32:00-07:00]
multi = [
  "x", # one
  [ 1, 2 ],   # nested

  { k = "v", n.m = true }, # inline
]
inline = {x=1,y={ z = "q" },   w = [ {a=1} ]}
empty = {}
blank = { }

[z.y]   # sub-table before its parent
q = false
[z]
p = 1
[[arr]]
n = 1
[arr.sub]
s = 2
[[arr]]
  n = 2
[ "spaced header" . x ]
)";

TEST(TomlDocument, UntouchedDocumentRendersItsInput) {
  // The same text with "\r\n" line ends, built by putting "\r" before each "\n". It also puts
  // carriage returns inside the multi-line strings and arrays.
  const std::string crlf = [] {
    std::string out;
    for (char c : kEveryForm) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }();
  // Beside the two large texts come the edges where bytes are easily lost: a byte order mark, a
  // last line without a break, an empty document, one of only blank space, and a lone header.
  for (std::string text : {std::string(kEveryForm), crlf,
                           std::string("\xEF\xBB\xBF"
                                       "a = 1"),
                           std::string("a = 1 # no final line break"), std::string(),
                           std::string("\n\n  \t\n"), std::string("[a]")}) {
    auto doc = read(text);
    EXPECT_EQ(doc.text(), text);
    EXPECT_EQ(rendered(doc), text);
  }
}

TEST(TomlDocument, ReadsStringsAndIntegersWhereverTheyStand) {
  auto doc = read(kEveryForm);
  auto root = doc.root();
  EXPECT_EQ(root.get_integer("indented"), 1);
  EXPECT_EQ(root.get_string("quoted key"), "literal");
  EXPECT_EQ(root.get_string("single"), "esc \" \\ \u00e9 \U0001F600 \t");
  // The line break right after the opening quotes is dropped, and the backslash at the end of a
  // line swallows the break and the indentation of the next, which leaves one space between the
  // words.
  EXPECT_EQ(root.get_string("ml"), "first second");
  // Literal strings have no escapes, so backslash and n stay two characters. Of the four closing
  // quotes the first belongs to the value and the last three end it.
  EXPECT_EQ(root.get_string("ml2"), "raw \\n'");
  EXPECT_EQ(root.get_string("indented"), std::nullopt);  // an integer
  EXPECT_EQ(root.get_integer("nums"), std::nullopt);     // an array

  // A dotted key creates its tables: a.b."c d" is reached as table a, table b and key "c d", and
  // the spaces around the dots do not matter.
  auto b = *root.ensure_table("a")->ensure_table("b");
  EXPECT_EQ(b.get_integer("c d"), 0xFF00);
  auto inl = *root.ensure_table("inline");
  EXPECT_EQ(inl.kind(), TomlKind::inline_table);
  EXPECT_EQ(inl.get_integer("x"), 1);
  EXPECT_EQ(inl.ensure_table("y")->get_string("z"), "q");

  EXPECT_EQ(root.kind("z"), TomlKind::table);
  EXPECT_EQ(root.kind("a"), TomlKind::table);
  EXPECT_EQ(root.kind("arr"), TomlKind::array_of_tables);
  EXPECT_EQ(root.kind("nums"), TomlKind::value);
  EXPECT_EQ(root.kind("empty"), TomlKind::inline_table);
  EXPECT_EQ(root.kind("nothing"), TomlKind::missing);
  EXPECT_EQ(root.kind("spaced header"), TomlKind::table);  // implied by its sub-table
  // Keys come in order of first appearance. [z.y] stands before [z], so "y" comes before "p", and
  // in the root list below "z" is placed by its sub-table.
  EXPECT_EQ(root.ensure_table("z")->keys(), (std::vector<std::string>{"y", "p"}));
  EXPECT_EQ(root.keys(), (std::vector<std::string>{"indented", "quoted key", "single", "a", "ml",
                                                   "ml2", "nums", "dates", "multi", "inline",
                                                   "empty", "blank", "z", "arr", "spaced header"}));
}

TEST(TomlDocument, TextThatIsNotTomlFailsWithTheReadersWords) {
  auto doc = TomlDocument::parse("a = 1\nb = \n");
  ASSERT_FALSE(doc);
  // The value is missing on the second line, and the message has to name that line for the user to
  // find it.
  EXPECT_THAT(doc.error().message(), HasSubstr("line 2"));
  // Each line is well formed by itself; a repeated key or a repeated header is still refused.
  EXPECT_FALSE(TomlDocument::parse("a = 1\na = 2\n"));
  EXPECT_FALSE(TomlDocument::parse("[a]\n[a]\n"));
}

TEST(TomlDocument, EditedTextTomlRefusesIsAnErrorNotAText) {
  auto doc = read("a = 1\n");
  // Setting the value succeeds because edits are not checked one by one. Only render() finds the
  // bad byte, so callers must check its result before they write anything.
  ASSERT_TRUE(doc.root().set_string("b", "\xff"));  // not UTF-8: no TOML string can hold it
  auto text = doc.render();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "the edited TOML document is not valid TOML");
}

TEST(TomlDocument, SettingAValueKeepsItsPlaceAndComment) {
  // Only the value's own characters may change. The indentation of web_search and the comment
  // after model stay, the literal quotes become basic ones, and quotes inside the new text are
  // escaped.
  auto doc = read("# top\nmodel = \"old\"   # mine\n  web_search = 'x'\nn = 1\n\n[t]\nk = 1\n");
  auto root = doc.root();
  ASSERT_TRUE(root.set_string("model", "new \"one\""));
  ASSERT_TRUE(root.set_string("web_search", "disabled"));
  ASSERT_TRUE(root.set_integer("n", -5));
  EXPECT_EQ(rendered(doc),
            "# top\nmodel = \"new \\\"one\\\"\"   # mine\n  web_search = \"disabled\"\nn = "
            "-5\n\n[t]\nk = 1\n");
  EXPECT_EQ(root.get_string("model"), "new \"one\"");
}

TEST(TomlDocument, NewKeysGoAfterTheLastKeyOfTheirTable) {
  // The table field is the path of keys from the root to the table that gets the new key; an empty
  // path means the root itself.
  struct Case {
    std::string_view name, input;
    std::vector<std::string> table;
    std::string_view output;
  } cases[] = {
      {"root with keys", "a = 1\n\n# about t\n[t]\n", {}, "a = 1\nnew = \"v\"\n\n# about t\n[t]\n"},
      {"root without keys, file comment",
       "# file\n\n# about t\n[t]\n",
       {},
       "# file\n\nnew = \"v\"\n\n# about t\n[t]\n"},
      {"root without keys or comments", "[t]\n", {}, "new = \"v\"\n\n[t]\n"},
      {"empty document", "", {}, "new = \"v\"\n"},
      {"no final line break", "a = 1", {}, "a = 1\nnew = \"v\"\n"},
      {"header table", "[t]\n  a = 1\n\n[u]\n", {"t"}, "[t]\n  a = 1\n  new = \"v\"\n\n[u]\n"},
      {"empty header table at the end", "[t]", {"t"}, "[t]\nnew = \"v\"\n"},
      {"dotted table",
       "p.a = 1\nq = 2\np.b = 3\nr = 4\n",
       {"p"},
       "p.a = 1\nq = 2\np.b = 3\np.new = \"v\"\nr = 4\n"},
      {"dotted table in a section",
       "[s]\nx.y.z = 1\n",
       {"s", "x", "y"},
       "[s]\nx.y.z = 1\nx.y.new = \"v\"\n"},
      {"inline table", "t = { a = 1 }\n", {"t"}, "t = { a = 1, new = \"v\" }\n"},
      {"empty inline table", "t = {}\n", {"t"}, "t = { new = \"v\" }\n"},
      {"nested inline table", "t = {u={a=1}}\n", {"t", "u"}, "t = {u={a=1, new = \"v\"}}\n"},
      {"dotted keys in an inline table",
       "t = { p.a = 1, b = 2 }\n",
       {"t", "p"},
       "t = { p.a = 1, p.new = \"v\", b = 2 }\n"},
      {"implied table",
       "x = 1\n\n[t.u]\nb = 2\n",
       {"t"},
       "x = 1\n\n[t]\nnew = \"v\"\n\n[t.u]\nb = 2\n"},
      {"CRLF", "[t]\r\na = 1\r\n", {"t"}, "[t]\r\na = 1\r\nnew = \"v\"\r\n"},
  };
  // A new key copies the form of its neighbours: the indentation in a section, the "p." prefix for
  // dotted tables, a comma in inline ones, and the document's line ends. With p.a, q, p.b, r it
  // lands after p.b, the last key of p. A root without keys gets it below the file comment but
  // above the comment of the first section, and a table known only through [t.u] first gets a [t]
  // header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = read(c.input);
    auto table = doc.root();
    for (const auto& key : c.table) table = *table.ensure_table(key);
    ASSERT_TRUE(table.set_string("new", "v"));
    EXPECT_EQ(rendered(doc), c.output);
    // Reading through the same handle shows that it still points at the right table after text was
    // inserted.
    EXPECT_EQ(table.get_string("new"), "v");
  }
}

TEST(TomlDocument, NewTablesAreSectionsOrInlineMembers) {
  // The new table goes behind the parent's last sub-table and before any comment that introduces
  // the next section. Only the innermost header is written, so a.n.m adds [a.n.m] and no [a.n]. A
  // name with a slash or a dot must be quoted, or the dot would split it in two. Inside an inline
  // table the new one is inline too, since TOML does not let a header extend an inline table.
  struct Case {
    std::string_view name, input;
    std::vector<std::string> table;
    std::string_view output;
  } cases[] = {
      {"root", "a = 1\n", {"n"}, "a = 1\n\n[n]\nk = 1\n"},
      {"empty document", "", {"n"}, "[n]\nk = 1\n"},
      {"after the parent's last sub-table",
       "[p]\na = 1\n\n[p.x]\nb = 1\n\n# about q\n[q]\n",
       {"p", "n"},
       "[p]\na = 1\n\n[p.x]\nb = 1\n\n[p.n]\nk = 1\n\n# about q\n[q]\n"},
      {"two levels", "[q]\n", {"p", "n"}, "[q]\n\n[p.n]\nk = 1\n"},
      {"two new levels in the middle",
       "[a]\nx = 1\n\n[z]\n",
       {"a", "n", "m"},
       "[a]\nx = 1\n\n[a.n.m]\nk = 1\n\n[z]\n"},
      {"quoted names",
       "",
       {"models", "openrouter/x-1.5"},
       "[models.\"openrouter/x-1.5\"]\nk = 1\n"},
      {"under a dotted table of the root",
       "p.a = 1\n\n[q]\n",
       {"p", "n"},
       "p.a = 1\n\n[p.n]\nk = 1\n\n[q]\n"},
      {"inside an inline table", "p = { a = 1 }\n", {"p", "n"}, "p = { a = 1, n = { k = 1 } }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = read(c.input);
    auto table = doc.root();
    for (const auto& key : c.table) table = *table.ensure_table(key);
    ASSERT_TRUE(table.set_integer("k", 1));
    EXPECT_EQ(rendered(doc), c.output);
  }
}

TEST(TomlDocument, ValuesAndArraysOfTablesAreNotTables) {
  auto doc = read("v = 1\n[[a]]\n");
  // A value is not replaced here, and an array of tables has no single table to return. The failed
  // calls must not change the text.
  EXPECT_FALSE(doc.root().ensure_table("v"));
  EXPECT_FALSE(doc.root().ensure_table("a"));
  EXPECT_EQ(doc.text(), "v = 1\n[[a]]\n");
}

TEST(TomlDocument, RemovingLeavesValidTextAndTheOtherComments) {
  // Removing a table also takes its sub-tables and arrays of tables wherever they stand: [m.v.s]
  // goes although [m.o] lies between it and [m.v]. A comment on the removed line goes with it,
  // while "# about o" belongs to a section that stays. In inline tables the comma must go as well,
  // or the text would no longer parse.
  struct Case {
    std::string_view name, input;
    std::vector<std::string> table;
    std::string_view key, output;
  } cases[] = {
      {"value line", "a = 1 # one\nb = 2\n", {}, "a", "b = 2\n"},
      {"section with sub-tables and arrays of tables",
       "[m]\nx = 1\n\n[m.v]\np = 1\n\n[[m.v.l]]\nq = 1\n\n# about o\n[m.o]\nr = 1\n\n[m.v.s]\nt = "
       "1\n",
       {"m"},
       "v",
       "[m]\nx = 1\n\n# about o\n[m.o]\nr = 1\n"},
      {"dotted keys", "p.a = 1\nq = 2\np.b.c = 3\n", {}, "p", "q = 2\n"},
      {"first inline member", "t = { a = 1, b = 2 }\n", {"t"}, "a", "t = { b = 2 }\n"},
      {"last inline member", "t = { a = 1, b = 2 }\n", {"t"}, "b", "t = { a = 1 }\n"},
      {"only inline member", "t = { a = 1 }\n", {"t"}, "a", "t = {}\n"},
      {"inline table", "t = { a = 1 }\nu = 2\n", {}, "t", "u = 2\n"},
      {"array of tables", "x = 1\n\n[[a]]\nb = 1\n[a.c]\n[[a]]\nb = 2\n", {}, "a", "x = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = read(c.input);
    auto table = doc.root();
    for (const auto& key : c.table) table = *table.ensure_table(key);
    EXPECT_TRUE(table.remove(c.key));
    EXPECT_EQ(rendered(doc), c.output);
    EXPECT_EQ(table.kind(c.key), TomlKind::missing);
    // Removing a missing key reports false and is no error, so callers need not check first.
    EXPECT_FALSE(table.remove(c.key));
  }
}

TEST(TomlDocument, SettingAValueWhereATableStoodReplacesTheTable) {
  auto doc = read("[x]\n[default_model]\na = 1\n[default_model.b]\n");
  ASSERT_TRUE(doc.root().set_string("default_model", "v"));
  // The value cannot take the place of the old header, because a key below [x] would belong to x.
  // It has to move up to the root, before the first section.
  EXPECT_EQ(rendered(doc), "default_model = \"v\"\n\n[x]\n");
  auto doc2 = read("p = 1\n[t]\na = 1\n");
  ASSERT_TRUE(doc2.root().set_string("t", "v"));
  // Here the root already has a key, so the new one follows it, and the emptied section leaves no
  // blank line behind.
  EXPECT_EQ(rendered(doc2), "p = 1\nt = \"v\"\n");
}

TEST(TomlDocument, AddedTablesRemovedAgainGiveBackTheInput) {
  constexpr std::string_view kInput = "[a]\nx = 1\n\n# about b\n[b]\ny = 2\n";
  auto doc = read(kInput);
  auto a = *doc.root().ensure_table("a");
  auto n = *a.ensure_table("n");
  ASSERT_TRUE(n.set_string("k", "v"));
  EXPECT_EQ(rendered(doc), "[a]\nx = 1\n\n[a.n]\nk = \"v\"\n\n# about b\n[b]\ny = 2\n");
  EXPECT_TRUE(a.remove("n"));
  // The blank line that came with [a.n] has to go too, or repeated connects and restores would let
  // the file grow.
  EXPECT_EQ(rendered(doc), kInput);
}

TEST(TomlDocument, CopiesKeepValuesAsWrittenAndTheirKind) {
  auto doc = read(
      "[model.vantrel]\nname = 'V'  # c\nport = 0x10\nsub.x = [1,\n 2]\n\n[model.inl]\nt = { a = "
      "1, b = { c = 2 } }\n");
  auto model = *doc.root().ensure_table("model");
  // A snapshot holds the table's values as written, so it can be inserted under another name.
  // Asking for a missing key gives nothing.
  auto copy = model.snapshot("vantrel");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(model.snapshot("missing"));
  auto added = model.insert_copy("one", *copy);
  ASSERT_TRUE(added);
  // Changing the copy must leave the source alone: the output still has 'V' in the first section.
  ASSERT_TRUE(added->set_string("name", "One"));
  auto inl = model.ensure_table("inl")->snapshot("t");
  ASSERT_TRUE(inl);
  ASSERT_TRUE(model.insert_copy("two", *inl));
  // An existing name is refused rather than overwritten.
  EXPECT_FALSE(model.insert_copy("one", *copy));
  // `model` was only implied by its sub-tables: the inline copy gets it a header.
  EXPECT_EQ(rendered(doc),
            "[model]\ntwo = { a = 1, b = { c = 2 } }\n\n"
            "[model.vantrel]\nname = 'V'  # c\nport = 0x10\nsub.x = [1,\n 2]\n\n[model.inl]\nt = { "
            "a = 1, b = { c = 2 } }\n"
            "\n[model.one]\nname = \"One\"\nport = 0x10\n\n[model.one.sub]\nx = [1,\n 2]\n");
}

}  // namespace
}  // namespace vantrel::ownership
