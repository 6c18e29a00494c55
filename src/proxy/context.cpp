/*
 * Guards one hash map with a mutex; find returns shared ownership, so a route stays usable after
 * another request replaces or clears it.
 */
#include "proxy/context.hpp"

namespace vantrel::proxy {

std::shared_ptr<const ResolvedRoute> SessionRoutes::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second;
}

void SessionRoutes::insert(std::string key, std::shared_ptr<const ResolvedRoute> route) {
  std::lock_guard lock(mutex_);
  // Tested before the key is looked up, so replacing a key in a full map drops the other 4095 too.
  if (routes_.size() >= kMaxEntries) routes_.clear();
  routes_.insert_or_assign(std::move(key), std::move(route));
}

void SessionRoutes::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  routes_.erase(key);
}

std::size_t SessionRoutes::size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

}  // namespace vantrel::proxy
