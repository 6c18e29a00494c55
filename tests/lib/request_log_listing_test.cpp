#include "lib/request_log_listing.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "common/record.hpp"
#include "config/store_fixture.hpp"
#include "traffic/request_log.hpp"

namespace vantrel::lib {
namespace {

using namespace config::fixture;

config::RequestLog row(int k) {
  config::RequestLog log;
  log.id = fmt::format("log-{:04}", k);
  // Pairs of equal times, so that the id decides within each pair.
  log.created_at = fmt::format("2026-01-31T{:02}:{:02}:00+00:00", (k / 2) / 60 % 24, (k / 2) % 60);
  log.status = "success";
  log.requested_model = k % 3 == 0 ? "vantrel/model/m1" : "vantrel/auto";
  return log;
}

// Shared out among threads, the listing is exactly the one-thread reading:
// same rows, same order, names filled in the same way.
TEST(RequestLogListing, SharedOutAmongThreadsItMatchesTheSerialReading) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->update([](config::AppConfig& c) {
    config::Provider p;
    p.id = "p";
    p.name = "Provider p";
    c.providers.push_back(p);
    config::Model m;
    m.id = "m1";
    m.provider_id = "p";
    m.model_id = "up-m1";
    m.name = "Model one";
    c.models.push_back(m);
  }));
  std::vector<config::RequestLog> rows;
  for (int k = 0; k < 1000; ++k) rows.push_back(row(k));
  ASSERT_TRUE(store->save_request_logs(rows));
  boost::asio::thread_pool pool(3);

  for (const char* bound :
       {"2026-01-31T00:00:00+00:00", "2026-01-31T03:00:00+00:00", "2026-02-01T00:00:00+00:00"}) {
    auto serial = traffic::get_request_logs(*store, bound);
    ASSERT_TRUE(serial);
    auto listed = request_log_listing(*store, bound, pool.get_executor());
    ASSERT_TRUE(listed) << listed.error().chain();
    EXPECT_EQ(*listed, json::to_json(*serial)) << bound;
  }
  auto listed = request_log_listing(*store, "2026-01-31T00:00:00+00:00", pool.get_executor());
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ::testing::HasSubstr(R"("model_name":"Model one")"));

  // One row that does not read fails the whole listing.
  {
    auto c = raw(home.db_path());
    ASSERT_TRUE(c.run("UPDATE request_logs SET data = '{\"id\":5}' WHERE id = 'log-0500'", {}));
  }
  EXPECT_FALSE(request_log_listing(*store, "2026-01-31T00:00:00+00:00", pool.get_executor()));
  pool.join();
}

}  // namespace
}  // namespace vantrel::lib
