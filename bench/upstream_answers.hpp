#pragma once
// The answers of the benchmark upstream, built once at start-up: complete
// HTTP/1.1 responses (status line, head and body) for each protocol, as one
// JSON body or as an event stream, so that serving a request costs no more
// than writing prepared bytes.
//
// A stream is split in two: the head with the first event, written at once,
// and the remaining events with the end of the chunked body, written after
// it (or event by event when a gap between events is asked for).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::bench {

enum class Wire { Chat, Responses, Messages };

// The protocol an upstream path asks for: ".../chat/completions",
// ".../responses" or ".../messages"; chat completions for anything else.
Wire wire_of_path(std::string_view target);
std::string_view to_string(Wire wire);

// The text every answer carries, split over the deltas of a stream. Load
// checks look for it (whole answers) or for the stream's last event.
inline constexpr std::string_view kAnswerText = "Benchmark answer: the function is done.";

struct StreamAnswer {
  std::string first;                // head and first event chunk
  std::vector<std::string> events;  // the other event chunks, in order
  std::string rest;                 // `events` joined, then the last chunk
};

struct Answers {
  std::string json[3];     // indexed by Wire
  StreamAnswer stream[3];  // indexed by Wire
  std::string health;      // the answer to any GET
  std::string not_found;
};

// `events` is the total number of events of a stream (at least 8), the
// framing events of the protocol included; chat streams end with "[DONE]".
Answers build_answers(std::size_t events);

}  // namespace vantrel::bench
