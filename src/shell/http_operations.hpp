#pragma once
// The reserved shell operations (lib/bridge.hpp) as the loopback UI server
// answers them: there is no window, so the window operations do nothing.

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lib/shell.hpp"

namespace vantrel::shell {

// Restarts the process in place; returns only on failure.
using Restart = std::function<Result<void>()>;

// Whether `name` is a reserved shell operation rather than a command.
bool is_shell_operation(std::string_view name);

// The compact JSON answer of the operation, or its error; "Command {name}
// not found" for a name in the reserved space that names nothing.
[[nodiscard]] Result<std::string> run_http_operation(lib::Shell& shell, std::string_view name,
                                                     const boost::json::object& args,
                                                     const Restart& restart);

}  // namespace vantrel::shell
