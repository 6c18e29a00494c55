#pragma once
// The ownership journal beside every agent configuration file we rewrite:
// which gateway instance (by port) made the edit, what the file held before
// we touched it, what we wrote, and which model ids our catalogs placed in
// it. From it we later undo exactly our own edits (restore_plan.hpp).
//
// None of these functions takes a lock: callers hold the agent-
// configuration lock (config_lock.hpp) around a whole apply, adoption or
// restore. They block on file I/O. Errors are the system's, the JSON
// reader's, the codec's or the atomic write's, with no context added.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"

namespace vantrel::ownership {

// The journal file "{path}.vantrel-owner.json". Written compactly in this
// field order, every field present (an absent original as null), with no
// final newline.
struct Journal {
  std::uint16_t port = 0;
  // The whole text the file would have without our edits; none when the
  // file would not exist.
  std::optional<std::string> original;
  // The whole text we last wrote into the file.
  std::string applied;
  // Model ids our catalogs placed in this file and the files written with
  // it; duplicates possible.
  std::vector<std::string> model_ids;

  bool operator==(const Journal&) const = default;
};

json::ReadResult read_value(const json::Node& node, Journal& out);
void write_value(json::Out& out, const Journal& value);

// "{file}.vantrel-owner.json": the file's full path text with the suffix.
std::filesystem::path journal_path(const std::filesystem::path& file);

// Reads a journal's text: unknown keys skipped, `original` missing means
// null, `model_ids` missing means empty; a wrong type, a port outside
// 0..65535 or a missing `port` or `applied` fails.
[[nodiscard]] Result<Journal> parse_journal(std::string_view text);
std::string serialize_journal(const Journal& journal);

// The file's journal: none when the journal's metadata cannot be read (no
// journal, or no permission to look); an error when it exists but cannot be
// read or parsed.
[[nodiscard]] Result<std::optional<Journal>> read_journal(const std::filesystem::path& file);

// Writes every file with its journal, or none of them. Entry i of the three
// lists describes files[i]: `originals[i]` is what the caller knows of the
// file before our first edit (used only when it has no journal yet) and
// `applied[i]` the text to write. Every applied text is parsed first (a
// failure changes nothing); the gateway catalog ids of all of them become
// every journal's model ids. A failure while writing puts back every file
// and journal as they were, unless that roll-back fails, whose error is then
// returned instead.
[[nodiscard]] Result<void> apply(const std::vector<std::filesystem::path>& files,
                                 std::uint16_t port,
                                 const std::vector<std::optional<std::string>>& originals,
                                 const std::vector<std::string>& applied);

// Creates or refreshes the journal of one file; does not write the file.
// The new journal keeps the old original when the file still holds what we
// last wrote; otherwise the user's edits since are folded into it (the
// revert with model reset). Without a journal, `original` is the original.
[[nodiscard]] Result<void> record_with_models(const std::filesystem::path& file, std::uint16_t port,
                                              const std::optional<std::string>& original,
                                              std::string_view applied,
                                              const std::vector<std::string>& model_ids);

// Gives a file that an older version configured, and that has no journal,
// a journal whose original is the current content with the members named by
// `pointers` (JSON pointers, "/a/b") taken from `legacy_backup`, or removed
// when the backup lacks them or there is none. A file with a journal (for
// any port) is left untouched.
[[nodiscard]] Result<void> adopt(const std::filesystem::path& file, std::uint16_t port,
                                 const std::optional<std::string>& legacy_backup,
                                 const std::vector<std::string>& pointers);

// The port recorded in the file's journal; none without a journal; an error
// when the journal exists but cannot be read or parsed.
[[nodiscard]] Result<std::optional<std::uint16_t>> owner(const std::filesystem::path& file);

// Whether the file's journal reads, parses and records `port`. Never fails.
bool owns(const std::filesystem::path& file, std::uint16_t port);

// Whether the file reads, parses with the codec and references the loopback
// `port` (references_port). Never fails.
bool points_to(const std::filesystem::path& file, std::uint16_t port);

// The journal's model ids, then the gateway catalog ids of its companion
// catalog file (the applied text's "model_catalog_json" in the same
// directory, owned by the same port), when there is one. Never fails.
std::vector<std::string> journal_model_ids(const std::filesystem::path& file,
                                           const Journal& journal);

}  // namespace vantrel::ownership
