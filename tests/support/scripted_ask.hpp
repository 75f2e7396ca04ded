// An ask driven through tessary-bridge with scripted model answers: the plan a model returns,
// the scripted reply that carries it, preparing and sending the ask, and the check that the run
// took exactly the one plan retry with a given refusal.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/bridge_process.hpp"
#include "support/model_server.hpp"

namespace tessary::testing {

inline nlohmann::ordered_json scripted_plan(const std::string& query, nlohmann::ordered_json visualization = nullptr) {
  return {{"sql", query},
          {"explanation", "The answer."},
          {"assumptions", nlohmann::ordered_json::array()},
          {"clarification", nullptr},
          {"visualization", std::move(visualization)},
          {"analytics", nullptr}};
}

// One reply of the compatible service whose text is `answer`.
inline nlohmann::ordered_json scripted_reply(const nlohmann::ordered_json& answer) {
  return {{"service", "compatible"}, {"times", 1}, {"reply", {{"text", answer.dump()}}}};
}

// Prepares an ask on `connection` whose model answers `first`, then `second`, and sends it; the
// reply of ask_send. `run`, when given, receives the run's id (the prepared preview's).
inline nlohmann::ordered_json ask_with_answers(BridgeProcess& bridge, const ModelServer& models,
                                               const std::string& connection, const std::string& question,
                                               const nlohmann::ordered_json& first,
                                               const nlohmann::ordered_json& second, std::string* run = nullptr) {
  nlohmann::ordered_json request = {{"connectionId", connection}, {"provider", "compatible"},
                                    {"model", "m1"},              {"apiKey", "sk-key"},
                                    {"baseUrl", models.compatible_base()},
                                    {"question", question},       {"knowledgeRefs", nlohmann::ordered_json::array()}};
  nlohmann::ordered_json prepared = bridge.call("ask_prepare", {{"request", request}});
  EXPECT_TRUE(prepared.contains("ok")) << prepared.dump().substr(0, 400);
  if (!prepared.contains("ok")) return prepared;
  if (run) *run = prepared["ok"]["id"].get<std::string>();
  models.script(nlohmann::ordered_json::array({scripted_reply(first), scripted_reply(second)}));
  return bridge.call("ask_send", {{"id", prepared["ok"]["id"]}, {"progress", 1}});
}

// The model got two requests, the second ending with the refused answer and a retry turn whose
// reason is `reason`.
inline void expect_one_retry(const ModelServer& models, const nlohmann::ordered_json& refused,
                             const std::string& reason) {
  nlohmann::ordered_json seen = models.requests();
  ASSERT_EQ(seen.size(), 2u);
  const nlohmann::ordered_json retry = nlohmann::ordered_json::parse(seen[1]["body"].get<std::string>());
  const nlohmann::ordered_json& messages = retry["messages"];
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["content"], refused.dump());
  EXPECT_EQ(nlohmann::ordered_json::parse(messages.back()["content"].get<std::string>())["reason"], reason);
}

}  // namespace tessary::testing
