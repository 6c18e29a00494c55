/*
 * Keeps keys read from a file in memory, one shared cache per file path, and drops them when the
 * file is replaced or goes missing. A caller asks find() first; on a miss it reads the key itself
 * and passes it to remember() with the ticket it was given. The ticket is the cache's generation,
 * which moves on at each emptying, so a key read before an emptying is not stored after it. One
 * mutex per cache guards all of this.
 */
#include "config/secret_cache.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vantrel::config {

namespace {

// OPENSSL_cleanse is used because a plain memset before freeing may be optimized away. It has to
// run before clear(), which sets the size to 0.
void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

struct SecretCache::State {
  std::mutex mutex;
  // By account; a cached none is an account with no key.
  std::map<std::string, std::optional<std::string>, std::less<>> keys;
  std::filesystem::path path;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file;  // device and inode filled from
  std::uint64_t generation = 0;                                 // changes when emptied
  std::optional<std::chrono::steady_clock::time_point> looked;  // last look at the file

  // The caller holds the mutex, or is the destructor, where no other owner is left.
  void clear_locked() {
    for (auto& [account, key] : keys) {
      if (key) wipe(*key);
    }
    keys.clear();
    ++generation;
  }
};

SecretCache::~SecretCache() {
  if (state_) state_->clear_locked();
}

SecretCache::State& SecretCache::state() {
  return *state_;
}

std::shared_ptr<SecretCache> SecretCache::of(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<SecretCache>> caches;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Spellings such as "/data/x/../keys" and "/data/keys" share one cache. The normalization is
  // purely textual, so symbolic links are not resolved.
  const std::string name = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard lock(mutex);
  std::erase_if(caches, [](const auto& entry) { return entry.second.expired(); });
  // The last owner may let go between the purge and this line, so the lock result still decides.
  if (auto cache = caches[name].lock()) return cache;
  auto cache = std::make_shared<SecretCache>();
  cache->state_ = std::make_unique<State>();
  cache->state_->path = name;
  caches[name] = cache;
  return cache;
}

SecretCache::Lookup SecretCache::find(std::string_view account) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Within kFileCheck of the last look the file is not examined, so a replacement can go unnoticed
  // for that long.
  if (s.looked && s.file && now - *s.looked < kFileCheck) {
    if (auto it = s.keys.find(account); it != s.keys.end())
      return Lookup{.cached = it->second, .ticket = 0};
    return Lookup{.cached = std::nullopt, .ticket = s.generation};
  }
  s.looked = now;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file;
  struct stat st {};
  if (::stat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }
  if (!file || file != s.file) {
    // Another file (or none): what was read from the old one does not hold.
    s.clear_locked();
    // While this is empty the shortcut above is skipped, so the next find() looks again at once.
    // The ticket handed out is one behind a generation that only grows, and so never matches.
    s.file = file;
    // Nothing is kept while the file is missing.
    return Lookup{.cached = std::nullopt, .ticket = file ? s.generation : s.generation - 1};
  }
  if (auto it = s.keys.find(account); it != s.keys.end())
    return Lookup{.cached = it->second, .ticket = 0};
  return Lookup{.cached = std::nullopt, .ticket = s.generation};
}

void SecretCache::remember(std::string_view account, std::optional<std::string> key,
                           std::uint64_t ticket) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // For example, find() gives ticket 1, forget() raises the generation to 2, and the late key is
  // wiped instead of stored.
  if (ticket != s.generation) {
    if (key) wipe(*key);
    return;
  }
  auto [it, inserted] = s.keys.try_emplace(std::string(account), std::nullopt);
  // Two callers that missed under the same ticket may both arrive here; the earlier copy is wiped
  // before being replaced.
  if (it->second) wipe(*it->second);
  it->second = std::move(key);
}

std::vector<std::string> SecretCache::forget() {
  State& s = state();
  std::vector<std::string> accounts;
  std::lock_guard lock(s.mutex);
  accounts.reserve(s.keys.size());
  // Names are collected before the emptying, and include accounts cached as having no key.
  for (const auto& [account, key] : s.keys) accounts.push_back(account);
  s.clear_locked();
  return accounts;
}

}  // namespace vantrel::config
