/*
 * Compares three parsed versions of a settings value, walking them together from the top. At each
 * place the recursive step keeps the current value, the original one or nothing, depending on
 * which versions exist and are equal, and goes deeper only where an object was changed on both
 * sides. The model variant runs that merge first, then gathers the gateway's model ids and resets
 * the model keys that hold one in the current version. The inputs are only read; results are
 * separate copies.
 */
#include "ownership/revert.hpp"

#include <boost/json.hpp>
#include <set>
#include <string_view>

#include "ownership/gateway_refs.hpp"
#include "ownership/value_walk.hpp"

namespace vantrel::ownership {

namespace {

using detail::member_at;
using detail::sorted_keys;

Version copy_of(const bj::value* value) {
  if (!value) return std::nullopt;
  return *value;
}

// The revert at one place; null pointers are absent versions.
Version revert_at(const bj::value* o, const bj::value* a, const bj::value* c) {
  // We changed nothing here, so the current state stands, a deletion by the user included.
  if ((!o && !a) || (o && a && *o == *a)) return copy_of(c);
  // We removed this value: what the user has put there since wins, otherwise the original comes
  // back.
  if (!a) return c ? copy_of(c) : copy_of(o);
  // The user deleted what we wrote; it stays deleted even if the original had a value.
  if (!c) return std::nullopt;
  if (*c == *a) return copy_of(o);
  // Arrays and scalars are not merged: the user's whole value wins.
  if (!c->is_object() || !a->is_object()) return *c;

  // Both we and the user changed this object: revert each key we or the
  // original had; keys only the user has stay as they are. Each member is
  // copied once, so the whole revert stays linear in the size of the values.
  const bj::object& applied = a->get_object();
  // An original of another kind, such as a string we replaced by an object, counts as having no
  // members.
  const bj::object* original = o ? o->if_object() : nullptr;
  const bj::object& current = c->get_object();
  const auto ours = [&](std::string_view key) {
    return applied.contains(key) || (original && original->contains(key));
  };
  const auto revert_key = [&](std::string_view key) {
    const bj::value* ok = original ? original->if_contains(key) : nullptr;
    return revert_at(ok, applied.if_contains(key), current.if_contains(key));
  };
  bj::object merged;
  merged.reserve(current.size());
  const auto put = [&](std::string_view key, Version r) {
    if (r) merged.emplace(key, std::move(*r));
  };
  for (const auto& member : current) {
    if (!ours(member.key()))
      merged.emplace(member.key(), member.value());
    else
      put(member.key(), revert_key(member.key()));
  }
  for (const auto& member : applied) {
    if (!current.contains(member.key())) put(member.key(), revert_key(member.key()));
  }
  // Keys only the original has are ones we removed and the user did not add again, so they come
  // back.
  if (original) {
    for (const auto& member : *original) {
      if (!current.contains(member.key()) && !applied.contains(member.key())) {
        put(member.key(), revert_key(member.key()));
      }
    }
  }
  // An object we added goes away once nothing of the user's is left in it; where the original had
  // a value, the empty object stays.
  if (merged.empty() && !o) return std::nullopt;
  return bj::value(std::move(merged));
}

using Path = std::vector<std::string_view>;

// The model-selection keys: the fixed list, then the roles and profiles the
// current version has, in key order.
std::vector<Path> model_key_paths(const bj::value* current) {
  std::vector<Path> paths = {
      {"model"},
      {"model_provider"},
      {"small_model"},
      {"default_model"},
      {"models", "default"},
      {"model", "name"},
      {"model", "default"},
      {"agents", "defaults", "model", "primary"},
      {"GEMINI_MODEL"},
      {"env", "ANTHROPIC_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_FABLE_MODEL"},
  };
  if (!current) return paths;
  if (const bj::value* roles = member_at(*current, {"modelRoles"}); roles && roles->is_object()) {
    for (std::string_view key : sorted_keys(roles->get_object()))
      paths.push_back({"modelRoles", key});
  }
  if (const bj::value* profiles = member_at(*current, {"profiles"});
      profiles && profiles->is_object()) {
    for (std::string_view key : sorted_keys(profiles->get_object())) {
      paths.push_back({"profiles", key, "model_provider"});
      paths.push_back({"profiles", key, "model"});
    }
  }
  return paths;
}

const bj::string* string_at(const bj::value* root, const Path& path) {
  if (!root) return nullptr;
  const bj::value* at = member_at(*root, path);
  return at ? at->if_string() : nullptr;
}

}  // namespace

// With original {"a":1}, applied {"a":1,"b":2} and current {"a":5,"b":2}, "a" stays 5 because we
// never changed it, and "b" goes because only we wrote it.
Version revert(const Version& original, const Version& applied, const Version& current) {
  return revert_at(original ? &*original : nullptr, applied ? &*applied : nullptr,
                   current ? &*current : nullptr);
}

Version revert_model_configuration(const Version& original, const bj::value& applied,
                                   const Version& current,
                                   const std::vector<std::string>& extra_model_ids) {
  const bj::value* o = original ? &*original : nullptr;
  const bj::value* c = current ? &*current : nullptr;
  Version result = revert_at(o, &applied, c);
  if (!c) return result;

  // The paths are taken from the current version, which outlives them.
  const std::vector<Path> paths = model_key_paths(c);
  std::set<std::string, std::less<>> gateway_ids;
  for (std::string& id : catalog_ids(applied)) gateway_ids.insert(std::move(id));
  gateway_ids.insert(extra_model_ids.begin(), extra_model_ids.end());
  // Catches ids that neither the catalog nor the caller lists. If we wrote "m1" at "model" and the
  // user copied it to "small_model", the merge keeps that copy as the user's, and the loop below
  // resets it.
  for (const Path& path : paths) {
    if (const bj::string* s = string_at(&applied, path)) gateway_ids.emplace(*s);
  }

  for (const Path& path : paths) {
    // The test reads the current version while the edit goes to the result, so earlier resets
    // cannot affect later tests.
    const bj::string* s = string_at(c, path);
    if (!s) continue;
    const std::string_view text = *s;
    const bool gateway = text.starts_with("vantrel/") || gateway_ids.contains(text) ||
                         (path.back() == "model_provider" && text == "vantrel");
    if (!gateway || !result) continue;
    bj::value* at = &*result;
    // Stops at the parent of the last key; a path of one key takes no step, and its parent is the
    // top level.
    for (std::size_t k = 0; at && k + 1 < path.size(); ++k) {
      bj::object* object = at->if_object();
      at = object ? object->if_contains(path[k]) : nullptr;
    }
    bj::object* parent = at ? at->if_object() : nullptr;
    if (!parent) continue;
    if (const bj::value* before = o ? member_at(*o, path) : nullptr) {
      (*parent)[path.back()] = *before;
    } else {
      parent->erase(path.back());
    }
  }
  return result;
}

}  // namespace vantrel::ownership
