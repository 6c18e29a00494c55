#pragma once
// The traffic capture: the live record of one gateway request.
//
// A capture is opened when the request reaches its handler, before routing;
// each attempt records its candidate in it, and a copy of every upstream byte
// passes through it on the way to the agent (a whole JSON body or an event
// stream) for the first-byte and first-content times, the token usage, the
// completion markers and the upstream's error reports. It only observes: what
// reaches the agent is never changed. When the answer's body ends or is
// dropped the capture is finished into a `RequestLog`.
//
// Threads: `Capture` itself is a plain value with no locking. A request
// shares it as a `SharedCapture`, whose mutex every caller holds for short
// sections only, never across an upstream call, a wait or a store write.
// Nothing here touches the network or the store.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/request_log.hpp"
#include "config/routing_config.hpp"
#include "protocol/protocol.hpp"
#include "router/input/route_preview_input.hpp"
#include "traffic/headers.hpp"

namespace vantrel::traffic {

namespace bj = boost::json;

using RequestLog = config::RequestLog;
using Attempt = config::Attempt;

// Upstream bodies kept for reading when they are not event streams.
inline constexpr std::size_t kMaxKeptBody = 16 * 1024 * 1024;
// One event-stream line, its line feed excluded; a longer line is dropped.
inline constexpr std::size_t kMaxStreamLine = 1024 * 1024;
// A "data:" payload joins its event only while the two stay within this.
inline constexpr std::size_t kMaxEventData = 2 * 1024 * 1024 - 1;

// Error texts the capture records.
inline constexpr std::string_view kUpstreamApiError = "Upstream returned an API error";
inline constexpr std::string_view kUpstreamResponseFailed = "Upstream response failed";
inline constexpr std::string_view kUpstreamInterrupted = "Upstream connection interrupted";
inline constexpr std::string_view kTransferFailed = "Response transfer failed";
inline constexpr std::string_view kStreamEndedEarly = "Upstream stream ended before completion";
inline constexpr std::string_view kClientDisconnected = "Client disconnected before completion";

// The chosen model's prices per million tokens, present only when both the
// input and the output price are set.
struct Pricing {
  double input = 0;
  double output = 0;
  std::optional<double> cache;  // none when the cache price is not set

  bool operator==(const Pricing&) const = default;
};

// Whether an upstream answer's "content-type" marks an event stream: it
// begins with "text/event-stream" (case-sensitive) and is visible text.
bool is_event_stream(std::string_view content_type);

class SharedCapture;

class Capture {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the record of a request that arrived on `endpoint` with `body` and
  // `headers`: names the agent, stamps a new id and the current time, notes
  // the requested model, streaming flag and choice count; status "pending".
  Capture(std::string endpoint, const bj::value& body, const HeaderMap& headers);

  // The same, shared by the request's tasks.
  static SharedCapture create(std::string endpoint, const bj::value& body,
                              const HeaderMap& headers);

  // Fills the display names for a "vantrel/model/{id}" request, then sets
  // `route_id`, `route_strategy` and `route_preference` for the requested
  // model as routing normalised it. Never fails.
  static void routing_rule(RequestLog& log, const config::RoutingConfig& config,
                           std::string_view requested_model);

  // Records an attempt's chosen candidate (its model and provider, and the
  // routing decision's `source` and `reason`) and starts the reading of
  // its answer afresh: times, flags, usage and error text are reset.
  void route(const config::Model& model, const config::Provider& provider, std::string_view source,
             std::string_view reason);
  // The same for a gateway attempt, with the request's estimated context
  // tokens and vision need for its performance sample.
  void route(const config::Model& model, const config::Provider& provider, std::string_view source,
             std::string_view reason, const router::RoutePreviewInput& request);

  // The display names of the model the request named (see
  // `resolve_requested_model`), from the whole configuration.
  void record_requested_model(const config::AppConfig& config,
                              const std::optional<std::string>& named);
  // `routing_rule` for the requested model as routing normalised it, over
  // the attempt's view.
  void record_route_rule(const config::RoutingConfig& config, std::string_view requested_model) {
    routing_rule(log_, config, requested_model);
  }
  // An attempt answered `status` after `elapsed_ms`: appended to the
  // record's attempts. When the request goes on to another model
  // (`retrying`), returns the failed attempt's own record for its
  // performance sample, and the next attempt starts without a sample model.
  std::optional<RequestLog> attempt_ended(std::uint16_t status, std::uint64_t elapsed_ms,
                                          bool retrying);
  // The agent went away before its answer.
  void disconnected() { log_.error = std::string(kClientDisconnected); }

  // The head of an upstream answer arrived: how its body is to be read.
  void set_sse(bool sse) { sse_ = sse; }
  void set_protocol(protocol::Protocol protocol) { protocol_ = protocol; }

  // Restarts the attempt clock and forgets the first-byte and first-content
  // times, for a speed-test probe that records its candidate itself.
  void restart_attempt();

  // Feeds one chunk of the upstream body. Never fails.
  void bytes(std::string_view chunk);
  // Reads one upstream JSON document: a whole body or one event's data.
  void value(const bj::value& document);
  // Reads the kept body of an answer that is not an event stream; only the
  // first call after the body was kept reads anything.
  void end_body();

  // For a reader that keeps and parses a whole body itself (not an event
  // stream): `arrived` per chunk instead of `bytes`, then `whole_body` with
  // the body's size and its parsed document (null when it is not JSON), so
  // that the body is neither copied nor parsed a second time here.
  bool takes_whole_body() const { return !sse_; }
  void arrived(std::string_view chunk);
  void whole_body(std::size_t size, const bj::value* document);

  // Settles status, error text, durations, tokens and cost, and returns a
  // copy of the record. `completed`: the answer's body reached its end.
  // Called once per capture, by its completion guard or by a speed test.
  RequestLog finish(bool completed);

  // The record in flight. Callers set the fields the capture does not own
  // (attempts, the request's estimated context tokens and vision need, the
  // answer's status, a speed test's model and fingerprint, error texts).
  RequestLog& log() { return log_; }
  const RequestLog& log() const { return log_; }

  const std::optional<Pricing>& pricing() const { return pricing_; }
  bool sse() const { return sse_; }
  bool done() const { return done_; }
  bool usage_final() const { return usage_final_; }

 private:
  void stream_bytes(std::string_view chunk);
  void end_line();
  void end_event();
  std::uint64_t ms_since(Clock::time_point start) const;

  RequestLog log_;
  std::optional<Pricing> pricing_;
  // Not an event stream: the upstream body so far. Event stream: the current line.
  std::string buffer_;
  // Event stream: the current event's data, its "data:" payloads joined by line feeds.
  std::string event_data_;
  Clock::time_point started_;
  Clock::time_point attempt_started_;
  std::set<std::uint64_t> finished_choices_;  // chat-completions streams: choices that finished
  std::uint64_t choice_count_ = 1;            // the request's "n", at least 1
  bool sse_ = false;
  // The current line (event stream) or the body (otherwise) passed its limit
  // and is being discarded.
  bool overflowed_ = false;
  bool done_ = false;         // the upstream signalled the completion of its answer
  bool usage_final_ = false;  // the last usage read counts as the answer's whole usage
  protocol::Protocol protocol_ = protocol::Protocol::ChatCompletions;
};

// A capture shared by one request's handler, attempts, stream layers and
// completion guard. Copies share the same capture.
class SharedCapture {
 public:
  // Holds the capture's mutex for as long as it lives; keep it short.
  class Locked {
   public:
    Capture& operator*() const { return *capture_; }
    Capture* operator->() const { return capture_; }

   private:
    friend class SharedCapture;
    Locked(std::mutex& mutex, Capture& capture) : lock_(mutex), capture_(&capture) {}
    std::unique_lock<std::mutex> lock_;
    Capture* capture_;
  };

  explicit SharedCapture(Capture capture);

  Locked lock() const { return Locked(state_->mutex, state_->capture); }

  // One item of the observed upstream body: a chunk is read; a failure of the
  // upstream stream records "Upstream connection interrupted". The caller
  // passes the item on unchanged.
  void observe(std::string_view chunk) const;
  void observe_failure() const;

  // The final answer to the agent is ready: records its status and returns
  // the request id for the answer's "x-vantrel-request-id" header.
  std::string respond(std::uint16_t status) const;

  bool operator==(const SharedCapture&) const = default;

 private:
  struct State {
    explicit State(Capture c) : capture(std::move(c)) {}
    std::mutex mutex;
    Capture capture;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::traffic
