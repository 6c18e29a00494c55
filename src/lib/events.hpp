#pragma once
// Events from the back end to the page.
//
// An event raised while nobody listens is kept for the next listener, so a
// failure reported at start (before the page has loaded) is not lost; at
// most `kKeptEvents` are kept, the oldest dropped first. The next listener
// receives them, in the order they were raised, before any later event, and
// they are then gone: a second listener does not see them again.
//
// Threads: every member may be called from any thread. Listeners are called
// under the hub's mutex, one event at a time and in order; they must not
// block and must not call back into the hub.

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vantrel::lib {

struct Event {
  std::string name;
  boost::json::value payload;
};

class Events {
 public:
  static constexpr std::size_t kKeptEvents = 32;
  using Listener = std::function<void(const Event&)>;

  void emit(std::string name, boost::json::value payload);
  // Registers `listener` and hands it the kept events first. Returns the id
  // for `unlisten`.
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Listener> listeners_;  // guarded by mutex_
  std::deque<Event> kept_;                       // guarded by mutex_; only while no listener
  std::uint64_t next_id_ = 1;                    // guarded by mutex_
};

}  // namespace vantrel::lib
