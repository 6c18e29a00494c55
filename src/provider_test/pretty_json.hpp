#pragma once
// JSON as people read it in a message: two-space indentation, one member or
// element per line, object keys in ascending byte order.

#include <boost/json/value.hpp>
#include <string>

namespace vantrel::provider_test {

// Precondition: `value` nests no deeper than the JSON reader's limit
// (json::kMaxDepth), as every parsed value does.
std::string pretty_json(const boost::json::value& value);

}  // namespace vantrel::provider_test
