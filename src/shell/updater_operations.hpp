#pragma once
// The page's updater operations ("shell:updater_check", "shell:updater_install"
// and "shell:updater_close"; lib/bridge.hpp) over the signed updater, the same
// in the desktop window and over loopback HTTP.
//
// A check takes up to its time-out and a download as long as the network
// needs, so both run on a thread of their own and answer through the reply;
// neither GTK's loop nor the run time's workers wait for them. Progress of an
// installation goes to the call's channel ("onEvent") as
// {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}} and {"event": "Finished"},
// always before the answer.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "updater/updater.hpp"

namespace vantrel::shell {

class UpdaterOperations {
 public:
  // channel: the number the page chose for the call's progress channel.
  using Progress = std::function<void(std::uint64_t channel, boost::json::value message)>;
  // The compact JSON answer, or the error. Called exactly once, from any thread.
  using Reply = std::function<void(Result<std::string>)>;

  explicit UpdaterOperations(updater::Config config);

  // Whether `name` is one of the three operations.
  static bool handles(std::string_view name);

  // Starts the operation; `reply` (and `progress` before it) may run on
  // another thread. Bad arguments are answered at once.
  void run(std::string_view name, const boost::json::object& args, Progress progress, Reply reply);

 private:
  std::shared_ptr<updater::Updater> updater_;
};

// The updater's settings for this build: the endpoint and key of the
// application context, the running version and the executable recorded at
// start (lifecycle::record_start).
updater::Config updater_config();

}  // namespace vantrel::shell
