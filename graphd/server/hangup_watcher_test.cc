#include "graphd/server/hangup_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace graphd::server {
namespace {

TEST(HangupWatcherTest, CancelsWhenThePeerLeavesAndNotAfterTheWatch) {
  auto watcher = HangupWatcher::Start();
  ASSERT_TRUE(watcher.ok());
  int gone[2], kept[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, kept), 0);
  auto [gone_ctx, cancel_gone] = base::WithCancel(base::Background());
  auto [kept_ctx, cancel_kept] = base::WithCancel(base::Background());
  {
    // A watch that ended before its peer left cancels nothing.
    HangupWatcher::Watch ended = (*watcher)->Add(kept[0]);
    ended.Arm(cancel_kept);
  }
  HangupWatcher::Watch watch = (*watcher)->Add(gone[0]);
  watch.Arm(cancel_gone);
  ::close(kept[1]);
  ::close(gone[1]);
  gone_ctx.Wait();  // returns once the watcher has cancelled it
  EXPECT_TRUE(gone_ctx.Done());
  EXPECT_FALSE(kept_ctx.Done());
  ::close(gone[0]);
  ::close(kept[0]);
  cancel_kept();
}

TEST(HangupWatcherTest, AHangUpWhileDisarmedCancelsTheNextArmedStatement) {
  auto watcher = HangupWatcher::Start();
  ASSERT_TRUE(watcher.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  HangupWatcher::Watch watch = (*watcher)->Add(pair[0]);
  // The first statement ends untouched; the peer leaves between statements.
  auto [first_ctx, cancel_first] = base::WithCancel(base::Background());
  watch.Arm(cancel_first);
  watch.Disarm();
  ::close(pair[1]);
  // The next statement is cancelled, by the watcher's thread or at once by Arm if the hang-up
  // was already seen: either way it does not run on.
  auto [next_ctx, cancel_next] = base::WithCancel(base::Background());
  watch.Arm(cancel_next);
  next_ctx.Wait();
  watch.Disarm();
  EXPECT_TRUE(next_ctx.Done());
  EXPECT_FALSE(first_ctx.Done());
  ::close(pair[0]);
  cancel_first();
}

}  // namespace
}  // namespace graphd::server
