/*
 * Answers the page's shell operations by name when no desktop window exists. Each branch returns
 * JSON text or an error: the version is a JSON string, operations without a result give the text
 * null, and window requests succeed without doing anything. Opening an address and restarting are
 * passed on to the shell and to the caller's restart function.
 */
#include "shell/http_operations.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/version.hpp"
#include "lib/bridge.hpp"
#include "lib/commands.hpp"

namespace vantrel::shell {

namespace bridge = lib::bridge;

bool is_shell_operation(std::string_view name) {
  return name.starts_with("shell:");
}

Result<std::string> run_http_operation(lib::Shell& shell, std::string_view name,
                                       const boost::json::object& args, const Restart& restart) {
  if (name == bridge::kAppVersion) {
    std::string out;
    json::write_string(out, kVersion);
    return out;
  }
  if (name == bridge::kWindowClose || name == bridge::kWindowMinimize ||
      name == bridge::kWindowToggleMaximize || name == bridge::kWindowStartDragging ||
      name == bridge::kWindowStartResizeDragging) {
    return std::string("null");
  }
  if (name == bridge::kUpdaterCheck || name == bridge::kUpdaterInstall ||
      name == bridge::kUpdaterClose) {
    // Answered by UpdaterOperations where the transport has one.
    return fail("Updates are not available in this build");
  }
  if (name == bridge::kRestart) {
    // An empty function means that the caller offers no restart; calling it unchecked would throw
    // std::bad_function_call.
    if (!restart) return fail("Restart is not available");
    VANTREL_TRY_VOID(restart());
    return std::string("null");
  }
  if (name == bridge::kOpenUrl) {
    auto url = json::find_string(args, "url");
    if (!url)
      return fail(
          "invalid args `url` for command `open_url`: command open_url missing required key url");
    // A refusal by the shell becomes the answer here, so null tells the page that the address was
    // accepted.
    VANTREL_TRY_VOID(shell.open_url(*url));
    return std::string("null");
  }
  if (name == bridge::kListen || name == bridge::kUnlisten) {
    return fail("Events are read with GET /ipc/events");
  }
  return fail(lib::command_not_found(name));
}

}  // namespace vantrel::shell
