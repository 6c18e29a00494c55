// A connection pool driven by an io_context's own reactor.
//
// libcurl tells which sockets to watch (on_socket) and when to call it back
// (on_timer); each socket gets an Asio wait per direction, and every call
// into the multi handle runs on the driver's executor: a strand, or the
// io_context itself when one thread runs it. A wait is started anew
// after each action: Asio re-arms the descriptor in epoll when a wait
// begins, so bytes libcurl left unread are reported again rather than lost
// to the edge-triggered registration.

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "resilience/engine.hpp"
#include "resilience/native.hpp"

namespace vantrel::resilience::detail {
namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Owns the driver of one io_context; its shutdown (the io_context going
// away) closes the driver.
class DriverService final : public asio::execution_context::service {
 public:
  using key_type = DriverService;
  static inline asio::execution_context::id id;

  explicit DriverService(asio::execution_context& context, bool one_thread = false)
      : service(context),
        driver(std::make_shared<Driver>(static_cast<asio::io_context&>(context), one_thread)) {}

  void shutdown() override { driver->close(); }

  const std::shared_ptr<Driver> driver;
};

}  // namespace

// A socket libcurl asked to watch. `descriptor` does not own the socket:
// it is released, never closed, when libcurl lets go of it.
struct Driver::Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t s) : descriptor(executor), socket(s) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

struct Driver::Io {
  Io(asio::io_context& io, bool one_thread)
      : context(io),
        executor(one_thread ? asio::any_io_executor(io.get_executor())
                            : asio::any_io_executor(asio::make_strand(io))),
        curl_timer(executor),
        deadline_timer(executor),
        native(one_thread ? std::make_unique<NativeTransport>(io) : nullptr) {}
  asio::io_context& context;
  asio::any_io_executor executor;  // a strand, or the io_context run by one thread
  asio::steady_timer curl_timer;
  asio::steady_timer deadline_timer;
  // Plain-HTTP exchanges without libcurl; only where one thread runs `io`.
  std::unique_ptr<NativeTransport> native;
};

Driver::Driver(asio::io_context& io, bool one_thread)
    : one_thread_(one_thread), io_(std::make_unique<Io>(io, one_thread)) {
  open_ = pool_.open();
  if (!open_) return;
  curl_multi_setopt(pool_.multi(), CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(pool_.multi(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(pool_.multi(), CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(pool_.multi(), CURLMOPT_TIMERDATA, this);
}

Driver::~Driver() = default;

void Driver::post(Op op, std::shared_ptr<Transfer> transfer) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (transfer->wire() && io_->native && io_->context.get_executor().running_in_this_thread()) {
    // Already on the one thread that runs the io_context: a native exchange
    // only starts operations here, so it may begin without a round through
    // the scheduler. Its waiters post their completions.
    lock.unlock();
    apply_native(op, transfer);
    return;
  }
  asio::post(io_->executor, [self = shared_from_this(), op, transfer = std::move(transfer)] {
    if (transfer->wire()) {
      self->apply_native(op, transfer);
      return;
    }
    self->pool_.apply(op, transfer);
    if (op == Op::add) {
      // Starts the transfer now rather than on libcurl's zero timer.
      self->act(CURL_SOCKET_TIMEOUT, 0);
      self->schedule_deadlines();
    }
    self->settle();
  });
}

void Driver::apply_native(Op op, const std::shared_ptr<Transfer>& transfer) {
  if (!io_ || !io_->native) return;
  io_->native->apply(op, transfer);
  if (op == Op::add) schedule_deadlines();
  settle();
}

void Driver::wake() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  asio::post(io_->executor, [self = shared_from_this()] { self->schedule_deadlines(); });
}

void Driver::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // Closing the multi handle closes its connections; libcurl reports each
  // socket as removed first, which releases its watch.
  pool_.close("the HTTP client was closed");
  if (io_->native) io_->native->close("the HTTP client was closed");
  for (auto& [socket, watch] : watches_) {
    watch->removed = true;
    watch->descriptor.release();
  }
  watches_.clear();
  // The executor and timers belong to the io_context going away: they must
  // not outlive it, although the driver may (transfers hold it).
  io_.reset();
}

int Driver::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* driver = static_cast<Driver*>(self);
  auto it = driver->watches_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (it != driver->watches_.end()) {
      it->second->removed = true;
      it->second->descriptor.release();  // cancels its waits
      driver->watches_.erase(it);
    }
    return 0;
  }
  if (it == driver->watches_.end()) {
    auto watch = std::make_shared<Watch>(driver->io_->executor, socket);
    error_code ec;
    watch->descriptor.assign(socket, ec);
    if (ec) return -1;
    it = driver->watches_.emplace(socket, std::move(watch)).first;
  }
  it->second->what = what;
  driver->arm(it->second);
  return 0;
}

int Driver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<Driver*>(self);
  driver->io_->curl_timer.cancel();
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    // libcurl may not be called from its own callback: the action follows,
    // unless another action came first (each one also runs what is due).
    asio::post(driver->io_->executor, [d = driver->shared_from_this(), seen = driver->actions_] {
      if (!d->pool_.multi() || d->actions_ != seen) return;
      d->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  driver->io_->curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
  driver->io_->curl_timer.async_wait([d = driver->shared_from_this()](error_code ec) {
    if (ec || !d->pool_.multi()) return;
    d->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Driver::arm(const std::shared_ptr<Watch>& watch) {
  // One wait per direction libcurl wants and none is pending for.
  struct Direction {
    int wanted;  // CURL_POLL_IN or CURL_POLL_OUT
    int ready;   // the matching CURL_CSELECT_ bit
    asio::posix::stream_descriptor::wait_type wait;
    bool Watch::*pending;
  };
  static constexpr std::array<Direction, 2> kDirections = {
      Direction{CURL_POLL_IN, CURL_CSELECT_IN, asio::posix::stream_descriptor::wait_read,
                &Watch::reading},
      Direction{CURL_POLL_OUT, CURL_CSELECT_OUT, asio::posix::stream_descriptor::wait_write,
                &Watch::writing}};
  for (const Direction& d : kDirections) {
    if (!(watch->what & d.wanted) || (*watch).*d.pending) continue;
    (*watch).*d.pending = true;
    watch->descriptor.async_wait(d.wait, [self = shared_from_this(), watch, d](error_code ec) {
      (*watch).*d.pending = false;
      if (ec || watch->removed || !self->pool_.multi()) return;
      if (watch->what & d.wanted) self->act(watch->socket, d.ready);
      if (!watch->removed) self->arm(watch);
    });
  }
}

void Driver::act(curl_socket_t socket, int events) {
  ++actions_;
  int running = 0;
  curl_multi_socket_action(pool_.multi(), socket, events, &running);
  pool_.collect_done();
  settle();
}

void Driver::settle() {
  if (!pool_.empty() || (io_->native && !io_->native->empty()) || !deadline_armed_) return;
  deadline_armed_.reset();
  io_->deadline_timer.cancel();
}

void Driver::schedule_deadlines() {
  auto next = pool_.expire_deadlines();
  if (io_->native) {
    auto native_next = io_->native->expire_deadlines();
    if (native_next && (!next || *native_next < *next)) next = native_next;
  }
  if (!next) return;  // a wait already set only finds nothing to do
  if (deadline_armed_ && *deadline_armed_ <= *next) return;
  deadline_armed_ = next;
  io_->deadline_timer.expires_at(*next);  // cancels an earlier wait
  io_->deadline_timer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->io_) return;
    self->deadline_armed_.reset();
    self->schedule_deadlines();
  });
}

void install_driver(asio::io_context& io, bool one_thread) {
  if (!asio::has_service<DriverService>(io)) asio::make_service<DriverService>(io, one_thread);
}

std::shared_ptr<Driver> driver_of(asio::execution_context& context) {
  if (!asio::has_service<DriverService>(context)) return nullptr;
  auto& driver = asio::use_service<DriverService>(context).driver;
  return driver->usable() ? driver : nullptr;
}

}  // namespace vantrel::resilience::detail
