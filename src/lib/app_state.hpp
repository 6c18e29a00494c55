#pragma once
// The state every IPC command receives.
//
// Built once by the start-up sequence and registered with the desktop shell;
// nothing replaces it afterwards. Commands share it read-only from any task
// at once: the store and the slot do their own locking.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "config/app_config.hpp"
#include "config/store.hpp"
#include "proxy/gateway_slot.hpp"

namespace vantrel::performance {
class Runner;
}  // namespace vantrel::performance

namespace vantrel::lib {

// Detects the built-in and custom agents for a copy of the configuration and
// returns each agent's status, written by the agent module's own writer. It
// never fails: problems are reported inside each status.
using AgentDetection = std::function<std::vector<json::RawJson>(const config::AppConfig&)>;
// The recovery notice left by the watchdog for the gateway on `port`, or none.
using RecoveryNotice = std::function<std::optional<std::string>(std::uint16_t port)>;

struct AppState {
  // The speed-test runner, shared with the performance scheduler.
  std::shared_ptr<performance::Runner> runner;
  // The one configuration store of the process, shared with the running gateway.
  std::shared_ptr<config::ConfigStore> store;
  // The running gateway's slot; empty until a gateway is started.
  std::shared_ptr<proxy::GatewaySlot> proxy_slot = std::make_shared<proxy::EmptyGatewaySlot>();

  // What the dashboard reads of agent detection and of the watchdog. Until
  // the start-up wires those modules in, no agents are found and no notice.
  AgentDetection detect_agents = [](const config::AppConfig&) {
    return std::vector<json::RawJson>{};
  };
  RecoveryNotice recovery_notice = [](std::uint16_t) { return std::optional<std::string>{}; };
};

}  // namespace vantrel::lib
