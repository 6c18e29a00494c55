/*
 * Turns the decision service's reply into one of the offered candidates. `read_qel_answer` parses
 * the body and unwraps it by form down to the JSON value that holds the choice; `parse_qel_choice`
 * then finds the choice text, matches it to a candidate and checks the confidence. An unmatched
 * choice gives an empty optional, while malformed JSON or a bad confidence gives an error, so
 * callers must tell the two apart.
 */
#include "router/qel_answer.hpp"

#include <boost/json/object.hpp>
#include <cmath>
#include <string>

#include "common/json.hpp"
#include "config/text.hpp"

namespace vantrel::router {

namespace {

namespace bj = boost::json;

constexpr std::string_view kChoicePointers[] = {
    "/data/decision/choice",
    "/data/decision/selected",
    "/data/choice",
    "/decision/choice",
    "/choice",
};

const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  // With an error code argument, a path that does not exist gives null instead of an exception, so
  // the code itself is not read.
  boost::system::error_code ec;
  return value.find_pointer(bj::string_view(pointer.data(), pointer.size()), ec);
}

std::optional<std::string_view> choice_text(const bj::value& answer) {
  for (std::string_view pointer : kChoicePointers) {
    const bj::value* v = at_pointer(answer, pointer);
    // A non-string at one pointer lets the search go on, but the first string ends it, even if it
    // later matches no candidate. The view points into `answer`.
    if (v && v->is_string()) return std::string_view(v->get_string());
  }
  return std::nullopt;
}

const Candidate* find_candidate(std::string_view choice, std::span<const Candidate> candidates,
                                bool decisions_form) {
  // Ids get a full pass first, so a choice that is one candidate's id and another's model_id picks
  // the former.
  for (const Candidate& c : candidates) {
    if (c.model->id == choice) return &c;
  }
  if (decisions_form) return nullptr;
  // An upstream model name counts only when it names exactly one candidate.
  const Candidate* found = nullptr;
  for (const Candidate& c : candidates) {
    if (c.model->model_id != choice) continue;
    if (found) return nullptr;
    found = &c;
  }
  return found;
}

// The chat content with an optional Markdown code fence around it removed.
std::string_view unfenced(std::string_view content) {
  content = config::trim(content);
  // The longer marker is tested first: "```json" also starts with "```", and removing only three
  // characters would leave "json" before the object.
  if (content.starts_with("```json")) {
    content.remove_prefix(7);
  } else if (content.starts_with("```")) {
    content.remove_prefix(3);
  }
  content = config::trim(content);
  while (content.ends_with("```")) content.remove_suffix(3);
  return config::trim(content);
}

}  // namespace

Result<std::optional<QelChoice>> parse_qel_choice(const bj::value& answer,
                                                  std::span<const Candidate> candidates,
                                                  bool decisions_form) {
  const auto choice = choice_text(answer);
  if (!choice) return std::optional<QelChoice>();
  const Candidate* candidate = find_candidate(*choice, candidates, decisions_form);
  // This comes before the confidence check, so an unknown choice is none even when its confidence
  // is invalid.
  if (!candidate) return std::optional<QelChoice>();

  QelChoice out{*candidate, std::nullopt};
  const bj::value* confidence =
      answer.is_object() ? answer.get_object().if_contains("confidence") : nullptr;
  if (confidence) {
    // A JSON null is present but no number, so it fails here instead of counting as absent.
    if (!confidence->is_number()) return fail("Invalid Qel confidence");
    const double c = confidence->to_number<double>();
    if (!std::isfinite(c) || c < 0 || c > 1) return fail("Invalid Qel confidence");
    out.confidence = c == 0 ? 0.0 : c;  // a negative zero reads as 0
  } else if (decisions_form) {
    return fail("Missing Qel confidence");
  }
  return std::optional<QelChoice>(std::move(out));
}

Result<std::optional<QelChoice>> read_qel_answer(std::string_view body, QelForm form,
                                                 std::span<const Candidate> candidates) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::move(parsed.error()).context("parse Vantrel response"));
  const bj::value& answer = *parsed;

  switch (form) {
    case QelForm::decisions: {
      const bj::value* route = at_pointer(answer, "/answers/route");
      const bj::value* type = route ? at_pointer(*route, "/type") : nullptr;
      if (!type || !type->is_string() || type->get_string() != "choice") {
        return fail("Invalid OpenRouter Decisions response: missing route choice");
      }
      // The route object is passed on, not the whole body, so "/choice" and "confidence" are
      // looked up inside it.
      return parse_qel_choice(*route, candidates, true);
    }
    case QelForm::bare_state:
      return parse_qel_choice(answer, candidates, false);
    case QelForm::chat: {
      // Only the first chat choice is read. Missing or non-string content becomes empty text,
      // which is no JSON and ends in the decision error below.
      const bj::value* content = at_pointer(answer, "/choices/0/message/content");
      const std::string_view text = content && content->is_string()
                                        ? std::string_view(content->get_string())
                                        : std::string_view();
      auto decision = json::parse(unfenced(text));
      if (!decision) return fail(std::move(decision.error()).context("Invalid Qel model decision"));
      return parse_qel_choice(*decision, candidates, false);
    }
  }
  return std::optional<QelChoice>();
}

}  // namespace vantrel::router
