/*
 * Turns an upstream response into the body of an answer, pulled chunk by chunk: next() gives a
 * chunk, an empty optional at the end, or an error. A relayed or converted body reads the upstream
 * through next_item and feeds the shared capture; redaction and health observation wrap another
 * body and own it. The health wrapper ends that capture and judges the answer by it, so it needs
 * the same capture as the body inside. read_upstream_json instead collects the whole body and
 * returns it parsed.
 */
#include "proxy/upstream_bodies.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/json.hpp"
#include "protocol/stream/converted_stream.hpp"
#include "proxy/json_body.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

using Item = resilience::ClientResult<std::optional<std::string>>;

// Callers test this before observe_failure, so that a cancelled read is not recorded as a failure
// of the upstream.
bool cancelled(const resilience::ClientError& error) {
  return error.kind == resilience::FailureKind::cancelled;
}

std::string read_error_text(const resilience::ClientError& error) {
  return error.kind == resilience::FailureKind::timed_out ? std::string(kIdleTimeoutMessage)
                                                          : error.message;
}

// The next non-empty chunk, the end, or the failure of an upstream body.
asio::awaitable<Item> next_item(resilience::Response& upstream, const IdleLimit& idle) {
  for (;;) {
    // Bytes already here are taken without a wait: a small answer usually
    // arrives with its head.
    std::optional<Item> ready = upstream.take_ready();
    Item item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = co_await upstream.next_chunk(idle);
    }
    // Only an empty chunk is skipped. An error or the end leaves the loop, so a caller that
    // receives a chunk can rely on it holding at least one byte.
    if (item && *item && (*item)->empty()) continue;
    co_return item;
  }
}

class RelayedBody final : public BodyStream {
 public:
  RelayedBody(resilience::Response upstream, traffic::SharedCapture capture, IdleLimit idle)
      : upstream_(std::move(upstream)), capture_(std::move(capture)), idle_(idle) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    Item item = co_await next_item(upstream_, idle_);
    if (!item) {
      if (!cancelled(item.error())) capture_.observe_failure();
      co_return fail(read_error_text(item.error()));
    }
    // The capture reads the chunk before the next line moves it out; the end passes through
    // without closing the capture.
    if (*item) capture_.observe(**item);
    co_return std::move(*item);
  }

  bool ready() const override { return upstream_.ready(); }

 private:
  resilience::Response upstream_;
  traffic::SharedCapture capture_;
  IdleLimit idle_;
};

// Replaces `secret` in a body that arrives in chunks: the last bytes of
// each chunk that could begin the secret are held back until the next.
class RedactedBody final : public BodyStream {
 public:
  RedactedBody(std::unique_ptr<BodyStream> inner, std::string secret)
      : inner_(std::move(inner)), secret_(std::move(secret)) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    for (;;) {
      // After the inner body ends, the held tail goes out as one last chunk, since no later bytes
      // can complete the secret. The exchange empties held_, so the following call reports the
      // end.
      if (ended_) {
        if (held_.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::exchange(held_, std::string()));
      }
      Result<std::optional<std::string>> chunk = co_await inner_->next();
      if (!chunk) co_return chunk;
      if (!*chunk) {
        ended_ = true;
        continue;
      }
      // The held tail is put in front of the new chunk, so a secret split across chunks is whole
      // again when searched.
      std::string text = std::exchange(held_, std::string()) + **chunk;
      std::string out;
      std::size_t from = 0;
      for (auto at = text.find(secret_); at != std::string::npos; at = text.find(secret_, from)) {
        out.append(text, from, at - from);
        out += kRedacted;
        from = at + secret_.size();
      }
      // At most one byte less than the secret is held, by length alone and counted only after the
      // last match. With the secret "abcd", the chunk "xxabc" sends "xx" and holds "abc"; the next
      // chunk "dyy" makes "abcdyy", which sends the replacement and holds "yy".
      const std::size_t keep = std::min(text.size() - from, secret_.size() - 1);
      out.append(text, from, text.size() - from - keep);
      held_ = text.substr(text.size() - keep);
      // A chunk short enough to be held entirely produces no output, so the loop reads on instead
      // of returning an empty chunk.
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
  }

  bool ready() const override { return ended_ || inner_->ready(); }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::string secret_;
  std::string held_;  // the tail of the last chunk, not yet passed on
  bool ended_ = false;
};

// Passes each upstream chunk through the converter, which decides when the answer is over. An
// upstream failure other than a cancelled read becomes converter output, not an error from next(),
// so an outer body learns of it only through the capture.
class ConvertedBody final : public BodyStream {
 public:
  ConvertedBody(resilience::Response upstream, traffic::SharedCapture capture, IdleLimit idle,
                protocol::stream::ConvertedStream stream)
      : upstream_(std::move(upstream)),
        capture_(std::move(capture)),
        idle_(idle),
        stream_(std::move(stream)) {
    opening_ = stream_.open();
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (!opening_.empty())
      co_return std::optional<std::string>(std::exchange(opening_, std::string()));
    // upstream_ is dereferenced only while the stream is not done, because it is reset once this
    // loop ends. A later call skips the loop and reports the end again.
    while (!stream_.done()) {
      Item item = co_await next_item(*upstream_, idle_);
      std::string out;
      if (!item) {
        // A cancelled read is the agent leaving: nothing is written or
        // recorded for an answer nobody reads.
        if (cancelled(item.error())) co_return fail(item.error().message);
        capture_.observe_failure();
        out = stream_.interrupt();
      } else if (!*item) {
        out = stream_.end();
      } else {
        capture_.observe(**item);
        out = stream_.push(**item);
      }
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
    // Whatever the upstream still sends after the stream is over is never
    // read; its connection goes now rather than with the answer.
    upstream_.reset();
    co_return std::optional<std::string>();
  }

  // Only the opening events are sure: what the upstream sent may convert to
  // nothing yet.
  bool ready() const override { return !opening_.empty(); }

 private:
  std::optional<resilience::Response> upstream_;  // dropped once the stream is done
  traffic::SharedCapture capture_;
  IdleLimit idle_;
  protocol::stream::ConvertedStream stream_;
  std::string opening_;  // the opening events, sent before the upstream is read
};

// Passes chunks through unchanged and completes the lease with one status when the body ends or
// fails. A body destroyed before either releases its lease without a status.
class HealthBody final : public BodyStream {
 public:
  HealthBody(std::unique_ptr<BodyStream> inner, resilience::Lease lease,
             resilience::Settings settings, traffic::SharedCapture capture)
      : inner_(std::move(inner)),
        lease_(std::move(lease)),
        settings_(std::move(settings)),
        capture_(std::move(capture)) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    Result<std::optional<std::string>> chunk = co_await inner_->next();
    if (!chunk) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      // An agent that went away is no outcome of the upstream: the lease is
      // dropped with the body.
      if (state.cancelled() == asio::cancellation_type::none) complete(502);
      co_return chunk;
    }
    if (!*chunk) {
      std::uint16_t status = 200;
      {
        auto capture = capture_.lock();
        capture->end_body();
        // An ended body can still count as 502: when the log holds an error, such as the one the
        // conversion observer sets, or when an event stream stopped before the capture saw it
        // done.
        if (!capture->log().error.empty() || (capture->sse() && !capture->done())) status = 502;
      }
      complete(status);
    }
    co_return chunk;
  }

  bool ready() const override { return inner_->ready(); }
  // The chunks are not altered, so the inner body's size still holds here.
  std::optional<std::uint64_t> size() const override { return inner_->size(); }

 private:
  void complete(std::uint16_t status) {
    // The lease is completed at most once. Moving from it leaves the optional engaged, so the
    // reset below is what makes a second call return here.
    if (!lease_) return;
    std::move(*lease_).complete(status, std::nullopt, settings_);
    lease_.reset();
  }

  std::unique_ptr<BodyStream> inner_;
  std::optional<resilience::Lease> lease_;  // held until completed
  resilience::Settings settings_;
  traffic::SharedCapture capture_;
};

}  // namespace

std::unique_ptr<BodyStream> relayed_body(resilience::Response upstream,
                                         traffic::SharedCapture capture, IdleLimit idle) {
  return std::make_unique<RelayedBody>(std::move(upstream), std::move(capture), idle);
}

std::unique_ptr<BodyStream> redacted_body(std::unique_ptr<BodyStream> inner, std::string secret) {
  // RedactedBody needs a non-empty secret: an empty one would match without advancing the search,
  // and its size less one would wrap around.
  if (secret.empty()) return inner;
  return std::make_unique<RedactedBody>(std::move(inner), std::move(secret));
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes behind each replacement, so the inserted text is never searched and the
  // loop ends even if that text contains the secret.
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

std::unique_ptr<BodyStream> converted_body(resilience::Response upstream,
                                           traffic::SharedCapture capture, IdleLimit idle,
                                           protocol::Protocol from, protocol::Protocol to,
                                           std::string model, protocol::request::ToolMap tools) {
  protocol::stream::Bridge bridge(protocol::response::Completion::create(std::move(model)),
                                  std::move(tools), from, to);
  // The observer takes its own copy of the shared capture, which must happen before the capture is
  // moved into the body below.
  protocol::stream::Observer observer = [capture] {
    capture.lock()->log().error = std::string(kConversionFailed);
  };
  return std::make_unique<ConvertedBody>(
      std::move(upstream), std::move(capture), idle,
      protocol::stream::ConvertedStream(std::move(bridge), std::move(observer)));
}

std::unique_ptr<BodyStream> observe_health(std::unique_ptr<BodyStream> inner,
                                           resilience::Lease lease, resilience::Settings settings,
                                           traffic::SharedCapture capture) {
  return std::make_unique<HealthBody>(std::move(inner), std::move(lease), std::move(settings),
                                      std::move(capture));
}

asio::awaitable<Result<bj::value>> read_upstream_json(resilience::Response& upstream,
                                                      const traffic::SharedCapture& capture,
                                                      IdleLimit idle) {
  std::string body;
  // The body is parsed once, here, and the capture reads that document.
  const bool whole = capture.lock()->takes_whole_body();
  for (;;) {
    Item item = co_await next_item(upstream, idle);
    if (!item) {
      if (!cancelled(item.error())) capture.observe_failure();
      co_return fail(read_error_text(item.error()));
    }
    if (!*item) break;
    // When the capture takes the whole body, chunks are only announced to it and it gets the
    // parsed document at the end; otherwise it reads each chunk as it comes.
    if (whole) {
      capture.lock()->arrived(**item);
    } else {
      capture.observe(**item);
    }
    // Subtracting avoids an overflowing sum, and cannot wrap because body never grows past the
    // limit. With 10 MiB held of 16, a chunk of 7 MiB exceeds the 6 left and fails; one of exactly
    // 6 fits.
    if ((*item)->size() > kMaxUpstreamJson - body.size()) {
      co_return fail("Upstream response exceeds the 16 MiB conversion limit");
    }
    // Chunks are never empty, so this holds for the first one only, which is moved instead of
    // copied. The capture has already read it.
    if (body.empty()) {
      body = std::move(**item);
    } else {
      body += **item;
    }
  }
  auto value = json::parse(body, json::kMaxDepth, document_arena(body.size()));
  {
    auto kept = capture.lock();
    if (whole) {
      // A null pointer tells the capture that parsing failed. Otherwise it must read the document
      // during this call, as the value is moved out to the caller below.
      kept->whole_body(body.size(), value ? &*value : nullptr);
    } else {
      kept->end_body();
    }
  }
  if (!value) co_return fail("Upstream returned invalid JSON");
  co_return std::move(*value);
}

}  // namespace vantrel::proxy
