// The custom-agent commands: saving an agent the user registered (with the
// configuration file its injection may later rewrite), and a test run of
// its executable. File-system work, the wait for the agent-configuration
// lock and the test process run on the blocking pool.

#include <algorithm>

#include "agents/connect.hpp"
#include "agents/detect.hpp"
#include "agents/launch.hpp"
#include "agents/user_path.hpp"
#include "config/text.hpp"
#include "custom_agents/custom_agents.hpp"
#include "lib/agent_test_run.hpp"
#include "lib/blocking_job.hpp"
#include "lib/command_call.hpp"
#include "lib/snapshot.hpp"
#include "ownership/config_lock.hpp"
#include "ownership/journal.hpp"
#include "platform/paths.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether another agent already manages the file at `path`.
bool managed_elsewhere(const fs::path& path, const config::CustomAgent& agent,
                       const std::vector<config::CustomAgent>& stored, const fs::path& home) {
  for (const config::CustomAgent& other : stored) {
    if (other.id == agent.id || !other.injection) continue;
    auto resolved = custom_agents::resolve(*other.injection, home);
    if (resolved && platform::same_path(*resolved, path)) return true;
  }
  return agents::built_in_file(path);
}

// Steps of the save that read and write files, in order; the first failure
// ends it with nothing stored. Blocking.
Result<void> save_custom_agent_files(config::ConfigStore& store, config::CustomAgent agent) {
  agent.name = config::trimmed(agent.name);
  agent.command = config::trimmed(agent.command);
  const fs::path home = platform::home_dir();
  if (home.empty()) return fail("Cannot locate home directory");

  // The injection is derived, whatever the page sent.
  const std::string hint = agent.config_path ? *agent.config_path
                           : agent.injection ? agent.injection->path
                                             : std::string();
  agent.injection = VANTREL_TRY(custom_agents::infer(agent.command, hint, home));
  agent.config_path = agent.injection ? agent.injection->path : config::trimmed(hint);
  VANTREL_TRY_VOID(agents::validate_custom(agent));

  // Held until the agent is stored: no connection or restore of any agent
  // runs between the checks below and the write.
  const ownership::ConfigLock lock = VANTREL_TRY(ownership::config_lock(home));
  const config::AppConfig copy = store.read();
  auto same = std::ranges::find_if(copy.custom_agents,
                                   [&](const config::CustomAgent& a) { return a.id == agent.id; });
  if (same != copy.custom_agents.end() && same->injection) {
    const fs::path file = VANTREL_TRY(custom_agents::resolve(*same->injection, home));
    if (VANTREL_TRY(ownership::owner(file)))
      return fail("Disconnect the agent before editing its configuration");
  }
  if (agent.injection) {
    const fs::path file = VANTREL_TRY(custom_agents::resolve(*agent.injection, home));
    if (managed_elsewhere(file, agent, copy.custom_agents, home)) {
      return fail(std::string(agents::kPathManagedElsewhere));
    }
  }
  return store.update([&](config::AppConfig& config) {
    std::erase_if(config.custom_agents,
                  [&](const config::CustomAgent& a) { return a.id == agent.id; });
    config.custom_agents.push_back(std::move(agent));
  });
}

// The test run: the agent as sent is checked, its executable looked up on
// the login shell's PATH and started with the test prompt. Blocking.
Result<std::string> test_custom_agent_run(const config::CustomAgent& agent,
                                          AgentTestLimits limits) {
  VANTREL_TRY_VOID(agents::validate_custom(agent));
  const auto executable = agents::executable_path(config::trim(agent.command));
  if (!executable) return fail("Agent executable not found");
  const std::vector<std::string> args = agents::prompt_args(
      agent.args.empty() ? agents::default_prompt_args(*executable) : agent.args, kAgentTestPrompt);
  return run_agent_test(*executable, args, agents::user_path(), limits);
}

}  // namespace

asio::awaitable<Result<std::string>> save_custom_agent(Call& call) {
  VANTREL_ARG(agent, call.required<config::CustomAgent>("agent"));
  auto job = [store = call.ctx().state.store, agent = std::move(*agent)] {
    return save_custom_agent_files(*store, agent);
  };
  Result<void> saved = co_await on_blocking_pool(call.ctx().blocking, std::move(job));
  if (!saved) co_return fail(std::move(saved).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> test_custom_agent(Call& call) {
  VANTREL_ARG(agent, call.required<config::CustomAgent>("agent"));
  auto job = [agent = std::move(*agent)] { return test_custom_agent_run(agent, {}); };
  Result<std::string> reply = co_await on_blocking_pool(call.ctx().blocking, std::move(job));
  if (!reply) co_return fail(std::move(reply).error());
  co_return answer(*reply);
}

}  // namespace vantrel::lib::detail
