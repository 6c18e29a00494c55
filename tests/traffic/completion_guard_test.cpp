/*
 * Checks how a finished answer reaches its log. A CompletionGuard holds a shared capture and a
 * sink, and passes the sink one finished record whether the body completes, fails in transfer or
 * is dropped with the guard. The later tests follow the record onward: persist() runs the two
 * writers one after the other and prints their failures, and persisting_sink() wraps that as a
 * sink whose work a dispatcher can postpone.
 */
#include "traffic/completion_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace vantrel::traffic {
namespace {

using protocol::Protocol;

// A streamed 200 answer whose upstream has signalled completion.
SharedCapture answered_stream() {
  SharedCapture shared =
      Capture::create("chat/completions", boost::json::parse(R"({"stream":true})"), {});
  {
    // The handle keeps the capture's mutex locked, so the block must end before the capture is
    // used through `shared` again.
    auto c = shared.lock();
    c->route(testing::model(), testing::provider(), "local", "");
    c->set_sse(true);
  }
  // Content but no finish reason or [DONE]: calling complete() on this stream gives
  // kStreamEndedEarly until a test adds the marker.
  shared.observe("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n");
  shared.respond(200);
  return shared;
}

// Its sinks hold a pointer to this object, so it must outlive them and stay in place.
struct Rows {
  std::vector<RequestLog> rows;
  LogSink sink() {
    return [this](RequestLog log) { rows.push_back(std::move(log)); };
  }
};

TEST(CompletionGuard, EachEndingFinishesOnce) {
  struct Case {
    const char* name;
    std::function<void(std::optional<CompletionGuard>&)> ending;
    std::string status;
    std::string error;
  };
  // The first ending decides the record; a later complete(), reset() or destructor adds no row and
  // changes no status.
  const Case cases[] = {
      {"body ends, guard dropped later",
       [](auto& g) {
         g->complete();
         g.reset();
       },
       "error", std::string(kStreamEndedEarly)},
      {"body ends twice",
       [](auto& g) {
         g->complete();
         g->complete();
       },
       "error", std::string(kStreamEndedEarly)},
      {"body fails, then dropped",
       [](auto& g) {
         g->transfer_failed();
         g.reset();
       },
       "error", std::string(kTransferFailed)},
      {"agent disconnects", [](auto& g) { g.reset(); }, "cancelled",
       std::string(kClientDisconnected)},
      {"moved before the drop",
       [](auto& g) {
         // `moved` outlives the reset, so the emptied original is destroyed first and must stay
         // silent; the single row comes when `moved` goes out of scope.
         CompletionGuard moved(std::move(*g));
         g.reset();
       },
       "cancelled", std::string(kClientDisconnected)},
  };
  for (const Case& c : cases) {
    Rows rows;
    SharedCapture shared = answered_stream();
    std::optional<CompletionGuard> guard;
    guard.emplace(shared, rows.sink());
    c.ending(guard);
    guard.reset();
    ASSERT_EQ(rows.rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.rows[0].status, c.status) << c.name;
    EXPECT_EQ(rows.rows[0].error, c.error) << c.name;
    EXPECT_EQ(rows.rows[0].status_code, 200) << c.name;
    // The capture keeps the finished record too.
    EXPECT_EQ(shared.lock()->log().status, c.status) << c.name;
  }
}

TEST(CompletionGuard, CompletedStreamIsStoredAsSuccess) {
  Rows rows;
  SharedCapture shared = answered_stream();
  shared.observe("data: [DONE]\n\n");
  {
    CompletionGuard guard(shared, rows.sink());
    guard.complete();
  }
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].status, "success");
  EXPECT_TRUE(rows.rows[0].first_content_ms);
}

TEST(CompletionGuard, SinkRunsWithoutTheCaptureLock) {
  SharedCapture shared = answered_stream();
  // Stays false if the sink is never called or if it runs before the record is finished as
  // "cancelled".
  bool relocked = false;
  {
    CompletionGuard guard(shared, [&](RequestLog) {
      // Would deadlock if the guard still held the capture's mutex.
      relocked = shared.lock()->log().status == "cancelled";
    });
  }
  EXPECT_TRUE(relocked);
}

TEST(Persist, FailuresPrintOneLineEachAndNeitherStopsTheOther) {
  RequestLog log;
  log.id = "r1";
  std::vector<std::string> calls;
  const LogWriters failing{
      .record_sample = [&](const RequestLog& l) -> Result<void> {
        calls.push_back("sample " + l.id);
        // Only the outermost context reaches the printed line; the cause beneath it, "database is
        // locked", does not.
        return fail(Error("database is locked").context("save performance sample"));
      },
      .save_row = [&](const RequestLog& l) -> Result<void> {
        calls.push_back("row " + l.id);
        return fail(Error("disk full").context("open Vantrel database"));
      },
  };
  ::testing::internal::CaptureStderr();
  persist(failing, log);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not persist performance sample: save performance sample\n"
            "Could not persist request log: open Vantrel database\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"sample r1", "row r1"}));

  const LogWriters working{
      .record_sample = [](const RequestLog&) -> Result<void> { return {}; },
      .save_row = [](const RequestLog&) -> Result<void> { return {}; },
  };
  ::testing::internal::CaptureStderr();
  persist(working, log);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Persist, SinkDefersTheWritesToItsDispatcher) {
  std::vector<std::string> saved;
  std::vector<std::function<void()>> pool;
  // With no sample writer set, the row must still be saved.
  LogWriters writers{
      .record_sample = {},
      .save_row = [&](const RequestLog& l) -> Result<void> {
        saved.push_back(l.status);
        return {};
      },
  };
  LogSink sink =
      persisting_sink(writers, [&](std::function<void()> job) { pool.push_back(std::move(job)); });
  { CompletionGuard guard(answered_stream(), sink); }
  // Finished, but nothing is written on the answer's path.
  EXPECT_TRUE(saved.empty());
  ASSERT_EQ(pool.size(), 1u);
  // By now the guard and its capture are gone, so the job must carry its own copy of the record.
  pool[0]();
  EXPECT_EQ(saved, (std::vector<std::string>{"cancelled"}));

  // An empty dispatcher means the writes run within the call itself.
  LogSink inline_sink = persisting_sink(writers, {});
  inline_sink(RequestLog{});
  EXPECT_EQ(saved.size(), 2u);
}

TEST(Persist, AFailedHandOffIsReportedNotThrown) {
  // The guard calls this from its destructor, where an escaping exception would end the program.
  LogSink throwing = [](RequestLog) { throw std::runtime_error("pool stopped"); };
  ::testing::internal::CaptureStderr();
  { CompletionGuard guard(answered_stream(), throwing); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not persist request log: pool stopped\n");
}

}  // namespace
}  // namespace vantrel::traffic
