#pragma once
// Reading the decision service's answer: which candidate it chose and how
// confident it said it was. Pure; safe from any thread.

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "config/provider.hpp"
#include "router/candidates.hpp"

namespace vantrel::router {

// The decision service's pick: one of the candidates it was offered.
struct QelChoice {
  Candidate candidate;
  std::optional<double> confidence;  // in [0, 1]; none when the answer gave none

  bool operator==(const QelChoice&) const = default;
};

// The three request forms; each has its own answer shape.
enum class QelForm {
  decisions,   // a Decisions API endpoint: the choice is under "answers"/"route"
  chat,        // a chat-completions decision model: the choice is JSON in the content
  bare_state,  // a custom service: the choice is in the answer itself
};

// The choice named in `answer` at the first of "/data/decision/choice",
// "/data/decision/selected", "/data/choice", "/decision/choice" and "/choice"
// that holds a string, matched against the candidates' ids, and outside the
// Decisions form against a model_id that exactly one candidate has. No
// usable choice is none, not an error. A choice's confidence is the
// top-level "confidence" of `answer`: "Invalid Qel confidence" unless it is
// a number in [0, 1]; when absent, "Missing Qel confidence" for the
// Decisions form and no confidence otherwise.
[[nodiscard]] Result<std::optional<QelChoice>> parse_qel_choice(
    const boost::json::value& answer, std::span<const Candidate> candidates, bool decisions_form);

// Reads a whole answer body of the given form: "parse Vantrel response" when
// it is no JSON; "Invalid OpenRouter Decisions response: missing route
// choice" for a Decisions answer without a route of type "choice"; "Invalid
// Qel model decision" when a chat answer's content, without a Markdown code
// fence, is no JSON; then `parse_qel_choice`.
[[nodiscard]] Result<std::optional<QelChoice>> read_qel_answer(
    std::string_view body, QelForm form, std::span<const Candidate> candidates);

}  // namespace vantrel::router
