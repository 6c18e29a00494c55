/*
 * Carries out an injection and its undoing. Connecting resolves the path, checks who owns the
 * file, renders the new text from the present one, lists the path in the port's registry and only
 * then hands the write to the ownership journal. Restoring resolves the path the same way and
 * leaves the rest to the journal; it does not touch the registry.
 */
#include "agent_adapters/render.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"
#include "custom_agents/custom_agents.hpp"
#include "ownership/atomic.hpp"
#include "ownership/file_io.hpp"
#include "ownership/journal.hpp"
#include "ownership/restore_plan.hpp"

namespace vantrel::custom_agents {

namespace fs = std::filesystem;

fs::path registry_path(const fs::path& home, std::uint16_t port) {
  return home / ".vantrel" / fmt::format("custom-injections-{}.json", port);
}

Result<std::vector<fs::path>> registered(const fs::path& home, std::uint16_t port) {
  const auto bytes = VANTREL_TRY(ownership::detail::read_if_exists(registry_path(home, port)));
  if (!bytes) return std::vector<fs::path>();
  const auto texts = VANTREL_TRY(json::from_text<std::vector<std::string>>(*bytes));
  return std::vector<fs::path>(texts.begin(), texts.end());
}

namespace {

Result<void> add_to_registry(const fs::path& home, std::uint16_t port, const fs::path& path) {
  auto list = VANTREL_TRY(registered(home, port));
  // Plain path equality is enough for existing files, because resolve has already reduced their
  // different names to one canonical path. A repeated connect therefore leaves the registry
  // unwritten.
  if (std::find(list.begin(), list.end(), path) != list.end()) return {};
  list.push_back(path);
  boost::json::array texts;
  for (const fs::path& p : list) {
    if (!utf8::valid(p.native()))
      return failf("Configuration path is not valid UTF-8: {}", utf8::lossy(p.native()));
    texts.emplace_back(p.native());
  }
  return ownership::atomic(registry_path(home, port), json::write(texts));
}

}  // namespace

Result<void> connect(const Injection& injection, const fs::path& home, std::uint16_t port,
                     std::string_view model, std::string_view agent_id) {
  const fs::path path = VANTREL_TRY(resolve(injection, home));
  const auto owner = VANTREL_TRY(ownership::owner(path));
  // No owner, or this same port, passes: connecting again merely renders the file anew.
  if (owner && *owner != port) return fail("Configuration is owned by another gateway instance");
  // One read serves both the rendering and the journal. The renderer sees a missing file as "",
  // while `apply` still gets the empty optional and can tell missing from empty.
  const auto prior = VANTREL_TRY(ownership::detail::read_if_exists(path));
  const auto texts = VANTREL_TRY(agent_adapters::render_for_agent(render_template(injection.templ),
                                                                  agent_id, {prior.value_or("")},
                                                                  port, model, injection.api));
  if (texts.size() != 1) return fail("Unsupported template");
  // Must come before the write: if the process stopped between the two steps in the other order,
  // the file would be changed but unknown to the gateway-wide restore.
  VANTREL_TRY_VOID(add_to_registry(home, port, path));
  return with_context(ownership::apply({path}, port, {prior}, {texts.front()}),
                      "Inject custom agent configuration");
}

Result<void> restore(const Injection& injection, const fs::path& home, std::uint16_t port) {
  const fs::path path = VANTREL_TRY(resolve(injection, home));
  VANTREL_TRY(ownership::restore(path, port));
  return {};
}

}  // namespace vantrel::custom_agents
