/*
 * Carries out one request to the decision service and hands the answer text to `read_qel_answer`.
 * The control path is straight: build the body, tell from it how the answer must be read, check
 * the endpoint, send, then collect the body chunk by chunk. One deadline, fixed before sending,
 * covers both the wait for the answer head and the whole read. Failures of the call and of the
 * read pass through `failed`, which adds the step's line above the cause, while errors from the
 * body builder and the answer reader go out with no line added here.
 */
#include "router/qel_exchange.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "config/text.hpp"
#include "resilience/client.hpp"
#include "router/qel_body.hpp"
#include "router/qel_endpoint.hpp"

namespace vantrel::router {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Decision answers are a few hundred bytes; anything far larger is no answer.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

std::unexpected<Error> failed(Error cause, std::string line) {
  return fail(std::move(cause).context(std::move(line)));
}

}  // namespace

// The match is exact, so "Speed" or " cost" gets `other`, which is 2 seconds by default instead of
// 8.
std::chrono::milliseconds qel_timeout(std::string_view preference, const QelTimeouts& timeouts) {
  const bool considered = preference == "speed" || preference == "cost" || preference == "quality";
  return considered ? timeouts.preferred : timeouts.other;
}

asio::awaitable<QelOutcome> ask_qel(const resilience::Client* client,
                                    const config::RoutingConfig& config,
                                    const RoutePreviewInput& input,
                                    std::span<const Candidate> candidates,
                                    const Classification& classification, std::string_view key,
                                    const PerformanceSource& performance, QelTimeouts timeouts) {
  auto body = qel_request_body(config, input, candidates, classification, performance);
  if (!body) co_return fail(std::move(body.error()));
  // The form is fixed by what the body contains, not by the policy alone: a "questions" member
  // wins even when the model is blank. It must agree with the body sent, because the answer is
  // parsed by it.
  QelForm form = QelForm::chat;
  if (body->as_object().contains("questions")) {
    form = QelForm::decisions;
  } else if (config::trim(config.policy.qel_model).empty()) {
    form = QelForm::bare_state;
  }

  // The key is attached only after the endpoint passed the same rule as a
  // saved policy, here and now, whatever was stored.
  auto url = qel_request_url(config.policy.qel_endpoint);
  if (!url) co_return failed(std::move(url.error()), "call Vantrel");
  if (!client) co_return failed(Error("no outbound HTTP client"), "call Vantrel");

  // Fixed once, so the phases share it: with a limit of 8 s, a head that arrives after 6 s leaves
  // 2 s for the body.
  const auto deadline = Clock::now() + qel_timeout(config.policy.decision_preference, timeouts);
  resilience::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {
      {.name = "Authorization", .value = fmt::format("Bearer {}", key), .sensitive = true},
      {.name = "Content-Type", .value = "application/json"},
  };
  request.body = json::write(*body);
  request.deadline = deadline;

  auto response = co_await client->send(std::move(request));
  if (!response) co_return failed(response.error().to_error(), "call Vantrel");
  const std::uint16_t status = response->status();
  if (status >= 400 && status <= 599) {
    co_return failed(Error::format("status {}", status), "Vantrel rejected the route request");
  }

  // Each wait gets what is left of the limit, so the whole read ends by the
  // deadline however the answer trickles in.
  std::string text;
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return failed(Error("the answer did not arrive in time"), "parse Vantrel response");
    }
    auto chunk = co_await response->next_chunk(left);
    if (!chunk) co_return failed(chunk.error().to_error(), "parse Vantrel response");
    // A successful result holding no chunk marks the end of the body, so this test must come
    // before `**chunk` is read.
    if (!*chunk) break;
    text += **chunk;
    // Checked after appending, so the buffer can pass the limit by part of one chunk; exactly
    // 4194304 bytes is still accepted.
    if (text.size() > kMaxAnswerBytes) {
      co_return failed(Error("the answer is too large"), "parse Vantrel response");
    }
  }
  co_return read_qel_answer(text, form, candidates);
}

}  // namespace vantrel::router
