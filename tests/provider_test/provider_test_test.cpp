/*
 * Runs the "test this provider" request against a fake upstream on the local machine, checking
 * both the text shown to the user and the request that was sent. A test usually queues a reply,
 * changes a draft provider and passes it to the `test` helper, which runs the asynchronous call to
 * its end and returns one string for success or failure. Afterwards the recorded requests show
 * which address, headers and body went out, or that nothing was sent. The config store supplies
 * the saved providers, their keys and the timeouts.
 */
#include "provider_test/provider_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "config/store_fixture.hpp"
#include "resilience/async_run.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::provider_test {
namespace {

using vantrel::testing::FakeUpstream;
using vantrel::testing::Reply;
using vantrel::testing::run_async;

// A small chat answer that counts as success. BodyLimitAndBrokenAnswers also pads it up to the
// size limit.
constexpr std::string_view kChatOk =
    R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})";

class ProviderTestTest : public ::testing::Test {
 protected:
  // `store_` is opened with a path from `home_`, so `home_` must be declared before it. ASSERT_
  // macros cannot be used in a constructor, hence the EXPECT_.
  ProviderTestTest() : store_(config::fixture::open_store(home_.db_path())) {
    // The proxy environment of the machine running the tests must not matter.
    EXPECT_TRUE(store_->update([](config::AppConfig& c) { c.gateway.proxy_mode = "direct"; }));
  }

  // The base URL ends in a slash on purpose: the request targets checked below show that joining
  // the path does not double it.
  config::Provider draft(std::string api_type = "") const {
    config::Provider p;
    p.id = "local-1";
    p.name = "Local";
    p.base_url = upstream.url("/v1/");
    p.api_type = std::move(api_type);
    p.test_model = "model-a";
    return p;
  }

  // Saves `provider` with `key` as if the user had saved it before.
  void save(const config::Provider& provider, std::string key) {
    ASSERT_TRUE(store_->update([&](config::AppConfig& c) { c.providers.push_back(provider); }));
    // The key is kept apart from the provider record, under an account name derived from the
    // provider id.
    ASSERT_TRUE(store_->write_secret(config::provider_account(provider.id), key));
  }

  // Success text and error message come back as the same kind of string, so one comparison covers
  // both outcomes. Without a `key`, the user has typed none.
  std::string test(config::Provider provider, std::optional<std::string> key = std::nullopt) {
    auto r = run_async(io_, test_provider_draft(*store_, std::move(provider), std::move(key)));
    return r ? *r : r.error().message();
  }

  config::fixture::TempHome home_;
  std::shared_ptr<config::ConfigStore> store_;
  boost::asio::io_context io_;
  FakeUpstream upstream;
};

TEST_F(ProviderTestTest, RecordChecksComeFirst) {
  struct Case {
    std::string name;
    std::function<void(config::Provider&)> change;
    std::string expected;
  };
  // Each change spoils one field of an otherwise valid draft, so the expected message can come
  // only from that field.
  const std::vector<Case> cases = {
      {"no name", [](auto& p) { p.name = " "; }, "Provider ID and name are required"},
      {"bad id", [](auto& p) { p.id = "a b"; },
       "Provider ID may contain only letters, numbers, hyphens and underscores"},
      {"plain remote http", [](auto& p) { p.base_url = "http://example.com"; },
       "Provider URL must use HTTPS or loopback HTTP"},
      {"blank test model", [](auto& p) { p.test_model = " \t"; }, "Enter a test model"},
      {"api type", [](auto& p) { p.api_type = "chat/completions"; }, "Unsupported API type"},
  };
  for (const auto& c : cases) {
    auto p = draft();
    c.change(p);
    EXPECT_EQ(test(p, "k"), c.expected) << c.name;
  }
  // The timeout belongs to the stored configuration, not the draft. It stays broken from here on,
  // so this case follows the table.
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.gateway.connect_timeout_seconds = 0; }));
  EXPECT_EQ(test(draft(), "k"), "Timeout settings are out of range");
  // The checks must finish before any connection is made; otherwise a request would be recorded
  // here.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(ProviderTestTest, EachProtocolSendsItsRequest) {
  struct Case {
    std::string api_type;
    std::string reply;
    std::string target;
    std::string key_header;
    std::string key_value;
    std::string body;
  };
  // The body is compared byte for byte, so the alphabetical order of the keys matters. Chat and
  // messages requests share this text.
  const std::string chat_body =
      R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":"model-a","stream":false})";
  // An empty API type means chat completions. The responses case answers with a reasoning item and
  // no text, which still counts as success.
  const Case cases[] = {
      {"", std::string(kChatOk), "/v1/chat/completions", "authorization", "Bearer typed-key",
       chat_body},
      {"responses", R"({"output":[{"type":"reasoning"}]})", "/v1/responses", "authorization",
       "Bearer typed-key",
       R"({"input":"Say OK","max_output_tokens":16,"model":"model-a","stream":false})"},
      {"messages", R"({"type":"message","content":[{"type":"text","text":"OK"}]})", "/v1/messages",
       "x-api-key", "typed-key", chat_body},
  };
  for (const auto& c : cases) {
    upstream.push(Reply::json(200, c.reply));
    // The typed key has spaces around it, and the header value expected below shows that they are
    // trimmed.
    EXPECT_EQ(test(draft(c.api_type), " typed-key "), "Test request succeeded.") << c.api_type;
    const auto sent = upstream.requests().back();
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header(c.key_header), c.key_value);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("user-agent"), "Vantrel/ProviderTest");
    EXPECT_EQ(sent.header("x-title"), "Vantrel");
    EXPECT_EQ(sent.header("http-referer"), "https://vantrel.dev");
    EXPECT_EQ(sent.header("anthropic-version").has_value(), c.api_type == "messages");
  }
}

TEST_F(ProviderTestTest, StoredKeyOnlyForTheSavedAddress) {
  save(draft(), "stored-key");
  // Answers each request with the same reply, so nothing has to be queued before each call.
  upstream.on_request([](const auto&) { return Reply::json(200, std::string(kChatOk)); });

  // The saved record, and a draft whose URL differs only in its slashes.
  ASSERT_EQ(test(draft()), "Test request succeeded.");
  EXPECT_EQ(upstream.requests().back().header("authorization"), "Bearer stored-key");
  auto same_address = draft();
  same_address.base_url = upstream.url("/v1");
  // A typed key of blanks counts as no typed key, so the stored one is used.
  ASSERT_EQ(test(same_address, "  "), "Test request succeeded.");
  EXPECT_EQ(upstream.requests().back().header("authorization"), "Bearer stored-key");

  // Pointed elsewhere, the draft goes without the stored key.
  FakeUpstream elsewhere;
  elsewhere.push(Reply::json(200, std::string(kChatOk)));
  auto moved = draft();
  // The id is still that of the saved provider. The id alone must not release the stored key to
  // another address.
  moved.base_url = elsewhere.url();
  ASSERT_EQ(test(moved), "Test request succeeded.");
  EXPECT_FALSE(elsewhere.requests().at(0).header("authorization"));

  // A provider not saved yet, without a typed key, goes without any key.
  auto unsaved = draft();
  // The reverse case: the address is the saved one but the id is unknown. Both have to match.
  unsaved.id = "new-one";
  ASSERT_EQ(test(unsaved), "Test request succeeded.");
  EXPECT_FALSE(upstream.requests().back().header("authorization"));
}

TEST_F(ProviderTestTest, EchoedKeyIsRedacted) {
  save(draft("messages"), "sk-stored-9");
  upstream.push(Reply::json(401, R"({"type":"error","error":{"type":"authentication_error",)"
                                 R"("message":"invalid x-api-key: sk-stored-9"}})"));
  // The inner `error` object is taken out and printed with an indent of two, and the stored key
  // inside the message is replaced.
  EXPECT_EQ(test(draft("messages")),
            "Provider returned HTTP 401 Unauthorized\n{\n  \"message\": \"invalid x-api-key: "
            "[REDACTED]\",\n"
            "  \"type\": \"authentication_error\"\n}");
}

TEST_F(ProviderTestTest, BodyLimitAndBrokenAnswers) {
  // Exactly 256 KiB: a valid answer padded with white space.
  std::string exact(kChatOk);
  // White space after a JSON value is allowed, so the padded text still parses. The size is 262144
  // bytes.
  exact.append(kMaxTestResponseBytes - exact.size(), ' ');
  Reply fits = Reply::json(200, exact.substr(0, 1000));
  // The body arrives as 1000 bytes and then 261144, so the limit must apply to the sum of the
  // chunks.
  fits.chunks.push_back(exact.substr(1000));
  upstream.push(fits);
  EXPECT_EQ(test(draft(), "k"), "Test request succeeded.");

  Reply over = fits;
  // One byte more, 262145 in total. The status line is still reported, but none of the body is
  // shown.
  over.chunks.push_back(" ");
  upstream.push(over);
  EXPECT_EQ(test(draft(), "k"),
            "Provider returned HTTP 200 OK\nResponse body exceeds the test limit (256 KiB).");

  Reply reset = Reply::json(429, "{\"error\":");
  // Without a declared length the client reads until the connection closes, and the reset
  // interrupts that. The status had already arrived, so the message can still name it.
  reset.framing = Reply::Framing::until_close;
  reset.end = Reply::End::reset;
  upstream.push(reset);
  EXPECT_EQ(test(draft(), "k"),
            "Provider returned HTTP 429 Too Many Requests\n"
            "Failed to read response body (connection interrupted or timed out).");

  // Status 200 alone is not success: the body must be a model answer. Otherwise its text is shown
  // under the heading.
  upstream.push(Reply::json(200, "<html>Service temporarily down</html>"));
  EXPECT_EQ(test(draft(), "k"),
            "Provider returned an API error or invalid model response\n<html>Service temporarily "
            "down</html>");
}

TEST_F(ProviderTestTest, NoAnswerAtAll) {
  vantrel::testing::RefusingPort closed;
  auto p = draft();
  // Nothing accepts a connection here, so there is no status to report and the general message is
  // used.
  p.base_url = closed.url();
  EXPECT_EQ(test(p, "k"), "Connection failed or timed out. Check the base URL and network.");
}

TEST_F(ProviderTestTest, KeyWithALineBreakIsRefused) {
  // The line break is inside the key, where trimming does not reach. In a header it would end the
  // line and start a new one, so the key is refused and nothing is sent.
  EXPECT_EQ(test(draft(), "k1\r\nX-Injected: 1"),
            "API key must not contain line breaks or NUL bytes");
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
}  // namespace vantrel::provider_test
