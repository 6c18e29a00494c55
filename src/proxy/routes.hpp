#pragma once
// The gateway's route table. Paths match exactly (no trailing-slash or case
// folding); the Gemini route captures the rest of the path, percent-decoded.
// Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::proxy {

enum class Route {
  health,            // GET /health
  model_catalog,     // GET /v1/models
  gemini,            // POST /v1beta/models/{*operation}
  chat_completions,  // POST /v1/chat/completions
  responses,         // POST /v1/responses
  messages,          // POST /v1/messages
};

struct RouteMatch {
  enum class Kind {
    matched,       // `route` serves the method; `operation` is set for the Gemini route
    no_path,       // no route has this path: the default 404
    wrong_method,  // the path exists for other methods: the default 405, `allow` lists them
    bad_path,      // the captured operation does not decode to UTF-8 text: 400
  };
  Kind kind = Kind::no_path;
  Route route = Route::health;
  std::string operation;
  std::string_view allow;
};

// Matches a request's method and target (path and optional query; the query
// is not read). GET routes answer HEAD too.
RouteMatch match_route(std::string_view method, std::string_view target);

// Whether a route reads its body as JSON (the POST routes).
bool reads_json_body(Route route);

// The endpoint name of the protocol routes: "chat/completions", "responses"
// or "messages".
std::string_view endpoint_name(Route route);

// Percent-decodes `text`; none when the result is not valid UTF-8. A "%" not
// followed by two hexadecimal digits stays as it is.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vantrel::proxy
