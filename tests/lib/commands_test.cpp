#include "lib/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <set>
#include <string>

namespace vantrel::lib {
namespace {

TEST(Commands, TableHoldsThe34NamesOnce) {
  const auto& names = command_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), kCommandCount);
  EXPECT_EQ(names.front(), "get_snapshot");
  EXPECT_EQ(names[24], "open_agent_config");
  EXPECT_EQ(names.back(), "debug_curl");
}

// Only the stop of a debug request is answered before dispatch returns;
// every other command is a task on the run time; unknown names are left to
// the transport, which answers "Command {name} not found".
TEST(Commands, CancelIsAnsweredInlineOthersOnTheRunTime) {
  boost::asio::io_context io;
  auto context = std::make_shared<CommandContext>();
  context->io = &io;

  std::optional<Answer> cancel;
  ASSERT_TRUE(dispatch(context, "cancel_debug_curl", {{"id", "nothing"}}, {},
                       [&](Answer a) { cancel = a; }));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, Answer("null"));

  std::optional<Answer> missing;
  ASSERT_TRUE(dispatch(context, "cancel_debug_curl", {}, {}, [&](Answer a) { missing = a; }));
  ASSERT_TRUE(missing);
  EXPECT_EQ(
      *missing,
      Answer(std::unexpected(
          "invalid args `id` for command `cancel_debug_curl`: command cancel_debug_curl missing "
          "required key id")));

  std::optional<Answer> later;
  ASSERT_TRUE(
      dispatch(context, "get_request_logs", {{"since", "soon"}}, {}, [&](Answer a) { later = a; }));
  EXPECT_FALSE(later);
  io.run();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, Answer(std::unexpected("Invalid start date")));

  bool called = false;
  EXPECT_FALSE(dispatch(context, "Get_Snapshot", {}, {}, [&](Answer) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(command_not_found("Get_Snapshot"), "Command Get_Snapshot not found");
}

}  // namespace
}  // namespace vantrel::lib
