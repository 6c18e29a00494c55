/*
 * Converts the routing features of a request to and from JSON, reading either an object or a
 * positional array. Both readers fill a local record and move it out only after everything has
 * been read, so a failed read leaves the caller's record untouched.
 */
#include "router/input/route_preview_input.hpp"

namespace vantrel::router {

namespace {

constexpr std::size_t kFields = 6;
// The trailing requested model may be left out of the array form.
constexpr std::size_t kRequiredFields = 5;

json::ReadResult read_array(const json::Node& node, RoutePreviewInput& out) {
  RoutePreviewInput in;
  const auto& items = node.items;
  // Reports the actual element count against the whole array node, not against a single element.
  const auto length_error = [&](std::string_view expected) {
    return std::unexpected(json::read_error(
        node, fmt::format("invalid length {}, expected {}", items.size(), expected)));
  };
  // Elements are read in order, so a wrong type ahead of a wrong length is
  // reported first.
  const auto read_at = [&](std::size_t index, auto& target) -> json::ReadResult {
    // Three well-typed values get through indexes 0 to 2 and fail here at index 3, reported as
    // length 3 where 6 elements are expected.
    if (index >= items.size()) {
      return length_error(fmt::format("struct RoutePreviewInput with {} elements", kFields));
    }
    return read_value(items[index], target);
  };
  json::ReadResult r;
  if (!(r = read_at(0, in.prompt))) return r;
  if (!(r = read_at(1, in.endpoint))) return r;
  if (!(r = read_at(2, in.requires_tools))) return r;
  if (!(r = read_at(3, in.requires_vision))) return r;
  if (!(r = read_at(4, in.estimated_context_tokens))) return r;
  // With exactly five values this step is skipped and the requested model stays empty.
  if (items.size() > kRequiredFields && !(r = read_value(items[5], in.requested_model))) return r;
  // Checked last, so with seven values a wrong type among the first six is reported before the
  // excess length.
  if (items.size() > kFields) return length_error("fewer elements in array");
  out = std::move(in);
  return {};
}

}  // namespace

json::ReadResult read_value(const json::Node& node, RoutePreviewInput& out) {
  if (node.kind == json::Node::Kind::Array) return read_array(node, out);
  RoutePreviewInput in;
  json::FieldSet f("RoutePreviewInput");
  f.required("prompt", in.prompt)
      .required("endpoint", in.endpoint)
      .required("requires_tools", in.requires_tools)
      .required("requires_vision", in.requires_vision)
      .required("estimated_context_tokens", in.estimated_context_tokens)
      .optional("requested_model", in.requested_model);
  auto r = f.read(node);
  if (r) out = std::move(in);
  return r;
}

void write_value(json::Out& o, const RoutePreviewInput& v) {
  o.begin_object();
  json::field(o, "prompt", v.prompt);
  json::field(o, "endpoint", v.endpoint);
  json::field(o, "requires_tools", v.requires_tools);
  json::field(o, "requires_vision", v.requires_vision);
  json::field(o, "estimated_context_tokens", v.estimated_context_tokens);
  json::field(o, "requested_model", v.requested_model);
  o.end_object();
}

}  // namespace vantrel::router
