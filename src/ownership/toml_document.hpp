#pragma once
// A TOML document edited in place. Users comment and hand-format the TOML
// files of their agents; an edit changes only the keys it sets and the
// tables it adds or removes, and every other byte stays where it was. An
// untouched document renders exactly the text it was read from.
//
// toml++ decides what is TOML: it reads every input first (and words the
// error when it refuses one), and it reads every edited text again before
// that text is handed out.
//
// Tables are named by key paths; a `TomlTable` handle stays usable across
// edits of its document (it is looked up again on each use) and must not
// outlive the document. Neither type is safe for concurrent use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::ownership {

enum class TomlKind {
  missing,
  // A table under its own header, one made of dotted keys ("a.b = 1"), or
  // one that only the headers of its sub-tables imply.
  table,
  // An inline table ("a = { b = 1 }"), or a table made of dotted keys
  // inside one.
  inline_table,
  array_of_tables,
  // Anything else: a string, number, boolean, date-time or array.
  value,
};

// A deep copy of a table, detached from its document: every member in
// document order, values as written. Arrays of tables are not copied.
struct TomlSnapshot {
  struct Member;
  bool inline_table = false;
  std::vector<Member> members;
};

struct TomlSnapshot::Member {
  std::string key;
  std::string value;                  // the value's text, when not a table
  std::optional<TomlSnapshot> table;  // set for tables and inline tables
};

namespace detail {
struct TomlState;
}

class TomlTable;

class TomlDocument {
 public:
  // An empty document.
  TomlDocument();
  // Reads `text`; a text toml++ refuses fails with toml++'s description of
  // the fault and its line and column.
  static Result<TomlDocument> parse(std::string_view text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  TomlTable root();

  // The document's text. Once edited, it is read again by toml++ first; a
  // text toml++ refuses is an internal fault of the editor, reported as an
  // error and never returned.
  Result<std::string> render() const;
  // The text without that check.
  std::string text() const;

 private:
  std::unique_ptr<detail::TomlState> state_;
};

class TomlTable {
 public:
  const std::vector<std::string>& path() const { return path_; }

  // This table's own kind (`table` or `inline_table`), or `missing` once it
  // has been removed or replaced by a value.
  TomlKind kind() const;
  // The kind of what `key` holds in this table.
  TomlKind kind(std::string_view key) const;

  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<std::int64_t> get_integer(std::string_view key) const;
  // The keys of this table in document order.
  std::vector<std::string> keys() const;

  // Sets `key` to a value. A value already there is replaced where it stands
  // (its key, comment and indentation stay); a table or array of tables
  // under `key` is removed first. A new key goes after the table's last key
  // (as a dotted key beside the others in a table made of dotted keys).
  Result<void> set_string(std::string_view key, std::string_view value);
  Result<void> set_integer(std::string_view key, std::int64_t value);

  // The table under `key`, added when missing: inside an inline table as an
  // inline member "key = {}", elsewhere as a new section under its own
  // header. Fails when `key` holds a value or an array of tables.
  Result<TomlTable> ensure_table(std::string_view key);

  // Removes what `key` holds: a value, an inline member, a table with its
  // header, its sub-tables and arrays of tables, or every dotted key of a
  // table made of them. Returns false when there was nothing.
  bool remove(std::string_view key);

  // A copy of the table under `key`; nullopt unless `key` holds a table, or
  // when tables nest more than 16 deep inside it.
  std::optional<TomlSnapshot> snapshot(std::string_view key) const;
  // Adds `copy` under the missing `key`: as an inline table when the copy
  // was one or this table is inline, else as sections of their own.
  Result<TomlTable> insert_copy(std::string_view key, const TomlSnapshot& copy);

 private:
  friend class TomlDocument;
  TomlTable(detail::TomlState* state, std::vector<std::string> path)
      : state_(state), path_(std::move(path)) {}
  std::vector<std::string> child_path(std::string_view key) const;
  Result<void> set_raw(std::string_view key, std::string raw);

  detail::TomlState* state_;
  std::vector<std::string> path_;
};

// Whether toml++ reads `text`; its error names the fault, line and column.
Result<void> validate_toml(std::string_view text);

}  // namespace vantrel::ownership
