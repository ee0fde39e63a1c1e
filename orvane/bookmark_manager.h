// BookmarkManager: bookmarks shared between sessions, so that each transaction sees what the
// others committed before it began. NewBookmarkManager makes the client's own manager (the one the
// driver keeps for its one-call query helper); callers may pass any other implementation to a
// session.
//
// Thread safety: a manager is used by any number of sessions on any threads at once; the client's
// own manager changes its list under one lock, so an update is seen whole or not at all, and each
// thread reads it through a copy of its own while no update has changed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"

namespace orvane {

class BookmarkManager {
 public:
  virtual ~BookmarkManager() = default;

  // The bookmarks a new transaction must observe, in no particular order.
  virtual base::Result<std::vector<std::string>> GetBookmarks(const base::Context& ctx) = 0;
  // GetBookmarks into `into`, whose room it may reuse (the whole list is replaced); on an error
  // `into` is unspecified. By default GetBookmarks; the client's own manager copies its list
  // without making a new one.
  virtual base::Error GetBookmarksInto(const base::Context& ctx, std::vector<std::string>& into);
  // A transaction that began with `previous` ended with `current`: those replace these. An empty
  // `current` changes nothing.
  virtual base::Error UpdateBookmarks(const base::Context& ctx,
                                      const std::vector<std::string>& previous,
                                      const std::vector<std::string>& current) = 0;
  // UpdateBookmarks for a transaction that ended with the one bookmark `current` (not empty), as
  // every transaction of a session does. By default UpdateBookmarks with a list of it; the
  // client's own manager needs no list.
  virtual base::Error UpdateBookmark(const base::Context& ctx,
                                     const std::vector<std::string>& previous,
                                     const std::string& current);
};

// A manager with no bookmarks; it never fails.
std::shared_ptr<BookmarkManager> NewBookmarkManager();

}  // namespace orvane
