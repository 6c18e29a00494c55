#pragma once
// Running a script in a new terminal window.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantrel::platform {

// The terminal programs tried, in order, each as the arguments that come
// before the script: $TERMINAL -e (when set), xdg-terminal-exec,
// x-terminal-emulator -e, gnome-terminal --, konsole -e, xfce4-terminal -x,
// xterm -e. Names are searched in this process's PATH.
std::vector<std::vector<std::string>> terminal_candidates();

// Opens a terminal window that runs the executable `script` (an absolute
// path). Each candidate is started detached; one that cannot be started,
// or that exits with a non-zero status within about 300 ms, gives way to the
// next. Fails with "Could not open terminal" when none starts. Blocks for up
// to 300 ms per candidate tried.
[[nodiscard]] Result<void> open_in_terminal(const std::filesystem::path& script);

inline constexpr std::string_view kCouldNotOpenTerminal = "Could not open terminal";

}  // namespace vantrel::platform
