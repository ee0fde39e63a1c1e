#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "libs/base/spin_lock.h"

namespace orvane {
namespace {

using List = std::vector<std::string>;

// `seen` (sorted and free of duplicates) without `previous`, with `current`: sorted and free of
// duplicates. Linear in the sizes for a sorted `previous` (what a session sends is the list this
// manager gave it); the few bookmarks of `current` go in at their places.
List Replace(const List& seen, const List& previous, const List& current) {
  List sorted_previous;
  const List* drop = &previous;
  if (!std::is_sorted(previous.begin(), previous.end())) {
    sorted_previous = previous;
    std::sort(sorted_previous.begin(), sorted_previous.end());
    drop = &sorted_previous;
  }
  List next;
  next.reserve(seen.size() + current.size());
  std::set_difference(seen.begin(), seen.end(), drop->begin(), drop->end(),
                      std::back_inserter(next));
  for (const std::string& b : current) {
    auto at = std::lower_bound(next.begin(), next.end(), b);
    if (at == next.end() || *at != b) next.insert(at, b);
  }
  return next;
}

// Every query both reads and updates the bookmarks, from every thread, so the lock is held only to
// copy or swap a pointer (and is tried a moment before sleeping on it): the list it points to is
// never changed, an update builds its successor outside the lock and installs it only if no other
// update came first (else it starts again from the newer list).
class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<List> GetBookmarks(const base::Context&) override { return *Current(); }

  base::Error UpdateBookmarks(const base::Context&, const List& previous,
                              const List& current) override {
    if (current.empty()) return base::Error();
    std::shared_ptr<const List> seen = Current();
    for (;;) {
      auto next = std::make_shared<const List>(Replace(*seen, previous, current));
      // Lists are let go of after the lock is released: the replaced one stays in `next`.
      std::shared_ptr<const List> newer;
      {
        base::LockSpinning(mutex_);
        std::lock_guard lock(mutex_, std::adopt_lock);
        if (bookmarks_ == seen) {
          bookmarks_.swap(next);
          return base::Error();
        }
        newer = bookmarks_;
      }
      seen = std::move(newer);
    }
  }

 private:
  std::shared_ptr<const List> Current() {
    base::LockSpinning(mutex_);
    std::lock_guard lock(mutex_, std::adopt_lock);
    return bookmarks_;
  }

  std::mutex mutex_;
  std::shared_ptr<const List> bookmarks_ = std::make_shared<const List>();
};

}  // namespace

std::shared_ptr<BookmarkManager> NewBookmarkManager() {
  return std::make_shared<SetBookmarkManager>();
}

}  // namespace orvane
