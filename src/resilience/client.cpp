#include "resilience/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resilience/engine.hpp"

namespace vantrel::resilience {
namespace asio = boost::asio;
namespace {

// Wraps an Asio completion handler into an engine waiter: the engine may
// call it from its own thread, so the handler is always posted to its own
// executor, which is kept busy (work tracked) until then.
template <typename T, typename Handler>
std::move_only_function<void(T)> make_waiter(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), work = std::move(work)](T value) mutable {
    asio::post(std::move(work), [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  };
}

// Connects the handler's cancellation slot, if any, to the wait `id` of
// `transfer`. The slot is assigned before the wait is registered, because
// the completion may run on another thread as soon as it is registered.
// A stale slot handler (the wait completed meanwhile) does nothing.
template <typename Handler>
void connect_cancellation(Handler& handler, const std::shared_ptr<detail::Transfer>& transfer,
                          std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<detail::Transfer>(transfer), id](asio::cancellation_type) {
    if (auto t = weak.lock()) t->cancel_wait(id);
  });
}

// The initiations have constructors on purpose: g++ 12 destroys a
// brace-initialised aggregate temporary inside a co_await expression twice.
struct StartInit {
  StartInit(std::shared_ptr<detail::Transfer> t, std::shared_ptr<detail::Driver> d)
      : transfer(std::move(t)), driver(std::move(d)) {}
  std::shared_ptr<detail::Transfer> transfer;
  std::shared_ptr<detail::Driver> driver;  // of the caller's io_context, if any
  template <typename Handler>
  void operator()(Handler handler) {
    auto id = transfer->next_wait_id();
    connect_cancellation(handler, transfer, id);
    transfer->start(make_waiter<ClientResult<detail::Head>>(std::move(handler)), id,
                    std::move(driver));
  }
};

// Prepares `request` and waits for its head. The transfer runs where the
// caller runs when that io_context drives transfers itself (natively when
// one thread runs it and the request allows); otherwise on the client's
// thread.
asio::awaitable<ClientResult<std::pair<std::shared_ptr<detail::Transfer>, detail::Head>>> start(
    detail::Engine& engine, Request request, bool deadline_covers_body) {
  auto executor = co_await asio::this_coro::executor;
  auto driver = detail::driver_of(asio::query(executor, asio::execution::context));
  bool native = driver && driver->one_thread();
  auto transfer = engine.prepare(std::move(request), deadline_covers_body, native);
  if (!transfer) co_return std::unexpected(transfer.error());
  auto head = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(ClientResult<detail::Head>)>(
      StartInit(*transfer, std::move(driver)), asio::use_awaitable);
  if (!head) co_return std::unexpected(head.error());
  co_return std::pair(std::move(*transfer), std::move(*head));
}

struct ChunkInit {
  ChunkInit(std::shared_ptr<detail::Transfer> t,
            std::optional<std::chrono::steady_clock::duration> i)
      : transfer(std::move(t)), idle(i) {}
  std::shared_ptr<detail::Transfer> transfer;
  std::optional<std::chrono::steady_clock::duration> idle;
  template <typename Handler>
  void operator()(Handler handler) {
    auto id = transfer->next_wait_id();
    connect_cancellation(handler, transfer, id);
    transfer->await_chunk(make_waiter<detail::Chunk>(std::move(handler)), id, idle);
  }
};

}  // namespace

Response::Response(std::shared_ptr<detail::Engine> engine,
                   std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
                   Headers headers)
    : engine_(std::move(engine)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abandon();
    transfer_ = std::move(other.transfer_);
    engine_ = std::move(other.engine_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() {
  if (transfer_) transfer_->abandon();
}

asio::awaitable<ClientResult<std::optional<std::string>>> Response::next_chunk(
    std::optional<std::chrono::steady_clock::duration> idle) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::Chunk)>(
      ChunkInit(transfer_, idle), asio::use_awaitable);
}

bool Response::ready() const {
  return transfer_ && transfer_->ready();
}

std::optional<ClientResult<std::optional<std::string>>> Response::take_ready() {
  if (!transfer_) return std::nullopt;
  return transfer_->take_ready();
}

void drive_transfers_on(asio::io_context& io, bool one_thread) {
  detail::install_driver(io, one_thread);
}

Result<Client> Client::create(ClientOptions options) {
  detail::EngineOptions engine_options{
      .connect_timeout = options.connect_timeout,
      .proxy = std::move(options.proxy),
      .buffer_limit = options.stream_buffer_bytes,
      .resolve = std::move(options.resolve),
  };
  auto engine = VANTREL_TRY(detail::Engine::start(std::move(engine_options)));
  return Client(std::move(engine));
}

asio::awaitable<ClientResult<Response>> Client::send(Request request) const {
  auto engine = engine_;  // the frame keeps the pool alive while it waits
  auto started = co_await start(*engine, std::move(request), false);
  if (!started) co_return std::unexpected(started.error());
  auto& [transfer, head] = *started;
  co_return Response(std::move(engine), std::move(transfer), head.status, std::move(head.headers));
}

asio::awaitable<ClientResult<FullResponse>> Client::fetch(Request request,
                                                          std::size_t max_body) const {
  auto engine = engine_;
  auto started = co_await start(*engine, std::move(request), true);
  if (!started) co_return std::unexpected(started.error());
  auto& [transfer, head] = *started;
  Response response(std::move(engine), std::move(transfer), head.status, std::move(head.headers));
  FullResponse full{response.status(), response.headers(), {}};
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if ((*chunk)->size() > max_body - full.body.size()) {
      co_return std::unexpected(ClientError{
          FailureKind::too_large, fmt::format("response body exceeds {} bytes", max_body)});
    }
    full.body += **chunk;
  }
  co_return full;
}

}  // namespace vantrel::resilience
