#pragma once
// A configuration store in a temporary directory, a fake provider on
// loopback answering probes in each protocol's stream shape, and a runner
// whose runs execute on the test's io_context.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/store.hpp"
#include "performance/runner.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::performance {

using vantrel::testing::FakeUpstream;
using vantrel::testing::RecordedRequest;
using vantrel::testing::Reply;

// Jobs print as their JSON in failure messages.
inline void PrintTo(const Job& job, std::ostream* out) {
  *out << json::to_json(job);
}

// Complete streams of a short answer with usage (20 in, 40 out).
inline std::vector<std::string> chat_events() {
  return {R"(data: {"choices":[{"index":0,"delta":{"content":"1 2 3"}}]})"
          "\n\n",
          R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":20,"completion_tokens":40}})"
          "\n\n",
          "data: [DONE]\n\n"};
}

inline Reply stream_for(const RecordedRequest& request) {
  if (request.target.ends_with("/responses")) {
    return Reply::sse({R"(data: {"type":"response.output_text.delta","delta":"1 2 3"})"
                       "\n\n",
                       R"(data: {"type":"response.completed","response":{"status":"completed",)"
                       R"("usage":{"input_tokens":20,"output_tokens":40}}})"
                       "\n\n"});
  }
  if (request.target.ends_with("/messages")) {
    return Reply::sse(
        {R"(data: {"type":"message_start","message":{"usage":{"input_tokens":20,"output_tokens":1}}})"
         "\n\n",
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"1 2 3"}})"
         "\n\n",
         R"(data: {"type":"message_delta","usage":{"output_tokens":40}})"
         "\n\n",
         R"(data: {"type":"message_stop"})"
         "\n\n"});
  }
  return Reply::sse(chat_events());
}

// Whether a probe asks for the upstream model `name`.
inline bool asks_for(const RecordedRequest& request, std::string_view name) {
  return request.body.find("\"model\":\"" + std::string(name) + "\"") != std::string::npos;
}

class SpeedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-speed-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto store = config::ConfigStore::open(dir_ / "vantrel.db");
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    // The environment's proxy variables must not reach loopback probes.
    ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.gateway.proxy_mode = "direct"; }));
    upstream.on_request(stream_for);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A provider at the fake upstream (its base URL ends in "/v1/" unless
  // given) with `key` stored when there is one.
  void add_provider(std::string id, config::ProviderKind kind, std::optional<std::string> key,
                    std::optional<std::string> base_url = std::nullopt) {
    config::Provider p{.id = id,
                       .name = id,
                       .kind = kind,
                       .base_url = base_url.value_or(upstream.url("/v1/")),
                       .enabled = true};
    ASSERT_TRUE(store_->update([&](config::AppConfig& c) { c.providers.push_back(p); }));
    if (key) {
      ASSERT_TRUE(store_->write_secret(config::provider_account(id), *key));
    }
  }

  // A model whose upstream name is "up-" followed by its id.
  void add_model(std::string id, std::string provider, std::string api_type = "",
                 bool enabled = true) {
    config::Model m;
    m.id = id;
    m.provider_id = provider;
    m.model_id = "up-" + id;
    m.name = id;
    m.api_type = api_type;
    m.enabled = enabled;
    ASSERT_TRUE(store_->update([&](config::AppConfig& c) { c.models.push_back(m); }));
  }

  std::vector<Sample> samples(const std::string& model_id) const {
    auto all = store_->read().performance_samples;
    auto it = all.find(model_id);
    return it == all.end() ? std::vector<Sample>{} : it->second;
  }

  // Runs the io_context on this thread until every run (and the client
  // work it started) has ended; false when the bound cut it off.
  bool run_to_end() {
    io.restart();
    io.run_for(std::chrono::seconds(30));
    return io.stopped();
  }

  boost::asio::io_context io;
  FakeUpstream upstream;
  std::shared_ptr<config::ConfigStore> store_;
  std::shared_ptr<Runner> runner = Runner::create(io.get_executor());
  std::filesystem::path dir_;
};

}  // namespace vantrel::performance
