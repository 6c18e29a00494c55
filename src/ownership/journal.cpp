/*
 * Keeps, for each configuration file, a journal of the text before the gateway's edits and the
 * text written by them. Reading goes from the journal's path through the JSON reader to a Journal;
 * recording goes the other way and ends in one atomic write. When a journal already exists,
 * recording first compares the file with it, and folds later user edits into the stored original
 * if they differ. Adoption rebuilds an original for a file without a journal and then records it
 * by the same route. State lives on disk only, so reads and writes belong under one lock held by
 * the caller.
 */
#include "ownership/journal.hpp"

#include <boost/json.hpp>

#include "ownership/atomic.hpp"
#include "ownership/codec.hpp"
#include "ownership/file_io.hpp"
#include "ownership/gateway_refs.hpp"
#include "ownership/revert.hpp"
#include "platform/paths.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

// Fills a local Journal and moves it out only on success, so a failed read leaves `out` as it was.
json::ReadResult read_value(const json::Node& node, Journal& out) {
  Journal j;
  json::FieldSet f("Journal");
  f.required("port", j.port)
      .optional("original", j.original)
      .required("applied", j.applied)
      .optional("model_ids", j.model_ids);
  auto r = f.read(node);
  if (r) out = std::move(j);
  return r;
}

void write_value(json::Out& o, const Journal& j) {
  o.begin_object();
  json::field(o, "port", j.port);
  json::field(o, "original", j.original);
  json::field(o, "applied", j.applied);
  json::field(o, "model_ids", j.model_ids);
  o.end_object();
}

std::filesystem::path journal_path(const std::filesystem::path& file) {
  // The suffix is appended to the whole name and does not replace the extension, so "a.json" and
  // "a.toml" in one directory get separate journals.
  return std::filesystem::path(file.native() + ".vantrel-owner.json");
}

Result<Journal> parse_journal(std::string_view text) {
  return json::from_text<Journal>(text);
}

std::string serialize_journal(const Journal& journal) {
  return json::to_json(journal);
}

Result<std::optional<Journal>> read_journal(const std::filesystem::path& file) {
  const auto path = journal_path(file);
  // Checked first so that a missing journal is not an error. A journal that disappears between
  // this check and the read is reported as one.
  if (!detail::metadata_readable(path)) return std::optional<Journal>();
  const std::string text = VANTREL_TRY(detail::read_existing(path));
  return std::optional<Journal>(VANTREL_TRY(parse_journal(text)));
}

Result<std::optional<std::uint16_t>> owner(const std::filesystem::path& file) {
  auto journal = VANTREL_TRY(read_journal(file));
  if (!journal) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(journal->port);
}

bool owns(const std::filesystem::path& file, std::uint16_t port) {
  auto recorded = owner(file);
  // Two layers: the first test is for a successful read, and the comparison is false for an empty
  // optional, so a file without a journal is owned by no port, 0 included.
  return recorded && *recorded == port;
}

bool points_to(const std::filesystem::path& file, std::uint16_t port) {
  auto text = detail::read_existing(file);
  if (!text) return false;
  auto value = parse(file, *text);
  return value && references_port(*value, port);
}

// The ids stored in the journal are the base result, and each early return below hands them back
// unchanged when no companion catalog can be used.
std::vector<std::string> journal_model_ids(const std::filesystem::path& file,
                                           const Journal& journal) {
  std::vector<std::string> ids = journal.model_ids;
  auto applied = parse(file, journal.applied);
  if (!applied || !applied->is_object()) return ids;
  auto catalog_text = json::find_string(applied->get_object(), "model_catalog_json");
  if (!catalog_text) return ids;
  const std::filesystem::path catalog{std::string(*catalog_text)};
  // Only the catalog written beside this file counts.
  if (!platform::same_path(catalog.parent_path(), file.parent_path())) return ids;
  auto catalog_journal = read_journal(catalog);
  // A catalog recorded for another port belongs to another gateway instance, so its ids must not
  // be counted as ours.
  if (!catalog_journal || !*catalog_journal || (*catalog_journal)->port != journal.port) return ids;
  // Takes the text recorded as written, not the catalog's present content, so later edits to the
  // catalog do not change the ids.
  auto catalog_value = parse(catalog, (*catalog_journal)->applied);
  if (!catalog_value) return ids;
  for (std::string& id : catalog_ids(*catalog_value)) ids.push_back(std::move(id));
  return ids;
}

Result<void> record_with_models(const std::filesystem::path& file, std::uint16_t port,
                                const std::optional<std::string>& original,
                                std::string_view applied,
                                const std::vector<std::string>& model_ids) {
  // The caller's `original` stands only if no journal exists; each path through the block below
  // replaces it.
  Journal next{port, original, std::string(applied), model_ids};
  if (auto old = VANTREL_TRY(read_journal(file))) {
    const std::optional<std::string> current = VANTREL_TRY(detail::read_if_exists(file));
    // Still what we wrote, or the original again: a restore killed between
    // writing the file and deleting the journal, or a connect killed between
    // its journal and its file, leaves that. The original stays as stored.
    if (current && (*current == old->applied || current == old->original)) {
      next.original = old->original;
    } else {
      // Edited or deleted since we last wrote it: the user's edits move
      // into the original.
      Version old_original;
      // Left unset when there is no text, which stands for a file that does not exist. A text that
      // fails to parse ends the call before the old journal is touched.
      if (old->original) old_original = VANTREL_TRY(parse(file, *old->original));
      const bj::value old_applied = VANTREL_TRY(parse(file, old->applied));
      Version current_value;
      if (current) current_value = VANTREL_TRY(parse(file, *current));
      const Version folded = revert_model_configuration(old_original, old_applied, current_value,
                                                        journal_model_ids(file, *old));
      if (folded == old_original) {
        // Nothing of the user's beside our edits (the file holds an earlier
        // text of ours): a new text would only lose the original's comments
        // and layout.
        next.original = old->original;
      } else {
        // Clears the caller's original, so that a revert ending in "no file" is recorded as none.
        next.original.reset();
        if (folded) next.original = VANTREL_TRY(serialize(file, *folded, current.value_or("")));
      }
    }
  }
  return atomic(journal_path(file), serialize_journal(next));
}

Result<void> adopt(const std::filesystem::path& file, std::uint16_t port,
                   const std::optional<std::string>& legacy_backup,
                   const std::vector<std::string>& pointers) {
  // A journal for any port ends the call with success; one that cannot be read or parsed is an
  // error.
  if (VANTREL_TRY(owner(file))) return {};
  const std::string current_text = VANTREL_TRY(detail::read_existing(file));
  bj::value rebuilt = VANTREL_TRY(parse(file, current_text));
  // Without a backup the source is an empty object, so no pointer is found in it and each named
  // member is removed.
  const bj::value source =
      legacy_backup ? VANTREL_TRY(parse(file, *legacy_backup)) : bj::value(bj::object());

  for (const std::string& pointer : pointers) {
    std::string_view rest = pointer;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Splits "/a/b" into "a" and "b". The last key names the member to change, the ones before it
    // lead to its parent.
    std::vector<std::string_view> keys;
    for (std::size_t start = 0;;) {
      const std::size_t slash = rest.find('/', start);
      keys.push_back(rest.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    boost::system::error_code ec;
    const bj::value* before = source.find_pointer(pointer, ec);
    bj::value* at = &rebuilt;
    // Stops one key early, at the parent. A missing or non-object step gives null, and the pointer
    // is then skipped: parents are not created.
    for (std::size_t k = 0; at && k + 1 < keys.size(); ++k) {
      bj::object* object = at->if_object();
      at = object ? object->if_contains(keys[k]) : nullptr;
    }
    bj::object* parent = at ? at->if_object() : nullptr;
    if (!parent) continue;
    // With pointer "/a/b", current {"a":{"b":2,"c":3}} and backup {"a":{"b":1}}, the original
    // becomes {"a":{"b":1,"c":3}}; without a backup it becomes {"a":{"c":3}}.
    if (before)
      (*parent)[keys.back()] = *before;
    else
      parent->erase(keys.back());
  }

  const std::string original = VANTREL_TRY(serialize(file, rebuilt, current_text));
  // No journal exists at this point, so the rebuilt original is stored as given, with the present
  // text as the applied one and no model ids.
  return record_with_models(file, port, original, current_text, {});
}

}  // namespace vantrel::ownership
