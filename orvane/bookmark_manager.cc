#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>

#include "libs/base/spin_lock.h"

namespace orvane {
namespace {

using List = std::vector<std::string>;

// Every query both reads and updates the bookmarks, from every thread, so each is one short hold
// of the lock (tried a moment before sleeping on it) without a shared count to touch or an
// allocation in the steady state: a read copies the list into room made before the lock is
// taken, an update changes the list in place. The list is kept sorted and free of duplicates, so
// an update costs a few comparisons per bookmark held.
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
  void CopyInto(List& into) {
    into.reserve(size_.load(std::memory_order_relaxed));
    std::lock_guard lock(mutex_);
    into.assign(bookmarks_.begin(), bookmarks_.end());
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
    std::lock_guard lock(mutex_);
    // The usual update replaces all that is held (the list the session was given, unchanged
    // since): the new list is copied over the old one, whose texts keep their storage.
    if (current_set &&
        std::equal(drop->begin(), drop->end(), bookmarks_.begin(), bookmarks_.end())) {
      bookmarks_.assign(current.begin(), current.end());
      size_.store(bookmarks_.size(), std::memory_order_relaxed);
      return;
    }
    if (!drop->empty()) {
      std::erase_if(bookmarks_, [drop](const std::string& b) {
        return std::binary_search(drop->begin(), drop->end(), b);
      });
    }
    for (const std::string& b : current) {
      auto at = std::lower_bound(bookmarks_.begin(), bookmarks_.end(), b);
      if (at == bookmarks_.end() || *at != b) bookmarks_.insert(at, b);
    }
    size_.store(bookmarks_.size(), std::memory_order_relaxed);
  }

  base::SpinMutex mutex_;
  List bookmarks_;  // sorted, free of duplicates
  // The list's size, for the room a read makes before it takes the lock.
  std::atomic<size_t> size_{0};
};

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
