/*
 * An exit request becomes an ordered shutdown here, driven by two flags and one detached task. The
 * first request sets EXIT_PENDING and spawns the task, which awaits safe_stop. On success
 * EXIT_READY is set before the shell is asked to exit, so that the exit it triggers gets through
 * exit_request_passes. A failure clears EXIT_PENDING, which lets a later request try again.
 */
#include "lib/safe_quit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <vector>

#include "lib/startup.hpp"
#include "platform/paths.hpp"
#include "proxy/slot.hpp"

namespace vantrel::lib {

namespace asio = boost::asio;

std::atomic<bool> EXIT_PENDING{false};
std::atomic<bool> EXIT_READY{false};

bool exit_request_passes(int code) {
  return code == kRestartExitCode || EXIT_READY.load();
}

asio::awaitable<Result<void>> safe_stop(const CommandContext& context) {
  proxy::Slot::Lock lock = co_await context.slot->lock();
  const std::uint16_t port = context.state.store->read().port;
  const std::filesystem::path home = platform::home_dir();
  if (home.empty()) co_return fail("Cannot locate home directory");
  if (context.agents.restore_gateway_at) {
    auto restore = [restore = context.agents.restore_gateway_at, port,
                    home]() -> asio::awaitable<Result<void>> { co_return restore(port, home); };
    Result<void> restored = fail("Restoring agent configurations stopped");
    // An exception from the restore becomes an ordinary failure, so it too returns before the
    // handle is taken out of the slot.
    try {
      restored = co_await asio::co_spawn(context.blocking, std::move(restore), asio::use_awaitable);
    } catch (const std::exception& e) {
      restored = fail(fmt::format("Restoring agent configurations stopped: {}", e.what()));
    }
    if (!restored) co_return fail(restored.error().message());
  }
  // An empty slot counts as success; otherwise a quit without a running gateway could not finish.
  if (!lock.handle()) co_return Result<void>{};
  proxy::ProxyHandle handle = std::move(*lock.handle());
  lock.handle().reset();
  co_await std::move(handle).stop();
  co_return Result<void>{};
}

void request_safe_exit(std::shared_ptr<const CommandContext> context) {
  if (EXIT_PENDING.exchange(true)) return;
  // The context is a parameter, not a capture: the coroutine frame keeps its parameters, while
  // this lambda object is gone once request_safe_exit returns.
  auto quit = [](std::shared_ptr<const CommandContext> ctx) -> asio::awaitable<void> {
    Result<void> stopped = co_await safe_stop(*ctx);
    if (stopped) {
      EXIT_READY.store(true);
      ctx->shell->request_exit(0);
      co_return;
    }
    EXIT_PENDING.store(false);
    ctx->shell->show_main();
    ctx->shell->emit(kLifecycleErrorEvent, boost::json::value(stopped.error().message()));
  };
  asio::io_context& io = *context->io;
  asio::co_spawn(io, quit(std::move(context)), asio::detached);
}

}  // namespace vantrel::lib
