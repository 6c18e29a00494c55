#include "platform/terminal.hpp"

#include <cstdlib>

#include "platform/detached.hpp"

namespace vantrel::platform {

using namespace std::chrono_literals;

std::vector<std::vector<std::string>> terminal_candidates() {
  std::vector<std::vector<std::string>> candidates;
  if (const char* chosen = std::getenv("TERMINAL"); chosen && chosen[0] != '\0')
    candidates.push_back({chosen, "-e"});
  candidates.push_back({"xdg-terminal-exec"});
  candidates.push_back({"x-terminal-emulator", "-e"});
  candidates.push_back({"gnome-terminal", "--"});
  candidates.push_back({"konsole", "-e"});
  candidates.push_back({"xfce4-terminal", "-x"});
  candidates.push_back({"xterm", "-e"});
  return candidates;
}

Result<void> open_in_terminal(const std::filesystem::path& script) {
  for (std::vector<std::string>& argv : terminal_candidates()) {
    argv.push_back(script.string());
    SpawnRequest request;
    request.argv = std::move(argv);
    // Missing programs and terminals that refuse at once give way to the
    // next; one still running after the grace period has opened its window.
    auto started = start_detached(request, 300ms);
    if (started && started->succeeded()) return {};
  }
  return fail(std::string(kCouldNotOpenTerminal));
}

}  // namespace vantrel::platform
