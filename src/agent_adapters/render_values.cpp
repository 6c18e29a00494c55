#include "agent_adapters/render_values.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vantrel::agent_adapters {

RenderValues render_values(std::string_view name, std::uint16_t port, std::string_view model,
                           std::string_view protocol) {
  RenderValues values;
  values.name = std::string(name);
  values.placeholder_key = fmt::format("vantrel-local-{}", name);
  values.base_url = fmt::format("http://127.0.0.1:{}/v1", port);
  values.model = std::string(model);
  values.messages = protocol == "messages";
  return values;
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

}  // namespace vantrel::agent_adapters
