#pragma once
// Restart in place: the running application replaces its own image with a
// fresh start of the executable, keeping its pid.
//
// Because the pid stays, the watchdog would see no end of its parent; so the
// image ends its own watchdog first, and the new image takes the gateway lock
// again and starts a watchdog of its own. There is never a moment with two
// watchdogs or with two applications holding one port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantrel::lifecycle {

// Remembers this start: the executable's path (read from /proc/self/exe now,
// as a replaced file would later read as deleted) and the arguments. Call it
// first thing in main, right before `watchdog_entry`: it marks the program
// as one that can serve as its own watchdog.
void record_start(int argc, const char* const* argv);

// What `record_start` kept; the path is empty when it could not be read.
const std::filesystem::path& start_executable();
const std::vector<std::string>& start_arguments();

// Ends this image's watchdog (by its pid), marks every descriptor
// close-on-exec, and executes the path recorded at start with the same
// arguments and environment: an updated executable that has replaced that
// file runs. Returns only on failure, after starting a new watchdog for the
// old one (when there was one).
[[nodiscard]] Result<void> restart_in_place();

}  // namespace vantrel::lifecycle
