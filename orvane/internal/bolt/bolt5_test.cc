// The Bolt 5 connection's states, transactions and result streams.
#include <gtest/gtest.h>

#include "orvane/db/errors.h"
#include "orvane/internal/bolt/connection_fixture.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::bolt {
namespace {

TEST(Bolt5Test, FetchSizeOfEachPull) {
  struct Case {
    int fetch;
    int64_t n;
  } cases[] = {{0, 1000}, {-5, -1}, {7, 7}};
  for (const Case& c : cases) {
    ConnFixture f;
    f.Ready();
    f.script.Add(Ok(RunMeta()));
    f.script.Add(Rows({}));
    auto s = f.c->Run(kBg, Command{"RETURN 1", {}, c.fetch}, TxConfig{});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto sent = f.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(sent[1].Name()), "PULL");
    EXPECT_EQ(sent[1].n, c.n) << c.fetch;
    EXPECT_EQ(sent[1].qid, -1);
    EXPECT_EQ(f.Writes(), 1u);  // RUN and PULL in one write
  }
}

TEST(Bolt5Test, ResultsArriveInBatches) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 1000), HasMore()));
  f.script.Add(Rows(Numbers(1001, 2000), HasMore()));
  f.script.Add(Rows(Numbers(2001, 2500), {{"bookmark", "kiv:1"}, {"type", "r"}}));
  auto s = f.c->Run(kBg, Command{"UNWIND range(1, 2500) AS n RETURN n"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  // Only the RUN's reply was read; the records wait until asked for.
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL"}));
  std::vector<int64_t> got;
  for (int i = 0; i < 1000; ++i) {
    NextResult n = f.c->Next(kBg, *s);
    ASSERT_TRUE(n.Record);
    got.push_back(*n.Record->Values[0].Get<int64_t>());
    EXPECT_EQ(n.Record->Keys, std::vector<std::string>{"n"});
  }
  // The second PULL leaves only when the first batch is used up.
  EXPECT_EQ(f.Sent().size(), 2u);
  std::shared_ptr<const db::Summary> sum;
  std::vector<int64_t> rest = Drain(*f.c, *s, &sum);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), 2500u);
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 2500);
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL", "PULL", "PULL"}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Major, 5);
  EXPECT_EQ(sum->Minor, 8);
  EXPECT_EQ(sum->Agent, "kiv-graphd/5.26.0");
  EXPECT_EQ(sum->ServerName, "localhost:7687");
  EXPECT_EQ(sum->TFirst, 3);
  EXPECT_TRUE(sum->StreamSummary.HadRecord);
  EXPECT_TRUE(sum->StreamSummary.HadKey);
  EXPECT_EQ(f.c->Bookmark(), "kiv:1");
  // The summary again on every later call, and the connection is ready for the next query.
  NextResult again = f.c->Next(kBg, *s);
  EXPECT_EQ(again.Summary, sum);
  EXPECT_FALSE(f.c->HasFailed());
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows({{1}}));
  EXPECT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
}

// NextAll hands over what Next has not yet handed out, asking for the later batches as Next
// does, and answers the end as Next would.
TEST(Bolt5Test, NextAllTakesTheRestOfEveryBatch) {
  struct Case {
    const char* name;
    bool fails;  // the last batch is a failure
  } cases[] = {{"to the summary", false}, {"to a failure", true}};
  for (const Case& c : cases) {
    ConnFixture f;
    f.Ready();
    f.script.Add(Ok(RunMeta()));
    f.script.Add(Rows(Numbers(1, 2), HasMore()));
    f.script.Add(Rows(Numbers(3, 4), HasMore()));
    if (c.fails) {
      f.script.Add(Fail("Orv.TransientError.General.MemoryPoolOutOfMemoryError", "full"));
    } else {
      f.script.Add(Rows(Numbers(5, 5), {{"type", "r"}}));
    }
    auto s = f.c->Run(kBg, Command{"UNWIND range(1, 5) AS n RETURN n", {}, 2}, TxConfig{});
    ASSERT_TRUE(s.ok()) << c.name;
    ASSERT_TRUE(f.c->Next(kBg, *s).Record) << c.name;  // 1; 2 stays buffered
    std::vector<db::Record> records;
    NextResult end = f.c->NextAll(kBg, *s, &records);
    std::vector<int64_t> got;
    for (const db::Record& r : records) {
      got.push_back(*r.Values[0].Get<int64_t>());
      EXPECT_EQ(r.Keys, std::vector<std::string>{"n"}) << c.name;
    }
    EXPECT_FALSE(end.Record) << c.name;
    if (c.fails) {
      EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4})) << c.name;
      EXPECT_EQ(end.Err.Message(),
                "OrvaneError: Orv.TransientError.General.MemoryPoolOutOfMemoryError (full)");
      continue;
    }
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3, 4, 5})) << c.name;
    ASSERT_TRUE(end.Summary) << c.name;
    EXPECT_EQ(end.Summary->StmntType, db::StatementTypeRead);
    EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL", "PULL", "PULL"}));
    // Past the end only the summary again.
    records.clear();
    EXPECT_EQ(f.c->NextAll(kBg, *s, &records).Summary, end.Summary);
    EXPECT_TRUE(records.empty());
  }
}

TEST(Bolt5Test, RunBuffersThePreviousUnreadResult) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 2), HasMore()));
  f.script.Add(Rows(Numbers(3, 4)));
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(10, 10)));
  auto first = f.c->Run(kBg, Command{"A", {}, 2}, TxConfig{});
  ASSERT_TRUE(first.ok());
  auto second = f.c->Run(kBg, Command{"B"}, TxConfig{});
  ASSERT_TRUE(second.ok());
  // The rest of the first result was asked for all at once before the second RUN.
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL", "PULL", "RUN", "PULL"}));
  EXPECT_EQ(sent[2].n, -1);
  EXPECT_EQ(Drain(*f.c, *first), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Drain(*f.c, *second), (std::vector<int64_t>{10}));
}

// Successive queries: equal column names are one shared list, other names a list of their own; a
// stream that a handle still holds keeps its records and summary while later queries run, and a
// stream given up starts the next query from nothing (no record, summary or names of the last).
TEST(Bolt5Test, SuccessiveQueriesShareNamesButNotHeldStreams) {
  ConnFixture f;
  f.Ready();
  auto run = [&](const char* cypher, std::vector<std::string> fields, int64_t from, int64_t to,
                 const char* bookmark) {
    f.script.Add(Ok(RunMeta(-1, std::move(fields))));
    f.script.Add(Rows(Numbers(from, to), {{"bookmark", bookmark}}));
    auto s = f.c->Run(kBg, Command{cypher}, TxConfig{});
    EXPECT_TRUE(s.ok());
    return *s;
  };
  auto keys_of_first = [&](const StreamHandle& s) {
    NextResult n = f.c->Next(kBg, s);
    EXPECT_TRUE(n.Record);
    return n.Record ? n.Record->Keys : db::Keys();
  };

  StreamHandle held = run("A", {"n"}, 1, 2, "kiv:1");
  const db::Keys held_keys = keys_of_first(held);
  std::shared_ptr<const db::Summary> held_sum;
  EXPECT_EQ(Drain(*f.c, held, &held_sum), (std::vector<int64_t>{2}));
  ASSERT_TRUE(held_sum);

  StreamHandle same = run("B", {"n"}, 5, 5, "kiv:2");
  EXPECT_NE(same, held);
  EXPECT_TRUE(keys_of_first(same).SharesNamesWith(held_keys));
  std::shared_ptr<const db::Summary> same_sum;
  EXPECT_EQ(Drain(*f.c, same, &same_sum), std::vector<int64_t>{});
  ASSERT_TRUE(same_sum);
  EXPECT_EQ(same_sum->Bookmark, "kiv:2");
  same = nullptr;

  StreamHandle other = run("C", {"m", "k"}, 7, 8, "kiv:3");
  const db::Keys other_keys = keys_of_first(other);
  EXPECT_EQ(other_keys, (std::vector<std::string>{"m", "k"}));
  EXPECT_FALSE(other_keys.SharesNamesWith(held_keys));
  EXPECT_EQ(*f.c->Keys(other), (std::vector<std::string>{"m", "k"}));
  std::shared_ptr<const db::Summary> other_sum;
  EXPECT_EQ(Drain(*f.c, other, &other_sum), (std::vector<int64_t>{8}));
  ASSERT_TRUE(other_sum);
  EXPECT_EQ(other_sum->Bookmark, "kiv:3");

  // The first stream is untouched by all of this.
  NextResult again = f.c->Next(kBg, held);
  EXPECT_FALSE(again.Record);
  EXPECT_EQ(again.Summary, held_sum);
  EXPECT_EQ(again.Summary->Bookmark, "kiv:1");
  EXPECT_EQ(*f.c->Keys(held), std::vector<std::string>{"n"});

  // Going back to the pool leaves the streams still held as they are, the last one included.
  f.c->Reset(kBg);
  EXPECT_EQ(f.c->Next(kBg, other).Summary, other_sum);
  EXPECT_EQ(f.c->Next(kBg, held).Summary, held_sum);
  other = nullptr;
  EXPECT_EQ(Drain(*f.c, run("D", {"n"}, 9, 9, "kiv:4")), std::vector<int64_t>{9});
}

// The summary of a result nobody holds any more serves the next result: what the last one said
// must not show through.
TEST(Bolt5Test, SummaryOfTheNextResultKeepsNothingOfTheLastOne) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 2), {{"bookmark", "kiv:1"},
                                    {"db", "kiv"},
                                    {"type", "w"},
                                    {"stats", dbtype::Map{{"nodes-created", 2}}},
                                    {"plan", dbtype::Map{{"operatorType", "Produce"}}}}));
  auto first = f.c->Run(kBg, Command{"A"}, TxConfig{});
  ASSERT_TRUE(first.ok());
  std::shared_ptr<const db::Summary> sum;
  Drain(*f.c, *first, &sum);
  ASSERT_TRUE(sum && sum->Plan);
  const db::Summary* first_sum = sum.get();
  sum = nullptr;
  *first = nullptr;

  f.script.Add(Ok(RunMeta(-1, {})));
  f.script.Add(Rows({}, {{"type", "r"}}));
  auto second = f.c->Run(kBg, Command{"B"}, TxConfig{});
  ASSERT_TRUE(second.ok());
  Drain(*f.c, *second, &sum);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum.get(), first_sum);  // the same object, so the checks below mean something
  EXPECT_EQ(sum->Bookmark, "");
  EXPECT_EQ(sum->Database, "");
  EXPECT_EQ(sum->StmntType, db::StatementTypeRead);
  EXPECT_TRUE(sum->Counters.empty());
  EXPECT_FALSE(sum->Plan);
  EXPECT_EQ(sum->StreamSummary, (db::StreamSummary{false, false}));
  EXPECT_EQ(sum->Agent, "kiv-graphd/5.26.0");
  EXPECT_EQ(sum->ServerName, "localhost:7687");
  EXPECT_EQ(sum->Major, 5);
  EXPECT_EQ(sum->Minor, 8);
  // The connection keeps the bookmark of the first result: the second named none.
  EXPECT_EQ(f.c->Bookmark(), "kiv:1");
}

TEST(Bolt5Test, ConsumeOfAPausedResultInATransaction) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Ok(RunMeta(0)));
  f.script.Add(Rows(Numbers(1, 2), HasMore()));
  f.script.Add(Ok(RunMeta(1)));
  f.script.Add(Rows(Numbers(5, 6), HasMore()));
  f.script.Add(Rows(Numbers(3, 4), HasMore()));  // the PULL that resumes the first result
  f.script.Add(Ok({{"type", "r"}}));             // its DISCARD
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(tx.ok());
  auto first = f.c->RunTx(kBg, *tx, Command{"A", {}, 2});
  ASSERT_TRUE(first.ok());
  auto second = f.c->RunTx(kBg, *tx, Command{"B", {}, 2});
  ASSERT_TRUE(second.ok());
  auto sum = f.c->Consume(kBg, *first);
  ASSERT_TRUE(sum.ok()) << sum.error().Message();
  ASSERT_TRUE(*sum);
  EXPECT_TRUE((*sum)->StreamSummary.HadRecord);
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(),
            (std::vector<std::string>{"BEGIN", "RUN", "PULL", "RUN", "PULL", "PULL", "DISCARD"}));
  // The first result is not the latest query: its requests name it.
  EXPECT_EQ(sent[5].qid, 0);
  EXPECT_EQ(sent[5].n, 2);
  EXPECT_EQ(sent[6].qid, 0);
  EXPECT_EQ(sent[6].n, -1);
  // The second result is untouched and still readable.
  f.script.Add(Rows(Numbers(7, 7)));
  EXPECT_EQ(Drain(*f.c, *second), (std::vector<int64_t>{5, 6, 7}));
  f.script.Add(Ok({{"bookmark", "kiv:9"}}));
  EXPECT_FALSE(f.c->TxCommit(kBg, *tx));
  EXPECT_EQ(f.c->Bookmark(), "kiv:9");
}

TEST(Bolt5Test, CommitLeavesWithTheLastQuery) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Ok(RunMeta(0)));
  f.script.Add(Rows(Numbers(1, 3), {{"type", "w"}}));
  f.script.Add(Ok({{"bookmark", "kiv:4"}}));  // COMMIT
  auto tx = f.c->TxBegin(kBg, TxConfig{}, false);
  ASSERT_TRUE(tx.ok());
  bool sent = false;
  auto s = f.c->RunTxThenCommit(kBg, *tx, Command{"UNWIND [1, 2, 3] AS n RETURN n", {}, 2}, &sent);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(sent);
  // One write: the pipelined BEGIN, the query, a PULL for everything and the COMMIT.
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"BEGIN", "RUN", "PULL", "COMMIT"}));
  EXPECT_EQ(f.Sent()[2].n, -1);
  EXPECT_EQ(f.Writes(), 1u);
  // The records of one result share one list of keys.
  std::vector<db::Record> records;
  for (;;) {
    NextResult n = f.c->Next(kBg, *s);
    ASSERT_FALSE(n.Err) << n.Err.Message();
    if (!n.Record) break;
    records.push_back(std::move(*n.Record));
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Keys, std::vector<std::string>{"n"});
  EXPECT_TRUE(records[0].Keys.SharesNamesWith(records[1].Keys));
  EXPECT_TRUE(records[0].Keys.SharesNamesWith(records[2].Keys));
  // A second query would follow the COMMIT: refused, nothing sent.
  f.Mark();
  EXPECT_FALSE(f.c->RunTx(kBg, *tx, Command{"RETURN 1"}).ok());
  // The commit only reads its reply.
  EXPECT_FALSE(f.c->TxCommit(kBg, *tx));
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_EQ(f.c->Bookmark(), "kiv:4");
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows({{1}}));
  EXPECT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
}

TEST(Bolt5Test, FailedLastQueryLeavesItsCommitIgnored) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Fail("Orv.ClientError.Statement.SyntaxError", "Invalid input"));
  f.script.Add(Answer{{testing::Ignored()}});  // PULL
  f.script.Add(Answer{{testing::Ignored()}});  // COMMIT
  auto tx = f.c->TxBegin(kBg, TxConfig{}, false);
  ASSERT_TRUE(tx.ok());
  bool sent = false;
  auto s = f.c->RunTxThenCommit(kBg, *tx, Command{"RETRUN 1"}, &sent);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(sent);
  EXPECT_TRUE(f.c->HasFailed());
  // The reset reads both IGNORED replies before its own request.
  f.Mark();
  f.script.Add(Ok());
  f.c->Reset(kBg);
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"RESET"});
  EXPECT_FALSE(f.c->HasFailed());
  EXPECT_TRUE(f.c->IsAlive());
}

TEST(Bolt5Test, LastQueryOnAClosedConnectionSendsNothing) {
  ConnFixture f;
  f.Ready();
  f.conn->PeerClose();
  auto tx = f.c->TxBegin(kBg, TxConfig{}, false);
  ASSERT_TRUE(tx.ok());
  bool sent = true;
  auto s = f.c->RunTxThenCommit(kBg, *tx, Command{"RETURN 1"}, &sent);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), errorutil::EndOfStream());
  EXPECT_FALSE(sent);
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.listener.io_errors.size(), 1u);
}

TEST(Bolt5Test, HandlesOfAnEarlierGeneration) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 3), {{"type", "r"}}));
  auto ended = f.c->Run(kBg, Command{"A"}, TxConfig{});
  ASSERT_TRUE(ended.ok());
  Drain(*f.c, *ended);
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 1), HasMore()));
  auto open = f.c->Run(kBg, Command{"B", {}, 1}, TxConfig{});
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(f.c->Next(kBg, *open).Record);
  f.script.Add(Ok());  // the RESET
  f.c->Reset(kBg);
  // A result that had ended still gives its summary.
  auto sum = f.c->Consume(kBg, *ended);
  ASSERT_TRUE(sum.ok());
  EXPECT_TRUE(*sum);
  // One that had not is foreign after the reset.
  f.Mark();
  auto consumed = f.c->Consume(kBg, *open);
  ASSERT_FALSE(consumed.ok());
  EXPECT_EQ(consumed.error().Message(), "invalid stream handle");
  EXPECT_EQ(f.Writes(), 0u);
}

TEST(Bolt5Test, BeginBuffersTheOpenAutoCommitResult) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 1), HasMore()));
  f.script.Add(Rows(Numbers(2, 2)));
  f.script.Add(Ok());  // BEGIN
  auto s = f.c->Run(kBg, Command{"A", {}, 1}, TxConfig{});
  ASSERT_TRUE(s.ok());
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL", "PULL", "BEGIN"}));
  // The earlier result hands out what it buffered.
  EXPECT_EQ(Drain(*f.c, *s), (std::vector<int64_t>{1, 2}));
}

TEST(Bolt5Test, CommitDiscardsTheOpenResults) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Ok(RunMeta(0)));
  f.script.Add(Rows(Numbers(1, 1), HasMore()));
  f.script.Add(Ok({{"type", "w"}}));          // DISCARD
  f.script.Add(Ok({{"bookmark", "kiv:3"}}));  // COMMIT
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  auto s = f.c->RunTx(kBg, *tx, Command{"CREATE (n) RETURN n", {}, 1});
  ASSERT_TRUE(s.ok());
  f.Mark();
  ASSERT_FALSE(f.c->TxCommit(kBg, *tx));
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"DISCARD", "COMMIT"}));
  EXPECT_EQ(f.c->Bookmark(), "kiv:3");
  // Ready again: an auto-commit query is allowed.
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows({}));
  EXPECT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
}

TEST(Bolt5Test, ResetThatMeetsAPendingFailureLeavesTheConnectionFailed) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Ok(RunMeta(0)));
  f.script.Add(testing::Fail("Orv.TransientError.General.MemoryPoolOutOfMemoryError", "full"));
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(f.c->RunTx(kBg, *tx, Command{"A"}).ok());  // the PULL's FAILURE is still unread
  f.Mark();
  f.c->Reset(kBg);
  EXPECT_EQ(f.Writes(), 0u);  // no RESET after the failure
  EXPECT_TRUE(f.c->IsAlive());
  EXPECT_TRUE(f.c->HasFailed());
  EXPECT_EQ(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error().Message(),
            "invalid state 4, expected: [1 0]");
  // A later reset succeeds.
  f.script.Add(Ok());
  f.c->Reset(kBg);
  EXPECT_FALSE(f.c->HasFailed());
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"RESET"});
}

TEST(Bolt5Test, WrongHandlesAndStatesSendNothing) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(tx.ok());
  f.Mark();
  EXPECT_EQ(f.c->TxCommit(kBg, *tx + 1).Message(), "invalid transaction handle");
  EXPECT_EQ(f.c->RunTx(kBg, *tx + 1, Command{"A"}).error().Message(), "invalid transaction handle");
  EXPECT_EQ(f.c->Run(kBg, Command{"A"}, TxConfig{}).error().Message(),
            "invalid state 2, expected: [1 0]");
  EXPECT_EQ(f.c->TxBegin(kBg, TxConfig{}, true).error().Message(),
            "invalid state 2, expected: [0]");
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_TRUE(f.logger->Has("error bolt5: invalid transaction handle"));
  // A foreign handle.
  EXPECT_EQ(f.c->Keys(std::make_shared<internal::db::Stream>()).error().Message(),
            "invalid stream handle");
  // Rollback works and leaves the connection ready.
  f.script.Add(Ok());
  EXPECT_FALSE(f.c->TxRollback(kBg, *tx));
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"ROLLBACK"});
  // The handle of the ended transaction does not fit the next one, however soon it begins.
  f.script.Add(Ok());
  auto next = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, *tx);
  f.Mark();
  EXPECT_EQ(f.c->TxCommit(kBg, *tx).Message(), "invalid transaction handle");
  EXPECT_EQ(f.Writes(), 0u);
}

TEST(Bolt5Test, InterruptedStreamAfterAFailure) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  f.script.Add(Ok(RunMeta(0)));
  f.script.Add(Fail("Orv.TransientError.Transaction.DeadlockDetected", "deadlock"));
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  auto s = f.c->RunTx(kBg, *tx, Command{"A"});
  ASSERT_TRUE(s.ok());
  NextResult n = f.c->Next(kBg, *s);
  ASSERT_TRUE(n.Err);
  EXPECT_EQ(n.Err.Message(),
            "OrvaneError: Orv.TransientError.Transaction.DeadlockDetected (deadlock)");
  // A transient failure is logged at error level.
  EXPECT_TRUE(f.logger->Has("error bolt5: " + n.Err.Message()));
  // The stream keeps its failure.
  EXPECT_EQ(f.c->Next(kBg, *s).Err.Message(), n.Err.Message());
}

TEST(Bolt5Test, IgnoredPullOrDiscardEndsTheStream) {
  struct Case {
    bool discard;  // the result is consumed after its first batch
    std::string want;
  } cases[] = {{false, "stream interrupted while pulling results"},
               {true, "stream interrupted while discarding results"}};
  for (const Case& c : cases) {
    ConnFixture f;
    f.Ready();
    f.script.Add(Ok(RunMeta()));
    if (c.discard) f.script.Add(Rows(Numbers(1, 1), HasMore()));
    f.script.Add(Answer{{testing::Ignored()}});
    auto s = f.c->Run(kBg, Command{"RETURN 1", {}, 1}, TxConfig{});
    ASSERT_TRUE(s.ok()) << c.want;
    if (c.discard) {
      ASSERT_TRUE(f.c->Next(kBg, *s).Record) << c.want;
      EXPECT_EQ(f.c->Consume(kBg, *s).error().Message(), c.want);
    } else {
      EXPECT_EQ(f.c->Next(kBg, *s).Err.Message(), c.want);
    }
    // The stream is over, and the connection is usable again.
    f.script.Add(Ok(RunMeta()));
    f.script.Add(Rows({}));
    EXPECT_TRUE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok()) << c.want;
  }
}

TEST(Bolt5Test, AuthorizationExpiredCodes) {
  struct Case {
    std::string code;
    bool dead;
  } cases[] = {{"Status.Security.AuthorizationExpired", true},
               {"Orv.ClientError.Security.AuthorizationExpired", false}};
  for (const Case& c : cases) {
    ConnFixture f;
    f.Ready();
    f.script.Add(Fail(c.code, "expired"));
    f.script.Add(Answer{{testing::Ignored()}});
    EXPECT_FALSE(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).ok());
    EXPECT_EQ(f.c->IsAlive(), !c.dead) << c.code;
    EXPECT_EQ(f.c->HasFailed(), !c.dead) << c.code;
  }
}

TEST(Bolt5Test, ListenerErrorIsCombinedWithTheFailure) {
  ConnFixture f;
  f.Ready();
  f.listener.answer = base::New("token manager refused");
  f.script.Add(Fail("Orv.ClientError.Security.Unauthorized", "no"));
  f.script.Add(Answer{{testing::Ignored()}});
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_FALSE(s.ok());
  // The reply's own failure comes back from the operation; the sticky error combines both.
  EXPECT_EQ(s.error().Message(), "OrvaneError: Orv.ClientError.Security.Unauthorized (no)");
  base::Error sticky = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error();
  EXPECT_EQ(sticky.Message(),
            "error OrvaneError: Orv.ClientError.Security.Unauthorized (no) occurred after "
            "previous error token manager refused");
  EXPECT_EQ(sticky.Unwrap(), f.listener.answer);
}

TEST(Bolt5Test, PipelinedBeginFailureSurfacesAtTheRun) {
  ConnFixture f;
  f.Ready();
  Answer begin_fails = Fail("Orv.ClientError.Database.DatabaseNotFound", "no such database");
  f.script.Add(begin_fails);
  f.script.Add(Answer{{testing::Ignored()}});
  f.script.Add(Answer{{testing::Ignored()}});
  f.selector().SelectDatabase("kiv");
  auto tx = f.c->TxBegin(kBg, TxConfig{}, false);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(f.Writes(), 0u);  // BEGIN waits for the RUN
  auto s = f.c->RunTx(kBg, *tx, Command{"RETURN 1"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "OrvaneError: Orv.ClientError.Database.DatabaseNotFound (no such database)");
  EXPECT_EQ(f.Writes(), 1u);
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(), (std::vector<std::string>{"BEGIN", "RUN", "PULL"}));
  EXPECT_EQ(*sent[0].extra.at("db").Get<std::string>(), "kiv");
}

TEST(Bolt5Test, TransactionMetadata) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());
  TxConfig config;
  config.Mode = internal::db::ReadMode;
  config.Bookmarks = {"kiv:1", "kiv:2"};
  config.Timeout = std::chrono::nanoseconds(1500001);
  config.Meta = {{"app", "kiv"}};
  config.ImpersonatedUser = "alice";
  f.selector().SelectDatabase("main");
  std::vector<std::string> pinned;
  f.c->SetPinHomeDatabaseCallback(
      [&](const base::Context&, const std::string& db) { pinned.push_back(db); });
  ASSERT_TRUE(f.c->TxBegin(kBg, config, true).ok());
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const dbtype::Map& m = sent[0].extra;
  EXPECT_EQ(*m.at("mode").Get<std::string>(), "r");
  EXPECT_EQ(m.at("bookmarks"), dbtype::Value(dbtype::List{"kiv:1", "kiv:2"}));
  EXPECT_EQ(*m.at("tx_timeout").Get<int64_t>(), 2);
  EXPECT_EQ(m.at("tx_metadata"), dbtype::Value(dbtype::Map{{"app", "kiv"}}));
  EXPECT_EQ(*m.at("db").Get<std::string>(), "main");
  EXPECT_EQ(*m.at("imp_user").Get<std::string>(), "alice");
  EXPECT_TRUE(f.logger->Has(
      "info bolt5: The transaction timeout was rounded up to the next millisecond due to a "
      "fractional millisecond value in the config."));
  EXPECT_TRUE(pinned.empty());  // the BEGIN SUCCESS named no database

  // Defaults send an empty map.
  ConnFixture g;
  g.Ready();
  g.script.Add(Ok({{"db", "kiv"}}));
  std::vector<std::string> home;
  g.c->SetPinHomeDatabaseCallback(
      [&](const base::Context&, const std::string& db) { home.push_back(db); });
  ASSERT_TRUE(g.c->TxBegin(kBg, TxConfig{}, true).ok());
  EXPECT_TRUE(g.Sent()[0].extra.empty());
  EXPECT_EQ(home, std::vector<std::string>{"kiv"});
}

TEST(Bolt5Test, ResetForgetsTheSession) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());
  f.script.Add(Ok({{"bookmark", "kiv:5"}}));
  f.selector().SelectDatabase("kiv");
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_FALSE(f.c->TxCommit(kBg, *tx));
  EXPECT_EQ(f.c->Bookmark(), "kiv:5");
  f.Mark();
  f.c->Reset(kBg);  // ready: no RESET is sent
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_EQ(f.c->Bookmark(), "");
  EXPECT_EQ(f.selector().Database(), "");
  EXPECT_TRUE(f.logger->Has("debug bolt5: Resetting connection internal state"));
}

TEST(Bolt5Test, ForceResetAndClose) {
  {
    ConnFixture f;
    f.Ready();
    f.script.Add(Ok());
    f.c->ForceReset(kBg);
    EXPECT_EQ(f.SentNames(), std::vector<std::string>{"RESET"});
    EXPECT_TRUE(f.c->IsAlive());
    f.c->Close(kBg);
    EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RESET", "GOODBYE"}));
    EXPECT_EQ(f.conn->close_calls, 1);
    EXPECT_FALSE(f.c->IsAlive());
  }
  {
    // A refused RESET kills the connection.
    ConnFixture f;
    f.Ready();
    f.script.Add(Fail("Orv.DatabaseError.General.UnknownError", "no"));
    f.c->ForceReset(kBg);
    EXPECT_FALSE(f.c->IsAlive());
    EXPECT_EQ(f.listener.server_errors.size(), 1u);
    // Dead: ForceReset does nothing, Close sends no GOODBYE but closes the socket.
    f.Mark();
    f.c->ForceReset(kBg);
    f.c->Close(kBg);
    EXPECT_EQ(f.Writes(), 0u);
    EXPECT_EQ(f.conn->close_calls, 1);
  }
}

TEST(Bolt5Test, IoErrorKillsTheConnection) {
  ConnFixture f;
  f.Ready();
  Answer drop;
  drop.messages.push_back(testing::Success(RunMeta()));
  drop.close = true;
  f.script.Add(drop);
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  NextResult n = f.c->Next(kBg, *s);
  EXPECT_EQ(n.Err.Message(), "EOF");
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.listener.io_errors, std::vector<std::string>{"EOF"});
  // The stream ended with the failure; later operations return it without I/O.
  EXPECT_EQ(f.c->Next(kBg, *s).Err.Message(), "EOF");
  EXPECT_EQ(f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error().Message(), "EOF");
  // The listener heard once; a write failure of a dead connection is not reported again.
  f.c->Close(kBg);
  EXPECT_EQ(f.listener.io_errors.size(), 1u);
}

TEST(Bolt5Test, TimedOutReadClosesTheSocket) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  Answer silence;
  silence.silent = true;
  f.script.Add(silence);
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::hours(1));
  NextResult n = f.c->Next(ctx, *s);
  EXPECT_TRUE(base::As<errorutil::ConnectionReadTimeout>(n.Err));
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.conn->close_calls, 1);  // the stream's state is unknown after a lost race
  cancel();
}

TEST(Bolt5Test, MalformedAndOversizedRepliesCloseTheConnection) {
  struct Case {
    const char* name;
    testing::Bytes raw;
  } cases[] = {
      {"record with a field count of the wrong kind", testing::Chunk({0xB1, 0x71, 0x01})},
      {"unknown message", testing::Chunk({0xB0, 0x55})},
  };
  for (const Case& c : cases) {
    ConnFixture f;
    f.Ready();
    f.script.Add(Ok(RunMeta()));
    Answer bad;
    bad.raw = c.raw;
    f.script.Add(bad);
    auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
    ASSERT_TRUE(s.ok());
    NextResult n = f.c->Next(kBg, *s);
    EXPECT_TRUE(n.Err) << c.name;
    EXPECT_FALSE(f.c->IsAlive()) << c.name;
  }
}

TEST(Bolt5Test, MoreRecordsThanAskedForKillTheConnection) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 3), HasMore()));
  auto s = f.c->Run(kBg, Command{"A", {}, 2}, TxConfig{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(f.c->Next(kBg, *s).Record);
  ASSERT_TRUE(f.c->Next(kBg, *s).Record);
  NextResult n = f.c->Next(kBg, *s);  // reads the third record of a PULL of two
  EXPECT_EQ(n.Err.Message(),
            "ProtocolError: message record could not be hydrated: more records than the PULL asked "
            "for");
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.conn->close_calls, 1);
}

TEST(Bolt5Test, ProtocolViolationKillsTheConnection) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok());
  f.script.Add(Rows({{1}}));  // a RECORD for a COMMIT
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  base::Error err = f.c->TxCommit(kBg, *tx);
  EXPECT_EQ(err.Message(), "protocol violation: the server sent an unexpected RECORD response");
  EXPECT_FALSE(f.c->IsAlive());
}

TEST(Bolt5Test, ParameterThatCannotBeSentKillsTheConnectionBeforeAnyWrite) {
  ConnFixture f;
  f.Ready();
  dbtype::Node node;
  auto s = f.c->Run(kBg, Command{"RETURN $n", {{"n", node}}}, TxConfig{});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::As<db::UnsupportedTypeError>(s.error())) << s.error().Message();
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.Writes(), 0u);
}

TEST(Bolt5Test, BufferAndConsume) {
  ConnFixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 2), HasMore()));
  f.script.Add(Rows(Numbers(3, 5)));
  auto s = f.c->Run(kBg, Command{"A", {}, 2}, TxConfig{});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(f.c->Buffer(kBg, *s));
  EXPECT_EQ(Drain(*f.c, *s), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // Consume discards what is left of a result.
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 2), HasMore()));
  f.script.Add(Ok({{"type", "w"}}));
  auto t = f.c->Run(kBg, Command{"B", {}, 2}, TxConfig{});
  ASSERT_TRUE(t.ok());
  f.Mark();
  auto sum = f.c->Consume(kBg, *t);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"DISCARD"});
  EXPECT_EQ(f.Sent()[0].n, -1);
  EXPECT_FALSE(f.c->Next(kBg, *t).Record);  // the buffered records were dropped
}

}  // namespace
}  // namespace orvane::bolt
