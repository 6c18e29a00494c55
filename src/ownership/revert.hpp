#pragma once
// Undoing our edits of a configuration value while keeping the user's.
//
// Three versions of one file's parsed content are compared: the original
// (the file without us), the applied one (what we wrote) and the current one
// (what the file holds now). None of these functions reads or writes a file;
// they keep no state and any thread may call them. Values come from depth-
// limited readers, so the recursion is bounded by the reader's limit.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::ownership {

namespace bj = boost::json;

// One version of a file's content; none when the file (or the member at
// this place) does not exist in that version.
using Version = std::optional<bj::value>;

// Three-way revert: the current version with our edits taken out. Where the
// user changed what we wrote, the user's value stays; objects we and the
// user both changed are merged key by key. Equality is deep JSON equality
// with integers and floats kept apart (1 and 1.0 differ).
Version revert(const Version& original, const Version& applied, const Version& current);

// `revert`, then the model reset: every model-selection key of the current
// version that still names one of the gateway's models (a "vantrel/" id, a
// gateway catalog id, one of `extra_model_ids`, a string the applied version
// holds at a model key, or the provider "vantrel") gets the original's value
// back, or is removed when the original had none.
Version revert_model_configuration(const Version& original, const bj::value& applied,
                                   const Version& current,
                                   const std::vector<std::string>& extra_model_ids);

}  // namespace vantrel::ownership
