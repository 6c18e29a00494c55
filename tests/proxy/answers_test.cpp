// The gateway's own answers and the pure checks in front of the routes.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/json.hpp"
#include "proxy/cross_origin.hpp"
#include "proxy/errors.hpp"
#include "proxy/json_body.hpp"
#include "proxy/launch.hpp"
#include "proxy/routes.hpp"

namespace vantrel::proxy {
namespace {

// The status is written twice, as the HTTP status and as the number in "code"; clients may read
// either, so the two must agree.
TEST(ErrorResponse, WritesCodeMessageTypeCompactly) {
  Response r = error_response(503, "Upstream response timed out");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(r.headers.size(), 1u);
  // Comparing the whole string also fixes the order of the members and the absence of spaces.
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":503,"message":"Upstream response timed out","type":"vantrel_proxy_error"}})");
}

TEST(ErrorResponse, EscapesMessageAndKeepsNonAscii) {
  Response r = error_response(400, "say \"hi\" \\ héllo\n");
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":400,\"message\":\"say \\\"hi\\\" \\\\ "
            "héllo\\n\",\"type\":\"vantrel_proxy_error\"}}");
}

// Unlike error_response, this body carries a word in "code" and another type. The x-should-retry
// field tells clients that honour it not to repeat the request by themselves.
TEST(PausedResponse, ExactBytesAndHeaders) {
  Response r = paused_response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(*r.headers.find("x-should-retry"), "false");
  // The size counts bytes: 17 characters of three bytes each give 51, and 79 ASCII characters make
  // up the rest.
  EXPECT_EQ(kPausedMessage.size(), 130u);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"gateway_paused\",\"message\":\"Vantrel "
            "\xE7\xBD\x91\xE5\x85\xB3\xE5\xB7\xB2\xE6\x9A\x82\xE5\x81\x9C\xEF\xBC\x8C\xE8\xAF\xB7"
            "\xE5\x9C\xA8 "
            "Vantrel "
            "\xE4\xB8\xAD\xE6\x81\xA2\xE5\xA4\x8D\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x90\x8E\xE9\x87\x8D"
            "\xE8\xAF\x95"
            "\xE3\x80\x82Gateway paused; resume Vantrel before sending another request.\","
            "\"type\":\"not_found_error\"}}");
}

TEST(JsonBody, ContentTypes) {
  struct Case {
    std::string_view value;
    bool json;
  };
  // Letter case and anything after a semicolon are ignored. The type must be application, and the
  // subtype must be json or end in +json, so "json+xml" fails because its suffix is xml, and
  // "text/json" fails on its type.
  for (const Case& c : std::initializer_list<Case>{
           {"application/json", true},
           {"application/json; charset=utf-8", true},
           {"Application/JSON", true},
           {"application/vnd.api+json", true},
           {"application/problem+json;v=1", true},
           {"text/json", false},
           {"text/plain", false},
           {"application/jsonx", false},
           {"application/json+xml", false},
           {"application", false},
           {"", false},
       }) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  }
}

TEST(JsonBody, RefusalsAndParse) {
  EXPECT_EQ(missing_json_content_type(),
            (Rejection{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(body_too_large(),
            (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(body_unreadable("end of stream").text,
            "Failed to buffer the request body: end of stream");

  auto good = parse_json_body(R"({"model":"m"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->as_object().at("model").as_string(), "m");
  // In turn: nothing at all, an unclosed object, a trailing comma, text after the document, and a
  // byte that is not UTF-8 inside a string. Each gives status 400 and the same opening words,
  // followed by the parser's own reason.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
    auto refused = parse_json_body(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_TRUE(refused.error().text.starts_with("Failed to parse the request body as JSON: "))
        << refused.error().text;
  }
  // Deeper than the nesting limit is refused, not a stack overflow.
  EXPECT_FALSE(parse_json_body(std::string(100000, '[') + std::string(100000, ']')));
  // Small or large, a body is read into an arena of its own, to the same
  // document; broken, it is refused in the same words either way.
  EXPECT_TRUE(good->storage().is_deallocate_trivial());
  // The prompt alone is 64 KiB, which makes this the large body meant above.
  const std::string text = R"({"model":"m","prompt":")" + std::string(64 * 1024, 'x') + R"("})";
  auto large = parse_json_body(text);
  ASSERT_TRUE(large);
  // Trivial deallocation means that the storage is released as a whole, without freeing each value
  // in turn.
  EXPECT_TRUE(large->storage().is_deallocate_trivial());
  EXPECT_EQ(*large, *vantrel::json::parse(text));
  // Without its last byte the text lacks the closing brace, so the fault shows up only after all
  // of the large body has been read.
  auto cut = parse_json_body(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_FALSE(cut);
  // The expected reason is taken from the common parser rather than spelled out, so the test holds
  // as long as both report the same fault in the same words.
  EXPECT_EQ(cut.error().text,
            "Failed to parse the request body as JSON: " +
                vantrel::json::parse(std::string_view(text).substr(0, text.size() - 1))
                    .error()
                    .message());
}

TEST(CrossOrigin, HostMustBeThisGateway) {
  struct Case {
    std::string_view host;
    bool own;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1:9527", true},
           {"localhost:9527", true},
           {"LocalHost:9527", true},
           {"[::1]:9527", true},
           {"127.0.0.1:9528", false},
           {"127.0.0.1", false},
           {"localhost", false},
           {"evil.example:9527", false},
           {"localhost.evil.example:9527", false},
           {"127.0.0.2:9527", false},
           {"::1:9527", false},
           {"[::1]", false},
           {"127.0.0.1:", false},
           {"127.0.0.1:95270", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_host(c.host, 9527), c.own) << c.host;
  }
  // A Host field without a port means port 80, the default for HTTP. That is why bare "localhost"
  // fits here but is refused above for 9527.
  EXPECT_TRUE(is_own_host("localhost", 80));
}

TEST(CrossOrigin, OnlyTheTwoOriginsExactly) {
  EXPECT_TRUE(is_allowed_origin("http://localhost"));
  EXPECT_TRUE(is_allowed_origin(kShellOrigin));
  // Origins are compared as plain strings, unlike hosts: another scheme, port or letter case, or a
  // trailing slash, makes a different origin. "null" is what browsers send for an opaque origin,
  // and it is refused as well.
  for (std::string_view other : {"http://127.0.0.1", "http://localhost:9527", "https://localhost",
                                 "HTTP://LOCALHOST", "http://localhost/", "null", ""}) {
    EXPECT_FALSE(is_allowed_origin(other)) << other;
  }
}

TEST(CrossOrigin, PreflightAndDecoration) {
  std::string local(kLocalOrigin);
  // The pointer says whether there is an origin to allow. With null, the allow-origin field is
  // left out while the methods are still listed.
  Response preflight = preflight_response(&local);
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(*preflight.headers.find("access-control-allow-origin"), "http://localhost");
  EXPECT_EQ(*preflight.headers.find("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(*preflight.headers.find("access-control-allow-headers"),
            "authorization,content-type,accept");
  // These fields must stay absent, so that a browser applies its own defaults: no credentials, a
  // short life for the preflight result, and no further answer fields shown to the page.
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(preflight.headers.contains("access-control-max-age"));
  EXPECT_FALSE(preflight.headers.contains("access-control-expose-headers"));

  Response without = preflight_response(nullptr);
  EXPECT_FALSE(without.headers.contains("access-control-allow-origin"));
  EXPECT_TRUE(without.headers.contains("access-control-allow-methods"));
}

TEST(Routes, Table) {
  using Kind = RouteMatch::Kind;
  struct Case {
    std::string_view method, target;
    Kind kind;
    Route route;
  };
  // The query is cut off before matching, and HEAD is served wherever GET is. wrong_method is for
  // a known path with another method; a trailing slash or other letter case makes the path
  // unknown. The Gemini route needs something after "models/", and it gives bad_path when the
  // decoded rest is not UTF-8, as with %FF.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/health", Kind::matched, Route::health},
           {"HEAD", "/health", Kind::matched, Route::health},
           {"GET", "/health?x=1", Kind::matched, Route::health},
           {"GET", "/v1/models", Kind::matched, Route::model_catalog},
           {"POST", "/v1/chat/completions", Kind::matched, Route::chat_completions},
           {"POST", "/v1/responses", Kind::matched, Route::responses},
           {"POST", "/v1/messages", Kind::matched, Route::messages},
           {"POST", "/v1beta/models/gemini-pro:generateContent", Kind::matched, Route::gemini},
           {"POST", "/health", Kind::wrong_method, Route::health},
           {"DELETE", "/v1/messages", Kind::wrong_method, Route::health},
           {"GET", "/v1beta/models/x:countTokens", Kind::wrong_method, Route::health},
           {"GET", "/health/", Kind::no_path, Route::health},
           {"GET", "/HEALTH", Kind::no_path, Route::health},
           {"POST", "/v1/chat/completions/", Kind::no_path, Route::health},
           {"POST", "/v1beta/models/", Kind::no_path, Route::health},
           {"POST", "/", Kind::no_path, Route::health},
           {"POST", "/v1beta/models/%FF:x", Kind::bad_path, Route::health},
       }) {
    RouteMatch m = match_route(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.target;
    // The route has a meaning only on a match; in the other rows Route::health merely fills the
    // column.
    if (c.kind == Kind::matched) {
      EXPECT_EQ(m.route, c.route) << c.target;
    }
  }
  // The allow text names the methods that would have worked, and a GET route lists HEAD with it.
  EXPECT_EQ(match_route("PUT", "/health").allow, "GET,HEAD");
  EXPECT_EQ(match_route("GET", "/v1/messages").allow, "POST");
}

TEST(Routes, GeminiOperationIsTheDecodedRest) {
  // Everything after "models/" is kept in one piece, slashes and colons included, without the
  // query.
  EXPECT_EQ(match_route("POST", "/v1beta/models/a/b:c:streamGenerateContent?alt=sse").operation,
            "a/b:c:streamGenerateContent");
  // %2D is a hyphen and %3A a colon, so an encoded colon gives the same operation as a plain one.
  EXPECT_EQ(match_route("POST", "/v1beta/models/gemini%2D2%3AcountTokens").operation,
            "gemini-2:countTokens");
  // A percent sign without two hex digits after it stays as it is, and decoding goes on behind it:
  // "%zz" is kept while "%41" becomes "A".
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  // C3 opens a two-byte character, so on its own it is not UTF-8, and the whole decoding fails
  // instead of returning a part.
  EXPECT_EQ(percent_decode("%C3"), std::nullopt);
  EXPECT_EQ(percent_decode("%ED%A0%80"), std::nullopt);  // a surrogate is not UTF-8
}

TEST(Launch, DevelopmentIdentifier) {
  struct Case {
    std::string_view identifier;
    std::uint16_t port;
    std::string_view database;
  };
  // Only an identifier ending in ".dev", in lower case and with the dot, counts as development.
  // Port and file name must follow the same test; otherwise a development instance could listen on
  // its own port and still open the ordinary database.
  for (const Case& c : std::initializer_list<Case>{
           {"app.vantrel.dev", 9526, "vantrel-dev.db"},
           {".dev", 9526, "vantrel-dev.db"},
           {"app.vantrel.DEV", 9527, "vantrel.db"},
           {"app.vantrel.dev2", 9527, "vantrel.db"},
           {"app.vantrel.devx", 9527, "vantrel.db"},
           {".DEV", 9527, "vantrel.db"},
           {"dev", 9527, "vantrel.db"},
           {"app.vantrel.desktop", 9527, "vantrel.db"},
       }) {
    EXPECT_EQ(gateway_port(c.identifier), c.port) << c.identifier;
    EXPECT_EQ(database_file_name(c.identifier), c.database) << c.identifier;
  }
}

}  // namespace
}  // namespace vantrel::proxy
