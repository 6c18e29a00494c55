/*
 * Answers the page's check, install and close requests by driving a shared updater and turning its
 * results into compact JSON. Closing is answered on the caller's thread, while checking and
 * installing run on detached threads that hold their own reference to the updater, so they can
 * finish after this object is gone. Arguments are read before a thread starts, because the
 * caller's JSON object is only borrowed for the call.
 */
#include "shell/updater_operations.hpp"

#include <boost/json.hpp>
#include <thread>

#include "common/json.hpp"
#include "common/version.hpp"
#include "lib/bridge.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lifecycle/restart.hpp"

namespace vantrel::shell {

namespace bj = boost::json;
namespace bridge = lib::bridge;

namespace {

// Accepts integers from 1 to 4294967295. Zero, negatives, strings and floating-point numbers such
// as 3.0 give none, which the callers turn into an argument error.
std::optional<std::uint32_t> handle_of(const bj::object& args) {
  const auto* rid = args.if_contains("rid");
  if (!rid) return std::nullopt;
  if (rid->is_int64() && rid->as_int64() > 0 && rid->as_int64() <= UINT32_MAX)
    return static_cast<std::uint32_t>(rid->as_int64());
  if (rid->is_uint64() && rid->as_uint64() > 0 && rid->as_uint64() <= UINT32_MAX)
    return static_cast<std::uint32_t>(rid->as_uint64());
  return std::nullopt;
}

// Unwraps the page's channel reference: with key "onEvent", {"onEvent": {"__channel": 7}} gives 7.
// Zero is a valid number here, unlike for a handle. A missing or malformed reference gives none,
// and the installation then runs without progress.
std::optional<std::uint64_t> channel_of(const bj::object& args, std::string_view key) {
  const auto* ref = args.if_contains(key);
  const auto* object = ref ? ref->if_object() : nullptr;
  const auto* id = object ? object->if_contains(bridge::kChannelKey) : nullptr;
  if (!id) return std::nullopt;
  if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
  if (id->is_uint64()) return id->as_uint64();
  return std::nullopt;
}

bj::value event_message(const updater::DownloadEvent& event) {
  using Kind = updater::DownloadEvent::Kind;
  switch (event.kind) {
    case Kind::started: {
      // Stays null when the server named no length, so the page finds the key in either case.
      bj::value length = nullptr;
      if (event.content_length) length = *event.content_length;
      return bj::object{{"event", "Started"}, {"data", bj::object{{"contentLength", length}}}};
    }
    case Kind::progress:
      return bj::object{{"event", "Progress"},
                        {"data", bj::object{{"chunkLength", event.chunk_length}}}};
    case Kind::finished:
      break;
  }
  return bj::object{{"event", "Finished"}};
}

std::string compact(const bj::value& value) {
  std::string out;
  json::write_to(out, value);
  return out;
}

}  // namespace

UpdaterOperations::UpdaterOperations(updater::Config config)
    : updater_(std::make_shared<updater::Updater>(std::move(config))) {}

bool UpdaterOperations::handles(std::string_view name) {
  return name == bridge::kUpdaterCheck || name == bridge::kUpdaterInstall ||
         name == bridge::kUpdaterClose;
}

void UpdaterOperations::run(std::string_view name, const bj::object& args, Progress progress,
                            Reply reply) {
  if (name == bridge::kUpdaterClose) {
    auto handle = handle_of(args);
    if (!handle)
      return reply(fail("invalid args `rid` for command `updater_close`: expected a resource id"));
    // An unknown or already closed handle is no failure: closing is idempotent.
    updater_->close(*handle);
    return reply(std::string("null"));
  }
  if (name == bridge::kUpdaterCheck) {
    // The closure owns the updater reference and the reply; nothing in it may refer to `this`,
    // which the detached thread can outlive.
    std::thread([updater = updater_, reply = std::move(reply)] {
      auto found = updater->check();
      if (!found) return reply(fail(found.error()));
      // A successful check that found nothing is answered with null, distinct from the error
      // above.
      if (!*found) return reply(std::string("null"));
      const auto& update = **found;
      reply(compact(bj::object{{"version", update.version},
                               {"date", nullptr},
                               {"body", update.notes},
                               {"rid", update.handle}}));
    }).detach();
    return;
  }
  if (name == bridge::kUpdaterInstall) {
    auto handle = handle_of(args);
    if (!handle)
      return reply(
          fail("invalid args `rid` for command `updater_install`: expected a resource id"));
    auto channel = channel_of(args, "onEvent");
    std::thread([updater = updater_, handle = *handle, channel, progress = std::move(progress),
                 reply = std::move(reply)] {
      // The callback borrows the thread closure's `channel` and `progress`, so it may be called
      // only while download_and_install is running. That also puts its messages ahead of the reply
      // below.
      auto done = updater->download_and_install(handle, [&](const updater::DownloadEvent& event) {
        if (channel && progress) progress(*channel, event_message(event));
      });
      if (!done) return reply(fail(done.error()));
      reply(std::string("null"));
    }).detach();
    return;
  }
  reply(fail(lib::command_not_found(name)));
}

updater::Config updater_config() {
  const lib::AppContext& context = lib::app_context();
  updater::Config config;
  config.endpoint = std::string(context.updater.endpoint);
  config.public_key = std::string(context.updater.public_key);
  config.current_version = std::string(kVersion);
  config.executable = lifecycle::start_executable();
  // Applied after the fields are filled, since an assignment made later would undo what it
  // changes.
  updater::apply_test_overrides(config);
  return config;
}

}  // namespace vantrel::shell
