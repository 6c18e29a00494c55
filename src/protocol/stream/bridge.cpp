// The steps of a converted stream common to every upstream protocol: frame
// accounting and the checks before the reader, the close and the error.

#include "protocol/stream/bridge.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "protocol/stream/members.hpp"

namespace vantrel::protocol::stream {

Bridge::Bridge(response::Completion started, request::ToolMap tool_map, Protocol upstream_protocol,
               Protocol client_protocol)
    : completion(std::move(started)),
      tools(std::move(tool_map)),
      upstream(upstream_protocol),
      client(client_protocol) {}

Result<std::string> Bridge::frame(std::string_view event, std::string_view data) {
  if (finished) return std::string();

  total_bytes += data.size();
  if (total_bytes > kMaxConvertedBytes) return fail("Converted response exceeds the 16 MiB limit");

  if (data == "[DONE]") return finish();

  bj::value value = VANTREL_TRY(json::parse(data));

  // Some upstreams name their events only in the "event:" line.
  if (!event.empty()) {
    const bj::string_view name(event.data(), event.size());
    if (bj::object* object = value.if_object()) {
      const bj::value* type = object->if_contains("type");
      if (!type || type->is_null()) (*object)["type"] = name;
    } else {
      // Data that is not an object is read as an object without members.
      value = bj::object{{"type", name}};
    }
  }

  if (const bj::value* error = detail::member(value, "error"); error && !error->is_null()) {
    return failf("Upstream stream error: {}", json::write(*error));
  }

  switch (upstream) {
    case Protocol::ChatCompletions:
      return read_chat(value);
    case Protocol::Responses:
      return read_responses(value);
    case Protocol::Messages:
      return read_messages(value);
  }
  return fail("Unknown upstream protocol");
}

Result<std::string> Bridge::finish() {
  if (finished) return std::string();
  if (!completion_seen) return fail("Upstream stream ended before a completion event");
  // Tool calls are checked only here, as a whole: their arguments arrive in
  // pieces that are not JSON until the last one.
  VANTREL_TRY_VOID(response::validate_tools(completion));
  const bj::value body = VANTREL_TRY(completion.value(client, tools, true));
  std::string out = VANTREL_TRY(closing_events(body));
  finished = true;
  return out;
}

}  // namespace vantrel::protocol::stream
