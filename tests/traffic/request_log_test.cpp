/*
 * Checks how a request log gets its display names from the model string that was requested. The
 * configuration built here holds gaps and repeated ids, and both groups of tests use it: the table
 * test calls resolve_requested_model directly, while the listing tests go through
 * get_request_logs, with FakeStore supplying the logs and the configuration.
 */
#include "traffic/request_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace vantrel::traffic {
namespace {

// Order matters here: the default model precedes the second m1 and the default provider precedes
// the second p1, so a lookup that took the last match would return a "Second ..." name and fail
// the table.
config::AppConfig configuration() {
  config::AppConfig config;
  config::Model unnamed = testing::model("m2", "");
  config::Model orphan = testing::model("m3", "Orphan");
  // Matches no provider in the list, so m3 resolves to a model name with an empty provider name.
  orphan.provider_id = "gone";
  config::Model empty_id = testing::model("", "Empty Id");
  config::Model duplicate = testing::model("m1", "Second m1");
  config.models = {testing::model(), unnamed, orphan, empty_id, duplicate};
  config.providers = {testing::provider(), testing::provider("p1", "Second p1")};
  return config;
}

TEST(ResolveRequestedModel, Cases) {
  struct Case {
    const char* name;
    std::string requested;
    RequestLog before;
    std::string model_name;
    std::string provider_name;
  };
  // Any one of these three fields being set blocks the whole fill: the expected rows keep the
  // existing value and leave the other name empty, although m1 would resolve.
  RequestLog chosen;
  chosen.performance_model_id = "m9";
  RequestLog named;
  named.model_name = "Kept";
  RequestLog provider_only;
  provider_only.provider_name = "Kept";
  // The id is whatever follows "vantrel/model/". The bare prefix therefore yields an empty id,
  // which matches the entry whose id is empty, while "vantrel/m1" lacks the middle segment and
  // fills nothing.
  const Case cases[] = {
      {"first model and provider of that id", "vantrel/model/m1", {}, "Model One", "Provider One"},
      {"empty name falls back to the upstream name",
       "vantrel/model/m2",
       {},
       "upstream-m2",
       "Provider One"},
      {"provider deleted", "vantrel/model/m3", {}, "Orphan", ""},
      {"model deleted", "vantrel/model/m404", {}, "", ""},
      {"bare prefix matches the empty id", "vantrel/model/", {}, "Empty Id", "Provider One"},
      {"candidate already chosen", "vantrel/model/m1", chosen, "", ""},
      {"names already set", "vantrel/model/m1", named, "Kept", ""},
      {"provider name already set", "vantrel/model/m1", provider_only, "", "Kept"},
      {"route request", "vantrel/m1", {}, "", ""},
      {"case-sensitive prefix", "Vantrel/model/m1", {}, "", ""},
      {"plain model name", "m1", {}, "", ""},
  };
  const config::AppConfig config = configuration();
  for (const Case& c : cases) {
    RequestLog log = c.before;
    resolve_requested_model(log, config, c.requested);
    EXPECT_EQ(log.model_name, c.model_name) << c.name;
    EXPECT_EQ(log.provider_name, c.provider_name) << c.name;
  }
}

struct FakeStore {
  Result<std::vector<RequestLog>> logs;
  std::string asked_since;
  config::AppConfig config = configuration();

  Result<std::vector<RequestLog>> request_logs(std::string_view since) const {
    // The method is const, so recording the argument needs the cast; that is defined behaviour
    // because the tests create their stores as non-const objects.
    const_cast<FakeStore*>(this)->asked_since = std::string(since);
    return logs;
  }
  config::AppConfig read() const { return config; }
};

TEST(GetRequestLogs, FillsNamesForTheAnswerOnly) {
  RequestLog model_request;
  model_request.id = "b";
  model_request.requested_model = "vantrel/model/m1";
  RequestLog routed = model_request;
  routed.id = "a";
  routed.performance_model_id = "m1";

  // Both records request the same model, but the second has a performance model set, so its names
  // must stay empty: filling is decided record by record.
  FakeStore store{.logs = std::vector<RequestLog>{model_request, routed}};
  auto listed = get_request_logs(store, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(store.asked_since, "2026-01-01T00:00:00+00:00");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[0].model_name, "Model One");
  EXPECT_EQ((*listed)[0].provider_name, "Provider One");
  EXPECT_EQ((*listed)[1].model_name, "");
  // The store's own records are untouched.
  EXPECT_EQ(store.logs->at(0).model_name, "");
}

TEST(GetRequestLogs, StoreFailureFailsTheWholeListing) {
  FakeStore store{.logs = fail("invalid type: null, expected u64 at line 1 column 90")};
  auto listed = get_request_logs(store, "2026-01-01T00:00:00+00:00");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "invalid type: null, expected u64 at line 1 column 90");
}

}  // namespace
}  // namespace vantrel::traffic
