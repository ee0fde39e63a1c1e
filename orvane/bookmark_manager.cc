#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "libs/base/spin_lock.h"

namespace orvane {
namespace {

using List = std::vector<std::string>;

// Whether the sorted list `held` holds `b`: a binary search that compares each text once.
bool Holds(const List& held, const std::string& b) {
  size_t low = 0, high = held.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int order = held[mid].compare(b);
    if (order == 0) return true;
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return false;
}

// Whether replacing `previous` by `current` in `held` (sorted, free of duplicates) leaves it as it
// is: every new bookmark is held already, and every previous one that is held is also new. When
// the server hands a transaction the bookmark it began with, this is the usual case.
bool ChangesNothing(const List& held, const List& previous, const List& current) {
  for (const std::string& b : current) {
    if (!Holds(held, b)) return false;
  }
  for (const std::string& b : previous) {
    if (std::find(current.begin(), current.end(), b) == current.end() && Holds(held, b)) {
      return false;
    }
  }
  return true;
}

// A thread's copy of the list of the manager it read last, and the version it was copied at.
struct ThreadCopy {
  uint64_t manager = 0;  // the manager's id; 0: none
  uint64_t version = 0;
  List bookmarks;  // sorted, free of duplicates
};

thread_local ThreadCopy thread_copy;

// Ids are never reused, so a thread's copy can never be taken for the list of a later manager
// made at the same address.
std::atomic<uint64_t> next_manager_id{1};

// Every query both reads and updates the bookmarks, from every thread, and nearly always changes
// nothing: it began with the one bookmark held and ended with it again. So the list carries a
// version that each change bumps under the lock, and each thread keeps a copy of the list as of
// a version. A thread whose copy is current reads from the copy and decides an update that
// changes nothing without the lock; the only thing it touches that other threads share is the
// version, which is written only when the list changes, on a cache line of its own. A change
// takes the lock, edits the list in place (sorted and free of duplicates, so an update costs a
// few comparisons per bookmark held) and refreshes the updating thread's copy.
class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<List> GetBookmarks(const base::Context&) override {
    ThreadCopy& copy = thread_copy;
    if (!IsCurrent(copy)) {
      base::LockSpinning(mutex_);
      std::lock_guard lock(mutex_, std::adopt_lock);
      Refresh(copy);
    }
    return copy.bookmarks;
  }

  base::Error UpdateBookmarks(const base::Context&, const List& previous,
                              const List& current) override {
    if (current.empty()) return base::Error();
    ThreadCopy& copy = thread_copy;
    if (IsCurrent(copy) && ChangesNothing(copy.bookmarks, previous, current)) return base::Error();
    // What a session sends is a list this manager gave it, so it is sorted already.
    List sorted_previous;
    const List* drop = &previous;
    if (!std::is_sorted(previous.begin(), previous.end())) {
      sorted_previous = previous;
      std::sort(sorted_previous.begin(), sorted_previous.end());
      drop = &sorted_previous;
    }
    base::LockSpinning(mutex_);
    std::lock_guard lock(mutex_, std::adopt_lock);
    if (!ChangesNothing(bookmarks_, *drop, current)) {
      if (!drop->empty()) {
        std::erase_if(bookmarks_, [drop](const std::string& b) {
          return std::binary_search(drop->begin(), drop->end(), b);
        });
      }
      for (const std::string& b : current) {
        auto at = std::lower_bound(bookmarks_.begin(), bookmarks_.end(), b);
        if (at == bookmarks_.end() || *at != b) bookmarks_.insert(at, b);
      }
      // Every thread's copy is now out of date; each finds so at its next look and takes the
      // lock for the new list.
      version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    Refresh(copy);
    return base::Error();
  }

 private:
  bool IsCurrent(const ThreadCopy& copy) const {
    return copy.manager == id_ && copy.version == version_.load(std::memory_order_acquire);
  }

  // Called with mutex_ held. The copy keeps its storage, so it allocates only when it grows.
  void Refresh(ThreadCopy& copy) const {
    copy.bookmarks.assign(bookmarks_.begin(), bookmarks_.end());
    copy.version = version_.load(std::memory_order_relaxed);
    copy.manager = id_;
  }

  std::mutex mutex_;
  List bookmarks_;  // sorted, free of duplicates; guarded by mutex_
  // Bumped under mutex_ whenever bookmarks_ changes. It and the id are read by every query
  // without the lock, so they have a line of their own that the lock's writes do not disturb.
  alignas(64) std::atomic<uint64_t> version_{0};
  const uint64_t id_ = next_manager_id.fetch_add(1, std::memory_order_relaxed);
};

}  // namespace

std::shared_ptr<BookmarkManager> NewBookmarkManager() {
  return std::make_shared<SetBookmarkManager>();
}

}  // namespace orvane
