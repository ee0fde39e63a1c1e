// Cache: the driver's map from a user identity to the name of that user's home database, so that a
// session opened without a database can go to the servers of its home database at once.
//
// Keys come from ComputeKey; they hold user names and bearer credentials and so exist only in
// memory: they are compared, never logged, stored or sent. The cache starts switched off; the pool
// switches it on and off with SetEnabled according to whether its connections support server-side
// routing. Get finds nothing while it is off; Set stores either way. When an insert takes the cache
// past its maximum size, the least recently used entries are dropped in one batch.
//
// Thread safety: every operation may be called from any thread; one readers-writer lock guards the
// entries, and the switch is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/internal/auth/token.h"

namespace orvane::homedb {

// The size the driver creates its cache with.
inline constexpr int DefaultCacheMaxSize = 1000;

class Cache {
 public:
  using Clock = std::function<base::Clock::time_point()>;

  // Use NewCache.
  Cache(int max_size, int prune_factor, Clock clock);

  // The home database stored under `key`, when the cache is switched on and holds the key; a hit
  // counts as a use of the entry.
  std::pair<std::string, bool> Get(std::string_view key);
  // Stores `database` under `key`, replacing an earlier entry, then prunes.
  void Set(const std::string& key, std::string database);
  void SetEnabled(bool enabled);
  bool IsEnabled() const;

  // The key of a session's identity: its impersonated user, else its own token (null when the
  // session uses the driver's token manager). Fails only when the token has an entry with no JSON
  // form.
  base::Result<std::string> ComputeKey(std::string_view impersonated_user,
                                       const internal::auth::Token* token) const;

  int max_size() const { return max_size_; }
  int prune_factor() const { return prune_factor_; }
  size_t size() const;

 private:
  struct Entry {
    std::string database;
    base::Clock::time_point last_used;
  };

  void Prune();  // under the write lock

  const int max_size_;
  const int prune_factor_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
  // Read and switched without the lock: the pool sets it on every borrow and return.
  std::atomic<bool> enabled_{false};
};

// Fails with the UsageError "Maximum cache size must be greater than 0" when max_size is not
// positive. `clock` replaces the steady clock (tests).
base::Result<std::shared_ptr<Cache>> NewCache(int max_size, Cache::Clock clock = nullptr);

}  // namespace orvane::homedb
