#pragma once
// The two GET routes: "/health" (the gateway is up, and how many models are
// enabled) and "/v1/models" (the model identifiers an agent may request, in
// the list form chat-completions clients expect). Neither forwards anything,
// opens a capture or writes a log row, and both are served while paused.

#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/response.hpp"

namespace vantrel::proxy {

inline constexpr std::string_view kServiceName = "vantrel-local-router";

// 200 {"models":N,"service":"vantrel-local-router","status":"ok","version":...},
// N the number of enabled models whatever their providers' state.
Response health(const ProxyContext& context);

// 200 {"data":[...],"object":"list"}: the saved catalog of the agent named by
// "x-vantrel-agent" (empty when none is saved under that exact name), or,
// for a caller that names no agent, the catalog of every enabled model of an
// enabled provider and every enabled route.
Response model_catalog(const ProxyContext& context, const Headers& headers);

// The catalog built for a caller without an agent name: each binding built
// on its own, those that cannot be offered left out. Pure.
std::vector<config::CatalogEntry> built_catalog(const config::AppConfig& config);

}  // namespace vantrel::proxy
