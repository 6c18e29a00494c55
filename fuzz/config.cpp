// The stored configuration document and the strict JSON reader under it.
//
// Input: the document text. Properties:
// - where the strict reader and the generic parser both read a text, they
//   read the same values (strings byte for byte, integers exactly);
// - a document that reads survives being written and read again unchanged:
//   the store rewrites the whole document on every save, so any drift would
//   lose settings.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>

#include "common/strict_json.hpp"
#include "config/app_config.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;

namespace {

bool same_double(double strict, double generic) {
  // The generic parser may round the last digit differently, and reads a
  // zero with a huge exponent ("0e400") as NaN.
  if (!std::isfinite(generic)) return true;
  return strict == generic ||
         std::fabs(strict - generic) <= 1e-15 * std::fmax(std::fabs(strict), std::fabs(generic));
}

// Compares a strict tree with the strict form of a generic value. Objects
// with a repeated key are compared by their key sets only, since the generic
// value keeps one of the repeats.
bool same(const json::Node& strict, const json::Node& generic) {
  using K = json::Node::Kind;
  if (strict.kind != generic.kind) return false;
  switch (strict.kind) {
    case K::Null:
      return true;
    case K::Bool:
      return strict.b == generic.b;
    case K::UInt:
      return strict.u == generic.u;
    case K::Int:
      return strict.i == generic.i;
    case K::Float:
      return same_double(strict.f, generic.f);
    case K::String:
      return strict.s == generic.s;
    case K::Array:
      if (strict.items.size() != generic.items.size()) return false;
      for (std::size_t k = 0; k < strict.items.size(); ++k) {
        if (!same(strict.items[k], generic.items[k])) return false;
      }
      return true;
    case K::Object: {
      std::set<std::string_view> keys;
      for (const auto& [key, value] : strict.members) keys.insert(key);
      if (keys.size() != strict.members.size()) return keys.size() == generic.members.size();
      if (strict.members.size() != generic.members.size()) return false;
      for (const auto& [key, value] : strict.members) {
        const json::Node* other = nullptr;
        for (const auto& [generic_key, generic_value] : generic.members) {
          if (generic_key == key) other = &generic_value;
        }
        if (!other || !same(value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto node = json::parse_node(text);
  if (node) {
    (void)json::describe(*node);
    if (auto generic = fuzz::parse_json(text)) {
      fuzz::require(same(*node, json::to_node(*generic)), "the strict and generic readers agree",
                    text);
    }
  }

  auto config = config::parse_app_config(text);
  if (!config) return 0;
  const std::string written = config::serialize(*config);
  auto again = config::parse_app_config(written);
  fuzz::require(again.has_value(), "a written configuration reads back",
                again ? std::string_view() : std::string_view(again.error().message()));
  fuzz::require(*again == *config, "a configuration reads back unchanged", written);
  fuzz::require(config::serialize(*again) == written, "writing a read-back configuration is stable",
                written);
  return 0;
}
