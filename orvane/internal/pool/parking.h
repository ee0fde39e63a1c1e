// Parking: the places where threads leave the connections they give back to the pool, so that the
// same thread's next borrow takes its connection back without the pool's lock, and without writing
// a line that other threads write. Each thread has a place of its own (threads beyond the number of
// places share them); any thread may take a connection from any place.
//
// A place is empty, full (a connection and where it was lent from), or in use for the few
// instructions in which one thread fills it, empties it or looks at what it holds; no thread
// blocks while it holds a place in use. A thread that must see every parked connection (the
// pool's close, a server's closing, a borrower about to queue) waits out a place in use; an
// opportunistic look passes it over.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/base/spin_lock.h"
#include "orvane/internal/pool/server.h"

namespace orvane::pool {

// Where a connection was lent from: its server's record, the record's key, and the pool's count of
// closings at that time. A parked connection stays registered as lent, so its record (and the
// key) live as long as it is parked.
struct Lent {
  Server* server = nullptr;
  const std::string* name = nullptr;
  uint64_t closings = 0;
};

class Parking {
 public:
  static constexpr size_t kPlaces = 32;

  // The calling thread's place: threads take places in the order they first ask.
  static size_t OwnPlace() {
    static std::atomic<size_t> next{0};
    thread_local const size_t own = next.fetch_add(1, std::memory_order_relaxed) % kPlaces;
    return own;
  }

  // Leaves `conn` at `place`; false (conn kept) when the place is not empty.
  bool Put(size_t place, ConnectionPtr& conn, const Lent& lent) {
    Place& p = places_[place % kPlaces];
    int empty = kEmpty;
    if (!p.state.compare_exchange_strong(empty, kInUse)) return false;
    p.conn = std::move(conn);
    p.lent = lent;
    p.state.store(kFull);
    return true;
  }

  // The connection at `place` when `match(conn, lent)` holds for it, else null. `wait_out`: a place
  // in use is waited out rather than passed over.
  template <typename Match>
  ConnectionPtr Take(size_t place, bool wait_out, Match match, Lent& lent) {
    Place& p = places_[place % kPlaces];
    if (!Hold(p, wait_out)) return nullptr;
    if (!match(p.conn, p.lent)) {
      p.state.store(kFull);
      return nullptr;
    }
    lent = p.lent;
    ConnectionPtr conn = std::move(p.conn);
    p.state.store(kEmpty);
    return conn;
  }

  // Take over every place, starting from `place`.
  template <typename Match>
  ConnectionPtr TakeAny(size_t place, bool wait_out, Match match, Lent& lent) {
    for (size_t i = 0; i < kPlaces; ++i) {
      if (ConnectionPtr conn = Take(place + i, wait_out, match, lent)) return conn;
    }
    return nullptr;
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kFull = 1;
  static constexpr int kInUse = 2;

  struct alignas(64) Place {
    std::atomic<int> state{kEmpty};
    ConnectionPtr conn;  // set while full; touched only by the thread that holds the place in use
    Lent lent;
  };

  // Makes a full place in use; false when it is empty (or in use, unless `wait_out`). The holder
  // of a place in use is a few instructions from done, unless it was preempted; it never blocks,
  // so the wait ends.
  static bool Hold(Place& p, bool wait_out) {
    bool held = false;
    auto settled = [&] {
      int state = p.state.load();
      if (state == kInUse) return !wait_out;
      if (state != kFull) return true;
      // Lost to another thread: look again.
      held = p.state.compare_exchange_strong(state, kInUse);
      return held;
    };
    while (!base::SpinToAcquire(settled)) {
    }
    return held;
  }

  std::array<Place, kPlaces> places_;
};

}  // namespace orvane::pool
