#include "common/url.hpp"

#include <gtest/gtest.h>

namespace vantrel::url {
namespace {

struct Case {
  const char* input;
  const char* href;  // null: the input is not a URL
  const char* host = nullptr;
  std::optional<std::uint16_t> port = std::nullopt;
};

const Case kCases[] = {
    {"http://127.0.0.1:9527/v1", "http://127.0.0.1:9527/v1", "127.0.0.1", 9527},
    // Trimming, tabs and newlines, backslashes, case.
    {" \x01http://EXAMPLE.com \x1f", "http://example.com/", "example.com"},
    {"ht\ttp://exa\nmple.com/a\rb", "http://example.com/ab", "example.com"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com"},
    {"http:example.com/x", "http://example.com/x", "example.com"},
    {"HTTP://Host:9527", "http://host:9527/", "host", 9527},
    // User info.
    {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/", "host"},
    {"http://a@b@c/", "http://a%40b@c/", "c"},
    {"http://:secret@host/", "http://:secret@host/", "host"},
    {"http://user@/", nullptr},
    {"http://127.0.0.1:9527@evil.example/", "http://127.0.0.1:9527@evil.example/", "evil.example"},
    // IPv4 in its number forms.
    {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x/", "http://0.0.0.0/", "0.0.0.0"},
    {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example/", "127.0.0.1.evil.example"},
    {"http://evil.127.0.0.1/", nullptr},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://0x100000000/", nullptr},
    {"http://1..2/", nullptr},
    {"http://09.0.0.1/", nullptr},
    // IPv6.
    {"http://[::1]:9527/", "http://[::1]:9527/", "[::1]", 9527},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
    {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"http://[ABCD::]/", "http://[abcd::]/", "[abcd::]"},
    {"http://[1::2::3]/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[::1]x/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    // Hosts that are not ASCII, or hold forbidden characters.
    {"http://ex\xc3\xa4mple.com/", nullptr},
    {"http://ex%C3%A4mple.com/", nullptr},
    {"http://ex%41mple.com/", "http://example.com/", "example.com"},
    {"http://exa mple/", nullptr},
    {"http://a%2Fb/", nullptr},
    {"http://a%00b/", nullptr},
    {"http:///", nullptr},
    {"http://", nullptr},
    {"http://:9527/", nullptr},
    // Ports.
    {"http://host:65535/", "http://host:65535/", "host", 65535},
    {"http://host:65536/", nullptr},
    {"http://host:99999/", nullptr},
    {"http://host:000000000000000009527/", "http://host:9527/", "host", 9527},
    {"http://host:80/", "http://host/", "host"},
    {"http://host:0080/", "http://host/", "host"},
    {"https://host:443", "https://host/", "host"},
    {"http://host:443/", "http://host:443/", "host", 443},
    {"ws://host:80/", "ws://host/", "host"},
    {"http://host:/", "http://host/", "host"},
    {"http://host:8a/", nullptr},
    {"http://host:-1/", nullptr},
    // Paths, queries, fragments.
    {"http://host/a/./b/../c/%2e%2E/d", "http://host/a/d", "host"},
    {"http://host/a/..", "http://host/", "host"},
    {"http://host/a/.", "http://host/a/", "host"},
    {"http://host/../../x", "http://host/x", "host"},
    {"http://host/a b?c d#e f", "http://host/a%20b?c%20d#e%20f", "host"},
    {"http://host?q'", "http://host/?q%27", "host"},
    {"http://host/\xc3\xa4", "http://host/%C3%A4", "host"},
    {"http://host/a#b#c", "http://host/a#b#c", "host"},
    // Schemes that are not special.
    {"foo://127.0.0.1:9527/x", "foo://127.0.0.1:9527/x", "127.0.0.1", 9527},
    {"foo://Host/", "foo://Host/", "Host"},
    {"foo://", "foo://", ""},
    {"foo://h:80/", "foo://h:80/", "h", 80},
    {"foo://a b/", nullptr},
    {"mailto:Someone@example.com", "mailto:Someone@example.com"},
    {"localhost:9527", "localhost:9527"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    {"foo:/a/../..", "foo:/"},
    // File URLs.
    {"file:///C:/x/../..", "file:///C:/", ""},
    {"file://localhost/etc", "file:///etc", ""},
    {"file:c:\\x", "file:///c:/x", ""},
    {"file://server/share", "file://server/share", "server"},
    // No scheme.
    {"127.0.0.1:9527", nullptr},
    {"//127.0.0.1:9527/", nullptr},
    {"", nullptr},
    {"1http://x/", nullptr},
    {"ht tp://x/", nullptr},
};

TEST(Url, ParsesAndSerialises) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    if (c.host) {
      ASSERT_TRUE(url->host.has_value());
      EXPECT_EQ(*url->host, c.host);
    } else {
      EXPECT_FALSE(url->host.has_value());
    }
    EXPECT_EQ(url->port, c.port);
    // A serialisation reads back as itself.
    auto again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, Components) {
  auto url = parse("https://u:p@Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_TRUE(url->special());
  EXPECT_FALSE(url->opaque_path);

  auto opaque = parse("mailto:x?y");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "x");
  EXPECT_EQ(opaque->query, "y");
}

}  // namespace
}  // namespace vantrel::url
