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
    HangupWatcher::Watch ended = (*watcher)->Add(kept[0], cancel_kept);
  }
  HangupWatcher::Watch watch = (*watcher)->Add(gone[0], cancel_gone);
  ::close(kept[1]);
  ::close(gone[1]);
  gone_ctx.Wait();  // returns once the watcher has cancelled it
  EXPECT_TRUE(gone_ctx.Done());
  EXPECT_FALSE(kept_ctx.Done());
  ::close(gone[0]);
  ::close(kept[0]);
  cancel_kept();
}

}  // namespace
}  // namespace graphd::server
