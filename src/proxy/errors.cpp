/*
 * Builds error answers as a JSON object under "error"; its "code" is the numeric status in
 * error_response but a string in paused_response. A refused body is instead answered through a
 * capture and respond.
 */
#include "proxy/errors.hpp"

#include <boost/json/object.hpp>

#include "proxy/respond.hpp"
#include "traffic/capture.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

Response error_response(unsigned status, std::string_view message) {
  bj::object error;
  error["code"] = status;
  error["message"] = message;
  error["type"] = kProxyErrorType;
  bj::object body;
  body["error"] = std::move(error);
  return json_response(status, body);
}

Response paused_response() {
  bj::object error;
  error["code"] = "gateway_paused";
  error["message"] = kPausedMessage;
  error["type"] = "not_found_error";
  bj::object body;
  body["error"] = std::move(error);
  Response response = json_response(404, body);
  response.headers.add("x-should-retry", "false");
  return response;
}

Response rejected_request(const ProxyContext& context, const Headers& headers, std::string endpoint,
                          const Rejection& rejection) {
  // The empty object stands in for the unreadable body, so the capture finds no model in it.
  auto capture = traffic::Capture::create(std::move(endpoint), bj::object(), headers);
  // Set before respond, which takes the capture over by move.
  capture.lock()->log().error = std::string(kInvalidBodyError);
  return respond(text_response(rejection.status, rejection.text), std::move(capture), context);
}

}  // namespace vantrel::proxy
