#include "proxy/endpoints.hpp"

#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "gemini_bridge/gemini_bridge.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/dispatched_job.hpp"
#include "proxy/errors.hpp"
#include "proxy/forward.hpp"
#include "proxy/respond.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

namespace {

constexpr std::string_view kGeminiEndpointPrefix = "v1beta/models/";
constexpr std::string_view kStreamAction = "streamGenerateContent";
constexpr std::string_view kGeminiTooLarge = "Upstream response too large";

boost::asio::awaitable<Response> protocol_endpoint(ProxyContext context, Headers headers,
                                                   JsonBody body, std::string endpoint) {
  if (!body) co_return rejected_request(context, headers, std::move(endpoint), body.error());
  co_return co_await forward(std::move(context), std::move(headers), std::move(endpoint),
                             std::move(*body));
}

// Reads a forwarded answer's body whole, at most `limit` bytes. A body
// that is longer and one whose reading failed are told apart, so that an
// interrupted upstream is not reported as an oversized answer.
boost::asio::awaitable<Result<std::string>> read_whole(Response& answer, std::size_t limit) {
  if (!answer.stream) {
    if (answer.body.size() > limit) co_return fail(std::string(kGeminiTooLarge));
    co_return std::move(answer.body);
  }
  std::string body;
  for (;;) {
    auto chunk = co_await answer.stream->next();
    if (!chunk)
      co_return fail(
          fmt::format("Upstream response could not be read: {}", chunk.error().message()));
    if (!*chunk) break;
    if ((*chunk)->size() > limit - body.size()) co_return fail(std::string(kGeminiTooLarge));
    body += **chunk;
  }
  co_return body;
}

// Everything after the capture is open: the answer to a Gemini request.
// `body` holds the Gemini document, released once it is converted.
boost::asio::awaitable<Response> gemini_answer(ProxyContext context, const std::string& operation,
                                               Headers headers, JsonBody& body,
                                               traffic::SharedCapture capture) {
  auto colon = operation.rfind(':');
  if (colon == std::string::npos) co_return error_response(400, "Invalid Gemini action");
  std::string_view model = std::string_view(operation).substr(0, colon);
  std::string_view action = std::string_view(operation).substr(colon + 1);

  if (action == "countTokens") {
    bj::object answer;
    answer["totalTokens"] = gemini_token_estimate(*body);
    co_return json_response(200, answer);
  }
  if (action != "generateContent" && action != kStreamAction) {
    co_return error_response(501, "Unsupported Gemini action");
  }

  auto converted = gemini_bridge::request(model, *body);
  if (!converted) co_return error_response(400, converted.error().message());
  // The Gemini document is not needed once converted: for a large body it
  // would otherwise be held, beside the converted one, for the whole call.
  release(body);
  // The chat-completions body is read back as an agent's body is, all but
  // its messages: those stay text, read one at a time where they are needed.
  // A conversation of many small turns takes several times its text's size
  // as a document.
  JsonBody chat = parse_json_body(converted->body.text());
  if (!chat) co_return error_response(400, chat.error().text);
  json::ArrayText messages(std::move(converted->messages));

  auto forwarding = forward_captured(context, std::move(headers), std::move(*chat),
                                     "chat/completions", capture, std::move(messages));
  // Held by the forwarding alone from here, and freed with it.
  release(chat);
  Response forwarded = co_await std::move(forwarding);
  if (forwarded.status < 200 || forwarded.status > 299) co_return forwarded;

  auto text = co_await read_whole(forwarded, kMaxGeminiAnswer);
  forwarded.stream.reset();
  if (!text) co_return error_response(502, text.error().message());
  auto render = [&text, streamed = action == kStreamAction]() -> Response {
    auto completion = json::parse(*text);
    if (!completion) return error_response(502, "Invalid upstream completion");
    auto gemini_answer = gemini_bridge::response(*completion);
    if (!gemini_answer) return error_response(502, "Invalid upstream completion");

    if (!streamed) return json_response(200, *gemini_answer);
    Response event;
    event.status = 200;
    event.headers.add("content-type", "text/event-stream");
    event.headers.add("cache-control", "no-cache");
    event.body = "data: " + json::write(*gemini_answer) + "\n\n";
    return event;
  };
  // A large answer is parsed, converted and written off the connection's
  // thread.
  if (text->size() >= kHeavyBodyBytes) co_return co_await await_dispatched(context.heavy, render);
  co_return render();
}

}  // namespace

boost::asio::awaitable<Response> chat_completions(ProxyContext context, Headers headers,
                                                  JsonBody body) {
  return protocol_endpoint(std::move(context), std::move(headers), std::move(body),
                           "chat/completions");
}

boost::asio::awaitable<Response> responses(ProxyContext context, Headers headers, JsonBody body) {
  return protocol_endpoint(std::move(context), std::move(headers), std::move(body), "responses");
}

boost::asio::awaitable<Response> messages(ProxyContext context, Headers headers, JsonBody body) {
  return protocol_endpoint(std::move(context), std::move(headers), std::move(body), "messages");
}

std::uint64_t gemini_token_estimate(const bj::value& body) {
  std::string text = json::write(body);
  std::uint64_t characters = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return std::max<std::uint64_t>(characters / 4, 1);
}

boost::asio::awaitable<Response> gemini(ProxyContext context, std::string operation,
                                        Headers headers, JsonBody body) {
  std::string endpoint = std::string(kGeminiEndpointPrefix) + operation;
  if (!body) co_return rejected_request(context, headers, std::move(endpoint), body.error());

  auto colon = operation.rfind(':');
  bj::object capture_body;
  capture_body["model"] = colon == std::string::npos ? std::string_view()
                                                     : std::string_view(operation).substr(0, colon);
  capture_body["stream"] = operation.ends_with(std::string(":") + std::string(kStreamAction));
  auto capture = traffic::Capture::create(std::move(endpoint), capture_body, headers);

  Response answer = co_await gemini_answer(context, operation, std::move(headers), body, capture);
  co_return respond(std::move(answer), std::move(capture), context);
}

}  // namespace vantrel::proxy
