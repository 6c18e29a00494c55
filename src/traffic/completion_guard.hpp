#pragma once
// The guard carried by the body of an answer to an agent. When the body
// ends or is dropped (the agent disconnected, or the answer was never sent)
// the guard finishes the request's capture exactly once and hands the
// finished record to a sink, which stores it.
//
// Writing must never delay or fail the agent's answer: the sink the gateway
// builds with `persisting_sink` runs the writes on its blocking pool, after
// the capture's lock is released, and a failed write only prints one line
// to standard error.

#include <functional>

#include "common/error.hpp"
#include "traffic/capture.hpp"

namespace vantrel::traffic {

// Receives each finished record exactly once. Called on the thread that
// ends or drops the answer's body, with no lock held; must not block.
using LogSink = std::function<void(RequestLog)>;

// The two writes of a finished gateway request, in the order they run: the
// performance sample (performance::record_log with the probe flag false),
// then the request-log row (ConfigStore::save_request_log).
struct LogWriters {
  std::function<Result<void>(const RequestLog&)> record_sample;
  std::function<Result<void>(RequestLog)> save_row;  // takes the row
};

// Runs both writes; each failure prints "Could not persist performance
// sample: {}" or "Could not persist request log: {}" with the error's
// outermost message, and the other write still runs. Blocking.
void persist(const LogWriters& writers, RequestLog log);

// Runs a job elsewhere, e.g. posts it to the gateway's blocking pool.
using Dispatch = std::function<void(std::function<void()>)>;

// A sink that runs `persist` through `dispatch`, or inline when `dispatch`
// is empty.
LogSink persisting_sink(LogWriters writers, Dispatch dispatch);

class CompletionGuard {
 public:
  CompletionGuard(SharedCapture capture, LogSink sink);
  CompletionGuard(CompletionGuard&& other) noexcept;
  CompletionGuard& operator=(CompletionGuard&&) = delete;
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  // A guard still armed finishes with `completed` false: the body was
  // dropped before its end.
  ~CompletionGuard();

  // The answer's body reached its end: finishes now, completed.
  void complete();
  // The answer's body failed: records "Response transfer failed"; the guard
  // finishes when it is dropped.
  void transfer_failed();

 private:
  void finish(bool completed) noexcept;

  SharedCapture capture_;
  LogSink sink_;
  bool armed_ = true;  // false once finished, or when moved from
};

}  // namespace vantrel::traffic
