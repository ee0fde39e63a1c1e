#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/auth/auth.h"
#include "orvane/bookmark_manager.h"
#include "orvane/cache_key.h"
#include "orvane/session_bookmarks.h"

namespace orvane {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(BookmarkManagerTest, UpdateReplacesPreviousWithNew) {
  base::Context ctx;
  auto manager = NewBookmarkManager();
  EXPECT_THAT(*manager->GetBookmarks(ctx), IsEmpty());
  ASSERT_FALSE(manager->UpdateBookmarks(ctx, {}, {"b1", "b2"}));
  ASSERT_FALSE(manager->UpdateBookmarks(ctx, {"b1", "absent"}, {"b3"}));
  EXPECT_THAT(*manager->GetBookmarks(ctx), UnorderedElementsAre("b2", "b3"));
  // An empty new list changes nothing, whatever the previous list holds.
  ASSERT_FALSE(manager->UpdateBookmarks(ctx, {"b2", "b3"}, {}));
  EXPECT_THAT(*manager->GetBookmarks(ctx), UnorderedElementsAre("b2", "b3"));
}

// Lists given in any order, with repeats or with bookmarks already held: the manager keeps each
// bookmark once, sorted, and drops every previous one it holds.
TEST(BookmarkManagerTest, UpdateTakesListsInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> previous;
    std::vector<std::string> current;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unsorted previous", {"kiv:4", "kiv:1", "kiv:3"}, {"kiv:9"}, {"kiv:2", "kiv:9"}},
      {"repeated previous", {"kiv:2", "kiv:2"}, {"kiv:5"}, {"kiv:1", "kiv:3", "kiv:4", "kiv:5"}},
      {"current already held", {"kiv:1"}, {"kiv:3", "kiv:0"}, {"kiv:0", "kiv:2", "kiv:3", "kiv:4"}},
      {"repeated current", {}, {"kiv:7", "kiv:7"}, {"kiv:1", "kiv:2", "kiv:3", "kiv:4", "kiv:7"}},
      {"previous is all held", {"kiv:1", "kiv:2", "kiv:3", "kiv:4"}, {"kiv:9", "kiv:0"},
       {"kiv:0", "kiv:9"}},
  };
  for (const Case& c : cases) {
    base::Context ctx;
    auto manager = NewBookmarkManager();
    ASSERT_FALSE(manager->UpdateBookmarks(ctx, {}, {"kiv:3", "kiv:1", "kiv:4", "kiv:2"}));
    ASSERT_FALSE(manager->UpdateBookmarks(ctx, c.previous, c.current));
    EXPECT_EQ(*manager->GetBookmarks(ctx), c.want) << c.name;
  }
}

// The update with one bookmark leaves what the update with a list of it leaves, whether the
// previous list is all the manager holds (as when the session began with the manager's list), a
// part of it, or holds bookmarks the manager never had (a session's own starting bookmarks).
TEST(BookmarkManagerTest, UpdateWithOneBookmarkMatchesListForm) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::vector<std::string> previous;
    std::string current;
  };
  const Case cases[] = {
      {"all held", {"kiv:1", "kiv:2"}, {"kiv:1", "kiv:2"}, "kiv:3"},
      {"all held, unsorted", {"kiv:1", "kiv:2"}, {"kiv:2", "kiv:1"}, "kiv:0"},
      {"nothing held yet", {}, {}, "kiv:1"},
      {"part held", {"kiv:1", "kiv:2"}, {"kiv:2"}, "kiv:3"},
      {"previous never given", {"kiv:1"}, {"main:7"}, "kiv:2"},
      {"previous more than held", {"kiv:1"}, {"kiv:1", "main:7"}, "kiv:2"},
      {"held changed since", {"kiv:5"}, {"kiv:1"}, "kiv:2"},
      {"current already held", {"kiv:1", "kiv:2"}, {"kiv:1"}, "kiv:2"},
  };
  for (const Case& c : cases) {
    base::Context ctx;
    auto single = NewBookmarkManager();
    auto listed = NewBookmarkManager();
    ASSERT_FALSE(single->UpdateBookmarks(ctx, {}, c.held));
    ASSERT_FALSE(listed->UpdateBookmarks(ctx, {}, c.held));
    ASSERT_FALSE(single->UpdateBookmark(ctx, c.previous, c.current));
    ASSERT_FALSE(listed->UpdateBookmarks(ctx, c.previous, {c.current}));
    EXPECT_EQ(*single->GetBookmarks(ctx), *listed->GetBookmarks(ctx)) << c.name;
  }
}

// Updates racing from several threads: none is lost, and each one's replacement of what it read
// takes effect whole.
TEST(BookmarkManagerTest, ConcurrentUpdatesAreNotLost) {
  base::Context ctx;
  auto manager = NewBookmarkManager();
  constexpr int kThreads = 4;
  constexpr int kUpdates = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        // Each thread's previous bookmark is replaced by its next; the others' stay.
        std::vector<std::string> previous;
        if (i > 0) previous.push_back("kiv:" + std::to_string(t) + ":" + std::to_string(i - 1));
        ASSERT_FALSE(manager->UpdateBookmarks(
            ctx, previous, {"kiv:" + std::to_string(t) + ":" + std::to_string(i)}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back("kiv:" + std::to_string(t) + ":" + std::to_string(kUpdates - 1));
  }
  EXPECT_THAT(*manager->GetBookmarks(ctx), ::testing::UnorderedElementsAreArray(expected));
}

// Each thread reads through a copy of its own: it must see what other threads changed since,
// and a new manager must share nothing with one that is gone.
TEST(BookmarkManagerTest, ReadsSeeOtherThreadsUpdates) {
  base::Context ctx;
  auto manager = NewBookmarkManager();
  ASSERT_FALSE(manager->UpdateBookmarks(ctx, {}, {"kiv:1"}));
  EXPECT_THAT(*manager->GetBookmarks(ctx), ::testing::ElementsAre("kiv:1"));
  auto update_on_other_thread = [&](const std::string& previous, const std::string& current) {
    std::thread([&] { ASSERT_FALSE(manager->UpdateBookmark(ctx, {previous}, current)); }).join();
  };
  update_on_other_thread("kiv:1", "kiv:2");
  EXPECT_THAT(*manager->GetBookmarks(ctx), ::testing::ElementsAre("kiv:2"));
  // An update that would change nothing on this thread's stale copy changes the current list.
  update_on_other_thread("kiv:2", "kiv:3");
  ASSERT_FALSE(manager->UpdateBookmark(ctx, {"kiv:2"}, "kiv:2"));
  EXPECT_THAT(*manager->GetBookmarks(ctx), ::testing::ElementsAre("kiv:2", "kiv:3"));
  // One that changes nothing leaves the list as it is.
  ASSERT_FALSE(manager->UpdateBookmarks(ctx, {"kiv:2", "kiv:3"}, {"kiv:2", "kiv:3"}));
  EXPECT_THAT(*manager->GetBookmarks(ctx), ::testing::ElementsAre("kiv:2", "kiv:3"));

  for (int i = 0; i < 4; ++i) {
    manager = NewBookmarkManager();  // may take the place of the one before
    EXPECT_THAT(*manager->GetBookmarks(ctx), IsEmpty());
    ASSERT_FALSE(manager->UpdateBookmarks(ctx, {}, {"main:" + std::to_string(i)}));
  }
}

// A manager that serves fixed bookmarks, fails when told to, and records updates.
class ScriptedManager : public BookmarkManager {
 public:
  base::Result<std::vector<std::string>> GetBookmarks(const base::Context&) override {
    if (get_err) return get_err;
    return bookmarks;
  }
  base::Error UpdateBookmarks(const base::Context&, const std::vector<std::string>& previous,
                              const std::vector<std::string>& current) override {
    updates.push_back({previous, current});
    return update_err;
  }
  std::vector<std::string> bookmarks;
  base::Error get_err;
  base::Error update_err;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> updates;
};

TEST(SessionBookmarksTest, ReadingJoinsManagerAndOwnList) {
  base::Context ctx;
  // No manager and no bookmarks: none, and no error.
  EXPECT_THAT(*SessionBookmarks(nullptr, {}).GetBookmarks(ctx), IsEmpty());

  SessionBookmarks own(nullptr, {"a", "", "b"});
  EXPECT_EQ(own.CurrentBookmarks(), (std::vector<std::string>{"a", "b"}));

  auto manager = std::make_shared<ScriptedManager>();
  manager->bookmarks = {"shared", "a"};
  SessionBookmarks joined(manager, {"a", "b"});
  EXPECT_THAT(*joined.GetBookmarks(ctx), UnorderedElementsAre("a", "b", "shared"));

  // A list handed in for its room is replaced whole, through any manager.
  std::vector<std::string> room{"stale", "zzz"};
  ASSERT_FALSE(joined.GetBookmarksInto(ctx, room));
  EXPECT_THAT(room, UnorderedElementsAre("a", "b", "shared"));
  auto own_manager = NewBookmarkManager();
  ASSERT_FALSE(own_manager->UpdateBookmarks(ctx, {}, {"kiv:1"}));
  room = {"stale", "zzz", "more"};
  ASSERT_FALSE(SessionBookmarks(own_manager, {}).GetBookmarksInto(ctx, room));
  EXPECT_EQ(room, (std::vector<std::string>{"kiv:1"}));

  manager->get_err = base::New("manager down");
  auto failed = joined.GetBookmarks(ctx);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() == manager->get_err);
  EXPECT_TRUE(joined.GetBookmarksInto(ctx, room) == manager->get_err);
}

TEST(SessionBookmarksTest, ReplaceTellsManagerFirst) {
  base::Context ctx;
  auto manager = std::make_shared<ScriptedManager>();
  SessionBookmarks bookmarks(manager, {"a", "b"});

  ASSERT_FALSE(bookmarks.ReplaceBookmarks(ctx, {"a", "b"}, ""));
  EXPECT_THAT(manager->updates, IsEmpty());
  EXPECT_EQ(bookmarks.CurrentBookmarks(), (std::vector<std::string>{"a", "b"}));

  manager->update_err = base::New("manager down");
  base::Error err = bookmarks.ReplaceBookmarks(ctx, {"a", "b"}, "c");
  EXPECT_TRUE(err == manager->update_err);
  EXPECT_EQ(bookmarks.CurrentBookmarks(), (std::vector<std::string>{"a", "b"}));

  manager->update_err = base::Error();
  ASSERT_FALSE(bookmarks.ReplaceBookmarks(ctx, {"a", "b"}, "c"));
  EXPECT_EQ(bookmarks.CurrentBookmarks(), (std::vector<std::string>{"c"}));
  ASSERT_EQ(manager->updates.size(), 2u);
  EXPECT_EQ(manager->updates[1].first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(manager->updates[1].second, (std::vector<std::string>{"c"}));

  // The session's bookmark joins the manager's list when the manager no longer holds it, and
  // is not repeated when it does.
  manager->bookmarks = {"shared"};
  EXPECT_THAT(*bookmarks.GetBookmarks(ctx), UnorderedElementsAre("c", "shared"));
  manager->bookmarks = {"c", "shared"};
  EXPECT_THAT(*bookmarks.GetBookmarks(ctx), UnorderedElementsAre("c", "shared"));

  // Without a manager the session keeps the bookmark alone.
  SessionBookmarks alone(nullptr, {"a"});
  ASSERT_FALSE(alone.ReplaceBookmarks(ctx, {"a"}, "d"));
  EXPECT_EQ(alone.CurrentBookmarks(), (std::vector<std::string>{"d"}));
  EXPECT_EQ(*alone.GetBookmarks(ctx), (std::vector<std::string>{"d"}));
}

// Counts the tokens it hands out; fails when told to.
class CountingManager : public auth::TokenManager {
 public:
  explicit CountingManager(auth::Token token) : token(std::move(token)) {}
  base::Result<auth::Token> GetAuthToken(const base::Context&) override {
    ++calls;
    if (err) return err;
    return token;
  }
  base::Result<bool> HandleSecurityException(
      const base::Context&, const auth::Token&,
      const std::shared_ptr<const db::OrvaneError>&) override {
    return false;
  }
  auth::Token token;
  base::Error err;
  int calls = 0;
};

TEST(ComputeCacheKeyTest, TokenComesFromSessionCredentialsOnly) {
  base::Context ctx;
  auto cache = *homedb::NewCache(10);
  auto manager = std::make_shared<CountingManager>(auth::BasicAuth("bob", "pw"));

  // The driver's manager is never asked.
  internal::db::ReAuthToken driver_auth{manager, false, false};
  EXPECT_EQ(*ComputeCacheKey(ctx, driver_auth, *cache, ""), "DEFAULT");
  EXPECT_EQ(*ComputeCacheKey(ctx, driver_auth, *cache, "alice"), "basic:alice");
  EXPECT_EQ(manager->calls, 0);

  internal::db::ReAuthToken session_auth{manager, true, false};
  EXPECT_EQ(*ComputeCacheKey(ctx, session_auth, *cache, ""), "basic:bob");
  // The token is fetched even when the impersonated user decides the key.
  EXPECT_EQ(*ComputeCacheKey(ctx, session_auth, *cache, "alice"), "basic:alice");
  EXPECT_EQ(manager->calls, 2);

  manager->err = base::New("provider down");
  auto failed = ComputeCacheKey(ctx, session_auth, *cache, "alice");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() == manager->err);
}

}  // namespace
}  // namespace orvane
