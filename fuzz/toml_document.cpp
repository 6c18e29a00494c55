// The in-place TOML editor.
//
// Input: a TOML text, then optionally a NUL byte and a program of edits
// (one byte for the operation, one for its key). Properties:
// - every text toml++ accepts is read, and rendered untouched it is the
//   same bytes;
// - after any sequence of edits the document's text is still TOML that
//   toml++ accepts (the editor reports a refused text as an internal fault:
//   here that is a failure);
// - a value just set reads back, from the editor and from toml++ at the
//   same key path (a key written into the wrong table would read elsewhere);
//   a table just ensured is a table there, and a key just removed is gone.

#include "ownership/toml_document.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace vantrel;
using ownership::TomlDocument;
using ownership::TomlKind;
using ownership::TomlTable;

namespace {

[[noreturn]] void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kNames[] = {"a",          "b",       "vantrel", "x-y",
                                       "with space", "dot.ted", "",        "é"};

std::string pick_key(const TomlTable& table, std::uint8_t choice) {
  constexpr std::size_t n = std::size(kNames);
  if (choice < n * 16) return std::string(kNames[choice % n]);
  auto keys = table.keys();
  if (keys.empty()) return std::string(kNames[choice % n]);
  return keys[choice % keys.size()];
}

// toml++'s reading of `doc` at the table `path`, key `key`.
toml::table toml_reads(const TomlDocument& doc) {
  try {
    return toml::parse(doc.text());
  } catch (const toml::parse_error& e) {
    property_failed("an edit produced text toml++ refuses",
                    std::string(e.description()) + "\n" + doc.text());
  }
}

toml::node* toml_node(toml::table& parsed, const std::vector<std::string>& path,
                      const std::string& key) {
  toml::node_view<toml::node> node(parsed);
  for (const auto& part : path) node = node[part];
  return node[key].node();
}

template <typename T>
std::optional<T> toml_value(const TomlDocument& doc, const std::vector<std::string>& path,
                            const std::string& key) {
  toml::table parsed = toml_reads(doc);
  toml::node* node = toml_node(parsed, path, key);
  return node ? node->value<T>() : std::nullopt;
}

void run_program(TomlDocument& doc, std::string_view program) {
  std::vector<TomlTable> stack{doc.root()};
  // Each copy may double the document (a table copied beside itself, then
  // its parent copied): a few are enough to reach every path of the code.
  int copies_left = 3;
  for (std::size_t i = 0; i + 1 < program.size(); i += 2) {
    const auto op = static_cast<std::uint8_t>(program[i]);
    TomlTable& table = stack.back();
    const std::string key = pick_key(table, static_cast<std::uint8_t>(program[i + 1]));
    switch (op % 8) {
      case 0:
        if (auto child = table.ensure_table(key)) {
          toml::table parsed = toml_reads(doc);
          toml::node* node = toml_node(parsed, table.path(), key);
          if (!node || !node->is_table())
            property_failed("toml++ sees no table where one was ensured", doc.text());
          stack.push_back(*child);
        }
        break;
      case 1:
        if (stack.size() > 1) stack.pop_back();
        break;
      case 2: {
        const std::string value = "v\"\\\n" + key;
        if (table.set_string(key, value)) {
          if (table.get_string(key) != value)
            property_failed("a string just set does not read back", doc.text());
          if (toml_value<std::string>(doc, table.path(), key) != value) {
            property_failed("toml++ does not read a string just set where it was set", doc.text());
          }
        }
        break;
      }
      case 3:
        if (table.set_integer(key, op)) {
          if (table.get_integer(key) != op)
            property_failed("an integer just set does not read back", doc.text());
          if (toml_value<std::int64_t>(doc, table.path(), key) != op) {
            property_failed("toml++ does not read an integer just set where it was set",
                            doc.text());
          }
        }
        break;
      case 4:
        if (table.remove(key)) {
          toml::table parsed = toml_reads(doc);
          if (table.kind(key) != TomlKind::missing || toml_node(parsed, table.path(), key)) {
            property_failed("a key just removed is still there", doc.text());
          }
        }
        break;
      case 5:
        if (copies_left == 0) break;
        if (auto copy = table.snapshot(key)) {
          --copies_left;
          (void)table.insert_copy(key + "-copy", *copy);
        }
        break;
      case 6:
        (void)table.kind(key);
        (void)table.get_string(key);
        (void)table.get_integer(key);
        break;
      default:
        stack.erase(stack.begin() + 1, stack.end());
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view program =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  if (!ownership::validate_toml(text)) return 0;
  auto doc = TomlDocument::parse(text);
  if (!doc) property_failed("toml++ accepts a text the editor cannot read", doc.error().chain());
  if (doc->text() != text)
    property_failed("an untouched document does not render its input", doc->text());

  run_program(*doc, program);
  auto rendered = doc->render();
  if (!rendered)
    property_failed("edits produced text toml++ refuses",
                    rendered.error().chain() + "\n" + doc->text());
  return 0;
}
