#pragma once
// Questions asked of a parsed configuration value: which model ids a gateway
// catalog placed in it, whether it still points at a gateway port, whether
// it configures an endpoint at all. Pure functions; they never fail.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::ownership {

namespace bj = boost::json;

// The model ids that our catalogs place into an agent's configuration, in
// the order found: entries of the catalog lists ("/models",
// "/modelPicker/options", the "vantrel" provider's models ...), then the
// members of "/models" and "/model" that name the "vantrel" provider or
// carry a "vantrel-local-" key. Object keys are visited in byte order.
std::vector<std::string> catalog_ids(const bj::value& value);

// Whether some string in `value`, on some line of it and with surrounding
// double quotes ignored, is a URL whose host is 127.0.0.1, localhost or
// [::1] with the explicit port `port`.
bool references_port(const bj::value& value, std::uint16_t port);

namespace repair_orphan_models {

// Whether `value` still configures an endpoint: some member whose name
// holds "url" or "endpoint" (any case) has a non-empty string, outside
// "mcpServers"/"mcp_servers" members.
bool has_endpoint(const bj::value& value);

}  // namespace repair_orphan_models

}  // namespace vantrel::ownership
