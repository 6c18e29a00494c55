/*
 * Checks three helpers behind the debug tools' answers: the repeated lookup of a stored request
 * record, the reading of answer headers, and the registry of running ids. The lookup runs against
 * a counting fake reader, so it needs no store. The registry is reached through free functions and
 * keyed by id, so its test depends on the order of enter, cancel and leave.
 */
#include "debug_curl/answer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "debug_curl/cancellations.hpp"

namespace vantrel::debug_curl {
namespace {

using namespace std::chrono_literals;

TEST(FindRequestLog, RetriesUntilTheRecordIsStored) {
  struct Case {
    std::string name;
    std::string id;
    int found_on;  // the read that finds the record; 0 for none
    int expected_reads;
    bool failing;  // reads that find nothing fail instead of returning none
  };
  const Case cases[] = {
      {"empty id reads nothing", "", 1, 0, false},
      {"first read", "r", 1, 1, false},
      {"third read", "r", 3, 3, false},
      {"failures retried", "r", 5, 5, true},
      {"never stored", "r", 0, 5, false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    LogReader reader = [&](std::string_view id) -> Result<std::optional<config::RequestLog>> {
      ++reads;
      // `reads` is already 1 on the first call, so a `found_on` of 0 matches no read and that case
      // runs through all five attempts.
      if (reads == c.found_on) {
        config::RequestLog log;
        log.id = std::string(id);
        return log;
      }
      if (c.failing) return fail("database is locked");
      return std::optional<config::RequestLog>();
    };
    auto log = find_request_log(reader, c.id, 1ms);
    // The empty id would be found on read 1, so a count of 0 proves the lookup gave up without
    // asking the reader.
    EXPECT_EQ(reads, c.expected_reads) << c.name;
    EXPECT_EQ(log.has_value(), c.found_on != 0 && !c.id.empty()) << c.name;
  }
}

TEST(HeaderObject, LowerCaseNamesPlainValuesLastRepeatWins) {
  resilience::Headers headers = {{"Content-Type", "text/plain"},
                                 {"X-Tab", "a\tb"},
                                 {"X-Set", "1"},
                                 {"x-set", "2"},
                                 {"X-Bin", "\x01"},
                                 {"X-High", "\xC3\xA9"}};
  auto object = header_object(headers);
  // Names stay even when their value is dropped: a control byte or a non-ASCII byte empties the
  // value, while a tab is kept.
  std::map<std::string, std::string> expected = {{"content-type", "text/plain"},
                                                 {"x-bin", ""},
                                                 {"x-high", ""},
                                                 {"x-set", "2"},
                                                 {"x-tab", "a\tb"}};
  EXPECT_EQ(object, expected);
  // With a repeated name the two readers differ: `text_header` returns the first value, "1", while
  // the object above holds the last, "2".
  EXPECT_EQ(text_header(headers, "x-set"), "1");
  EXPECT_EQ(text_header(headers, "x-high"), "");
  EXPECT_EQ(text_header(headers, "missing"), "");
}

TEST(Cancellations, ARunLeavesOnlyItsOwnEntry) {
  boost::asio::io_context io;
  auto first = cancellations::enter("shared", io.get_executor());
  ASSERT_TRUE(first);
  EXPECT_FALSE(cancellations::enter("shared", io.get_executor()));
  // Cancelled: the id is free at once, and a new run may take it before
  // the first one has finished unwinding.
  cancellations::cancel("shared");
  auto second = cancellations::enter("shared", io.get_executor());
  ASSERT_TRUE(second);
  // The late `leave` of the cancelled run must not free the id: the entry now belongs to `second`,
  // which is why `leave` takes the handle as well as the id.
  cancellations::leave("shared", first);
  EXPECT_FALSE(cancellations::enter("shared", io.get_executor()));
  cancellations::leave("shared", second);
  EXPECT_TRUE(cancellations::enter("shared", io.get_executor()));
  // The handle from the line above was not kept, so the entry is cleared by id.
  cancellations::cancel("shared");
}

}  // namespace
}  // namespace vantrel::debug_curl
