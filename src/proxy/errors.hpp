#pragma once
// The gateway's own answers: the fixed error answer of routing, upstream and
// Gemini failures (whatever protocol the agent speaks), the paused answer,
// and the answer to a request whose JSON body the body reader refused.

#include <string>
#include <string_view>

#include "proxy/context.hpp"
#include "proxy/json_body.hpp"
#include "proxy/response.hpp"

namespace vantrel::proxy {

inline constexpr std::string_view kProxyErrorType = "vantrel_proxy_error";
inline constexpr std::string_view kPausedMessage =
    "Vantrel 网关已暂停，请在 Vantrel 中恢复服务后重试。"
    "Gateway paused; resume Vantrel before sending another request.";
// Recorded in the request log of a request whose body was refused.
inline constexpr std::string_view kInvalidBodyError = "Invalid JSON request body or content type";

// `status` with {"error":{"code":status,"message":message,"type":"vantrel_proxy_error"}}
// as compact JSON. Callers add their own headers (retry-after) afterwards.
Response error_response(unsigned status, std::string_view message);

// 404 with the bilingual "gateway_paused" body and "x-should-retry: false".
Response paused_response();

// The body reader's refusal as it is answered: its status and its one-line
// text. The request is captured and logged like any other, with the error
// text "Invalid JSON request body or content type" and no requested model.
Response rejected_request(const ProxyContext& context, const Headers& headers, std::string endpoint,
                          const Rejection& rejection);

}  // namespace vantrel::proxy
