#include "proxy/forward.hpp"

#include "proxy/errors.hpp"
#include "proxy/respond.hpp"

namespace vantrel::proxy {

boost::asio::awaitable<Response> forward(ProxyContext context, Headers headers, std::string endpoint,
                                         boost::json::value body) {
  auto capture = traffic::Capture::create(endpoint, body, header_map(headers));
  Response answer = co_await forward_captured(context, headers, std::move(body), std::move(endpoint), capture);
  co_return respond(std::move(answer), std::move(capture), context);
}

// Upstream forwarding is not part of this build yet: every request that
// reaches it is answered as one that cannot be routed to any model.
boost::asio::awaitable<Response> forward_captured(ProxyContext, Headers, boost::json::value, std::string,
                                                  traffic::SharedCapture) {
  co_return error_response(501, "Forwarding to upstream models is not available in this build");
}

}  // namespace vantrel::proxy
