#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) for tests: a fake model
// provider, or a fake HTTP proxy (it records absolute-form and CONNECT
// targets like any other and answers them from its script).
//
// It runs on its own thread and stops when destroyed. Replies are written by
// hand so that framing, stalls and resets are exact. Every request is
// recorded; the wait helpers block the test thread for at most the given
// bound and report whether the condition came true.
//
// Every test executable links it (vantrel_test_support).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/v1/x", "http://host/v1/x" or "host:443"
  Fields headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  // First value of `name`, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Framing {
    length,      // Content-Length of all chunks
    chunked,     // chunked transfer coding, one chunk each
    until_close  // no length; the body ends when the connection closes
  };
  enum class End {
    complete,  // finish the body; keep the connection for more requests
    close,     // finish the body, then close the connection
    stall,     // write nothing more after the chunks; hold the connection
               // until the client closes it or the server stops
    reset      // after the chunks, abort the connection with a TCP reset
  };

  std::uint16_t status = 200;
  Fields headers;
  std::vector<std::string> chunks;  // body chunks, each written and flushed on its own
  Framing framing = Framing::length;
  End end = End::complete;
  bool hold_head = false;                  // wait for `release()` before writing anything
  std::optional<std::size_t> hold_before;  // wait for `release()` before chunk number n

  static Reply json(std::uint16_t status, std::string body);
  // An event stream: chunked, one chunk per event text (e.g. "data: {...}\n\n").
  static Reply sse(std::vector<std::string> events);
  static Reply redirect(std::uint16_t status, std::string location);
};

class FakeUpstream {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Replies are taken from the queued script first, then from the handler;
  // with neither, the answer is a 404 JSON error.
  void push(Reply reply);
  void on_request(Handler handler);
  // Lets one held reply (hold_head / hold_before) go on.
  void release();

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;
  std::uint64_t body_bytes_written() const;

  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_closed(std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Waits until every body chunk of `count` replies has been written.
  bool wait_for_replies_written(std::size_t count,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 whose accept queue is full: connections
// to it hang in the handshake, so a client's connect time-out fires.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A loopback port this process holds without listening on it: connecting is
// refused, and no other process (a parallel test's server) can take the
// port meanwhile, as it could take one a finished server let go.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::testing
