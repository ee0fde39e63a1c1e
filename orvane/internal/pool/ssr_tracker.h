// SsrTracker: counts the pool's open connections with and without server-side routing, so that
// the pool can switch the home-database cache on exactly while every open connection reports it
// and there is at least one.
//
// Thread safety: the counters are atomic; any thread may call any operation.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::pool {

class SsrTracker {
 public:
  void AddConnection(bool ssr_enabled) { Counter(ssr_enabled).fetch_add(1); }
  void RemoveConnection(bool ssr_enabled) { Counter(ssr_enabled).fetch_sub(1); }
  bool SsrEnabled() const {
    return ssr_enabled_count_.load() > 0 && ssr_disabled_count_.load() == 0;
  }

 private:
  std::atomic<uint64_t>& Counter(bool ssr_enabled) {
    return ssr_enabled ? ssr_enabled_count_ : ssr_disabled_count_;
  }
  std::atomic<uint64_t> ssr_enabled_count_{0};
  std::atomic<uint64_t> ssr_disabled_count_{0};
};

}  // namespace orvane::pool
