/*
 * Connects an agent by rendering new text for its files and applying it under the ownership
 * journal, and gives the files back from the journals or the backup. Connect, adoption and restore
 * share the backup file, whose elements pair with the agent's paths by index, so the counts are
 * compared before an element is used. Connect checks the backup, adopts files that have no
 * journal, reads, refreshes the backup, renders, and writes a missing backup before it applies.
 * Restore deletes the backup as its last step.
 */
#include "agent_adapters/connect.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent_adapters/paths.hpp"
#include "agent_adapters/render.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "ownership/atomic.hpp"
#include "ownership/file_io.hpp"
#include "ownership/journal.hpp"
#include "ownership/restore_plan.hpp"

namespace vantrel::agent_adapters {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kInvalidBackup = "Invalid backup";

// The keys an older version wrote into each file: first file, later files.
struct LegacyPointers {
  std::string_view agent;
  std::vector<std::string> first;
  std::vector<std::string> later;
};

// A row's `later` list serves every file after the first: gemini has two pointers for
// settings.json and two for .env. An agent without a row, such as fastclaw, cannot be adopted.
const std::vector<LegacyPointers>& legacy_pointers() {
  static const std::vector<LegacyPointers> table = {
      {"grok", {"/models/default", "/model/vantrel"}, {}},
      {"kimi", {"/default_model", "/providers/vantrel", "/models/vantrel"}, {}},
      {"hermes",
       {"/providers/vantrel", "/model/provider", "/model/default", "/model/base_url",
        "/model/api_key", "/model/api_mode"},
       {}},
      {"gemini",
       {"/model/name", "/security/auth/selectedType"},
       {"/GEMINI_API_KEY", "/GOOGLE_GEMINI_BASE_URL"}},
      {"opencode", {"/model", "/provider/vantrel"}, {}},
      {"openclaw", {"/models/providers/vantrel", "/agents/defaults/model/primary"}, {}},
      {"omp", {"/providers/vantrel"}, {"/modelRoles/default"}},
  };
  return table;
}

// A missing file becomes empty text here, which the renderers take as a blank document.
Result<std::string> as_text(std::optional<std::string> bytes) {
  if (!bytes) return std::string();
  if (!utf8::valid(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// Unlike as_text, this keeps a missing file (none) apart from an empty one, because the two are
// different originals.
Result<std::optional<std::string>> element_text(const std::optional<std::string>& bytes) {
  if (bytes && !utf8::valid(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// The backup file's elements, read and checked against the agent's files.
Result<Backup> read_backup(const fs::path& file, std::size_t paths) {
  std::string text = VANTREL_TRY(ownership::detail::read_existing(file));
  Backup backup = VANTREL_TRY(parse_backup(text));
  if (backup.original.size() != paths) return fail(std::string(kInvalidBackup));
  return backup;
}

bool any_journal(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    // A failed ownership lookup counts the same as no journal, and the scan moves on to the next
    // file.
    if (auto port = ownership::owner(file); port && *port) return true;
  }
  return false;
}

// A file without a journal holds what the user has: a backup element that
// differs from it was left by a connect killed before it wrote that file (or
// a restore killed before it removed the backup), and must not become the
// file's original once the user has changed the file since.
Result<void> refresh_stale_backup(const fs::path& backup_file, const std::vector<fs::path>& files,
                                  const std::vector<std::optional<std::string>>& current) {
  Backup backup = VANTREL_TRY(read_backup(backup_file, files.size()));
  bool stale = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A journaled file keeps its backup element, since its present text already carries gateway
    // settings. Without a journal, an element "a" for a file that now holds "b" becomes "b".
    if (VANTREL_TRY(ownership::owner(files[i])) || backup.original[i] == current[i]) continue;
    backup.original[i] = current[i];
    stale = true;
  }
  if (!stale) return {};
  return atomic(backup_file, serialize_backup(backup));
}

}  // namespace

// Bytes are written as decimal numbers, so content that is not UTF-8 survives the trip through
// JSON. None, "" and "a\n" stay distinct and give {"original":[null,[],[97,10]]}.
std::string serialize_backup(const Backup& backup) {
  std::string out = "{\"original\":[";
  bool first = true;
  for (const auto& element : backup.original) {
    if (!first) out += ',';
    first = false;
    if (!element) {
      out += "null";
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < element->size(); ++i) {
      if (i) out += ',';
      // Without the cast, a byte such as 0xC3 would come out as -61 where char is signed, and
      // parse_backup would reject it; with it, the number is 195.
      out += std::to_string(static_cast<unsigned char>((*element)[i]));
    }
    out += ']';
  }
  out += "]}";
  return out;
}

Result<Backup> parse_backup(std::string_view text) {
  bj::value value = VANTREL_TRY(json::parse(text));
  if (!value.is_object()) return fail("invalid type: expected struct Backup");
  const bj::value* original = json::find(value.as_object(), "original");
  if (!original) return fail("missing field `original`");
  if (!original->is_array()) return fail("invalid type: expected a sequence for `original`");
  Backup backup;
  for (const bj::value& element : original->as_array()) {
    if (element.is_null()) {
      backup.original.emplace_back();
      continue;
    }
    if (!element.is_array()) return fail("invalid type: expected null or a sequence of bytes");
    std::string bytes;
    bytes.reserve(element.as_array().size());
    for (const bj::value& b : element.as_array()) {
      // Starting at -1 sends whatever matches neither branch, such as a string, a fraction or a
      // huge unsigned number, into the range check below. 97 passes; 256 and -2 fail.
      std::int64_t n = -1;
      if (b.is_int64())
        n = b.as_int64();
      else if (b.is_uint64() && b.as_uint64() <= 255)
        n = static_cast<std::int64_t>(b.as_uint64());
      if (n < 0 || n > 255) return fail("invalid value: expected a byte from 0 to 255");
      bytes.push_back(static_cast<char>(n));
    }
    backup.original.emplace_back(std::move(bytes));
  }
  return backup;
}

// The fresh UUID gives each write its own temporary file, so one left by an interrupted write does
// not collide with the next. For config.toml the name is "config.vantrel-", the UUID and ".tmp".
Result<void> atomic(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary.replace_extension("vantrel-" + crypto::uuid_v4() + ".tmp");
  return ownership::atomic(target, bytes, temporary);
}

Result<void> adopt_legacy(std::string_view agent, const fs::path& home, std::uint16_t port) {
  const std::vector<fs::path> files = paths(agent, home);
  if (files.empty()) return fail("Unsupported legacy adapter");
  if (files[0].empty()) return fail(std::string(ownership::kInvalidConfigurationPath));
  auto text = ownership::detail::read_existing(backup_path(files[0]));
  if (!text)
    return fail(
        std::move(text).error().context("No legacy backup; reconnect agent before stopping"));
  Backup backup = VANTREL_TRY(parse_backup(*text));
  if (backup.original.size() != files.size()) return fail("Invalid legacy backup");
  const auto& table = legacy_pointers();
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const LegacyPointers& r) { return r.agent == agent; });
  if (row == table.end()) return fail("Unsupported legacy adapter");
  // Files are adopted in path order, and the first failure ends the loop with the earlier files
  // already adopted.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto original = VANTREL_TRY(element_text(backup.original[i]));
    VANTREL_TRY_VOID(ownership::adopt(files[i], port, original, i == 0 ? row->first : row->later));
  }
  return {};
}

Result<void> connect_options(std::string_view agent, std::uint16_t port, std::string_view model,
                             std::string_view protocol, const fs::path& home,
                             const std::optional<std::vector<config::CatalogEntry>>& catalog) {
  if (!supported(agent)) {
    if (agent == "cursor")
      return fail("Cursor CLI does not expose a documented custom model endpoint setting.");
    return fail("Unsupported agent");
  }
  const std::vector<fs::path> files = paths(agent, home);
  // FastClaw leaves before the backup and journal steps: its one path is a database, not text that
  // could be rendered.
  if (agent == "fastclaw") return fastclaw_adapter::connect(files.at(0), port, model, protocol);
  // An override set to the empty text names no file: its backup would land
  // in the working directory.
  if (files[0].empty()) return fail(std::string(ownership::kInvalidConfigurationPath));

  const fs::path backup_file = backup_path(files[0]);
  const bool had_backup = ownership::detail::metadata_readable(backup_file);
  if (had_backup) {
    // A backup that does not read, or does not have one element per file,
    // stops the connect before anything (an adoption included) is written.
    VANTREL_TRY(read_backup(backup_file, files.size()));
    // A backup without journals may belong to files that still point at the gateway on some
    // earlier port. The current port is tried first, then kLegacyPorts. One matching file is
    // enough, because adopt_legacy takes all of the agent's files for that port.
    if (!any_journal(files)) {
      std::vector<std::uint16_t> ports = {port};
      ports.insert(ports.end(), std::begin(kLegacyPorts), std::end(kLegacyPorts));
      bool adopted = false;
      for (std::uint16_t candidate : ports) {
        for (const auto& file : files) {
          if (!ownership::points_to(file, candidate)) continue;
          VANTREL_TRY_VOID(adopt_legacy(agent, home, candidate));
          adopted = true;
          break;
        }
        // The inner break leaves only the loop over files; this one ends the search over ports, so
        // the files are not adopted again for another port.
        if (adopted) break;
      }
    }
  }

  // `current` holds the exact bytes, none for a missing file, and feeds the backup; `texts` holds
  // the same content as checked text for the renderer.
  std::vector<std::optional<std::string>> current;
  std::vector<std::string> texts;
  for (const auto& file : files) current.push_back(VANTREL_TRY(read_optional(file)));
  for (const auto& bytes : current) texts.push_back(VANTREL_TRY(as_text(bytes)));
  // This has to follow the adoption: files adopted above have a journal by now and so keep their
  // backup element.
  if (had_backup) VANTREL_TRY_VOID(refresh_stale_backup(backup_file, files, current));

  std::vector<std::string> rendered =
      VANTREL_TRY(render_for_agent(agent, agent, texts, port, model, protocol));
  // Keeps the list as long as `files`, so that an index means the same file in both.
  rendered.resize(files.size());
  // With a catalog, `model` is a binding, which the rendering above has put where a model id
  // belongs. This step works on the rendered texts and puts the catalog's ids in its place.
  if (catalog) VANTREL_TRY_VOID(apply_catalog(agent, rendered, *catalog, model));

  // Marks a backup made by this call. Only such a backup may be deleted when the apply fails; one
  // that was there before can hold the contents from before an earlier connect.
  bool created = false;
  if (!ownership::detail::metadata_readable(backup_file)) {
    VANTREL_TRY_VOID(atomic(backup_file, serialize_backup(Backup{.original = current})));
    created = true;
  }
  // The originals are taken from the file even if it was just written, so the journals start from
  // what a later restore would read. With an older backup they can differ from `current`.
  Backup backup = VANTREL_TRY(read_backup(backup_file, files.size()));
  std::vector<std::optional<std::string>> originals;
  for (const auto& element : backup.original)
    originals.push_back(VANTREL_TRY(element_text(element)));

  auto applied = ownership::apply(files, port, originals, rendered);
  if (!applied && created) {
    VANTREL_TRY_VOID(ownership::detail::remove_if_exists(backup_file));
  }
  return applied;
}

Result<void> apply(const std::vector<fs::path>& files,
                   const std::vector<std::optional<std::string>>& contents) {
  for (std::size_t i = 0; i < std::min(files.size(), contents.size()); ++i) {
    if (!contents[i]) {
      if (ownership::detail::metadata_readable(files[i])) {
        // fs::remove returns false without an error code when the file has vanished in the
        // meantime; that counts as done, and only a real error stops the loop.
        if (std::error_code ec; !fs::remove(files[i], ec) && ec) return fail(ec.message());
      }
      continue;
    }
    VANTREL_TRY_VOID(atomic(files[i], *contents[i]));
  }
  return {};
}

Result<void> restore(std::string_view agent, const fs::path& home) {
  const std::vector<fs::path> files = paths(agent, home);
  if (agent == "fastclaw") return fastclaw_adapter::restore(files.at(0));
  if (files.empty()) return fail("Unsupported agent");
  if (files[0].empty()) return fail(std::string(ownership::kInvalidConfigurationPath));
  const fs::path backup_file = backup_path(files[0]);

  // The first file alone decides the route: a journal there means restoring through the journals,
  // none means writing the backup's contents back.
  std::optional<std::uint16_t> port = VANTREL_TRY(ownership::owner(files[0]));
  if (port) {
    // Preparing is a pass of its own, so a refusal for a later file comes before an earlier file
    // has been restored.
    for (const auto& file : files) VANTREL_TRY(ownership::prepare(file, *port));
    for (const auto& file : files) VANTREL_TRY(ownership::restore(file, *port));
    return ownership::detail::remove_if_exists(backup_file);
  }

  auto text = ownership::detail::read_existing(backup_file);
  if (!text) return fail(std::move(text).error().context("No Vantrel backup exists"));
  Backup backup = VANTREL_TRY(parse_backup(*text));
  if (backup.original.size() != files.size()) return fail(std::string(kInvalidBackup));
  // These bytes are the way back: if writing the backup's contents stops halfway, they are written
  // over all files again and the first error is returned.
  std::vector<std::optional<std::string>> current;
  for (const auto& file : files) current.push_back(VANTREL_TRY(read_optional(file)));
  // The qualified name keeps argument-dependent lookup from also considering std::apply, since
  // both arguments are standard library types.
  if (auto written = agent_adapters::apply(files, backup.original); !written) {
    VANTREL_TRY_VOID(agent_adapters::apply(files, current));
    return written;
  }
  // Journals left on the later files would keep the agent "connected" and
  // make a later restore put back stale text: they go with the backup.
  for (const auto& file : files) {
    VANTREL_TRY_VOID(ownership::detail::remove_if_exists(ownership::journal_path(file)));
  }
  return ownership::detail::remove_if_exists(backup_file);
}

}  // namespace vantrel::agent_adapters
