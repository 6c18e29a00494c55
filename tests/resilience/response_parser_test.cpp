#include "resilience/response_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resilience/read_response.hpp"

namespace vantrel::resilience::detail {
namespace {

using testing::ReadResponse;

// `wire` in pieces of `step` bytes (0: all at once).
ReadResponse parse(std::string_view wire, std::size_t step = 0, bool no_body = false,
                   bool eof = false) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < wire.size(); at += step == 0 ? wire.size() : step) {
    pieces.push_back(wire.substr(at, step == 0 ? wire.size() : step));
  }
  return testing::read_response(pieces, no_body, eof);
}

struct Case {
  const char* name;
  std::string wire;
  bool no_body = false;
  bool eof = false;
  // Expected:
  std::uint16_t status = 0;
  std::string body;
  bool done = true;
  bool keep_alive = true;
  std::string error;  // a part of the failure's text; empty: no failure
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class ResponseParserTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseParserTest, ReadsTheSameWhateverTheSplit) {
  const Case& c = GetParam();
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    auto out = parse(c.wire, step, c.no_body, c.eof);
    if (!c.error.empty()) {
      EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
      continue;
    }
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.ending == ReadResponse::Ending::done, c.done);
    if (c.done) {
      EXPECT_EQ(out.keep_alive, c.keep_alive);
    }
  }
}

const Case kCases[] = {
    {.name = "length",
     .wire = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     .status = 200,
     .body = "hello"},
    {.name = "chunked_with_extensions_and_trailers",
     .wire =
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0;last\r\nX-Trailer: 1\r\nX-More: 2\r\n\r\n",
     .status = 200,
     .body = "hello world"},
    {.name = "bare_line_feeds",
     .wire = "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
     .status = 200,
     .body = "abc"},
    {.name = "close_delimited",
     .wire = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
     .eof = true,
     .status = 200,
     .body = "until the end",
     .keep_alive = false},
    {.name = "close_delimited_needs_the_end",
     .wire = "HTTP/1.1 200 OK\r\n\r\nmore may come",
     .status = 200,
     .body = "more may come",
     .done = false},
    {.name = "unknown_coding_reads_to_the_end",
     .wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd",
     .eof = true,
     .status = 200,
     .body = "abcd",
     .keep_alive = false},
    {.name = "interim_answers_skipped",
     .wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
             "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
     .status = 201},
    {.name = "head_request_has_no_body",
     .wire = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
     .no_body = true,
     .status = 200},
    {.name = "no_content",
     .wire = "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
     .status = 204},
    {.name = "not_modified", .wire = "HTTP/1.1 304 Not Modified\r\n\r\n", .status = 304},
    {.name = "connection_close",
     .wire = "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok",
     .status = 200,
     .body = "ok",
     .keep_alive = false},
    {.name = "http10_closes_unless_asked",
     .wire = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .status = 200,
     .body = "ok",
     .keep_alive = false},
    {.name = "http10_keep_alive",
     .wire = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
     .status = 200,
     .body = "ok"},
    {.name = "status_without_reason",
     .wire = "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
     .status = 404},
    {.name = "bad_status_line",
     .wire = "HTTP/1.1 2xx OK\r\n\r\n",
     .error = "malformed status line"},
    {.name = "not_http", .wire = "SSH-2.0-OpenSSH\r\n\r\n", .error = "malformed status line"},
    {.name = "header_without_colon",
     .wire = "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
     .error = "malformed header line"},
    {.name = "fold_before_any_header",
     .wire = "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
     .error = "malformed header"},
    {.name = "bad_length",
     .wire = "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
     .error = "Content-Length"},
    {.name = "conflicting_lengths",
     .wire = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     .error = "conflicting Content-Length"},
    {.name = "bad_chunk_size",
     .wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     .error = "bad chunk size"},
    {.name = "chunk_size_overflow",
     .wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
     .error = "chunk too large"},
    {.name = "chunk_without_line_end",
     .wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
     .error = "no line end after a chunk"},
    {.name = "empty_reply", .wire = "", .eof = true, .error = "Empty reply from server"},
    {.name = "cut_in_the_head",
     .wire = "HTTP/1.1 200 OK\r\nContent-",
     .eof = true,
     .error = "before the response head"},
    {.name = "cut_in_a_length_body",
     .wire = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     .eof = true,
     .error = "transfer closed with 7 bytes remaining to read"},
    {.name = "cut_in_a_chunked_body",
     .wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
     .eof = true,
     .error = "transfer closed with outstanding read data remaining"},
};

INSTANTIATE_TEST_SUITE_P(Wire, ResponseParserTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ResponseParser, HeadersKeepCaseAndOrderAndFoldedLinesJoin) {
  auto out = parse(
      "HTTP/1.1 200 OK\r\nX-B: 1\r\nx-a:  two  \r\n\tthree\r\n   four\r\nX-Empty:\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(out.ending, ReadResponse::Ending::done) << out.error;
  ASSERT_EQ(out.headers.size(), 4u);
  EXPECT_EQ(out.headers[0].name, "X-B");
  EXPECT_EQ(out.headers[1].name, "x-a");
  EXPECT_EQ(out.headers[1].value, "two three four");
  EXPECT_EQ(out.headers[2].name, "X-Empty");
  EXPECT_EQ(out.headers[2].value, "");
}

TEST(ResponseParser, OversizedHeadFailsWithoutWaitingForItsEnd) {
  std::string wire = "HTTP/1.1 200 OK\r\n";
  while (wire.size() <= ResponseParser::kMaxHeadBytes)
    wire += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  EXPECT_NE(parse(wire).error.find("too large"), std::string::npos);
  // A single endless line is refused as well.
  std::string line =
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(ResponseParser::kMaxHeadBytes, 'b');
  EXPECT_NE(parse(line).error.find("too large"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::resilience::detail
