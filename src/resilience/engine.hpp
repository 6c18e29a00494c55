#pragma once
// The transfer engine behind `Client`: one libcurl multi handle (one
// connection pool) driven by one dedicated thread with curl_multi_poll.
//
// Only that thread touches the multi handle and the easy handles once they
// are submitted. Consumers on any thread talk to it through a `Transfer`:
// they register a waiter for the answer's head or for the next body chunk,
// and the engine calls the waiter exactly once, from its own thread or from
// the registering call. Waiters must not block; the client's waiters only
// post to an executor. Internal to the module.

#include <curl/curl.h>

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

namespace vantrel::resilience::detail {

using SteadyClock = std::chrono::steady_clock;

struct Head {
  std::uint16_t status = 0;
  Headers headers;
};

// An item of a body: a chunk, the end (no value), or the failure that ended it.
using Chunk = ClientResult<std::optional<std::string>>;
using HeadWaiter = std::move_only_function<void(ClientResult<Head>)>;
using ChunkWaiter = std::move_only_function<void(Chunk)>;

class Transfer;

// Commands from consumer threads to the engine thread, and the wake-up of
// its poll. Shared by the engine and its transfers so that a transfer that
// outlives its engine finds it closed instead of dangling.
class Mailbox {
 public:
  enum class Op { add, remove, resume };

  void post(Op op, std::shared_ptr<Transfer> transfer);
  // Interrupts the engine's poll so that it recomputes its deadlines.
  void wake();

 private:
  friend class Engine;
  std::mutex mutex_;
  CURLM* multi_ = nullptr;  // null before start and after the engine stopped
  bool stop_ = false;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> queue_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // A fresh id for the next wait; cancellation names the wait it targets.
  std::uint64_t next_wait_id();

  // Registers the waiter for the head, then hands the transfer to the
  // engine. Called once.
  void start(HeadWaiter waiter, std::uint64_t wait_id);

  // Registers the waiter for the next chunk. With `idle`, the wait fails as
  // timed out (and the transfer ends) when no chunk arrives within it.
  // Precondition: the head has been delivered and no other chunk wait is pending.
  void await_chunk(ChunkWaiter waiter, std::uint64_t wait_id,
                   std::optional<SteadyClock::duration> idle);

  // True when a chunk wait would complete at once.
  bool ready();

  // Ends the transfer as cancelled when `wait_id` is the pending wait;
  // does nothing for a wait that already completed.
  void cancel_wait(std::uint64_t wait_id);

  // The consumer let go of the transfer: it ends at once and its
  // connection is closed if the answer was not complete.
  void abandon();

 private:
  friend class Engine;
  Transfer() = default;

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

  // Set up by the engine before `start`; afterwards used by the engine
  // thread only.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::vector<std::string> secrets_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<curl_slist> resolve_;  // shared with the engine; outlives the handle
  std::size_t buffer_limit_ = 0;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t wait_ids_ = 0;
  std::uint64_t pending_wait_ = 0;  // id of the registered waiter, 0 for none
  bool head_done_ = false;
  Head head_;  // collected until the head is delivered
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;    // the write callback refused data; a resume is due
  bool finished_ = false;  // nothing more will arrive; `failure_` says how it ended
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

class Engine {
 public:
  // Fails with the HTTP client's message when the pool or its thread
  // cannot be made.
  static Result<std::shared_ptr<Engine>> start(EngineOptions options);
  // Stops the thread; transfers still running end as cancelled. Must not
  // run on the engine thread (no waiter holds the engine).
  ~Engine();

  // Sets up a transfer for `request`; nothing is sent before `start`.
  ClientResult<std::shared_ptr<Transfer>> prepare(Request request, bool deadline_covers_body);

 private:
  explicit Engine(EngineOptions options);
  void run();
  void apply(Mailbox::Op op, const std::shared_ptr<Transfer>& transfer);
  void complete(CURL* easy, CURLcode code);
  void remove(const std::shared_ptr<Transfer>& transfer);
  // Times out transfers whose deadline passed; returns the poll time-out.
  int expire_deadlines();

  EngineOptions options_;
  std::vector<std::string> proxy_secrets_;
  std::shared_ptr<curl_slist> resolve_;
  std::shared_ptr<Mailbox> mailbox_;
  CURLM* multi_ = nullptr;
  // Engine thread only: every transfer added to the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace vantrel::resilience::detail
