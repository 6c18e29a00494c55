#pragma once
// The wire protocols that agents and upstreams speak.

#include <cstdint>

namespace vantrel::protocol {

enum class Protocol : std::uint8_t {
  ChatCompletions,  // OpenAI-style "/v1/chat/completions"
  Responses,        // OpenAI-style "/v1/responses"
  Messages,         // Anthropic-style "/v1/messages"
};

}  // namespace vantrel::protocol
