#include "orvane/session_bookmarks.h"

#include <algorithm>
#include <utility>

#include "orvane/internal/collections/set.h"

namespace orvane {

SessionBookmarks::SessionBookmarks(std::shared_ptr<BookmarkManager> manager,
                                   std::vector<std::string> bookmarks)
    : manager_(std::move(manager)), bookmarks_(std::move(bookmarks)) {
  std::erase_if(bookmarks_, [](const std::string& b) { return b.empty(); });
}

base::Result<std::vector<std::string>> SessionBookmarks::GetBookmarks(
    const base::Context& ctx) const {
  collections::Set all;
  if (manager_) {
    KIV_ASSIGN_OR_RETURN(std::vector<std::string> managed, manager_->GetBookmarks(ctx));
    // Nothing of the session's own to add: a manager's list that is sorted and free of
    // duplicates (as the driver's own manager gives it) is the answer as it stands.
    if (bookmarks_.empty() && std::is_sorted(managed.begin(), managed.end()) &&
        std::adjacent_find(managed.begin(), managed.end()) == managed.end()) {
      return managed;
    }
    all.AddAll(managed);
  }
  all.AddAll(bookmarks_);
  return all.Values();
}

base::Error SessionBookmarks::ReplaceBookmarks(const base::Context& ctx,
                                               const std::vector<std::string>& previous,
                                               const std::string& bookmark) {
  if (bookmark.empty()) return base::Error();
  std::vector<std::string> current{bookmark};
  if (manager_) KIV_RETURN_IF_ERROR(manager_->UpdateBookmarks(ctx, previous, current));
  bookmarks_ = std::move(current);
  return base::Error();
}

void SessionBookmarks::ReplaceSessionBookmarks(const std::string& bookmark) {
  bookmarks_ = {bookmark};
}

}  // namespace orvane
