#pragma once
// Where an upstream request goes: a provider's base URL joined with a
// protocol path, without doubling a "/v1" the base already ends with.

#include <string>
#include <string_view>

namespace vantrel::resilience {

// "https://api.x.com/v1/" + "/v1/messages" -> "https://api.x.com/v1/messages";
// "http://127.0.0.1:11434" + "/v1/chat/completions" -> ".../v1/chat/completions".
std::string endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace vantrel::resilience
