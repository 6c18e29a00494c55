// The pure rules of forwarding: route binding and attempt budget, session
// keys, the upstream request's header fields and the answer's head.

#include "proxy/attempt_rules.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "proxy/upstream_request.hpp"

namespace vantrel::proxy {
namespace {

namespace bj = boost::json;

// Builds the configuration shared by the tests below. Five models are usable; "disabled" is
// switched off itself, and "orphan" is on but belongs to a provider that is off. The tests pick
// entries by position, so new ones belong at the end.
config::AppConfig configuration(std::uint64_t max_attempts) {
  config::AppConfig c;
  c.gateway.max_attempts = max_attempts;
  for (std::string id : {"on", "off"}) {
    config::Provider p;
    p.id = id;
    p.enabled = id == "on";
    c.providers.push_back(p);
  }
  // Appends in call order, which makes models[0] "a", models[1] "b" and models[2] "c". No protocol
  // is set on them, so a test can choose one per model.
  auto model = [&](std::string id, std::string provider, bool enabled) {
    config::Model m;
    m.id = std::move(id);
    m.provider_id = std::move(provider);
    m.model_id = m.id;
    m.enabled = enabled;
    c.models.push_back(m);
  };
  model("a", "on", true);
  model("b", "on", true);
  model("c", "on", true);
  model("d", "on", true);
  model("e", "on", true);
  model("disabled", "on", false);
  model("orphan", "off", true);
  auto route = [&](std::string id, std::string strategy, std::vector<std::string> ids, bool all,
                   bool enabled) {
    config::RouteRule r;
    r.id = std::move(id);
    r.strategy = vantrel::config::RouteStrategy(strategy);
    r.model_ids = std::move(ids);
    r.all_models = all;
    r.enabled = enabled;
    c.routes.push_back(r);
  };
  route("fixed", "fixed", {"a", "b", "c"}, false, true);
  // Lists "a" twice and adds two models that cannot be used, so that just three of the six entries
  // count.
  route("rr", "round_robin", {"a", "b", "c", "a", "disabled", "orphan"}, false, true);
  route("rr-all", "round_robin", {"a", "b", "c"}, true, true);
  // This must stay the fourth route: a later test reaches it as routes[3].
  route("qel-all", "qel", {}, true, true);
  route("qel-two", "qel", {"a", "b"}, false, true);
  route("dead", "round_robin", {"disabled", "orphan"}, false, true);
  route("off", "round_robin", {"a", "b", "c"}, false, false);
  return c;
}

TEST(AttemptBudget, CountsUsableModelsOfRotatingAndQelRoutesOnly) {
  struct Case {
    std::string binding;
    std::uint64_t max_attempts;
    std::uint64_t budget;
  };
  // The budget is the smaller of max_attempts and the number of different usable models, but at
  // least 1. "qel-all" has five, so it gets 4 with a limit of 4 and 5 with a limit of 16; "rr"
  // gets 2 with a limit of 2, and 1 even with a limit of 0. "rr-all" stays at its three listed
  // models although all_models is set. Fixed, automatic, direct, empty, dead and switched-off
  // bindings get a single attempt.
  const std::vector<Case> cases = {
      {"fixed", 4, 1}, {"auto", 4, 1},   {"model/a", 4, 1}, {"", 4, 1},         {"rr", 4, 3},
      {"rr", 2, 2},    {"rr-all", 4, 3}, {"qel-all", 4, 4}, {"qel-all", 16, 5}, {"qel-two", 4, 2},
      {"dead", 4, 1},  {"off", 4, 1},    {"rr", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " max " + std::to_string(c.max_attempts));
    EXPECT_EQ(attempt_budget(configuration(c.max_attempts), c.binding), c.budget);
  }
}

TEST(RequestBinding, HeaderReplacesModelAndAgentCatalogReplacesBoth) {
  config::AppConfig c = configuration(4);
  // A catalog entry gives one agent its own model name, "my-model", which stands for the binding
  // "qel-all".
  c.agent_catalogs["codex"] = {
      config::CatalogEntry{.binding = "qel-all", .id = "my-model", .name = "Mine"}};
  const bj::value body = *json::parse(R"({"model":"vantrel/rr"})");
  // The "vantrel/" prefix of the model is removed to get the route's id.
  EXPECT_EQ(request_binding(c, {}, body), "rr");
  EXPECT_EQ(request_binding(c, {{"X-Vantrel-Binding", "qel-two"}}, body), "qel-two");
  // A header with a control character is treated as if it were not there, so the model decides.
  EXPECT_EQ(request_binding(c, {{"x-vantrel-binding", "bad\x01"}}, body), "rr");
  // An empty header differs from an unusable one: it is taken as given, and the binding is empty.
  EXPECT_EQ(request_binding(c, {{"x-vantrel-binding", ""}}, body), "");
  const bj::value catalog_body = *json::parse(R"({"model":"my-model"})");
  // The catalog wins over the binding header, but it takes both a known agent and a model in that
  // agent's catalog. An agent without a catalog, as in the next check, changes nothing.
  EXPECT_EQ(request_binding(c, {{"x-vantrel-binding", "qel-two"}, {"x-vantrel-agent", "codex"}},
                            catalog_body),
            "qel-all");
  EXPECT_EQ(request_binding(c, {{"x-vantrel-agent", "other"}}, body), "rr");
  // A model that does not normalise leaves no binding.
  EXPECT_EQ(request_binding(c, {}, *json::parse(R"({"model":"no-such-model"})")), "");
}

TEST(Retryable, TheStatusesThatMoveOn) {
  // Retrying covers five statuses of the 4xx range and everything from 500 to 599. The neighbours
  // 428, 430, 499 and 600 in the second list pin the edges of both groups.
  for (unsigned s : {401u, 402u, 403u, 408u, 429u, 500u, 503u, 599u})
    EXPECT_TRUE(is_retryable(s)) << s;
  for (unsigned s : {200u, 302u, 400u, 404u, 409u, 422u, 428u, 430u, 499u, 600u})
    EXPECT_FALSE(is_retryable(s)) << s;
}

TEST(SessionKey, SipHashAndTheRoutingFingerprint) {
  // The reference vectors of SipHash-2-4 (key 00..0f) pin the shared core.
  std::string message;
  // The 2 and 4 are the rounds per message word and at the end; the two numbers are the halves of
  // the key, read with the lowest byte first.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0x726fdb47dd0e0e31ULL);
  // 15 bytes make one full word of eight and a rest of seven, so this vector covers both the main
  // loop and the tail, which the empty message does not.
  for (int k = 0; k < 15; ++k) message.push_back(static_cast<char>(k));
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0xa129ca6149be45e5ULL);

  config::AppConfig c = configuration(4);
  const std::uint64_t before = routing_fingerprint(c);
  // The same configuration must give the same number each time, because it becomes part of the
  // keys under which routes are remembered.
  EXPECT_EQ(routing_fingerprint(c), before);
  c.events.push_back({});
  c.gateway.max_attempts = 9;
  EXPECT_EQ(routing_fingerprint(c), before) << "only routes, models, providers and policy count";
  // Even a new display name changes the fingerprint. Keys made afterwards then differ from the old
  // ones, so a route remembered before the edit is not found again.
  c.models[0].name = "renamed";
  EXPECT_NE(routing_fingerprint(c), before);
  // The fingerprint, 42 here, stands last, after the session, the endpoint and the requested
  // model.
  EXPECT_EQ(session_route_key("s-1", "responses", "vantrel/auto", 42),
            "s-1:responses:vantrel/auto:42");
}

TEST(StillEligible, ARememberedRouteNeedsItsModelAndProviderStillUsable) {
  config::AppConfig c = configuration(4);
  router::ResolvedRoute route;
  route.model = c.models[0];
  route.provider = c.providers[0];
  router::RoutePreviewInput input;
  input.endpoint = "chat/completions";
  input.requested_model = "vantrel/auto";
  // The plain case has to pass first; each refusal below then comes from the one thing that it
  // changes.
  EXPECT_TRUE(still_eligible(route, input, c));

  // Taking the model out of the configuration is enough to end the remembered route, although the
  // route still holds its model.
  config::AppConfig attempted = c;
  std::erase_if(attempted.models, [](const config::Model& m) { return m.id == "a"; });
  EXPECT_FALSE(still_eligible(route, input, attempted));

  router::RoutePreviewInput vision = input;
  // The configuration does not give model "a" vision, so a request with images cannot stay on it.
  vision.requires_vision = true;
  EXPECT_FALSE(still_eligible(route, vision, c));

  config::AppConfig provider_off = c;
  // Only the configuration is changed, not the route, so the check has to look the provider up
  // again instead of relying on what was remembered.
  provider_off.providers[0].enabled = false;
  EXPECT_FALSE(still_eligible(route, input, provider_off));

  // A speed-preferring "qel" route does not keep a model without tools for
  // a request that needs them.
  config::AppConfig speed = c;
  // routes[3] is "qel-all". The policy is optional and must be filled before its preference can be
  // set on the next line.
  speed.routes[3].automatic_policy = config::default_policy();
  speed.routes[3].automatic_policy->decision_preference = "speed";
  router::RoutePreviewInput tools = input;
  tools.requested_model = "vantrel/qel-all";
  tools.requires_tools = true;
  // The flag is changed on the remembered model, while the configuration stays as it was. The same
  // request is refused without tool support and accepted with it, so nothing else can cause the
  // refusal.
  route.model.supports_tools = false;
  EXPECT_FALSE(still_eligible(route, tools, speed));
  route.model.supports_tools = true;
  EXPECT_TRUE(still_eligible(route, tools, speed));
}

TEST(Conversions, EachProtocolIsConvertedOnceAndTakenWithTheChosenModel) {
  config::AppConfig c = configuration(4);
  // The provider speaks another protocol than the request, so a model without a protocol of its
  // own forces a conversion. The "n":2 in the body is there to make that conversion fail.
  c.providers[0].api_type = "messages";
  const bj::value body =
      *json::parse(R"({"model":"x","n":2,"messages":[{"role":"user","content":"hi"}]})");
  Conversions chat(body, protocol::Protocol::ChatCompletions);
  auto refused = chat.request_compatible(c.models[0], c.providers[0]);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Cross-protocol conversion does not support multiple choices"));

  // A protocol set on the model outweighs the provider's. This one equals the request's, so
  // nothing is converted and "n":2 goes through, although the same object has just refused it for
  // the first model.
  c.models[1].api_type = "chat_completions";
  ASSERT_TRUE(chat.request_compatible(c.models[1], c.providers[0]));
  // Taking the body puts the upstream's model name in place of "x"; the text is written with
  // sorted keys.
  auto taken = chat.take(protocol::Protocol::ChatCompletions, "up-b");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body.text(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"up-b","n":2})");

  // An unknown protocol is refused by name instead of falling back to the provider's.
  c.models[2].api_type = "bogus";
  auto unknown = chat.request_compatible(c.models[2], c.providers[0]);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unsupported API protocol: bogus");
}

TEST(Conversions, AStreamedChatRequestAsksForUsageInItsOwnOptions) {
  // Usage must be asked for whether stream_options is absent, null or already an object. An object
  // is kept and just its include_usage is overwritten: false becomes true, while "x" stays, with
  // the keys inside it sorted.
  const struct {
    const char* body;
    const char* sent;
  } cases[] = {
      {R"({"stream":true,"tools":[]})",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true},"tools":[]})"},
      {R"({"stream":true,"stream_options":null})",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false,"x":[1.5,{"b":1,"a":2}]},"top_p":1})",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true,"x":[1.5,{"a":2,"b":1}]},"top_p":1})"},
  };
  for (const auto& c : cases) {
    const bj::value body = *json::parse(c.body);
    Conversions chat(body, protocol::Protocol::ChatCompletions);
    auto taken = chat.take(protocol::Protocol::ChatCompletions, "up");
    ASSERT_TRUE(taken) << c.body;
    // This works on the body already taken, so it has to come before the text is written.
    include_stream_usage(taken->body);
    EXPECT_EQ(taken->body.text(), c.sent);
  }
}

TEST(UpstreamHeaders, OnlyTheProviderKeyAndTheFieldsUpstreamsNeed) {
  config::Provider openrouter;
  openrouter.kind = config::ProviderKind::OpenRouter;
  // The agent repeats its local credential under three names and adds a cookie. None of these may
  // reach the provider, which gets its own key, "sk", instead.
  const Headers agent = {{"Authorization", "Bearer vantrel-local-codex"},
                         {"x-api-key", "vantrel-local-codex"},
                         {"x-goog-api-key", "vantrel-local-codex"},
                         {"User-Agent", "claude-cli/2"},
                         {"anthropic-version", "2023-01-01"},
                         {"anthropic-beta", "b1"},
                         {"openai-beta", "o1"},
                         {"Cookie", "c"}};
  using P = protocol::Protocol;
  auto names = [](const resilience::Headers& h) {
    std::vector<std::string> out;
    for (const auto& f : h) out.push_back(f.name + "=" + f.value);
    return out;
  };

  // The first protocol is the agent's, the second the upstream's. As they are equal here, the
  // agent's anthropic and openai fields pass, including its older version date. The final true
  // asks for a stream and sets accept to match.
  EXPECT_EQ(names(upstream_headers(P::Messages, P::Messages, {}, "sk", agent, true)),
            (std::vector<std::string>{"accept=text/event-stream", "anthropic-version=2023-01-01",
                                      "x-api-key=sk", "user-agent=claude-cli/2",
                                      "anthropic-beta=b1", "openai-beta=o1"}));
  // After a conversion the agent's protocol fields no longer describe what is sent, so the beta
  // fields are dropped and the version is the gateway's own. The user agent still passes.
  EXPECT_EQ(names(upstream_headers(P::ChatCompletions, P::Messages, {}, "sk", agent, false)),
            (std::vector<std::string>{"accept=application/json", "anthropic-version=2023-06-01",
                                      "x-api-key=sk", "user-agent=claude-cli/2"}));
  // The referer and title fields come from the provider's kind, not from the protocol.
  EXPECT_EQ(
      names(upstream_headers(P::Responses, P::ChatCompletions, openrouter, "sk", agent, false)),
      (std::vector<std::string>{"accept=application/json", "authorization=Bearer sk",
                                "user-agent=claude-cli/2", "HTTP-Referer=https://vantrel.dev",
                                "X-Title=Vantrel"}));
  // No key (a local provider): no credential at all.
  EXPECT_EQ(
      names(upstream_headers(P::ChatCompletions, P::ChatCompletions, {}, std::nullopt, {}, false)),
      (std::vector<std::string>{"accept=application/json"}));
  auto with_key = upstream_headers(P::ChatCompletions, P::ChatCompletions, {}, "sk", agent, false);
  // Index 1 is the authorization field, right after accept.
  EXPECT_TRUE(with_key[1].sensitive);
}

TEST(AnswerHead, CopiedFieldsAndTheirChecks) {
  const resilience::Headers upstream = {{"Content-Type", "application/json"},
                                        {"Set-Cookie", "s"},
                                        {"Retry-After", "7"},
                                        {"request-id", "r1"},
                                        {"Cache-Control", "no-store"},
                                        {"x-request-id", "x1"}};
  // The order and the lower-case names come from the gateway's own list, not from the upstream:
  // cache-control is written before retry-after although it arrived later. Set-Cookie is not on
  // that list, so it is dropped, and the two vantrel fields go last.
  const Headers head = answer_headers(upstream, "up-m1", "local");
  EXPECT_EQ(head, (Headers{{"content-type", "application/json"},
                           {"cache-control", "no-store"},
                           {"retry-after", "7"},
                           {"x-request-id", "x1"},
                           {"request-id", "r1"},
                           {"x-vantrel-model", "up-m1"},
                           {"x-vantrel-route-source", "local"}}));
  EXPECT_TRUE(writable_headers(head));
  // The model name ends up in a header value, and a line break in it would begin a new field. The
  // head as a whole is refused then.
  EXPECT_FALSE(writable_headers(answer_headers({}, "up\r\nx-injected: 1", "local")));

  // An upstream may report an error inside a successful answer. A numeric code in the valid range
  // replaces the status, so 200 becomes 429; a code given as a string, or one of 600, becomes 502.
  // A null error, or a body that is not an object, leaves the status as it came.
  EXPECT_EQ(json_answer_status(*json::parse(R"({"error":{"code":429}})"), 200), 429u);
  EXPECT_EQ(json_answer_status(*json::parse(R"({"error":{"code":"429"}})"), 200), 502u);
  EXPECT_EQ(json_answer_status(*json::parse(R"({"error":{"code":600}})"), 200), 502u);
  EXPECT_EQ(json_answer_status(*json::parse(R"({"error":null})"), 201), 201u);
  EXPECT_EQ(json_answer_status(*json::parse(R"([1])"), 200), 200u);
}

}  // namespace
}  // namespace vantrel::proxy
