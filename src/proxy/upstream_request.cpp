/*
 * Turns an attempt's protocols, provider and key into the path and fields of its upstream request,
 * and the upstream's answer into the fields and status the agent sees. The agent's version and
 * beta fields pass only when both sides speak one protocol. On the way back a fixed list of fields
 * is copied, and an error inside a JSON answer can replace the status. No state is kept between
 * calls.
 */
#include "proxy/upstream_request.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/product.hpp"

namespace vantrel::proxy {

namespace {

const std::string* agent_field(const Headers& agent, std::string_view name) {
  return agent.find(name);
}

// The cast matters where `char` is signed: bytes from 0x80 up would be negative there, while as
// unsigned they fail the upper bound.
bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

std::string_view upstream_path(protocol::Protocol protocol) {
  switch (protocol) {
    case protocol::Protocol::ChatCompletions:
      return "/v1/chat/completions";
    case protocol::Protocol::Responses:
      return "/v1/responses";
    case protocol::Protocol::Messages:
      return "/v1/messages";
  }
  return "/v1/chat/completions";
}

resilience::Headers upstream_headers(protocol::Protocol client, protocol::Protocol upstream,
                                     const config::Provider& provider,
                                     const std::optional<std::string>& key, const Headers& agent,
                                     bool stream) {
  const bool same = client == upstream;
  const bool messages = upstream == protocol::Protocol::Messages;
  resilience::Headers out;
  out.push_back({"accept", stream ? "text/event-stream" : "application/json"});
  // Null whenever the protocols differ, so a converted request to a messages upstream carries the
  // fixed version even if the agent sent one.
  const std::string* agent_version = same ? agent_field(agent, "anthropic-version") : nullptr;
  if (messages) {
    // One version field only: two different values would leave the
    // upstream to pick one.
    out.push_back(
        {"anthropic-version", agent_version ? *agent_version : std::string(kAnthropicVersion)});
  }
  if (key) {
    if (messages) {
      out.push_back({"x-api-key", *key, true});
    } else {
      out.push_back({"authorization", "Bearer " + *key, true});
    }
  }
  if (const std::string* user_agent = agent_field(agent, "user-agent"))
    out.push_back({"user-agent", *user_agent});
  if (same) {
    // A messages upstream already got its version above; without `!messages` the field would go
    // out twice.
    if (agent_version && !messages) out.push_back({"anthropic-version", *agent_version});
    for (std::string_view name : {"anthropic-beta", "openai-beta"}) {
      if (const std::string* value = agent_field(agent, name))
        out.push_back({std::string(name), *value});
    }
  }
  if (provider.kind == config::ProviderKind::OpenRouter) {
    out.push_back({"HTTP-Referer", std::string(kProductWebAddress)});
    out.push_back({"X-Title", std::string(kProductTitle)});
  }
  return out;
}

// Other members of an existing object survive: {"a":1} becomes {"a":1,"include_usage":true}, and
// an "include_usage" of false is overwritten. A missing member, or one that is no object, starts
// from an empty object.
void include_stream_usage(json::ObjectText& body) {
  // The member was written from a parsed value, so it reads back as that value.
  bj::object options;
  if (auto written = body.find("stream_options")) {
    if (auto value = json::parse(*written); value && value->is_object())
      options = std::move(value->get_object());
  }
  options["include_usage"] = true;
  body.set("stream_options", options);
}

Headers answer_headers(const resilience::Headers& upstream, std::string_view model_id,
                       std::string_view source) {
  Headers out;
  for (std::string_view name : {"content-type", "cache-control", "retry-after", "x-request-id",
                                "openai-request-id", "request-id"}) {
    if (const std::string* value = resilience::find_header(upstream, name))
      out.add(std::string(name), *value);
  }
  out.add("x-vantrel-model", std::string(model_id));
  out.add("x-vantrel-route-source", std::string(source));
  return out;
}

bool writable_headers(const Headers& headers) {
  return std::all_of(headers.begin(), headers.end(), [](const HeaderField& field) {
    // The empty name needs its own test, because `all_of` is true for an empty range. An empty
    // value passes.
    if (field.name.empty() || !std::all_of(field.name.begin(), field.name.end(), is_token_char))
      return false;
    return std::all_of(field.value.begin(), field.value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      // CR and LF are refused, so a value cannot begin another field; bytes from 0x80 up are let
      // through.
      return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
  });
}

// {"error":{"code":429}} gives 429; a code of 200 or "429", or an "error" that is a plain string,
// gives 502; {"error":null} keeps `status`.
unsigned json_answer_status(const bj::value& answer, unsigned status) {
  const bj::object* object = answer.if_object();
  const bj::value* error = object ? object->if_contains("error") : nullptr;
  if (!error || error->is_null()) return status;
  const bj::object* error_object = error->if_object();
  const bj::value* code = error_object ? error_object->if_contains("code") : nullptr;
  if (code) {
    // The range is checked on the full 64-bit value, before the cast could narrow it. Boost.JSON
    // parses integers that fit as int64, so the unsigned case below matters for values built in
    // code.
    if (code->is_int64() && code->get_int64() >= 400 && code->get_int64() <= 599) {
      return static_cast<unsigned>(code->get_int64());
    }
    if (code->is_uint64() && code->get_uint64() >= 400 && code->get_uint64() <= 599) {
      return static_cast<unsigned>(code->get_uint64());
    }
  }
  return 502;
}

std::optional<std::chrono::steady_clock::duration> seconds_limit(std::uint64_t seconds) {
  // Far beyond any setting the validation accepts, and well inside what a
  // steady_clock time point can add without overflow.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  // The bound is 3,153,600,000 seconds, about 3.15e18 ns against an int64 maximum of about
  // 9.22e18. Zero gives a zero duration, not an unlimited wait.
  if (seconds > kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace vantrel::proxy
