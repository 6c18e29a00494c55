/*
 * Checks how a reply from the decision service is turned into one of the offered candidates with
 * an optional confidence. One helper feeds decoded JSON to `parse_qel_choice`; the other feeds raw
 * body text to `read_qel_answer` along with the form that says where the answer sits. Both reduce
 * the result to a short string, which keeps three outcomes apart: a choice, no usable choice, and
 * an error.
 */
#include "router/qel_answer.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "router/decision_fixtures.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using testing::priced;

// m1 and m2 are distinct; m3 and m4 share the upstream name "shared".
std::vector<Candidate> candidates() {
  // Candidates hold pointers to these objects, so they are static: the vector returned below may
  // outlive the call, and locals would leave it dangling.
  static const config::Provider provider = testing::provider("p1");
  static const std::vector<config::Model> models = [] {
    std::vector<config::Model> out;
    for (const char* id : {"m1", "m2", "m3", "m4"}) out.push_back(priced(id, ModelTier::Fast));
    out[0].model_id = "upstream-one";
    out[2].model_id = out[3].model_id = "shared";
    return out;
  }();
  std::vector<Candidate> out;
  for (const config::Model& m : models) out.push_back(Candidate{&m, &provider});
  return out;
}

// "m1 (0.8)", "m1 (none)", "none" or "error: {message}".
std::string outcome(const Result<std::optional<QelChoice>>& r) {
  // The order matters: the result must hold a value before the optional inside it can be tested.
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  const auto& c = **r;
  // fmt prints 1.0 as "1" but negative zero as "-0", so the -0.0 row below also shows that the
  // sign is gone by this point.
  return c.candidate.model->id + (c.confidence ? fmt::format(" ({})", *c.confidence) : " (none)");
}

// The parsed text is dereferenced unchecked, so answers passed here must be valid JSON; malformed
// bodies go through `read`.
std::string parsed(std::string_view answer, bool decisions_form) {
  const auto cs = candidates();
  return outcome(parse_qel_choice(*json::parse(answer), cs, decisions_form));
}

std::string read(std::string_view body, QelForm form) {
  const auto cs = candidates();
  return outcome(read_qel_answer(body, form, cs));
}

// The choice is looked up first and the confidence is judged after it, so an unknown id with a bad
// confidence is "none" and not an error. Confidence may be 0 to 1 with both ends included; null
// counts as invalid, not as absent. The rows also fix the lookup order: data.decision.choice,
// data.decision.selected, data.choice, decision.choice, then choice.
TEST(ParseQelChoice, PointersIdsAndConfidence) {
  struct Case {
    const char* answer;
    bool decisions;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"choice":"m1","confidence":0.8})", false, "m1 (0.8)"},
      {R"({"choice":"m1"})", false, "m1 (none)"},
      {R"({"choice":"m1"})", true, "error: Missing Qel confidence"},
      {R"({"choice":"m1","confidence":1})", true, "m1 (1)"},
      {R"({"choice":"m1","confidence":0})", true, "m1 (0)"},
      {R"({"choice":"m1","confidence":-0.0})", true, "m1 (0)"},
      {R"({"choice":"m1","confidence":"0.7"})", true, "error: Invalid Qel confidence"},
      {R"({"choice":"m1","confidence":null})", false, "error: Invalid Qel confidence"},
      {R"({"choice":"m1","confidence":1.01})", false, "error: Invalid Qel confidence"},
      {R"({"choice":"m1","confidence":-0.1})", false, "error: Invalid Qel confidence"},
      // Pointers in order: the first string wins; non-strings are skipped.
      {R"({"data":{"decision":{"choice":"m2","selected":"m1"},"choice":"m1"},"choice":"m1"})",
       false, "m2 (none)"},
      {R"({"data":{"decision":{"choice":5,"selected":"m2"}},"choice":"m1"})", false, "m2 (none)"},
      {R"({"data":{"choice":"m2"},"decision":{"choice":"m1"}})", false, "m2 (none)"},
      {R"({"decision":{"choice":"m2"},"choice":"m1"})", false, "m2 (none)"},
      // Confidence is read at the top level only.
      {R"({"data":{"decision":{"choice":"m1","confidence":0.9}}})", false, "m1 (none)"},
      // Upstream model names, outside the Decisions form, when unique.
      {R"({"choice":"upstream-one"})", false, "m1 (none)"},
      {R"({"choice":"upstream-one","confidence":0.5})", true, "none"},
      {R"({"choice":"shared"})", false, "none"},
      // No usable choice is no error, whatever the confidence says.
      {R"({"choice":"unknown","confidence":"bad"})", true, "none"},
      {R"({"confidence":0.9})", false, "none"},
      {R"(["m1"])", false, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.answer, c.decisions), c.expected) << c.answer;
}

// The answer must sit under answers.route with type "choice". A correct choice at the top level,
// or one under another type, is refused with the same message as an empty reply.
TEST(ReadQelAnswer, DecisionsForm) {
  EXPECT_EQ(read(R"({"answers":{"route":{"type":"choice","choice":"m1","confidence":1}}})",
                 QelForm::decisions),
            "m1 (1)");
  EXPECT_EQ(read(R"({"answers":{"route":{"type":"choice","choice":"m1"}}})", QelForm::decisions),
            "error: Missing Qel confidence");
  for (const char* body : {R"({"answers":{"route":{"type":"text","choice":"m1","confidence":1}}})",
                           R"({"answers":{}})", R"({"choice":"m1","confidence":1})", "[]"}) {
    EXPECT_EQ(read(body, QelForm::decisions),
              "error: Invalid OpenRouter Decisions response: missing route choice")
        << body;
  }
}

TEST(ReadQelAnswer, BareStateForm) {
  EXPECT_EQ(read(R"({"choice":"m2","confidence":0.6})", QelForm::bare_state), "m2 (0.6)");
  EXPECT_EQ(read("not json", QelForm::bare_state), "error: parse Vantrel response");
}

TEST(ReadQelAnswer, ChatFormContent) {
  // The content is itself JSON text, so it is written as an escaped string; pasted in raw, its
  // quotes and newlines would break the envelope.
  const auto chat = [](std::string content) {
    std::string body = R"({"choices":[{"message":{"content":)";
    json::write_string(body, content);
    return body + "}}]}";
  };
  EXPECT_EQ(read(chat(R"({"choice":"m1","confidence":0.8})"), QelForm::chat), "m1 (0.8)");
  EXPECT_EQ(read(chat("```json\n{\"choice\":\"m1\",\"confidence\":0.8}\n```"), QelForm::chat),
            "m1 (0.8)");
  // Outer spaces, a fence without a language tag and a doubled closing fence are all stripped
  // before parsing.
  EXPECT_EQ(read(chat("  ```\n{\"choice\":\"m2\"}\n``````  "), QelForm::chat), "m2 (none)");
  // Prose is not searched for ids, even when it names a real candidate.
  EXPECT_EQ(read(chat("I pick m1"), QelForm::chat), "error: Invalid Qel model decision");
  // The content has to be a string; an object is refused although its choice is valid.
  EXPECT_EQ(read(R"({"choices":[{"message":{"content":{"choice":"m1"}}}]})", QelForm::chat),
            "error: Invalid Qel model decision");
  EXPECT_EQ(read(R"({"choices":[]})", QelForm::chat), "error: Invalid Qel model decision");
  // Well-formed content with an unknown id is no error, unlike the malformed cases above.
  EXPECT_EQ(read(chat(R"({"choice":"nobody"})"), QelForm::chat), "none");
}

}  // namespace
}  // namespace vantrel::router
