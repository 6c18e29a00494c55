#pragma once
// The values every agent renderer writes, derived once from the arguments
// of a render, and the names the gateway is listed under in agent files.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::agent_adapters {

// The key under which the gateway is listed as a provider or model entry.
inline constexpr std::string_view kProviderKey = "vantrel";
// The name shown for the gateway's provider or model.
inline constexpr std::string_view kDisplayName = "Vantrel";
// The request header that tells the gateway which agent is calling.
inline constexpr std::string_view kAgentHeader = "x-vantrel-agent";

struct RenderValues {
  std::string name;  // the agent header's value
  std::string
      placeholder_key;    // "vantrel-local-{name}": the agents want a key; the gateway needs none
  std::string base_url;   // "http://127.0.0.1:{port}/v1"
  std::string model;      // the model id the agent is to send, unchanged
  bool messages = false;  // the protocol is exactly "messages"; anything else is chat completions
};

RenderValues render_values(std::string_view name, std::uint16_t port, std::string_view model,
                           std::string_view protocol);

// Whether `text` holds nothing but white space (Unicode White_Space): such a
// file counts as one that does not exist yet. Invalid UTF-8 is not blank.
bool is_blank(std::string_view text);

}  // namespace vantrel::agent_adapters
