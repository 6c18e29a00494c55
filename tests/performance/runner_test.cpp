/*
 * Runs the speed-test runner against a fake upstream server. A test adds providers and models,
 * calls start with model ids, lets the run finish with run_to_end, and then compares the Job
 * counters, the samples in the store and the requests the fake received. To look at a run midway,
 * run_to_end goes on a worker thread while the test waits for a number of requests and holds back
 * replies. A probe that fails still counts as completed, whereas one abandoned by a cancel does
 * not.
 */
#include "performance/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "performance/probe.hpp"
#include "speed_fixture.hpp"

namespace vantrel::performance {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public SpeedFixture {};

TEST_F(RunnerTest, ProbesEachProtocolThreeTimesAndStoresProbeSamples) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_model("chat", "p");
  add_model("resp", "p", "responses");
  add_model("msg", "p", "messages");

  runner->cancel();  // a cancel while idle must not reach the next run
  // chat is listed twice but tested once: three models with three probes each give a total of 9.
  ASSERT_TRUE(runner->start(store_, {"resp", "msg", "chat", "chat"}));
  // Read before run_to_end, so start itself must already have set running and the totals.
  Job started = runner->job();
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.total_models, 3u);
  EXPECT_EQ(started.total, 9u);
  ASSERT_TRUE(run_to_end());

  // The whole Job is compared, which also shows that current_models is empty again and that no
  // error is left.
  EXPECT_EQ(runner->job(), (Job{.running = false,
                                .completed = 9,
                                .completed_models = 3,
                                .total_models = 3,
                                .total = 9,
                                .current_models = {},
                                .error = std::nullopt}));
  for (const std::string id : {"chat", "resp", "msg"}) {
    auto list = samples(id);
    ASSERT_EQ(list.size(), 3u) << id;
    for (const Sample& s : list) {
      EXPECT_TRUE(s.probe);
      EXPECT_TRUE(s.success) << id;
      EXPECT_TRUE(s.first_content_ms) << id;
      EXPECT_EQ(s.output_tokens, 40u) << id;
      EXPECT_EQ(s.context_tokens, 32u);
      EXPECT_FALSE(s.requires_vision);
    }
  }
  View view = runner->view(store_->read());
  EXPECT_EQ(view.models.at("msg").samples, 3u);
  EXPECT_FALSE(view.models.at("msg").stale);

  // The base URL ends in "/v1/": no second "/v1" in the target.
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 9u);
  for (const RecordedRequest& r : requests) {
    const bool messages = r.target == "/v1/messages";
    EXPECT_TRUE(messages || r.target == "/v1/responses" || r.target == "/v1/chat/completions")
        << r.target;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    EXPECT_EQ(r.header("user-agent"), "Vantrel/ModelTest");
    EXPECT_EQ(r.header("http-referer"), std::string(kProductWebAddress));
    EXPECT_EQ(r.header("x-title"), "Vantrel");
    // The key must appear in one place only: x-api-key for Messages, Authorization for the other
    // two protocols.
    if (messages) {
      EXPECT_EQ(r.header("x-api-key"), "sk-test-key");
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(r.header("authorization"));
    } else {
      EXPECT_EQ(r.header("authorization"), "Bearer sk-test-key");
      EXPECT_FALSE(r.header("x-api-key"));
      EXPECT_FALSE(r.header("anthropic-version"));
    }
  }
}

TEST_F(RunnerTest, AFailingProviderSetsTheErrorWithoutStoppingTheOthers) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_model("good", "p");
  add_model("bad", "p");
  // Requests name the model by its upstream id, here "up-" and the model's own id, so the handler
  // can fail one model and answer the other.
  upstream.on_request([](const RecordedRequest& r) {
    return asks_for(r, "up-bad") ? Reply::json(500, R"({"error":{"message":"down"}})")
                                 : stream_for(r);
  });

  ASSERT_TRUE(runner->start(store_, {"good", "bad"}));
  ASSERT_TRUE(run_to_end());

  Job job = runner->job();
  // Failed probes count too: two models with three probes each make 6.
  EXPECT_EQ(job.completed, 6u);
  EXPECT_EQ(job.completed_models, 2u);
  EXPECT_EQ(job.error, std::string(kSomeTestsFailed));
  for (const Sample& s : samples("good")) EXPECT_TRUE(s.success);
  auto bad = samples("bad");
  ASSERT_EQ(bad.size(), 3u);  // failures after the capture opened are still measured
  for (const Sample& s : bad) {
    EXPECT_FALSE(s.success);
    EXPECT_TRUE(s.probe);
  }
}

TEST_F(RunnerTest, AMissingKeyFailsEveryProbeWhileOllamaNeedsNone) {
  add_provider("nokey", config::ProviderKind::OpenRouter, std::nullopt);
  add_provider("local", config::ProviderKind::Ollama, std::nullopt);
  add_model("remote", "nokey");
  add_model("llama", "local");

  ASSERT_TRUE(runner->start(store_, {"remote", "llama"}));
  ASSERT_TRUE(run_to_end());

  EXPECT_EQ(runner->job().error, std::string(kSomeTestsFailed));
  auto remote = samples("remote");
  // Without a key the probes end before sending, yet each still leaves a failed sample.
  ASSERT_EQ(remote.size(), 3u);
  for (const Sample& s : remote) EXPECT_FALSE(s.success);
  for (const Sample& s : samples("llama")) EXPECT_TRUE(s.success);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);  // nothing was sent without the key
  for (const RecordedRequest& r : requests) {
    EXPECT_TRUE(asks_for(r, "up-llama"));
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_FALSE(r.header("x-api-key"));
  }
}

// Each case is one run of model "m" under its own limits; a failed probe is
// still recorded, as a failure.
TEST_F(RunnerTest, ByteAndTimeLimitsAndUnmeasurableAnswers) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_model("m", "p");
  // The sum of the event lengths is the size of the reply body, so the first two cases sit exactly
  // on the byte limit and one byte over it.
  std::size_t stream_size = 0;
  for (const auto& e : chat_events()) stream_size += e.size();

  Reply stalled = Reply::sse(chat_events());
  stalled.hold_before = 1;  // the first event, then nothing
  // Only the first event and then the end of the stream: the answer arrives, but its final event
  // does not.
  Reply unfinished = Reply::sse({chat_events()[0]});

  const struct {
    std::string_view name;
    ProbeLimits limits;
    Reply reply;
    bool passes;
  } cases[] = {
      {"body of exactly the byte limit",
       {.max_bytes = stream_size},
       Reply::sse(chat_events()),
       true},
      {"one byte over the limit", {.max_bytes = stream_size - 1}, Reply::sse(chat_events()), false},
      {"stalls past the time limit", {.time_limit = 100ms}, stalled, false},
      {"2xx answer that is not a stream", {}, Reply::json(200, R"({"choices":[]})"), false},
      {"stream without its final event", {}, unfinished, false},
  };
  // All cases store samples for the same model, so the list keeps growing and recorded marks where
  // the current case begins. Five cases make 15 samples, below the thirty kept for a model; with
  // more than ten cases old samples would drop out and the size check would fail.
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.on_request([&](const RecordedRequest&) { return c.reply; });
    // Limits are passed when a runner is created, so each case gets a new one on the shared io.
    auto limited = Runner::create(io.get_executor(), c.limits);
    ASSERT_TRUE(limited->start(store_, {"m"}));
    ASSERT_TRUE(run_to_end());

    Job job = limited->job();
    EXPECT_EQ(job.completed, 3u);
    // A model counts as completed once its three probes are over, whether they passed or not.
    EXPECT_EQ(job.completed_models, 1u);
    EXPECT_EQ(job.error.has_value(), !c.passes);
    auto list = samples("m");
    ASSERT_EQ(list.size(), recorded + 3);
    for (std::size_t k = recorded; k < list.size(); ++k) EXPECT_EQ(list[k].success, c.passes);
    recorded = list.size();
  }
}

// Model "a" answers its first probe and hangs on the second; "b" hangs on
// its first. The run is cancelled while both hang.
TEST_F(RunnerTest, CancelStopsProbesInFlightAndRefusalsLeaveTheRunAlone) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_model("a", "p");
  add_model("b", "p");
  // Atomic because the test thread clears it later while the handler reads it on the fake's
  // thread.
  std::atomic<bool> hang{true};
  int a_requests = 0;  // the handler runs on the fake's thread, one call at a time
  upstream.on_request([&](const RecordedRequest& r) {
    Reply reply = stream_for(r);
    // The counter goes up only for requests of a, since && skips it for b. The result is true just
    // for the first of them, the one reply that is not held.
    const bool first_of_a = asks_for(r, "up-a") && ++a_requests == 1;
    reply.hold_head = hang && !first_of_a;
    return reply;
  });

  ASSERT_TRUE(runner->start(store_, {"b", "a", "a"}));
  std::thread worker([&] { run_to_end(); });
  // The three requests are the first of b and the first two of a. a sends its second only after
  // the first was answered, so exactly one probe is complete at this point. It also shows that the
  // models run side by side, as b hangs all the while.
  const bool hanging = upstream.wait_for_requests(3);
  if (hanging) {
    Job before = runner->job();
    EXPECT_EQ(before.total_models, 2u);
    EXPECT_EQ(before.total, 6u);
    EXPECT_EQ(before.completed, 1u);

    auto again = runner->start(store_, {"a"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "A speed test is already running");
    // The selection is checked before the running state: an empty list or an unknown id gets the
    // selection message even during a run, while the valid {"a"} above is told that a test is
    // running.
    for (std::vector<std::string> invalid : {std::vector<std::string>{}, {"a", "missing"}}) {
      auto refused = runner->start(store_, invalid);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "Select enabled models with enabled providers");
    }
    EXPECT_EQ(runner->job(), before);
  }
  // Called whether or not the requests arrived, because held probes would otherwise keep the
  // worker, and so the join, waiting.
  runner->cancel();
  worker.join();
  ASSERT_TRUE(hanging);
  ASSERT_TRUE(io.stopped());

  // Only the first probe of a counts. A cancel is not a failure, so the error stays empty, and
  // neither model is completed.
  EXPECT_EQ(runner->job(), (Job{.running = false,
                                .completed = 1,
                                .completed_models = 0,
                                .total_models = 2,
                                .total = 6,
                                .current_models = {},
                                .error = std::nullopt}));
  EXPECT_EQ(samples("a").size(), 1u);
  EXPECT_TRUE(samples("b").empty());  // an abandoned probe leaves no sample

  // The runner is idle again and the spent cancel does not reach the next run.
  hang = false;
  // b hung before and now passes all three probes, so nothing of the cancelled run remains in the
  // runner.
  ASSERT_TRUE(runner->start(store_, {"b"}));
  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(runner->job().completed_models, 1u);
  EXPECT_EQ(samples("b").size(), 3u);
}

TEST_F(RunnerTest, AModelDeletedDuringARunFailsItsRemainingProbes) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_model("a", "p");
  add_model("keep", "p", "", false);
  Reply held = Reply::sse(chat_events());
  held.hold_head = true;
  // Holds the first reply back, so the model can be deleted while its probe is waiting for an
  // answer.
  upstream.push(held);

  ASSERT_TRUE(runner->start(store_, {"a"}));
  std::thread worker([&] { run_to_end(); });
  const bool asked = upstream.wait_for_requests(1);
  if (asked) {
    // EXPECT and not ASSERT, so that a failed update still goes on to release and join.
    EXPECT_TRUE(store_->update([](config::AppConfig& c) {
      std::erase_if(c.models, [](auto& m) { return m.id == "a"; });
    }));
    upstream.release();
  } else {
    // Without a request there is no reply to release, so the run is cancelled to let the worker
    // end.
    runner->cancel();
  }
  worker.join();
  // Checked after the join because a failed ASSERT returns at once, and destroying a thread that
  // was not joined ends the program.
  ASSERT_TRUE(asked);

  Job job = runner->job();
  // The two remaining probes find no model and fail without sending anything, which makes 3
  // completed but only one request.
  EXPECT_EQ(job.completed, 3u);
  EXPECT_EQ(job.completed_models, 1u);
  EXPECT_EQ(job.error, std::string(kSomeTestsFailed));
  EXPECT_EQ(upstream.requests().size(), 1u);
  EXPECT_TRUE(samples("a").empty());  // the first probe's sample was dropped with its model
}

TEST_F(RunnerTest, StartRefusesDisabledModelsAndDisabledProviders) {
  add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  add_provider("off", config::ProviderKind::OpenAiCompatible, "sk-test-key");
  // Index 1 is "off", the second provider added. Its model, orphaned, is itself enabled and must
  // be refused because of the provider.
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.providers[1].enabled = false; }));
  add_model("on", "p");
  add_model("disabled", "p", "", false);
  add_model("orphaned", "off");
  for (const char* id : {"disabled", "orphaned", "nowhere"}) {
    // Each selection pairs the valid "on" with one invalid id: a single bad id refuses the whole
    // selection and is not just left out.
    auto r = runner->start(store_, {"on", id});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), std::string(kInvalidSelection));
  }
  // Refused calls leave the job in its initial state, with no totals set.
  EXPECT_EQ(runner->job(), Job{});
}

}  // namespace
}  // namespace vantrel::performance
