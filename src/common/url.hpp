#pragma once
// Absolute URLs read by the WHATWG URL Standard's basic parser, without a
// base URL, and written back in its serialisation.
//
// We read agents' configuration values with it to decide whether they still
// point at the gateway, so the host must be what a browser or an agent's
// HTTP stack would connect to: "127.1" and "0x7f.0.0.1" are 127.0.0.1, while
// "127.0.0.1.evil.example" is a domain, and a port above 65535 is an error.
//
// The subset: every scheme (special ones with their authority rules, others
// with an opaque host or an opaque path); leading and trailing C0 controls
// and spaces trimmed; tabs and newlines removed; "\" read as "/" in special
// URLs; user info; IPv4 in all its number forms; bracketed IPv6. Left out:
// base URLs, and IDNA: a host that is not ASCII after percent-decoding fails
// rather than being converted to Punycode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::url {

struct Url {
  // Lower-case, without the ":".
  std::string scheme;
  // Percent-encoded as serialised; empty when absent.
  std::string username;
  std::string password;
  // The serialised host: a lower-case domain, dotted-decimal IPv4, IPv6 in
  // brackets and compressed, an opaque host as written (percent-encoded),
  // or empty ("file:///x", "foo://"). None when the URL has no authority.
  std::optional<std::string> host;
  // An explicit port; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port;
  // The serialised path: "/a/b" segments, or an opaque path ("mailto:x").
  std::string path;
  bool opaque_path = false;
  // Without the leading "?" and "#".
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The URL's serialisation ("href").
  std::string href() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. The error says why the text is not one.
[[nodiscard]] Result<Url> parse(std::string_view input);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vantrel::url
