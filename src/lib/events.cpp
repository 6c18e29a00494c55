/*
 * Delivers each event synchronously on the emitting thread, or queues it while no listener is
 * registered.
 */
#include "lib/events.hpp"

namespace vantrel::lib {

void Events::emit(std::string name, boost::json::value payload) {
  std::lock_guard lock(mutex_);
  Event event{std::move(name), std::move(payload)};
  if (listeners_.empty()) {
    if (kept_.size() == kKeptEvents) kept_.pop_front();
    kept_.push_back(std::move(event));
    return;
  }
  for (auto& [id, listener] : listeners_) listener(event);
}

std::uint64_t Events::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  // The mutex stays held from replay to registration, so no concurrent emit can slip a newer event
  // in between.
  for (const Event& event : kept_) listener(event);
  kept_.clear();
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Events::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace vantrel::lib
