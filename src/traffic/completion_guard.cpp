#include "traffic/completion_guard.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace vantrel::traffic {

namespace {

void report(std::string_view what, std::string_view message) {
  fmt::print(stderr, "Could not persist {}: {}\n", what, message);
  std::fflush(stderr);
}

}  // namespace

void persist(const LogWriters& writers, RequestLog log) {
  if (writers.record_sample) {
    if (auto r = writers.record_sample(log); !r) report("performance sample", r.error().message());
  }
  if (writers.save_row) {
    if (auto r = writers.save_row(std::move(log)); !r) report("request log", r.error().message());
  }
}

LogSink persisting_sink(LogWriters writers, Dispatch dispatch) {
  auto shared = std::make_shared<const LogWriters>(std::move(writers));
  return [shared, dispatch = std::move(dispatch)](RequestLog log) {
    if (!dispatch) {
      persist(*shared, std::move(log));
      return;
    }
    dispatch([shared, log = std::move(log)]() mutable { persist(*shared, std::move(log)); });
  };
}

CompletionGuard::CompletionGuard(SharedCapture capture, LogSink sink)
    : capture_(std::move(capture)), sink_(std::move(sink)) {}

CompletionGuard::CompletionGuard(CompletionGuard&& other) noexcept
    : capture_(other.capture_),
      sink_(std::move(other.sink_)),
      armed_(std::exchange(other.armed_, false)) {}

CompletionGuard::~CompletionGuard() {
  finish(false);
}

void CompletionGuard::complete() {
  finish(true);
}

void CompletionGuard::transfer_failed() {
  if (armed_) capture_.lock()->log().error = std::string(kTransferFailed);
}

void CompletionGuard::finish(bool completed) noexcept {
  if (!armed_) return;
  armed_ = false;
  try {
    // The lock is released at the end of this statement, before the sink runs.
    RequestLog log = capture_.lock()->finish(completed);
    if (sink_) sink_(std::move(log));
  } catch (const std::exception& e) {
    // Only allocation or a failed hand-off to the pool can land here; the
    // answer is already on its way, so the row is lost and said so.
    report("request log", e.what());
  }
}

}  // namespace vantrel::traffic
