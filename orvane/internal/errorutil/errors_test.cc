/*
 * Checks the exact text of every error kind, including absent inner errors, empty server and
 * attempt lists and both forms of the routing-table text. It also checks that only
 * TokenExpiredError lets a search of the chain reach what it holds. Finally it checks that a read
 * time-out under a context with a deadline prints that deadline instead of "N/A".
 */
#include "orvane/internal/errorutil/errors.h"

#include <gtest/gtest.h>

#include "libs/base/context.h"

namespace orvane::errorutil {
namespace {

TEST(ErrorKindsTest, Texts) {
  base::Error cause = base::New("i/o timeout");
  auto server = std::make_shared<const db::OrvaneError>("Orv.ClientError.Security.TokenExpired",
                                                        "token expired");
  struct Case {
    base::Error err;
    std::string text;
  };
  // Each case pairs an error with its exact text: 90 seconds formats as "1m30s", the -1 no-hint
  // value as "-1ns", server lists appear in double brackets, and base::Background() has no
  // deadline, so the deadline part reads "N/A".
  const Case cases[] = {
      {base::Make<UsageError>("Pool closed"), "Pool closed"},
      {base::Make<ConnectivityError>(cause), "ConnectivityError: i/o timeout"},
      {base::Make<ConnectivityError>(base::Error()), "ConnectivityError: <nil>"},
      {base::Make<TokenExpiredError>(server),
       "TokenExpiredError: Orv.ClientError.Security.TokenExpired (token expired)"},
      {base::Make<ConnectionReadTimeout>(base::Background(), std::chrono::seconds(90), cause),
       "Timeout while reading from connection [server-side timeout hint: 1m30s, user-provided "
       "context deadline: N/A]: i/o timeout"},
      {base::Make<ConnectionReadTimeout>(base::Background(), std::chrono::nanoseconds(-1), cause),
       "Timeout while reading from connection [server-side timeout hint: -1ns, user-provided "
       "context deadline: N/A]: i/o timeout"},
      {base::Make<ConnectionWriteTimeout>(base::Background(), cause),
       "Timeout while writing to connection [user-provided context deadline: N/A]: i/o timeout"},
      {base::Make<ConnectionReadCanceled>(base::Canceled()),
       "Reading from connection has been canceled: context canceled"},
      {base::Make<ConnectionWriteCanceled>(base::Canceled()),
       "Writing to connection has been canceled: context canceled"},
      {base::Make<PoolTimeout>(cause, std::vector<std::string>{"a:1", "b:2"}),
       "Timeout while waiting for connection to any of [[a:1 b:2]]: i/o timeout"},
      {base::Make<PoolTimeout>(cause, std::vector<std::string>{}),
       "Timeout while waiting for connection to any of [[]]: i/o timeout"},
      {base::Make<PoolFull>(std::vector<std::string>{"a:1"}),
       "No idle connections on any of [[a:1]]"},
      {base::Make<PoolClosed>(), "Pool closed"},
      {base::Make<PoolOutOfServers>(), "Pool could not find any servers to connect to"},
      {base::Make<CommitFailedDeadError>(cause), "Connection lost during commit: i/o timeout"},
      {base::Make<TransactionExecutionLimit>(
           "timeout (exceeded max retry time: 30s)",
           std::vector<base::Error>{base::New("first"), base::New("last")}),
       "TransactionExecutionLimit: timeout (exceeded max retry time: 30s) after 2 attempts, last "
       "error: last"},
      {base::Make<TransactionExecutionLimit>("no attempts", std::vector<base::Error>{}),
       "TransactionExecutionLimit: no attempts after 0 attempts, last error: <nil>"},
      {base::Make<ReadRoutingTableError>(base::Error(), ""),
       "Unable to retrieve routing table, no router provided"},
      {base::Make<ReadRoutingTableError>(base::Error(), "r:7687"),
       "Unable to retrieve routing table from r:7687: <nil>"},
      {base::Make<ReadRoutingTableError>(cause, "r:7687"),
       "Unable to retrieve routing table from r:7687: i/o timeout"},
      {base::Make<TlsError>(base::New("remote end closed the connection")),
       "remote end closed the connection"},
      {EndOfStream(), "EOF"},
  };
  // EXPECT_EQ does not stop the test, so every case is checked even after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(ErrorKindsTest, OnlyTokenExpiredUnwraps) {
  auto server =
      std::make_shared<const db::OrvaneError>("Orv.ClientError.Security.TokenExpired", "m");
  base::Error expired = base::Make<TokenExpiredError>(server);
  // As reaches the server error through TokenExpiredError::Unwrap and returns the same object the
  // error was made from.
  EXPECT_EQ(base::As<db::OrvaneError>(expired), server);

  base::Error inner = base::New("inner");
  // These kinds hold inner as a field but do not unwrap, so Is does not find it.
  EXPECT_FALSE(base::Is(base::Make<ConnectivityError>(inner), inner));
  EXPECT_FALSE(base::Is(base::Make<PoolTimeout>(inner, std::vector<std::string>{}), inner));
  EXPECT_FALSE(base::Is(base::Make<TlsError>(inner), inner));
}

TEST(ErrorKindsTest, ReadTimeoutShowsTheDeadline) {
  // A one-hour timeout gives the context a deadline, so DeadlineText prints a date instead of
  // "N/A". The date depends on the current time and local zone, so only the fixed text before it
  // and the absence of "N/A" are checked.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  std::string text =
      base::Make<ConnectionReadTimeout>(ctx, std::chrono::milliseconds(500), base::New("x"))
          .Message();
  EXPECT_NE(text.find("server-side timeout hint: 500ms, user-provided context deadline: "),
            std::string::npos);
  EXPECT_EQ(text.find("N/A"), std::string::npos);
  // Releases the timeout context once the text has been taken.
  cancel();
}

}  // namespace
}  // namespace orvane::errorutil
