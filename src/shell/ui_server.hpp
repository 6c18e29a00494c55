#pragma once
// The loopback UI server (`vantrel --serve-ui`): the page and the IPC of the
// desktop window over HTTP on 127.0.0.1, for machines without a display,
// browser tests and scripts.
//
// HTTP contract (the page's fetch shim is its client):
//
//   Every request: Host must be "127.0.0.1:{port}" or "localhost:{port}",
//   and an Origin, when present, "http://127.0.0.1:{port}" or
//   "http://localhost:{port}"; otherwise 403. No cross-origin headers are
//   ever sent.
//
//   GET /, GET /{asset}   the embedded page ("/" is "/index.html") with its
//                         Content-Security-Policy; 404 for unknown paths.
//
//   Requests under /ipc/ also need "Authorization: Bearer {token}" (the
//   token is printed at start in the page address's fragment,
//   "http://127.0.0.1:{port}/#token={token}"); without it, 403.
//
//   POST /ipc/{cmd}       body: the arguments, one JSON object (an empty
//                         body is {}); a progress channel inside it is
//                         written {"__channel": n}. Answer: 200,
//                         "application/x-ndjson", streamed: zero or more
//                         lines {"progress": value}, one per message of the
//                         call's channel, then exactly one line
//                         {"ok": value} or {"error": "message"}. An unknown
//                         name answers {"error": "Command {cmd} not found"}.
//                         {cmd} may also be a reserved shell operation
//                         ("shell:app_version"...; lib/bridge.hpp); the
//                         window operations do nothing and answer null.
//                         A body that is not a JSON object: 400. Bodies over
//                         64 MiB: 413.
//
//   POST /ipc/shell:restart   first writes {"progress": "restarting"}; then
//                         the process executes itself anew, which closes
//                         the connection without an answer line: that is
//                         the restart succeeding. Only a failed restart
//                         answers, with {"error": "message"}.
//
//   GET /ipc/events       200, "application/x-ndjson", streamed while the
//                         connection stays open: one line
//                         {"event": name, "payload": value} per event.
//                         Events raised while no stream was open are
//                         delivered first, in order, to the next stream.
//
// Lines end with "\n". Connections are kept alive between requests.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "lib/commands.hpp"
#include "lib/events.hpp"
#include "shell/http_operations.hpp"
#include "shell/updater_operations.hpp"

namespace boost::asio {
class io_context;
}

namespace vantrel::shell {

// One embedded file, decompressed.
struct Asset {
  std::string content_type;
  std::string body;
};
// The asset at `path` ("/index.html", "/assets/..."), or none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct UiServerOptions {
  AssetLookup assets;
  std::string content_security_policy;
  Restart restart;  // empty: the restart operation is refused
  // The updater operations; empty: they are refused.
  std::shared_ptr<UpdaterOperations> updater;
};

class UiServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves on `io` until
  // `stop`. `context->shell` must be the shell whose events are `events`;
  // both outlive the server.
  [[nodiscard]] static Result<std::shared_ptr<UiServer>> start(
      boost::asio::io_context& io, std::shared_ptr<const lib::CommandContext> context,
      lib::Events& events, UiServerOptions options);
  ~UiServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:{port}/#token={token}"
  std::string url() const;

  // Stops accepting connections and ends every open event stream. Calls in
  // progress finish on their own.
  void stop();

  struct State;

 private:
  explicit UiServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::shell
