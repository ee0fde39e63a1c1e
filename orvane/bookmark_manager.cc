#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "libs/base/spin_lock.h"

namespace orvane {
namespace {

using List = std::vector<std::string>;

// Every query both reads and updates the bookmarks, from every thread. The list is kept sorted
// and free of duplicates, so an update costs a few comparisons per bookmark held, and every change
// of it counts in a version. Each thread keeps a copy of the list it last saw, with the manager and
// version it came from; while the version is unchanged, a read copies that and an update that
// changes nothing (the usual case while the queries write nothing) returns at once, so neither
// writes to a line that the other threads read. Otherwise each is one short hold of the lock,
// without an allocation in the steady state: a read copies the list into room made before the
// lock is taken, an update changes the list in place.
class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<List> GetBookmarks(const base::Context&) override {
    List copy;
    CopyInto(copy);
    return copy;
  }

  base::Error GetBookmarksInto(const base::Context&, List& into) override {
    CopyInto(into);
    return base::Error();
  }

  base::Error UpdateBookmarks(const base::Context&, const List& previous,
                              const List& current) override {
    Update(previous, current);
    return base::Error();
  }

  base::Error UpdateBookmark(const base::Context&, const List& previous,
                             const std::string& current) override {
    Update(previous, std::span<const std::string>(&current, 1));
    return base::Error();
  }

 private:
  // The list as a thread last saw it. A manager's id is never reused, so a copy of a manager that
  // is gone matches no other.
  struct Seen {
    uint64_t manager = 0;
    uint64_t version = 0;
    List bookmarks;
  };
  static thread_local Seen seen_;

  static uint64_t NewId() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // The calling thread's copy, brought up to date.
  const List& Current() {
    Seen& seen = seen_;
    if (seen.manager == id_ && seen.version == version_.load(std::memory_order_acquire)) {
      return seen.bookmarks;
    }
    seen.bookmarks.reserve(size_.load(std::memory_order_relaxed));
    std::lock_guard lock(mutex_);
    RememberLocked(seen);
    return seen.bookmarks;
  }

  // Under the lock.
  void RememberLocked(Seen& seen) const {
    seen.bookmarks.assign(bookmarks_.begin(), bookmarks_.end());
    seen.manager = id_;
    seen.version = version_.load(std::memory_order_relaxed);
  }

  void CopyInto(List& into) {
    const List& current = Current();
    into.assign(current.begin(), current.end());
  }

  void Update(const List& previous, std::span<const std::string> current) {
    if (current.empty()) return;
    // What a session sends is a list this manager gave it, so it is sorted already.
    List sorted_previous;
    const List* drop = &previous;
    if (!std::is_sorted(previous.begin(), previous.end())) {
      sorted_previous = previous;
      std::sort(sorted_previous.begin(), sorted_previous.end());
      drop = &sorted_previous;
    }
    // A list that is sorted and free of duplicates can take the place of the one held as it
    // stands.
    const bool current_set =
        std::adjacent_find(current.begin(), current.end(), std::greater_equal<>()) == current.end();
    auto same = [](std::span<const std::string> a, const List& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    // The usual update replaces all that is held (the list the session was given, unchanged
    // since). When the new list is that list again, nothing changes.
    if (current_set) {
      const List& seen = Current();
      if (same(*drop, seen) && same(current, seen)) return;
    }

    std::lock_guard lock(mutex_);
    if (current_set && same(*drop, bookmarks_)) {
      // The new list is copied over the old one, whose texts keep their storage.
      if (same(current, bookmarks_)) return;
      bookmarks_.assign(current.begin(), current.end());
    } else {
      if (!drop->empty()) {
        std::erase_if(bookmarks_, [drop](const std::string& b) {
          return std::binary_search(drop->begin(), drop->end(), b);
        });
      }
      for (const std::string& b : current) {
        auto at = std::lower_bound(bookmarks_.begin(), bookmarks_.end(), b);
        if (at == bookmarks_.end() || *at != b) bookmarks_.insert(at, b);
      }
    }
    size_.store(bookmarks_.size(), std::memory_order_relaxed);
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // This thread's next read finds the list it just made.
    RememberLocked(seen_);
  }

  const uint64_t id_ = NewId();
  base::SpinMutex mutex_;
  List bookmarks_;  // sorted, free of duplicates; guarded by mutex_
  // Counts the changes of bookmarks_: written under mutex_, read without it to check a thread's
  // copy.
  std::atomic<uint64_t> version_{0};
  // The list's size, for the room a read makes before it takes the lock.
  std::atomic<size_t> size_{0};
};

thread_local SetBookmarkManager::Seen SetBookmarkManager::seen_;

}  // namespace

base::Error BookmarkManager::GetBookmarksInto(const base::Context& ctx, List& into) {
  KIV_ASSIGN_OR_RETURN(into, GetBookmarks(ctx));
  return base::Error();
}

base::Error BookmarkManager::UpdateBookmark(const base::Context& ctx, const List& previous,
                                            const std::string& current) {
  return UpdateBookmarks(ctx, previous, List{current});
}

std::shared_ptr<BookmarkManager> NewBookmarkManager() {
  return std::make_shared<SetBookmarkManager>();
}

}  // namespace orvane
