#include "performance/runner.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "common/json.hpp"
#include "common/time.hpp"
#include "performance/probe.hpp"
#include "performance/record.hpp"
#include "resilience/client.hpp"
#include "resilience/endpoint.hpp"
#include "traffic/capture.hpp"

namespace vantrel::performance {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A channel of capacity one: a signal sent while the run task waits wakes
// it, one sent while nobody waits stays pending, further ones are dropped.
struct Runner::CancelSignal {
  explicit CancelSignal(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

constexpr std::string_view kProbeFailedOrTimedOut = "Speed test failed or timed out";

// Everything one probe request needs, copied out of the document read for
// this probe, so that the request does not depend on later edits.
struct ProbeRequest {
  resilience::Settings gateway;
  config::Provider provider;
  protocol::Protocol protocol;
  std::string body;
  traffic::SharedCapture capture;
  std::shared_ptr<config::ConfigStore> store;
  std::size_t max_bytes;
};

// Sends one probe and feeds its answer to the capture. Success is the end of
// a 2xx body within the byte limit; whether it measured anything is for the
// capture to say.
asio::awaitable<Result<void>> send_probe(ProbeRequest probe) {
  // A client per probe, so that a change of the proxy settings applies to
  // the next probe.
  auto client = resilience::client(probe.gateway);
  if (!client) co_return std::unexpected(std::move(client).error());

  std::optional<std::string> key;
  if (probe.provider.kind != config::ProviderKind::Ollama) {
    key = probe.store->read_secret(config::provider_account(probe.provider.id));
  }
  auto headers = probe_headers(probe.protocol, probe.provider.kind, std::move(key));
  if (!headers) co_return std::unexpected(std::move(headers).error());

  resilience::Request request;
  request.url = resilience::endpoint_url(probe.provider.base_url, protocol_path(probe.protocol));
  request.headers = std::move(*headers);
  request.body = std::move(probe.body);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error().to_error());

  probe.capture.lock()->log().status_code = response->status();
  if (response->status() < 200 || response->status() > 299)
    co_return fail(std::string(kProbeHttpFailure));
  const std::string* content_type = response->header("content-type");
  const bool event_stream = content_type && is_probe_event_stream(*content_type);
  {
    auto capture = probe.capture.lock();
    capture->set_protocol(probe.protocol);
    capture->set_sse(event_stream);
  }

  std::size_t total = 0;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().to_error());
    if (!*chunk) co_return Result<void>{};
    total += (*chunk)->size();
    if (total > probe.max_bytes) co_return fail(std::string(kProbeTooLarge));
    probe.capture.lock()->bytes(**chunk);
  }
}

asio::awaitable<void> expire_after(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <typename T>
const T* find_enabled(const std::vector<T>& items, std::string_view id) {
  const auto found =
      std::ranges::find_if(items, [&](const T& item) { return item.enabled && item.id == id; });
  return found == items.end() ? nullptr : &*found;
}

}  // namespace

// The run task and its parts. They run on the run's strand; the job is
// still locked because `view` and `job` read it from other threads.
struct Run {
  static asio::awaitable<void> task(std::shared_ptr<Runner> runner,
                                    std::shared_ptr<config::ConfigStore> store,
                                    std::vector<std::string> ids) {
    try {
      // When the cancel signal wins, the tests still running are cancelled
      // and the wait ends once each of them has stopped.
      co_await (all_models(runner, store, std::move(ids)) || cancel_requested(runner));
    } catch (...) {
      // Only the machinery itself can throw here (allocation); the run must
      // still end below, or the runner would refuse every later start.
    }
    std::lock_guard lock(runner->job_mutex_);
    runner->job_.running = false;
    runner->job_.current_models.clear();
    runner->running_ = false;
  }

  static asio::awaitable<void> all_models(std::shared_ptr<Runner> runner,
                                          std::shared_ptr<config::ConfigStore> store,
                                          std::vector<std::string> ids) {
    const auto executor = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(executor, model(runner, store, std::string()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(ids.size());
    for (std::string& id : ids)
      ops.push_back(asio::co_spawn(executor, model(runner, store, std::move(id)), asio::deferred));
    // A test that ends by an exception (its cancellation included) is only
    // collected here: it has changed no counter since its last probe.
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  static asio::awaitable<void> cancel_requested(std::shared_ptr<Runner> runner) {
    co_await runner->cancel_signal_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Three probes of one model, one after another.
  static asio::awaitable<void> model(std::shared_ptr<Runner> runner,
                                     std::shared_ptr<config::ConfigStore> store, std::string id) {
    if (runner->cancelled_) co_return;
    {
      std::lock_guard lock(runner->job_mutex_);
      runner->job_.current_models.push_back(id);
    }
    for (std::uint64_t k = 0; k < kProbesPerModel && !runner->cancelled_; ++k) {
      const std::optional<Result<void>> outcome = co_await probe(runner, store, id);
      if (!outcome) co_return;  // abandoned by a cancel: no counter changes
      std::lock_guard lock(runner->job_mutex_);
      ++runner->job_.completed;
      if (!*outcome) runner->job_.error = std::string(kSomeTestsFailed);
    }
    std::lock_guard lock(runner->job_mutex_);
    std::erase(runner->job_.current_models, id);
    if (!runner->cancelled_) ++runner->job_.completed_models;
  }

  // One probe: none when a cancel abandoned it, else whether it passed. The
  // failure texts only decide that it failed.
  static asio::awaitable<std::optional<Result<void>>> probe(
      std::shared_ptr<Runner> runner, std::shared_ptr<config::ConfigStore> store, std::string id) {
    const config::AppConfig config = store->read();
    const config::Model* model = find_enabled(config.models, id);
    if (!model) co_return fail("Model unavailable");
    const config::Provider* provider = find_enabled(config.providers, model->provider_id);
    if (!provider) co_return fail("Provider unavailable");
    auto protocol = protocol::parse(config::effective_api_type(*model, *provider));
    if (!protocol) co_return std::unexpected(std::move(protocol).error());

    const boost::json::value body = probe_body(*protocol, model->model_id);
    const traffic::HeaderMap headers{{"user-agent", std::string(kProbeUserAgent)}};
    traffic::SharedCapture capture =
        traffic::Capture::create(std::string(probe_endpoint(*protocol)), body, headers);
    {
      auto c = capture.lock();
      c->restart_attempt();
      c->log().performance_model_id = model->id;
      c->log().performance_fingerprint = fingerprint(*model, *provider);
      c->log().performance_context_tokens = kProbeContextTokens;
      c->set_protocol(*protocol);
      c->set_sse(true);
    }

    ProbeRequest request{config.gateway,           *provider, *protocol,
                         json::write(body),        capture,   store,
                         runner->limits_.max_bytes};
    const auto raced =
        co_await (send_probe(std::move(request)) || expire_after(runner->limits_.time_limit));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return std::nullopt;
    }

    const bool sent = raced.index() == 0 && std::get<0>(raced).has_value();
    config::RequestLog log;
    {
      auto c = capture.lock();
      if (!sent) c->log().error = std::string(kProbeFailedOrTimedOut);
      log = c->finish(true);
    }
    auto recorded = record_log(*store, log, true);
    if (!recorded) co_return std::unexpected(std::move(recorded).error());
    if (log.status != "success" || !log.first_content_ms) {
      co_return fail("Speed test did not return measurable content");
    }
    co_return Result<void>{};
  }
};

Runner::Runner(asio::any_io_executor executor, ProbeLimits limits)
    : executor_(executor),
      limits_(limits),
      cancel_signal_(std::make_unique<CancelSignal>(std::move(executor))) {}

Runner::~Runner() = default;

std::shared_ptr<Runner> Runner::create(asio::any_io_executor executor, ProbeLimits limits) {
  return std::shared_ptr<Runner>(new Runner(std::move(executor), limits));
}

Result<void> Runner::start(std::shared_ptr<config::ConfigStore> store,
                           std::vector<std::string> model_ids) {
  const config::AppConfig config = store->read();
  std::ranges::sort(model_ids);
  model_ids.erase(std::unique(model_ids.begin(), model_ids.end()), model_ids.end());
  const auto selectable = [&](const std::string& id) {
    return std::ranges::any_of(config.models, [&](const config::Model& m) {
      if (m.id != id || !m.enabled) return false;
      const config::Provider* provider = config.find_provider(m.provider_id);
      return provider && provider->enabled;
    });
  };
  // The selection is checked first, so that it is reported even while a run is active.
  if (model_ids.empty() || !std::ranges::all_of(model_ids, selectable))
    return fail(std::string(kInvalidSelection));
  if (running_.exchange(true)) return fail(std::string(kAlreadyRunning));

  cancelled_ = false;
  cancel_signal_->channel.try_receive([](boost::system::error_code) {});
  const std::uint64_t models = model_ids.size();
  {
    std::lock_guard lock(job_mutex_);
    job_ = Job{.running = true, .total_models = models, .total = kProbesPerModel * models};
  }
  asio::co_spawn(asio::make_strand(executor_),
                 Run::task(shared_from_this(), std::move(store), std::move(model_ids)),
                 asio::detached);
  return {};
}

void Runner::cancel() {
  cancelled_ = true;
  cancel_signal_->channel.try_send(boost::system::error_code{});
}

View Runner::view(const config::AppConfig& config) const {
  const std::int64_t now = time::now_epoch_ms();
  std::lock_guard lock(job_mutex_);
  View view{.settings = config.performance_settings, .models = {}, .job = job_};
  for (const config::Model& model : config.models) {
    const config::Provider* provider = config.find_provider(model.provider_id);
    if (!provider) continue;
    view.models.insert_or_assign(
        model.id, summary_for(config, model, *provider, std::nullopt, std::nullopt, now));
  }
  return view;
}

Job Runner::job() const {
  std::lock_guard lock(job_mutex_);
  return job_;
}

}  // namespace vantrel::performance
