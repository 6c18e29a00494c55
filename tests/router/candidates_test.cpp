#include "router/candidates.hpp"

#include <gtest/gtest.h>

#include "router/fixtures.hpp"

namespace vantrel::router {
namespace {

using testing::model;
using testing::provider;

RoutePreviewInput request(std::string endpoint = "chat/completions", bool vision = false) {
  return RoutePreviewInput{"", std::move(endpoint), false, vision, 0, std::nullopt};
}

std::vector<std::string> ids(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.model->id);
  return out;
}

TEST(EligibleModels, FiltersAndKeepsConfigurationOrder) {
  config::AppConfig c;
  c.providers = {provider("p1"), provider("p2", /*enabled=*/false), provider("p2"),
                 provider("p3", /*enabled=*/false)};
  c.providers[2].base_url = "https://second.example";
  c.models = {model("z", "p1"),     model("off", "p1", false), model("a", "p2"),
              model("gone", "p3"),  model("gemini", "p1"),     model("orphan", "p9"),
              model("vision", "p1")};
  c.models[4].api_type = "gemini";
  c.models[6].supports_vision = true;
  c.models[6].api_type = "messages";

  const auto text = eligible_models(c, request());
  EXPECT_EQ(ids(text), (std::vector<std::string>{"z", "a", "vision"}));
  // A disabled provider is passed over for the next one of the same id.
  EXPECT_EQ(text[1].provider->base_url, "https://second.example");

  EXPECT_EQ(ids(eligible_models(c, request("responses", /*vision=*/true))),
            (std::vector<std::string>{"vision"}));
  EXPECT_TRUE(eligible_models(c, request("gemini")).empty());
  EXPECT_TRUE(eligible_models(c, request("v1/messages")).empty());
}

TEST(NoEligibleModelError, Messages) {
  config::AppConfig c;
  c.providers = {provider("p1")};
  c.models = {model("m1", "p1")};

  auto message = [](const config::AppConfig& cfg, const RoutePreviewInput& in) {
    return no_eligible_model_error(cfg, in).message();
  };
  EXPECT_EQ(message(c, request()),
            "No enabled model with a supported upstream API is available for this route.");
  EXPECT_EQ(message(c, request("chat/completions", true)),
            "No image-capable model is available for this route. Enable image support on a "
            "compatible model or choose another route.");
  EXPECT_EQ(message(c, request("gemini", true)),
            "No model has a supported upstream API configuration for /v1/gemini. Select Chat "
            "Completions, Responses or Messages in Vantrel → Models.");

  auto bad_api = c;
  bad_api.providers[0].api_type = "anthropic";
  EXPECT_EQ(message(bad_api, request()),
            "No model has a supported upstream API configuration for /v1/chat/completions. Select "
            "Chat Completions, Responses or Messages in Vantrel → Models.");

  const std::string none_enabled =
      "No enabled model with an enabled provider. Add or enable a model in Vantrel → Models.";
  auto off = c;
  off.models[0].enabled = false;
  EXPECT_EQ(message(off, request()), none_enabled);
  auto provider_off = c;
  provider_off.providers[0].enabled = false;
  EXPECT_EQ(message(provider_off, request("gemini")), none_enabled);
  EXPECT_EQ(message(config::AppConfig{}, request()), none_enabled);
}

}  // namespace
}  // namespace vantrel::router
