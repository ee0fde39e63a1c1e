#include "orvane/session_bookmarks.h"

#include <algorithm>
#include <utility>

#include "orvane/internal/collections/set.h"

namespace orvane {

SessionBookmarks::SessionBookmarks(std::shared_ptr<BookmarkManager> manager,
                                   std::vector<std::string> bookmarks)
    : manager_(std::move(manager)), configured_(std::move(bookmarks)) {
  std::erase_if(configured_, [](const std::string& b) { return b.empty(); });
}

base::Result<std::vector<std::string>> SessionBookmarks::GetBookmarks(
    const base::Context& ctx) const {
  std::vector<std::string> bookmarks;
  KIV_RETURN_IF_ERROR(GetBookmarksInto(ctx, bookmarks));
  return bookmarks;
}

base::Error SessionBookmarks::GetBookmarksInto(const base::Context& ctx,
                                               std::vector<std::string>& into) const {
  if (!manager_) {
    into.clear();
  } else {
    // The manager copies over what `into` holds, so texts keep their room too.
    KIV_RETURN_IF_ERROR(manager_->GetBookmarksInto(ctx, into));
    // A manager's list that is sorted and free of duplicates (as the driver's own manager gives
    // it) is the answer as it stands when the session has nothing of its own to add: no list, or
    // the one bookmark of its last transaction, which the manager was given then.
    if (std::is_sorted(into.begin(), into.end()) &&
        std::adjacent_find(into.begin(), into.end()) == into.end() &&
        (last_.empty() ? configured_.empty()
                       : std::binary_search(into.begin(), into.end(), last_))) {
      return base::Error();
    }
  }
  collections::Set all;
  all.AddAll(into);
  if (last_.empty()) {
    all.AddAll(configured_);
  } else {
    all.Add(last_);
  }
  into = all.Values();
  return base::Error();
}

base::Error SessionBookmarks::ReplaceBookmarks(const base::Context& ctx,
                                               const std::vector<std::string>& previous,
                                               std::string bookmark) {
  if (bookmark.empty()) return base::Error();
  if (manager_) KIV_RETURN_IF_ERROR(manager_->UpdateBookmark(ctx, previous, bookmark));
  last_ = std::move(bookmark);
  configured_.clear();
  return base::Error();
}

void SessionBookmarks::ReplaceSessionBookmarks(const std::string& bookmark) {
  last_ = bookmark;
  configured_.clear();
}

std::vector<std::string> SessionBookmarks::CurrentBookmarks() const {
  if (last_.empty()) return configured_;
  return {last_};
}

}  // namespace orvane
