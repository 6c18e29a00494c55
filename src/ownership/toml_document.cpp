#include "ownership/toml_document.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <span>

#include "ownership/toml_syntax.hpp"

namespace vantrel::ownership {

using toml_syntax::Entry;
using toml_syntax::InlineTable;
using toml_syntax::Key;
using toml_syntax::Section;
using toml_syntax::Value;
using toml_syntax::ValueType;
using Path = std::vector<std::string>;
using PathView = std::span<const std::string>;

struct PathLess {
  using is_transparent = void;
  bool operator()(PathView a, PathView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Where the headers are, so that finding a table does not read them all.
// In the map's order the paths under a path follow it directly.
struct SectionIndex {
  std::map<Path, std::vector<std::size_t>, PathLess> by_path;  // header path -> sections, in order
};

namespace detail {
struct TomlState {
  toml_syntax::Tree tree;
  std::string newline = "\n";  // the document's own line break, for lines we add
  // Built on first use, then kept up to date as sections come and go.
  std::optional<SectionIndex> index;
};
}  // namespace detail

namespace {

constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
// Copies of tables nested deeper than this are refused (a key of thousands
// of dotted parts must not exhaust the stack).
constexpr int kMaxCopyDepth = 16;

using State = detail::TomlState;

bool starts_with(PathView path, PathView prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

bool key_starts_with(const Key& key, PathView prefix) {
  if (key.parts.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (key.parts[i].name != prefix[i]) return false;
  }
  return true;
}

bool is_blank_line(const Entry& e) {
  return !e.pair && e.lead.find_first_not_of(" \t\r\n") == std::string::npos;
}
bool is_comment_line(const Entry& e) {
  return !e.pair && !is_blank_line(e);
}

Entry blank_line(const State& state) {
  Entry e;
  e.lead = state.newline;
  return e;
}

Key make_key(PathView names) {
  Key key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.dots.emplace_back(".");
    key.parts.push_back({toml_syntax::encode_key_part(names[i]), names[i]});
  }
  return key;
}

std::string header_text(PathView path, bool array) {
  std::string text = array ? "[[" : "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text += '.';
    text += toml_syntax::encode_key_part(path[i]);
  }
  text += array ? "]]" : "]";
  return text;
}

// Where a path was found, and how the table or value there is written.
struct Found {
  enum class Def {
    missing,
    root,
    header,    // `section` is its header
    dotted,    // made of keys under `prefix` in `entries`
    implicit,  // only implied by sub-table headers
    array_of_tables,
    value,          // entries[index]
    inline_value,   // entries[index] holds an inline table
    inline_dotted,  // made of keys under `prefix` in the inline table `inl`
  };
  Def def = Def::missing;
  std::vector<Entry>* entries = nullptr;
  InlineTable* inl = nullptr;   // the inline table that holds `entries`
  std::size_t section = kRoot;  // the section whose body holds `entries`, or the header
  std::size_t index = 0;
  Path prefix;
};
using Def = Found::Def;

TomlKind kind_of(Def def) {
  switch (def) {
    case Def::missing:
      return TomlKind::missing;
    case Def::root:
    case Def::header:
    case Def::dotted:
    case Def::implicit:
      return TomlKind::table;
    case Def::array_of_tables:
      return TomlKind::array_of_tables;
    case Def::value:
      return TomlKind::value;
    case Def::inline_value:
    case Def::inline_dotted:
      return TomlKind::inline_table;
  }
  return TomlKind::missing;
}

bool is_table(Def def) {
  return kind_of(def) == TomlKind::table || kind_of(def) == TomlKind::inline_table;
}
bool is_inline(Def def) {
  return def == Def::inline_value || def == Def::inline_dotted;
}

// Looks for `rel` among the pairs of `entries` (a section body or the
// members of the inline table `inl`), descending into inline tables.
Found search(std::vector<Entry>& entries, InlineTable* inl, std::size_t section, PathView rel) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (!e.pair) continue;
    const std::size_t n = e.key.parts.size();
    const std::size_t common = std::min(n, rel.size());
    bool same = true;
    for (std::size_t k = 0; k < common && same; ++k) same = e.key.parts[k].name == rel[k];
    if (!same) continue;
    Found f;
    f.entries = &entries;
    f.inl = inl;
    f.section = section;
    if (n == rel.size()) {
      f.def = e.value.table ? Def::inline_value : Def::value;
      f.index = i;
      return f;
    }
    if (n > rel.size()) {
      f.def = inl ? Def::inline_dotted : Def::dotted;
      f.prefix.assign(rel.begin(), rel.end());
      return f;
    }
    if (e.value.table) {
      return search(e.value.table->members, e.value.table.get(), section, rel.subspan(n));
    }
    return {};  // under a value that is not a table
  }
  return {};
}

const SectionIndex& index_of(State& state) {
  if (!state.index) {
    SectionIndex& index = state.index.emplace();
    const auto& sections = state.tree.sections;
    for (std::size_t k = 0; k < sections.size(); ++k) {
      const Path& path = sections[k].path;
      index.by_path[path].push_back(k);
    }
  }
  return *state.index;
}

Found locate(State& state, PathView path) {
  auto& tree = state.tree;
  if (path.empty()) {
    Found f;
    f.def = Def::root;
    f.entries = &tree.root;
    return f;
  }
  const SectionIndex& index = index_of(state);
  bool array = false;
  std::size_t header = kRoot;
  if (auto it = index.by_path.find(path); it != index.by_path.end()) {
    for (std::size_t k : it->second) {
      if (tree.sections[k].array) {
        array = true;
      } else if (header == kRoot) {
        header = k;
      }
    }
  }
  // Keys for `path` stand in the root lines or under a header that is a
  // proper prefix of it: the first of those in document order counts.
  Found in_entries = search(tree.root, nullptr, kRoot, path);
  if (in_entries.def == Def::missing) {
    std::vector<std::size_t> candidates;
    for (std::size_t n = 1; n < path.size(); ++n) {
      if (auto it = index.by_path.find(path.first(n)); it != index.by_path.end()) {
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
      }
    }
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t k : candidates) {
      Section& s = tree.sections[k];
      in_entries = search(s.body, nullptr, k, path.subspan(s.path.size()));
      if (in_entries.def != Def::missing) break;
    }
  }
  Found f;
  if (array) {
    f.def = Def::array_of_tables;
  } else if (header != kRoot) {
    f.def = Def::header;
    f.section = header;
    f.entries = &tree.sections[header].body;
  } else if (in_entries.def != Def::missing) {
    return in_entries;
  } else if (auto next = index.by_path.upper_bound(path);
             next != index.by_path.end() && starts_with(next->first, path)) {
    f.def = Def::implicit;  // a header under `path` follows it in the map
  }
  return f;
}

// The keys directly under the table at `path`, in document order.
std::vector<std::string> child_keys(State& state, PathView path) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  auto from_entries = [&](const std::vector<Entry>& entries, PathView prefix) {
    for (const auto& e : entries) {
      if (e.pair && e.key.parts.size() > prefix.size() && key_starts_with(e.key, prefix)) {
        add(e.key.parts[prefix.size()].name);
      }
    }
  };
  const Found f = locate(state, path);
  switch (f.def) {
    case Def::inline_value:
      from_entries((*f.entries)[f.index].value.table->members, {});
      return keys;
    case Def::inline_dotted:
      from_entries(*f.entries, f.prefix);
      return keys;
    case Def::root:
    case Def::header:
    case Def::dotted:
    case Def::implicit:
      break;
    default:
      return keys;
  }
  auto& tree = state.tree;
  from_entries(tree.root, path);
  for (const auto& s : tree.sections) {
    const PathView h = s.path;
    if (h.size() > path.size() && starts_with(h, path)) add(h[path.size()]);
    if (starts_with(path, h)) from_entries(s.body, path.subspan(h.size()));
  }
  return keys;
}

// The text of a line or header ends with a line break, so that a line can
// follow it.
void end_with_newline(std::string& text, const State& state) {
  if (!text.ends_with('\n')) text += state.newline;
}
std::string& last_text(Entry& e) {
  return e.pair ? e.trail : e.lead;
}

// The text that comes right before section `k`'s header: the end of the
// previous section, or of the root lines. Null when nothing precedes it.
std::string* text_before_section(State& state, std::size_t k) {
  auto& tree = state.tree;
  std::vector<Entry>& body = k == 0 ? tree.root : tree.sections[k - 1].body;
  if (!body.empty()) return &last_text(body.back());
  if (k == 0) return nullptr;
  return &tree.sections[k - 1].header;
}

// Adds a standard table header for `path` as section `k`.
void add_section(State& state, std::size_t k, PathView path) {
  auto& tree = state.tree;
  Section section;
  section.added = true;
  section.path.assign(path.begin(), path.end());
  section.header = header_text(path, false) + state.newline;
  std::vector<Entry>& before = k == 0 ? tree.root : tree.sections[k - 1].body;
  if (k < tree.sections.size()) {
    // A blank line between the new table and the next header. Comment lines
    // that end the previous section after a blank line introduce that
    // header: they stay with it, below the new table.
    section.body.push_back(blank_line(state));
    std::size_t run = before.size();
    while (run > 0 && is_comment_line(before[run - 1])) --run;
    if (run < before.size() && run > 0 && is_blank_line(before[run - 1])) {
      for (std::size_t i = run; i < before.size(); ++i)
        section.body.push_back(std::move(before[i]));
      before.erase(before.begin() + static_cast<std::ptrdiff_t>(run), before.end());
    }
  }
  // A blank line above the header too, unless it starts the text or one is there.
  if (std::string* previous = text_before_section(state, k)) {
    end_with_newline(*previous, state);
    if (before.empty() || !is_blank_line(before.back())) section.header.insert(0, state.newline);
  }
  if (state.index) {
    for (auto& [_, sections] : state.index->by_path) {
      for (auto& at : sections) at += at >= k ? 1 : 0;
    }
    auto& same = state.index->by_path[section.path];
    same.insert(std::lower_bound(same.begin(), same.end(), k), k);
  }
  tree.sections.insert(tree.sections.begin() + static_cast<std::ptrdiff_t>(k), std::move(section));
}

// Removes section `k`. Comment lines at its end that introduce the next
// header move to the end of the previous section.
void remove_section(State& state, std::size_t k) {
  auto& tree = state.tree;
  std::vector<Entry> body = std::move(tree.sections[k].body);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i].pair) cut = i + 1;
  }
  while (cut < body.size() && is_blank_line(body[cut])) ++cut;
  if (state.index) {
    auto& by_path = state.index->by_path;
    auto same = by_path.find(tree.sections[k].path);
    std::erase(same->second, k);
    if (same->second.empty()) by_path.erase(same);
    for (auto& [_, sections] : by_path) {
      for (auto& at : sections) at -= at > k ? 1 : 0;
    }
  }
  tree.sections.erase(tree.sections.begin() + static_cast<std::ptrdiff_t>(k));
  std::vector<Entry>& before = k == 0 ? tree.root : tree.sections[k - 1].body;
  if (cut < body.size()) {
    for (std::size_t i = cut; i < body.size(); ++i) before.push_back(std::move(body[i]));
  } else if (k == tree.sections.size()) {
    // The document now ends with the previous section: no blank lines after it.
    while (!before.empty() && is_blank_line(before.back())) before.pop_back();
  }
}

void remove_sections_under(State& state, PathView path) {
  auto& sections = state.tree.sections;
  for (std::size_t k = sections.size(); k-- > 0;) {
    if (starts_with(sections[k].path, path)) remove_section(state, k);
  }
}

void erase_member(InlineTable& table, std::size_t i) {
  auto& members = table.members;
  if (members.size() == 1) {
    table.tail.clear();
  } else if (i + 1 == members.size() && !members[i].comma) {
    // The previous member becomes the last: it loses its comma and takes
    // the white space before the brace.
    members[i - 1].comma = false;
    members[i - 1].trail = std::move(members[i].trail);
  } else if (i + 1 < members.size()) {
    members[i + 1].lead = std::move(members[i].lead);
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
}

void erase_entry(std::vector<Entry>& entries, InlineTable* inl, std::size_t i) {
  if (inl) {
    erase_member(*inl, i);
  } else {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Removes the keys under `prefix` from a section body or inline table.
void erase_prefixed(std::vector<Entry>& entries, InlineTable* inl, PathView prefix) {
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].pair && key_starts_with(entries[i].key, prefix)) erase_entry(entries, inl, i);
  }
}

bool remove_path(State& state, PathView path) {
  Found f = locate(state, path);
  switch (f.def) {
    case Def::missing:
    case Def::root:
      return false;
    case Def::value:
    case Def::inline_value:
      erase_entry(*f.entries, f.inl, f.index);
      return true;
    case Def::inline_dotted:
      erase_prefixed(*f.entries, f.inl, f.prefix);
      return true;
    case Def::dotted:
      erase_prefixed(*f.entries, nullptr, f.prefix);
      remove_sections_under(state, path);
      return true;
    case Def::header:
    case Def::implicit:
    case Def::array_of_tables:
      remove_sections_under(state, path);
      return true;
  }
  return false;
}

// Adds `key = value` to an inline table, after the last key under `prefix`.
void add_member(InlineTable& table, PathView prefix, PathView names, Value value) {
  Entry m;
  m.pair = true;
  m.lead = " ";
  m.key = make_key(names);
  m.eq = " = ";
  m.value = std::move(value);
  auto& members = table.members;
  if (members.empty()) {
    m.trail = " ";
    table.tail.clear();
    members.push_back(std::move(m));
    return;
  }
  std::size_t at = members.size();
  if (!prefix.empty()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (key_starts_with(members[i].key, prefix)) at = i + 1;
    }
  }
  if (at == members.size()) {
    Entry& last = members.back();
    if (last.comma) {
      m.comma = true;  // the table's style: a comma after every member
    } else {
      m.trail = std::move(last.trail);
      last.trail.clear();
      last.comma = true;
    }
  } else {
    m.comma = true;
  }
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
}

// Adds the line `names = value` to a section body (or the root lines):
// after the last key under `prefix`, else after the last key, else at the
// top of the section.
void add_line(State& state, std::size_t section, PathView prefix, PathView names, Value value) {
  auto& tree = state.tree;
  std::vector<Entry>& body = section == kRoot ? tree.root : tree.sections[section].body;
  std::size_t last_prefixed = kRoot;
  std::size_t last_pair = kRoot;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!body[i].pair) continue;
    last_pair = i;
    if (!prefix.empty() && key_starts_with(body[i].key, prefix)) last_prefixed = i;
  }
  const std::size_t after = last_prefixed != kRoot ? last_prefixed : last_pair;
  Entry line;
  line.pair = true;
  line.key = make_key(names);
  line.eq = " = ";
  line.value = std::move(value);
  line.trail = state.newline;
  std::size_t at = 0;
  bool blank_after = false;
  if (after != kRoot) {
    at = after + 1;
    line.lead = body[after].lead;
  } else if (section == kRoot) {
    // First key of the root: after the opening comments of the file, before
    // comments that introduce the first header.
    at = body.size();
    if (!tree.sections.empty()) {
      std::size_t run = body.size();
      while (run > 0 && is_comment_line(body[run - 1])) --run;
      if (run < body.size() && run > 0 && is_blank_line(body[run - 1])) at = run;
      blank_after = true;
    }
  }
  if (at > 0) {
    end_with_newline(last_text(body[at - 1]), state);
  } else if (section != kRoot) {
    end_with_newline(tree.sections[section].header, state);
  }
  body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  if (blank_after)
    body.insert(body.begin() + static_cast<std::ptrdiff_t>(at + 1), blank_line(state));
}

std::size_t first_section_under(const State& state, PathView path) {
  const auto& sections = state.tree.sections;
  for (std::size_t k = 0; k < sections.size(); ++k) {
    if (starts_with(sections[k].path, path)) return k;
  }
  return sections.size();
}

// Adds `key = value` to the table at `path`, which must exist and must not
// hold `key`.
Result<void> add_value(State& state, PathView path, std::string_view key, Value value) {
  Found t = locate(state, path);
  if (t.def == Def::implicit) {
    // A table only its sub-tables imply gets a header of its own, above them.
    add_section(state, first_section_under(state, path), path);
    t = locate(state, path);
  }
  if (!is_table(t.def)) return fail("the TOML table to edit is no longer in the document");
  Path names = t.prefix;
  names.emplace_back(key);
  if (t.def == Def::inline_value) {
    add_member(*(*t.entries)[t.index].value.table, {}, names, std::move(value));
  } else if (t.def == Def::inline_dotted) {
    add_member(*t.inl, t.prefix, names, std::move(value));
  } else {
    add_line(state, t.def == Def::root ? kRoot : t.section, t.prefix, names, std::move(value));
  }
  return {};
}

Value inline_value(const TomlSnapshot& copy) {
  Value v;
  v.type = ValueType::inline_table;
  v.table = std::make_unique<InlineTable>();
  for (const auto& member : copy.members) {
    Entry m;
    m.pair = true;
    m.lead = " ";
    m.key = make_key(std::span(&member.key, 1));
    m.eq = " = ";
    m.value = member.table ? inline_value(*member.table)
                           : Value(toml_syntax::value_type_of(member.value), member.value);
    m.comma = true;
    v.table->members.push_back(std::move(m));
  }
  if (!v.table->members.empty()) {
    v.table->members.back().comma = false;
    v.table->members.back().trail = " ";
  }
  return v;
}

Value empty_inline_table() {
  Value v;
  v.type = ValueType::inline_table;
  v.table = std::make_unique<InlineTable>();
  return v;
}

std::optional<TomlSnapshot> take_snapshot(State& state, const Path& path, int depth) {
  const Found f = locate(state, path);
  if (!is_table(f.def) || depth > kMaxCopyDepth) return std::nullopt;
  TomlSnapshot copy;
  copy.inline_table = is_inline(f.def);
  for (auto& key : child_keys(state, path)) {
    Path child = path;
    child.push_back(key);
    const Found c = locate(state, child);
    TomlSnapshot::Member member;
    member.key = key;
    if (c.def == Def::value) {
      (*c.entries)[c.index].value.render(member.value);
    } else if (is_table(c.def)) {
      member.table = take_snapshot(state, child, depth + 1);
      if (!member.table) return std::nullopt;
    } else {
      continue;  // arrays of tables are not copied
    }
    copy.members.push_back(std::move(member));
  }
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------

TomlDocument::TomlDocument() : state_(std::make_unique<detail::TomlState>()) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  VANTREL_TRY_VOID(validate_toml(text));
  auto tree = toml_syntax::parse(text);
  if (!tree) {
    return fail(std::move(tree.error())
                    .context("TOML text that toml++ accepts could not be read for editing"));
  }
  TomlDocument doc;
  doc.state_->tree = std::move(*tree);
  const auto lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') doc.state_->newline = "\r\n";
  return doc;
}

TomlTable TomlDocument::root() {
  return TomlTable(state_.get(), {});
}

std::string TomlDocument::text() const {
  std::string out;
  toml_syntax::render(state_->tree, out);
  return out;
}

Result<std::string> TomlDocument::render() const {
  std::string out = text();
  if (auto valid = validate_toml(out); !valid) {
    return fail(std::move(valid.error()).context("the edited TOML document is not valid TOML"));
  }
  return out;
}

Path TomlTable::child_path(std::string_view key) const {
  Path path = path_;
  path.emplace_back(key);
  return path;
}

TomlKind TomlTable::kind() const {
  const TomlKind k = kind_of(locate(*state_, path_).def);
  return k == TomlKind::table || k == TomlKind::inline_table ? k : TomlKind::missing;
}

TomlKind TomlTable::kind(std::string_view key) const {
  if (kind() == TomlKind::missing) return TomlKind::missing;
  return kind_of(locate(*state_, child_path(key)).def);
}

std::optional<std::string> TomlTable::get_string(std::string_view key) const {
  if (kind() == TomlKind::missing) return std::nullopt;
  const Found f = locate(*state_, child_path(key));
  if (f.def != Def::value) return std::nullopt;
  const Value& v = (*f.entries)[f.index].value;
  if (v.type != ValueType::string) return std::nullopt;
  return toml_syntax::decode_string(v.raw);
}

std::optional<std::int64_t> TomlTable::get_integer(std::string_view key) const {
  if (kind() == TomlKind::missing) return std::nullopt;
  const Found f = locate(*state_, child_path(key));
  if (f.def != Def::value) return std::nullopt;
  const Value& v = (*f.entries)[f.index].value;
  if (v.type != ValueType::integer) return std::nullopt;
  return toml_syntax::decode_integer(v.raw);
}

std::vector<std::string> TomlTable::keys() const {
  return child_keys(*state_, path_);
}

Result<void> TomlTable::set_raw(std::string_view key, std::string raw) {
  if (kind() == TomlKind::missing)
    return fail("the TOML table to edit is no longer in the document");
  const Path path = child_path(key);
  const Found f = locate(*state_, path);
  const ValueType type = toml_syntax::value_type_of(raw);
  Value value(type, std::move(raw));
  if (f.def == Def::value || f.def == Def::inline_value) {
    (*f.entries)[f.index].value = std::move(value);
    return {};
  }
  if (f.def != Def::missing) remove_path(*state_, path);
  return add_value(*state_, path_, key, std::move(value));
}

Result<void> TomlTable::set_string(std::string_view key, std::string_view value) {
  return set_raw(key, toml_syntax::encode_string(value));
}

Result<void> TomlTable::set_integer(std::string_view key, std::int64_t value) {
  return set_raw(key, std::to_string(value));
}

Result<TomlTable> TomlTable::ensure_table(std::string_view key) {
  const TomlKind own = kind();
  if (own == TomlKind::missing) return fail("the TOML table to edit is no longer in the document");
  Path path = child_path(key);
  const Found f = locate(*state_, path);
  if (is_table(f.def)) return TomlTable(state_, std::move(path));
  if (f.def != Def::missing) return failf("`{}` holds a value that is not a table", key);
  if (own == TomlKind::inline_table) {
    VANTREL_TRY_VOID(add_value(*state_, path_, key, empty_inline_table()));
    return TomlTable(state_, std::move(path));
  }
  // Where the new section goes: after the last one of this table and its
  // sub-tables; for a table without any, right after the section that holds
  // its dotted keys.
  std::size_t at = kRoot;
  // A header we added that is still empty is not needed once the table has a
  // sub-table ("[a.b]" alone implies "a"): the sub-table takes its place.
  if (const Found self = locate(*state_, path_); self.def == Def::header) {
    const Section& header = state_->tree.sections[self.section];
    if (header.added && std::all_of(header.body.begin(), header.body.end(), is_blank_line)) {
      at = self.section;
      remove_section(*state_, self.section);
    }
  }
  const auto& sections = state_->tree.sections;
  for (std::size_t k = sections.size(); k-- > 0;) {
    if (starts_with(sections[k].path, path_)) {
      at = std::max(at == kRoot ? 0 : at, k + 1);
      break;
    }
  }
  if (at == kRoot) {
    const Found self = locate(*state_, path_);
    at = self.def != Def::dotted ? sections.size() : self.section == kRoot ? 0 : self.section + 1;
  }
  add_section(*state_, at, path);
  return TomlTable(state_, std::move(path));
}

bool TomlTable::remove(std::string_view key) {
  if (kind() == TomlKind::missing) return false;
  return remove_path(*state_, child_path(key));
}

std::optional<TomlSnapshot> TomlTable::snapshot(std::string_view key) const {
  if (kind() == TomlKind::missing) return std::nullopt;
  return take_snapshot(*state_, child_path(key), 0);
}

Result<TomlTable> TomlTable::insert_copy(std::string_view key, const TomlSnapshot& copy) {
  const TomlKind own = kind();
  if (own == TomlKind::missing) return fail("the TOML table to edit is no longer in the document");
  if (kind(key) != TomlKind::missing) return failf("`{}` is already in the table", key);
  if (copy.inline_table || own == TomlKind::inline_table) {
    VANTREL_TRY_VOID(add_value(*state_, path_, key, inline_value(copy)));
    return TomlTable(state_, child_path(key));
  }
  TomlTable table = VANTREL_TRY(ensure_table(key));
  for (const auto& member : copy.members) {
    if (member.table) {
      VANTREL_TRY(table.insert_copy(member.key, *member.table));
    } else {
      VANTREL_TRY_VOID(table.set_raw(member.key, member.value));
    }
  }
  return table;
}

Result<void> validate_toml(std::string_view text) {
  try {
    (void)toml::parse(text);
    return {};
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return failf("{} (line {}, column {})", e.description(), at.line, at.column);
  }
}

}  // namespace vantrel::ownership
