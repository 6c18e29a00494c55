#pragma once
// The shell as the loopback UI server provides it: no window, events to the
// page's event streams, exit by stopping the run time.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/events.hpp"
#include "lib/shell.hpp"

namespace vantrel::shell {

class HttpShell final : public lib::Shell {
 public:
  // `exit` ends the process's run with the given status; it is called at
  // most once. `allowed_urls` are the addresses `open_url` accepts.
  HttpShell(std::function<void(int status)> exit, std::vector<std::string> allowed_urls);

  std::string_view kind() const override;
  void emit(std::string_view event, boost::json::value payload) override;
  // There is no window to show.
  void show_main() override {}
  void request_exit(int status) override;
  // Over HTTP the page opens the address itself (in the browser it runs
  // in); this only checks that it is one of the allowed ones.
  [[nodiscard]] Result<void> open_url(std::string_view url) override;

  lib::Events& events() { return events_; }

 private:
  lib::Events events_;
  std::function<void(int)> exit_;
  std::once_flag exit_once_;
  std::vector<std::string> allowed_urls_;
};

}  // namespace vantrel::shell
