#pragma once
// What the command layer and the safe quit need of the transport that
// carries the page: the desktop window or the loopback UI server. Each
// transport implements it once.
//
// Threads: every member may be called from any thread and returns without
// waiting for the page; the transport carries the request out on its own
// thread.

#include <boost/json/value.hpp>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::lib {

class Shell {
 public:
  virtual ~Shell() = default;

  // "window" or "http" (bridge.hpp).
  virtual std::string_view kind() const = 0;
  // Sends an event to the page; kept for the next listener while nobody
  // listens (events.hpp).
  virtual void emit(std::string_view event, boost::json::value payload) = 0;
  // Brings the main window to the front; nothing without a window.
  virtual void show_main() = 0;
  // Ends the process with `status` once the transport has closed down.
  // Called after the safe quit has finished, or for a plain exit.
  virtual void request_exit(int status) = 0;
  // Opens `url` in the system's browser when it is one of the allowed
  // addresses; refused otherwise.
  [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
};

}  // namespace vantrel::lib
