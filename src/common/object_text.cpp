/*
 * Keeps a JSON object as finished compact text, beside a list of members sorted by key that
 * records where each one's text lies. A lookup is a binary search and a slice of the text. A write
 * splices only the changed member, then moves the recorded offsets of those after it, so text and
 * list must change together.
 */
#include "common/object_text.hpp"

#include <algorithm>

#include "common/json.hpp"

namespace vantrel::json {

// Gives the end only when `key` sorts after every member, or there are none; otherwise the caller
// must compare keys to tell a match from an insertion point.
std::vector<ObjectText::Member>::const_iterator ObjectText::place(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return m.key < k; });
}

void ObjectText::shift(std::size_t from, std::ptrdiff_t delta) {
  const auto moved = [delta](std::size_t& at) {
    at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + delta);
  };
  for (std::size_t i = from; i < members_.size(); ++i) {
    moved(members_[i].start);
    moved(members_[i].begin);
    moved(members_[i].end);
  }
}

// `key` must sort after all present members, since it is appended to both text and list. Until
// `close` runs, the text lacks its brace and the member's `end` is provisional.
std::string& ObjectText::open(std::string_view key) {
  text_.pop_back();  // the closing brace, back with `close`
  if (!members_.empty()) text_ += ',';
  const std::size_t start = text_.size();
  write_string(text_, key);
  text_ += ':';
  members_.push_back(Member{std::string(key), start, text_.size(), text_.size()});
  return text_;
}

void ObjectText::close() {
  members_.back().end = text_.size();
  text_ += '}';
}

void ObjectText::set(std::string_view key, const bj::value& value) {
  if (place(key) == members_.end()) {
    // A new last key has nothing after it to shift, so the value is written straight into the
    // text.
    write_to(open(key), value);
    close();
    return;
  }
  std::string written;
  write_to(written, value);
  set_text(key, written);
}

void ObjectText::set_text(std::string_view key, std::string_view value) {
  const auto found = place(key);
  const auto index = static_cast<std::size_t>(found - members_.begin());
  if (found == members_.end()) {
    open(key) += value;
    close();
  } else if (found->key == key) {
    Member& present = members_[index];
    const std::size_t old_size = present.end - present.begin;
    text_.replace(present.begin, old_size, value);
    present.end = present.begin + value.size();
    // In {"a":1,"c":2}, setting "a" to 10 gives a delta of 1, and "c" moves from 7 to 8.
    shift(index + 1,
          static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(old_size));
  } else {
    // Before the member at `index`, whose text moves on by this one's and a comma.
    std::string inserted;
    write_string(inserted, key);
    inserted += ':';
    const std::size_t value_at = inserted.size();
    inserted += value;
    inserted += ',';
    const std::size_t start = found->start;
    text_.insert(start, inserted);
    // Runs before the list insertion, while `index` still names the following member; afterwards
    // the new member would be shifted too.
    shift(index, static_cast<std::ptrdiff_t>(inserted.size()));
    members_.insert(
        members_.begin() + static_cast<std::ptrdiff_t>(index),
        Member{std::string(key), start, start + value_at, start + value_at + value.size()});
  }
}

// The view points into `text_`, so a later `set` or `set_text` can invalidate it.
std::optional<std::string_view> ObjectText::find(std::string_view key) const {
  const auto found = place(key);
  if (found == members_.end() || found->key != key) return std::nullopt;
  return std::string_view(text_).substr(found->begin, found->end - found->begin);
}

}  // namespace vantrel::json
