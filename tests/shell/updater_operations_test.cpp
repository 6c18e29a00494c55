/*
 * Drives UpdaterOperations by operation name and JSON arguments, as a caller of the shell would,
 * and checks the single answer to each call. The answer helper turns the callback into a blocking
 * call. The scenarios end in refusals or in a close, so no update is downloaded or installed.
 */
#include "shell/updater_operations.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

namespace vantrel::shell {
namespace {

namespace bj = boost::json;

// Runs one operation and waits for its single answer, whichever thread gives it.
Result<std::string> answer(UpdaterOperations& ops, std::string_view name, const bj::object& args) {
  // The callback shares ownership of the promise, which also keeps the lambda copyable. A second
  // answer would make set_value throw, and get() has no timeout, so an operation that gives no
  // answer hangs the test.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answered = promise->get_future();
  ops.run(name, args, nullptr,
          [promise](Result<std::string> result) { promise->set_value(std::move(result)); });
  return answered.get();
}

updater::Config release_config() {
  updater::Config config;
  config.endpoint = "http://127.0.0.1:9/latest.json";
  config.current_version = "0.1.7";
  config.executable = "/nonexistent/vantrel";
  return config;
}

TEST(UpdaterOperations, AnswersEveryCallOnceWithTheUpdatersVerdict) {
  UpdaterOperations ops(release_config());
  // A release build never fetches over plain HTTP, not even from loopback.
  auto checked = answer(ops, "shell:updater_check", {{"timeoutMs", 15000}});
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message().find("not HTTPS"), std::string::npos)
      << checked.error().message();

  // The check failed, so no update was handed out and rid 7 refers to nothing.
  auto installed =
      answer(ops, "shell:updater_install", {{"rid", 7}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(), "The update is no longer available; check again");

  // Closing an unknown handle succeeds, unlike installing it, and answers with the JSON text null.
  auto closed = answer(ops, "shell:updater_close", {{"rid", 7}});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, "null");
}

TEST(UpdaterOperations, RefusesHandlesThatAreNotResourceIds) {
  UpdaterOperations ops(release_config());
  // A handle must be a positive integer of limited size: 1 << 40 is 1099511627776, beyond 32 bits.
  // The string "1" is not converted.
  for (const bj::value& rid : {bj::value(nullptr), bj::value(0), bj::value(-3), bj::value("1"),
                               bj::value(1.5), bj::value(std::int64_t{1} << 40)}) {
    for (std::string_view name : {"shell:updater_install", "shell:updater_close"}) {
      // The install call also lacks onEvent, yet the error names rid, so rid is reported first.
      auto result = answer(ops, name, {{"rid", rid}});
      ASSERT_FALSE(result.has_value()) << name << " " << bj::serialize(rid);
      EXPECT_NE(result.error().message().find("invalid args `rid`"), std::string::npos);
    }
  }
  EXPECT_FALSE(UpdaterOperations::handles("shell:restart"));
  EXPECT_TRUE(UpdaterOperations::handles("shell:updater_check"));
}

}  // namespace
}  // namespace vantrel::shell
