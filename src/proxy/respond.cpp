#include "proxy/respond.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "traffic/completion_guard.hpp"

namespace vantrel::proxy {

namespace {

namespace asio = boost::asio;

// Reserves a place for one request-log row in `writer` once its next batch
// has freed one. The wait keeps the request's executor busy, so that its
// io_context does not stop under it.
asio::awaitable<void> wait_for_row_place(StoreWriter& writer) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&writer](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        using Waiter = std::pair<decltype(handler), decltype(work)>;
        auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(work));
        writer.reserve_row(
            [waiter] { asio::post(waiter->second, [waiter] { std::move(waiter->first)(); }); });
      },
      asio::use_awaitable);
}

// The body of a captured answer. Owns the completion guard, so dropping the
// body before its end (an agent that went away, an aborted gateway) finishes
// the capture as not completed.
class CapturedBody final : public BodyStream {
 public:
  CapturedBody(std::unique_ptr<BodyStream> inner, traffic::CompletionGuard guard,
               std::shared_ptr<StoreWriter> writer)
      : inner_(std::move(inner)), guard_(std::move(guard)), writer_(std::move(writer)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    auto chunk = co_await inner_->next();
    // A read cut short because the agent went away is no transfer failure:
    // the guard records the disconnection when the body is dropped.
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return chunk;
    if (!chunk) {
      guard_.transfer_failed();
    } else if (!*chunk) {
      // The end goes out only once the row has a place: when the database
      // falls behind, requests wait here instead of their rows piling up.
      if (!writer_->reserve_row()) co_await wait_for_row_place(*writer_);
      guard_.complete();
    }
    co_return chunk;
  }

  bool ready() const override { return inner_->ready(); }
  std::optional<std::uint64_t> size() const override { return inner_->size(); }

 private:
  std::unique_ptr<BodyStream> inner_;
  traffic::CompletionGuard guard_;
  std::shared_ptr<StoreWriter> writer_;  // the one the guard's sink posts to
};

traffic::LogSink store_sink(const ProxyContext& context) {
  traffic::LogWriters writers;
  // The sample and the row join the gateway's batched writes.
  writers.record_sample = [writer = context.store_writer, dispatch = context.blocking,
                           store = context.store](const traffic::RequestLog& log) -> Result<void> {
    writer->sample(dispatch, store, log, false);
    return {};
  };
  writers.save_row = [writer = context.store_writer, dispatch = context.blocking,
                      store = context.store](traffic::RequestLog log) -> Result<void> {
    writer->row(dispatch, store, std::move(log));
    return {};
  };
  // Both only queue their write, so they run where the request ends.
  return traffic::persisting_sink(std::move(writers), nullptr);
}

}  // namespace

Response respond(Response response, traffic::SharedCapture capture, const ProxyContext& context) {
  std::string request_id = capture.respond(static_cast<std::uint16_t>(response.status));
  response.headers.set("x-vantrel-request-id", std::move(request_id));
  std::unique_ptr<BodyStream> body =
      response.stream ? std::move(response.stream) : whole_body_stream(std::move(response.body));
  response.body.clear();
  response.stream = std::make_unique<CapturedBody>(
      std::move(body), traffic::CompletionGuard(std::move(capture), store_sink(context)),
      context.store_writer);
  return response;
}

}  // namespace vantrel::proxy
