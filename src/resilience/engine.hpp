#pragma once
// The transfer engine behind `Client`: libcurl multi handles (connection
// pools) and the transfers on them.
//
// A `Transfer` is the consumer's side of one exchange; its producer is a
// libcurl easy handle, or a native connection (native.hpp) for plain-HTTP
// requests on an io_context run by one thread.
//
// A pool is driven in one of two ways. The client's own `Engine` runs a
// dedicated thread with curl_multi_poll. A `Driver` installed on an
// io_context runs a pool on that io_context's reactor with
// curl_multi_socket_action, so that a coroutine on that io_context and its
// transfer never hand over between threads.
//
// Only the driving thread (or strand) touches a multi handle and the easy
// handles once they are submitted. Consumers on any thread talk to it
// through a `Transfer`: they register a waiter for the answer's head or for
// the next body chunk, and the pool calls the waiter exactly once, from its
// driving thread or from the registering call. Waiters must not block; the
// client's waiters only post to an executor. Internal to the module.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "resilience/http.hpp"
#include "resilience/proxy_choice.hpp"
#include "resilience/response_parser.hpp"

namespace vantrel::resilience::detail {

using SteadyClock = std::chrono::steady_clock;

// An item of a body: a chunk, the end (no value), or the failure that ended it.
using Chunk = ClientResult<std::optional<std::string>>;
using HeadWaiter = std::move_only_function<void(ClientResult<Head>)>;
using ChunkWaiter = std::move_only_function<void(Chunk)>;

class Transfer;
struct WireRequest;

// Commands from consumer threads to the thread or strand that drives a
// pool. Shared by the pool and its transfers so that a transfer that
// outlives its pool finds it closed instead of dangling: commands are then
// dropped.
class Mailbox {
 public:
  enum class Op { add, remove, resume };
  virtual ~Mailbox() = default;

  virtual void post(Op op, std::shared_ptr<Transfer> transfer) = 0;
  // Makes the pool look at its transfers' deadlines again.
  virtual void wake() = 0;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // A fresh id for the next wait; cancellation names the wait it targets.
  std::uint64_t next_wait_id();

  // Registers the waiter for the head, then hands the transfer to the pool
  // behind `via` (the engine's own pool when null). Called once.
  void start(HeadWaiter waiter, std::uint64_t wait_id, std::shared_ptr<Mailbox> via = nullptr);

  // Registers the waiter for the next chunk. With `idle`, the wait fails as
  // timed out (and the transfer ends) when no chunk arrives within it.
  // Precondition: the head has been delivered and no other chunk wait is pending.
  void await_chunk(ChunkWaiter waiter, std::uint64_t wait_id,
                   std::optional<SteadyClock::duration> idle);

  // True when a chunk wait would complete at once.
  bool ready();

  // What a chunk wait would complete with at once (buffered bytes, the end
  // or the failure that ended the transfer), taken without waiting; nothing
  // when it would wait.
  std::optional<Chunk> take_ready();

  // Ends the transfer as cancelled when `wait_id` is the pending wait;
  // does nothing for a wait that already completed.
  void cancel_wait(std::uint64_t wait_id);

  // The consumer let go of the transfer: it ends at once and its
  // connection is closed if the answer was not complete.
  void abandon();

  // ---- For the producer (the thread or strand that drives the transfer).

  // Ends the transfer with `failure` (none: the body is complete) unless it
  // already ended, and completes the pending waiter.
  void end(std::optional<ClientError> failure);

  // The answer's final head arrived: completes the head wait.
  void head_arrived(Head head);

  enum class Offer {
    taken,   // buffered or handed to the waiting reader
    paused,  // the reader is too far behind: offer the bytes again after a resume
    refused  // the transfer has ended: stop
  };
  // Body bytes from the connection. `force`: buffer them even beyond the
  // limit (the producer already consumed them; it pauses before the next).
  Offer offer(std::string_view data, bool force = false);

  // False when the reader is too far behind: the producer pauses until a
  // resume command (which follows once the reader has caught up).
  bool accepting();

  // Ends the transfer as timed out when its deadline (or its reader's idle
  // time-out) has passed by `now` and returns true; otherwise lowers `next`
  // to its deadline, if it has one.
  bool expire(SteadyClock::time_point now, std::optional<SteadyClock::time_point>& next);

  // Set when the exchange runs on the io_context's own HTTP/1.1 connections
  // instead of libcurl.
  const WireRequest* wire() const { return wire_.get(); }
  const std::string& body() const { return body_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  friend class Engine;
  friend class Pool;
  Transfer();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);

  // Ends the transfer with `failure` unless it already ended; returns the
  // waiters to call (outside the lock).
  struct Pending {
    HeadWaiter head;
    ChunkWaiter chunk;
    void deliver(const std::optional<ClientError>& failure, std::optional<Head> head_value);
  };
  Pending end_locked(std::optional<ClientError> failure);
  // take_ready with `lock` held on mutex_: unlocks it when it returns a value.
  std::optional<Chunk> take_ready_locked(std::unique_lock<std::mutex>& lock);

  // Set up by the engine before `start`; afterwards used by the pool's
  // driving thread only (`mailbox_` is fixed by `start`).
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::vector<std::string> secrets_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<curl_slist> resolve_;  // shared with the engine; outlives the handle
  std::size_t buffer_limit_ = 0;
  std::unique_ptr<WireRequest> wire_;  // null for libcurl transfers

  std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t wait_ids_ = 0;
  std::uint64_t pending_wait_ = 0;  // id of the registered waiter, 0 for none
  bool head_done_ = false;
  Head head_;  // collected until the head is delivered
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool chunk_delivered_ = false;  // a body chunk went to the consumer
  bool paused_ = false;           // the write callback refused data; a resume is due
  bool finished_ = false;         // nothing more will arrive; `failure_` says how it ended
  std::optional<ClientError> failure_;
  HeadWaiter head_waiter_;
  ChunkWaiter chunk_waiter_;
  std::optional<SteadyClock::time_point> deadline_;       // the caller's deadline
  bool deadline_covers_body_ = false;                     // else it ends with the head
  std::optional<SteadyClock::time_point> idle_deadline_;  // while a chunk wait is pending
};

struct EngineOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  ProxyConfig proxy;
  // Bytes a consumer may fall behind before the transfer is paused.
  std::size_t buffer_limit = 64 * 1024;
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries
};

// A multi handle and the transfers on it; used by its driving thread or
// strand only.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // False when libcurl could not make the multi handle.
  bool open();
  CURLM* multi() const { return multi_; }
  bool empty() const { return active_.empty(); }

  void apply(Mailbox::Op op, const std::shared_ptr<Transfer>& transfer);
  // Completes the transfers libcurl reports done.
  void collect_done();
  // Ends the transfers whose deadline passed; returns the next deadline.
  std::optional<SteadyClock::time_point> expire_deadlines();
  // Ends every transfer with `message` (cancelled) and closes the handle.
  void close(const std::string& message);

 private:
  void complete(CURL* easy, CURLcode code);
  void remove(const std::shared_ptr<Transfer>& transfer);

  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

class Engine {
 public:
  // Fails with the HTTP client's message when the pool or its thread
  // cannot be made.
  static Result<std::shared_ptr<Engine>> start(EngineOptions options);
  // Stops the thread; transfers still running on it end as cancelled. Must
  // not run on the engine thread (no waiter holds the engine).
  ~Engine();

  // Sets up a transfer for `request`; nothing is sent before `start`.
  // `native`: the transfer will be driven by a one-thread io_context, so a
  // plain-HTTP request to a loopback or literal address may skip libcurl.
  ClientResult<std::shared_ptr<Transfer>> prepare(Request request, bool deadline_covers_body,
                                                  bool native = false);

 private:
  class ThreadMailbox;
  explicit Engine(EngineOptions options);
  void run();

  EngineOptions options_;
  std::vector<std::string> proxy_secrets_;
  std::shared_ptr<curl_slist> resolve_;
  std::shared_ptr<ThreadMailbox> mailbox_;
  Pool pool_;  // engine thread only
  std::thread thread_;
};

// A pool driven by an io_context's own reactor (curl_multi_socket_action):
// sockets are watched with Asio waits, libcurl's timer is a steady_timer,
// everything runs on one strand, or straight on the io_context when only one
// thread runs it (a strand would only add a round through the scheduler to
// every socket event). Made by `install_driver`; closed when the io_context
// shuts down (transfers still running end as cancelled).
class Driver final : public Mailbox, public std::enable_shared_from_this<Driver> {
 public:
  Driver(boost::asio::io_context& io, bool one_thread);
  ~Driver() override;

  void post(Op op, std::shared_ptr<Transfer> transfer) override;
  void wake() override;
  // False when libcurl could not make its multi handle.
  bool usable() const { return open_; }
  // No more than one thread runs the io_context.
  bool one_thread() const { return one_thread_; }
  // Ends everything; later commands are dropped. Called once, with the
  // io_context no longer running.
  void close();

 private:
  struct Watch;
  struct Io;
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void arm(const std::shared_ptr<Watch>& watch);
  void apply_native(Op op, const std::shared_ptr<Transfer>& transfer);
  void act(curl_socket_t socket, int events);
  void schedule_deadlines();
  // With no transfer left, no timer of ours keeps the io_context busy.
  void settle();

  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  bool open_ = false;    // the multi handle was made
  const bool one_thread_;
  std::unique_ptr<Io> io_;  // the executor and timers; dropped by `close`
  // On the driver's executor only.
  Pool pool_;
  std::optional<SteadyClock::time_point> deadline_armed_;
  std::uint64_t actions_ = 0;  // calls of curl_multi_socket_action so far
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

// Installs a driver on `io` unless it has one. `one_thread`: no more than
// one thread ever runs `io`.
void install_driver(boost::asio::io_context& io, bool one_thread);
// The driver installed on `context`, if any.
std::shared_ptr<Driver> driver_of(boost::asio::execution_context& context);

}  // namespace vantrel::resilience::detail
