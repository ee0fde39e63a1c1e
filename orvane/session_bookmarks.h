// SessionBookmarks: the bookmarks of one session: its own list (the configured bookmarks at first,
// afterwards the one the last transaction ended with) joined with those of its bookmark manager,
// when it has one.
//
// Thread safety: none; a session has one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"
#include "orvane/bookmark_manager.h"

namespace orvane {

class SessionBookmarks {
 public:
  // `manager` may be null. Empty texts of `bookmarks` are dropped; the order is kept.
  SessionBookmarks(std::shared_ptr<BookmarkManager> manager, std::vector<std::string> bookmarks);

  // The manager's bookmarks and the session's own, each once, in no particular order. An error of
  // the manager is returned unchanged.
  base::Result<std::vector<std::string>> GetBookmarks(const base::Context& ctx) const;
  // GetBookmarks into `into`, whose room it may reuse; on an error `into` is unspecified.
  base::Error GetBookmarksInto(const base::Context& ctx, std::vector<std::string>& into) const;
  // A transaction that began with `previous` ended with `bookmark`: the manager is told, then the
  // session's list becomes that one bookmark. An empty bookmark changes nothing; a manager error
  // leaves the list as it was.
  base::Error ReplaceBookmarks(const base::Context& ctx, const std::vector<std::string>& previous,
                               std::string bookmark);
  // Replaces the session's own list by `bookmark` (not empty) without telling the manager.
  void ReplaceSessionBookmarks(const std::string& bookmark);

  // The session's own list.
  std::vector<std::string> CurrentBookmarks() const;

 private:
  std::shared_ptr<BookmarkManager> manager_;
  // The session's own list: the configured bookmarks until a transaction ends with one, from then
  // on that one alone (kept as a text, since a list of one would cost an allocation per
  // transaction).
  std::vector<std::string> configured_;
  std::string last_;  // empty: no transaction has ended with a bookmark yet
};

}  // namespace orvane
