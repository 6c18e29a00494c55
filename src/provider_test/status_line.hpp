#pragma once
// HTTP status codes as people read them in a message.

#include <cstdint>
#include <string>

namespace vantrel::provider_test {

// The code and its standard reason phrase, "502 Bad Gateway"; the code alone
// when it has no registered phrase.
std::string status_line(std::uint16_t status);

}  // namespace vantrel::provider_test
