// What every Bolt connection class does alike, run against each protocol version.
#include <gtest/gtest.h>

#include "orvane/internal/bolt/connection_fixture.h"

namespace orvane::bolt {
namespace {

// A server failure leaves the connection failed: every later request gets the same error and
// nothing is sent, until a reset reads the IGNORED behind the failure and sends RESET.
TEST(ConnectionTest, ServerFailureIsStickyUntilReset) {
  struct Case {
    int major;
    int minor;
  } cases[] = {{3, 0}, {4, 4}, {5, 8}, {6, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    ConnFixture f(c.major);
    f.Ready(c.minor);
    f.script.Add(Fail("Orv.ClientError.Statement.SyntaxError", "Invalid input"));
    f.script.Add(Answer{{testing::Ignored()}});  // the PULL or PULL_ALL behind it
    auto s = f.c->Run(kBg, Command{"RETRUN 1"}, TxConfig{});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(),
              "OrvaneError: Orv.ClientError.Statement.SyntaxError (Invalid input)");
    EXPECT_TRUE(f.c->HasFailed());
    EXPECT_TRUE(f.c->IsAlive());
    EXPECT_EQ(f.listener.server_errors,
              std::vector<std::string>{"Orv.ClientError.Statement.SyntaxError"});
    // A client error is logged at debug level.
    EXPECT_TRUE(f.logger->Has("debug bolt" + std::to_string(c.major) + ": " +
                              s.error().Message()));
    f.Mark();
    EXPECT_EQ(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error().Message(),
              s.error().Message());
    EXPECT_EQ(f.c->TxBegin(kBg, TxConfig{}, true).error().Message(), s.error().Message());
    EXPECT_EQ(f.Writes(), 0u);
    f.script.Add(Ok());  // RESET
    f.c->Reset(kBg);
    EXPECT_EQ(f.SentNames(), std::vector<std::string>{"RESET"});
    EXPECT_FALSE(f.c->HasFailed());
    EXPECT_TRUE(f.c->IsAlive());
    f.script.Add(Ok(RunMeta()));
    f.script.Add(Rows({{1}}));
    EXPECT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
  }
}

}  // namespace
}  // namespace orvane::bolt
