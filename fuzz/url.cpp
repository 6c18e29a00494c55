// The URL reader that decides whether an agent's configuration still points
// at the gateway.
//
// Input: any text. Properties:
// - a URL that reads is written back in a form that reads as the same URL
//   and is written the same way again (an unstable form would make the
//   gateway check disagree with itself between a write and a read);
// - a special URL other than file: has a non-empty host, and its host holds
//   no character that a host may not hold.

#include "common/url.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto url = url::parse(text);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = url::parse(href);
  fuzz::require(again.has_value(), "a written URL reads back", href);
  fuzz::require(*again == *url, "a written URL reads back unchanged", href);
  fuzz::require(again->href() == href, "writing a read-back URL is stable", href);
  if (url->special() && url->scheme != "file") {
    fuzz::require(url->host && !url->host->empty(), "a special URL has a host", href);
  }
  if (url->host) {
    for (char c : *url->host) {
      const auto b = static_cast<unsigned char>(c);
      fuzz::require(
          b > 0x20 && b < 0x7F && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\',
          "a host holds only host characters", href);
    }
  }
  return 0;
}
