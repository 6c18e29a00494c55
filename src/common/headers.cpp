/*
 * Finds and edits header fields by scanning one vector in order, matching names without regard to
 * ASCII case.
 */
#include "common/headers.hpp"

#include <algorithm>

namespace vantrel::http {

const std::string* Headers::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (iequals(field.name, name)) return &field.value;
  }
  return nullptr;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::move(name), std::move(value)});
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  // `name` has been moved from, so the comparison reads the stored copy. `first` stays in place
  // because only fields after it shift: setting A on A, B, a leaves A, B.
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const HeaderField& f) { return iequals(f.name, first->name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return iequals(f.name, name); });
}

}  // namespace vantrel::http
