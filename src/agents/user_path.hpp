#pragma once
// The search path the user's terminal would have, and the search for agent
// executables along it.
//
// A desktop program started from a menu does not inherit the PATH that the
// user's shell start-up files build; agents installed by package managers
// and language tool chains often live only there. So the user's login shell
// is asked once per process for its PATH, and the process's own PATH is put
// behind it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::agents {

// The marker the probe prints in front of the shell's PATH.
inline constexpr std::string_view kPathMarker = "__VANTREL_PATH__";

// The search path: the login shell's PATH entries, then this process's. The
// first call runs the probe (up to about ten seconds: two shells of at most
// five seconds each) and every call after it returns the stored value at
// once; concurrent first calls wait for the one computation. Blocking: never
// call it on a thread that serves the user interface.
const std::string& user_path();

// The search path for a shell and a process PATH, as `user_path` computes it
// once: the probe with "-ilc", then with "-lc"; the shell's value (or `own`
// when neither gives one) followed by `own`. `shell` none or empty:
// "/bin/sh". `time_limit` bounds each probe.
std::string compute_search_path(const std::optional<std::string>& shell, std::string_view own,
                                std::chrono::milliseconds time_limit = std::chrono::seconds(5));

// One probe: `shell` run with `flags` and a command that prints a newline,
// the marker and its PATH. The value is the rest of the last output line
// that starts with the marker; none when the shell cannot start, is still
// running at `time_limit` (its whole process group is then killed), writes
// output that is not UTF-8, or prints no marker line or an empty value.
// The output is read while the shell runs (the last 1 MiB is kept), and
// once it has exited only what is already written is read, so a background
// child still holding the pipe cannot hold the probe.
std::optional<std::string> probe_login_shell(
    const std::string& shell, std::string_view flags,
    std::chrono::milliseconds time_limit = std::chrono::seconds(5));

// The command text the probe gives `shell` (fish has no "$PATH" joined by
// colons in every version, so it joins the list itself).
std::string probe_command(std::string_view shell);

// The full path of `executable`: a bare name is searched in the absolute
// directories of `user_path` (relative entries such as "" or "." are
// skipped); an absolute path is checked alone; a relative path holding "/"
// gives none. A candidate counts when it is, following links, a regular file
// with any execute bit set; the path returned is the candidate's own (a
// link is not resolved). Invalid UTF-8 is shown with U+FFFD.
std::optional<std::string> executable_path(std::string_view executable);

// The same along `search_path` instead of `user_path`.
std::optional<std::string> executable_path_in(std::string_view executable,
                                              std::string_view search_path);

}  // namespace vantrel::agents
