/*
 * Checks how events reach listeners: live ones go to everyone listening, and those emitted with no
 * listener are held for the next one to arrive. Each listener writes into its own vector, so order
 * and repeats are visible.
 */
#include "lib/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::lib {
namespace {

using ::testing::ElementsAre;

// The listener keeps a reference to the vector, which must outlive any emit that reaches it.
// Payloads must be JSON strings, as as_string() throws for other kinds.
Events::Listener recorder(std::vector<std::string>& seen) {
  return [&seen](const Event& e) {
    seen.push_back(e.name + "=" + std::string(e.payload.as_string()));
  };
}

TEST(Events, KeptWhileNobodyListensThenHandedToTheNextListenerOnce) {
  Events events;
  events.emit("gateway-lifecycle-error", "first");
  events.emit("gateway-lifecycle-error", "second");

  std::vector<std::string> first;
  const auto id = events.listen(recorder(first));
  events.emit("gateway-lifecycle-error", "live");
  EXPECT_THAT(first, ElementsAre("gateway-lifecycle-error=first", "gateway-lifecycle-error=second",
                                 "gateway-lifecycle-error=live"));

  // A second listener does not see the kept events again.
  std::vector<std::string> second;
  events.listen(recorder(second));
  EXPECT_TRUE(second.empty());
  events.emit("x", "both");
  EXPECT_EQ(first.back(), "x=both");
  EXPECT_THAT(second, ElementsAre("x=both"));

  // Once every listener has gone, events are kept again.
  events.unlisten(id);
  // Relies on listener ids being handed out consecutively: the second listener's id was not saved.
  events.unlisten(id + 1);
  events.emit("x", "later");
  std::vector<std::string> third;
  events.listen(recorder(third));
  EXPECT_THAT(third, ElementsAre("x=later"));
}

TEST(Events, KeepsTheNewest32) {
  Events events;
  // Of the events 0 to 39, the oldest 40 - 32 = 8 are dropped, leaving 8 to 39.
  for (int k = 0; k < 40; ++k) events.emit("e", boost::json::value(std::to_string(k)));
  std::vector<std::string> seen;
  events.listen(recorder(seen));
  ASSERT_EQ(seen.size(), Events::kKeptEvents);
  EXPECT_EQ(seen.front(), "e=8");
  EXPECT_EQ(seen.back(), "e=39");
}

}  // namespace
}  // namespace vantrel::lib
