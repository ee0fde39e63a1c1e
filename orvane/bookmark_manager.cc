#include "orvane/bookmark_manager.h"

#include <mutex>

#include "orvane/internal/collections/set.h"

namespace orvane {
namespace {

class SetBookmarkManager final : public BookmarkManager {
 public:
  base::Result<std::vector<std::string>> GetBookmarks(const base::Context&) override {
    std::lock_guard lock(mutex_);
    return bookmarks_.Values();
  }

  base::Error UpdateBookmarks(const base::Context&, const std::vector<std::string>& previous,
                              const std::vector<std::string>& current) override {
    if (current.empty()) return base::Error();
    std::lock_guard lock(mutex_);
    bookmarks_.RemoveAll(previous);
    bookmarks_.AddAll(current);
    return base::Error();
  }

 private:
  // A plain mutex: every query both reads and updates the set, and each hold is short, so a
  // reader-writer lock only adds the cost of its own bookkeeping.
  std::mutex mutex_;
  collections::Set bookmarks_;
};

}  // namespace

std::shared_ptr<BookmarkManager> NewBookmarkManager() {
  return std::make_shared<SetBookmarkManager>();
}

}  // namespace orvane
