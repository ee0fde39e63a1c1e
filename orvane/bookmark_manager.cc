#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <mutex>

namespace orvane {
namespace {

using List = std::vector<std::string>;

// `seen` without `previous`, with `current`: sorted and free of duplicates.
List Replace(const List& seen, const List& previous, const List& current) {
  List next;
  next.reserve(seen.size() + current.size());
  for (const std::string& b : seen) {
    if (std::find(previous.begin(), previous.end(), b) == previous.end()) next.push_back(b);
  }
  next.insert(next.end(), current.begin(), current.end());
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return next;
}

// Every query both reads and updates the bookmarks, from every thread, so the lock is held only to
// copy or swap a pointer: the list it points to is never changed, an update builds its successor
// outside the lock and installs it only if no other update came first (else it starts again from
// the newer list).
class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<List> GetBookmarks(const base::Context&) override { return *Current(); }

  base::Error UpdateBookmarks(const base::Context&, const List& previous,
                              const List& current) override {
    if (current.empty()) return base::Error();
    for (;;) {
      // Declared before the lock, so the replaced list is freed after it is released.
      std::shared_ptr<const List> seen = Current();
      auto next = std::make_shared<const List>(Replace(*seen, previous, current));
      std::lock_guard lock(mutex_);
      if (bookmarks_ == seen) {
        bookmarks_ = std::move(next);
        return base::Error();
      }
    }
  }

 private:
  std::shared_ptr<const List> Current() {
    std::lock_guard lock(mutex_);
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
