#include "orvane/bookmark_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>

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

// Every query both reads and updates the bookmarks, from every thread, so nothing is done while
// others are held up but copying or swapping a pointer: the list it points to is never changed,
// an update builds its successor aside and installs it only if no other update came first (else
// it starts again from the newer list). The atomic pointer's own lock only spins, never sleeps.
class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<List> GetBookmarks(const base::Context&) override { return *bookmarks_.load(); }

  base::Error UpdateBookmarks(const base::Context&, const List& previous,
                              const List& current) override {
    if (current.empty()) return base::Error();
    // A failed exchange loads the newer list into `seen`; the replaced one is freed with it.
    std::shared_ptr<const List> seen = bookmarks_.load();
    for (;;) {
      auto next = std::make_shared<const List>(Replace(*seen, previous, current));
      if (bookmarks_.compare_exchange_weak(seen, std::move(next))) return base::Error();
    }
  }

 private:
  std::atomic<std::shared_ptr<const List>> bookmarks_{std::make_shared<const List>()};
};

}  // namespace

std::shared_ptr<BookmarkManager> NewBookmarkManager() {
  return std::make_shared<SetBookmarkManager>();
}

}  // namespace orvane
