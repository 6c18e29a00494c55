#pragma once
// The four POST handlers: the three agent protocols, handed to forwarding
// unchanged, and the Gemini generate-content route, which answers token
// counts itself and bridges generate-content requests through chat
// completions.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/json_body.hpp"
#include "proxy/response.hpp"

namespace vantrel::proxy {

// Gemini answers are read whole before they are converted, at most this long.
inline constexpr std::size_t kMaxGeminiAnswer = 32ull * 1024 * 1024;

boost::asio::awaitable<Response> chat_completions(ProxyContext context, Headers headers,
                                                  JsonBody body);
boost::asio::awaitable<Response> responses(ProxyContext context, Headers headers, JsonBody body);
boost::asio::awaitable<Response> messages(ProxyContext context, Headers headers, JsonBody body);

// `operation` is the path after "/v1beta/models/", percent-decoded: a model
// name, a colon and the action ("countTokens", "generateContent" or
// "streamGenerateContent"). Every request ends as one request-log row.
boost::asio::awaitable<Response> gemini(ProxyContext context, std::string operation,
                                        Headers headers, JsonBody body);

// The token estimate of "countTokens": the characters of the compact JSON
// text of `body` divided by 4, at least 1.
std::uint64_t gemini_token_estimate(const boost::json::value& body);

}  // namespace vantrel::proxy
