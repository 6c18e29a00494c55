/*
 * Sends one test chat request through the running local gateway and gathers all there is to show
 * about it. The request is checked and its body built before the clock starts; one deadline then
 * covers sending and reading. Chunks are collected whole and, for event streams, also mined for
 * progress events on the way. After the body ends, the stream is rebuilt into one answer and the
 * request's log record is looked up.
 */
#include "debug_curl/chat.hpp"

#include <boost/json/object.hpp>
#include <chrono>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream/debug_stream.hpp"
#include "resilience/client.hpp"

namespace vantrel::debug_curl {
namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::steady_clock;

void write_value(json::Out& out, const ChatResult& value) {
  out.begin_object();
  json::field(out, "body", value.body);
  json::field(out, "elapsed_ms", value.elapsed_ms);
  json::field(out, "model", value.model);
  json::field(out, "parsed_body", value.parsed_body);
  json::field(out, "request_body", value.request_body);
  json::field(out, "source", value.source);
  json::field(out, "status", value.status);
  json::field(out, "telemetry", value.telemetry);
  out.end_object();
}

asio::awaitable<Result<ChatResult>> debug_request(Gateway gateway, ChatRequest request,
                                                  Progress progress,
                                                  asio::any_io_executor blocking) {
  // Cheap refusals come first: a bad request or a stopped gateway is reported before any network
  // work.
  if (auto checked = check_chat_request(request); !checked)
    co_return fail(std::move(checked.error()));
  // (A named result: g++ 12 miscompiles co_await inside a negation.)
  const bool running = co_await gateway.slot->running();
  if (!running) co_return fail("Start the local proxy before testing");
  auto body = chat_body(request);
  if (!body) co_return fail(std::move(body.error()));

  const auto start = steady_clock::now();
  const auto deadline = start + kDebugBudget;
  auto client = gateway_client();
  if (!client) co_return fail(std::move(client.error()));

  resilience::Request http;
  http.url = gateway_url(*gateway.store, request.endpoint);
  http.headers = {
      {"content-type", "application/json"},
      {"x-vantrel-session-id", request.session_id ? *request.session_id : crypto::uuid_v4()},
      {"user-agent", "Vantrel/Debug"},
      {"anthropic-version", "2023-06-01"},
  };
  // The JSON value is kept beside its serialised text, so that the result can show the very body
  // that was sent.
  bj::value request_body(std::move(*body));
  http.body = json::write(request_body);
  http.deadline = deadline;
  auto response = co_await client->send(std::move(http));
  if (!response) co_return fail("Debug request failed or timed out");

  const auto content_type = text_header(response->headers(), "content-type");
  // A search instead of a comparison, because the value may carry parameters, as in
  // "text/event-stream; charset=utf-8".
  const bool event_stream = content_type.find("text/event-stream") != std::string::npos;
  const auto request_id = text_header(response->headers(), "x-vantrel-request-id");
  ChatResult result;
  // An error status is not a failure here: it is reported in the result together with the body, as
  // any other answer is.
  result.status = response->status();
  result.model = text_header(response->headers(), "x-vantrel-model");
  result.source = text_header(response->headers(), "x-vantrel-route-source");
  auto protocol = protocol::parse(request.endpoint);
  if (!protocol) co_return fail(std::move(protocol.error()));

  protocol::stream::DebugProgress extractor;
  std::string received;
  while (true) {
    auto chunk = co_await next_chunk_before(*response, deadline);
    if (!chunk) co_return fail(chunk.error().message);
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // Written as a subtraction, which cannot wrap because `received` never grows past the limit.
    // With 10 bytes left, a chunk of 10 is accepted and one of 11 ends the call.
    if (bytes.size() > kMaxChatResponseBytes - received.size())
      co_return fail("Debug response exceeds 1 MB");
    if (event_stream) {
      // A chunk whose events cannot be read only loses its progress; the
      // rebuilt answer below reports what is wrong with the stream.
      if (auto events = extractor.push(bytes, *protocol); events && progress) {
        for (auto& event : *events) progress(std::move(event));
      }
    }
    received += bytes;
  }
  // Taken before the rebuilding and the log look-up, so the figure covers only the exchange with
  // the gateway.
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());

  if (event_stream) {
    // Works on the raw bytes, not on the repaired text made below. A stream that cannot be rebuilt
    // fails the whole call, even though its body arrived.
    auto parsed = protocol::stream::collect_debug_stream(received, *protocol, request.target);
    if (!parsed) co_return fail(std::move(parsed.error()));
    result.parsed_body = std::move(*parsed);
  }
  // Has to wait until the body has ended, since the gateway stores the record only then. If the
  // answer carried no request id, this gives none at once.
  result.telemetry = co_await lookup_telemetry(gateway.store, request_id, blocking);
  // Invalid UTF-8 is replaced here, so that the body can be written as a JSON string.
  result.body = utf8::lossy(received);
  result.request_body = std::move(request_body);
  co_return result;
}

}  // namespace vantrel::debug_curl
