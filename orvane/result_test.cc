/*
 * Exercises the result cursor over a FakeConnection that replays one scripted stream. It covers
 * how Next, Peek, Collect, Records, Single, Consume, buffer and detach move the cursor, surface
 * errors and fire the completion hook. Fixture runs the stream, wraps the returned handle in a
 * result with a fixed query and parameters, and counts hook calls, so a test can tell when the
 * result treats itself as finished. Failures are traced into a shared transactionState to show
 * which paths report to the transaction and which keep the error on the result alone.
 */
#include "orvane/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane {
namespace {

using internal::db::FakeConnection;
using internal::db::FakeRecord;
using internal::db::FakeStream;

// Message of the usage error that a finished result gives when it is read again.
constexpr char kNotAvailable[] = "result cursor is not available anymore";

// A result over a fake stream, counting the runs of its hook.
struct Fixture {
  // Runs the scripted stream at once so the result starts with a live handle; the hook lambda
  // captures this, so the Fixture has to stay where it is while res is in use.
  explicit Fixture(FakeStream stream, std::shared_ptr<transactionState> state = nullptr) {
    conn->streams.push_back(std::move(stream));
    auto handle = conn->Run(ctx, {}, {});
    res = std::make_shared<result>(conn, *handle, "RETURN $n", dbtype::Map{{"n", 1}},
                                   std::move(state), [this] { ++hooks; });
  }
  base::Context ctx;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<result> res;
  int hooks = 0;
};

// Records hold 1 through n in column n, and TFirst 3 lets tests see the summary report
// ResultAvailableAfter as 3 ms.
FakeStream Rows(int n) {
  FakeStream s;
  s.keys = {"n"};
  for (int i = 1; i <= n; ++i) s.records.push_back(FakeRecord({i}));
  s.summary.TFirst = 3;
  return s;
}

// The fake stream delivers all its rows before the error, so Failing(1) yields one record and then
// fails.
FakeStream Failing(int rows) {
  FakeStream s = Rows(rows);
  s.fail = base::Make<db::OrvaneError>("Orv.ClientError.Statement.SyntaxError", "bad");
  return s;
}

// The fourth Next ends the stream with no error, closes the result, clears the current record and
// runs the hook exactly once. A later Next becomes a usage error without running the hook again.
TEST(ResultTest, NextToTheEndAndPast) {
  Fixture f(Rows(3));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(f.res->Next(f.ctx));
    EXPECT_EQ(f.res->Record()->Values[0], dbtype::Value(i));
  }
  EXPECT_EQ(f.hooks, 0);
  EXPECT_FALSE(f.res->Next(f.ctx));
  EXPECT_FALSE(f.res->Err());
  EXPECT_FALSE(f.res->IsOpen());
  EXPECT_EQ(f.res->Record(), nullptr);
  EXPECT_EQ(f.hooks, 1);
  EXPECT_FALSE(f.res->Next(f.ctx));
  EXPECT_EQ(f.res->Err().Message(), kNotAvailable);
  EXPECT_NE(base::As<errorutil::UsageError>(f.res->Err()), nullptr);
  EXPECT_EQ(f.hooks, 1);
}

// PeekRecord reads ahead and Record() then returns that same record. The following NextRecord
// hands it out without another connection read, which the unchanged next_calls confirms.
TEST(ResultTest, PeekLooksAheadWithoutAnotherRead) {
  Fixture f(Rows(2));
  const db::Record* peeked = nullptr;
  ASSERT_TRUE(f.res->PeekRecord(f.ctx, &peeked));
  EXPECT_EQ(peeked->Values[0], dbtype::Value(1));
  EXPECT_EQ(f.res->Record(), peeked);
  ASSERT_TRUE(f.res->Peek(f.ctx));  // still the same one
  const int reads = f.conn->next_calls;
  const db::Record* current = nullptr;
  ASSERT_TRUE(f.res->NextRecord(f.ctx, &current));
  EXPECT_EQ(f.conn->next_calls, reads);
  EXPECT_EQ(current->Values[0], dbtype::Value(1));
  ASSERT_TRUE(f.res->Next(f.ctx));
  EXPECT_EQ(f.res->Record()->Values[0], dbtype::Value(2));
  // Peek at the end returns false without running the hook; only the Next that finds the end runs
  // it.
  EXPECT_FALSE(f.res->Peek(f.ctx));
  EXPECT_EQ(f.hooks, 0);  // Peek never runs the hook
  EXPECT_FALSE(f.res->Next(f.ctx));
  EXPECT_EQ(f.hooks, 1);
}

// Collect drains to the end and runs the hook, and a second Collect returns an empty list rather
// than an error. Records on the finished result reports the usage error through its callback with
// a null record.
TEST(ResultTest, CollectAndRecordsOnAFinishedResult) {
  Fixture f(Rows(2));
  auto all = f.res->Collect(f.ctx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Keys, std::vector<std::string>{"n"});
  EXPECT_EQ(f.hooks, 1);

  auto again = f.res->Collect(f.ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());

  std::vector<std::string> seen;
  f.res->Records(f.ctx, [&](const db::Record* r, const base::Error& err) {
    seen.push_back(r ? "record" : err.Message());
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{kNotAvailable});
}

// Records stops as soon as the callback returns false. With n going 1 then 2, the second call
// returns false, so the third record stays unread and the result stays open.
TEST(ResultTest, RecordsStopsWhenTheConsumerDeclines) {
  Fixture f(Rows(3));
  int n = 0;
  f.res->Records(f.ctx, [&](const db::Record*, const base::Error&) { return ++n < 2; });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(f.hooks, 0);
  EXPECT_TRUE(f.res->IsOpen());
  ASSERT_TRUE(f.res->Next(f.ctx));
  EXPECT_EQ(f.res->Record()->Values[0], dbtype::Value(3));
}

// Single reads one record and checks there is no second. One row succeeds and finishes the result;
// zero or several rows fail, store the error on the result and close it without running the hook.
TEST(ResultTest, Single) {
  struct Case {
    int rows;
    std::string want_err;  // empty: the record
  };
  const Case cases[] = {
      {1, ""},
      {0, "Result contains no more records"},
      {2, "Result contains more than one record"},
      {5, "Result contains more than one record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Fixture f(Rows(c.rows));
    auto single = f.res->Single(f.ctx);
    if (c.want_err.empty()) {
      ASSERT_TRUE(single.ok());
      EXPECT_EQ(single->Values[0], dbtype::Value(1));
      EXPECT_EQ(f.hooks, 1);
      continue;
    }
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().Message(), c.want_err);
    EXPECT_EQ(f.res->Err().Message(), c.want_err);
    EXPECT_EQ(f.hooks, 0);
    EXPECT_FALSE(f.res->IsOpen());
  }
}

// A stream failure seen by Next is recorded on the result, copied into the transaction state and
// passed to each result error handler. The result stays open and the hook does not run, and
// Consume then returns the same error.
TEST(ResultTest, StreamFailureReachesTheTransaction) {
  auto state = std::make_shared<transactionState>();
  std::vector<std::string> handled;
  state->resultErrorHandlers.push_back(
      [&](const base::Error& err) { handled.push_back(err.Message()); });
  Fixture f(Failing(1), state);
  ASSERT_TRUE(f.res->Next(f.ctx));
  EXPECT_FALSE(f.res->Next(f.ctx));
  const std::string want = "OrvaneError: Orv.ClientError.Statement.SyntaxError (bad)";
  EXPECT_EQ(f.res->Err().Message(), want);
  EXPECT_EQ(state->err.Message(), want);
  EXPECT_EQ(handled, std::vector<std::string>{want});
  EXPECT_TRUE(f.res->IsOpen());
  EXPECT_EQ(f.hooks, 0);

  auto consumed = f.res->Consume(f.ctx);
  ASSERT_FALSE(consumed.ok());
  EXPECT_EQ(consumed.error().Message(), want);
}

// Collect keeps none of the rows read before the failure: it returns only the error, which also
// lands in the transaction state.
TEST(ResultTest, CollectDropsRecordsOnFailure) {
  auto state = std::make_shared<transactionState>();
  Fixture f(Failing(2), state);
  auto all = f.res->Collect(f.ctx);
  ASSERT_FALSE(all.ok());
  EXPECT_THAT(all.error().Message(), testing::HasSubstr("SyntaxError"));
  EXPECT_EQ(state->err.Message(), "OrvaneError: Orv.ClientError.Statement.SyntaxError (bad)");
  EXPECT_EQ(f.hooks, 0);
}

// Collect takes what the cursor has not handed out: not the current record, but a peeked one.
TEST(ResultTest, CollectAfterNextAndPeek) {
  struct Case {
    const char* name;
    bool peek;
    std::vector<int64_t> want;
  } cases[] = {{"after next", false, {2, 3}}, {"after next and peek", true, {2, 3}}};
  // After one Next, record 1 is current and left out, while a peeked record 2 is included. Both
  // cases therefore collect 2 and 3, end with no current record and run the hook once.
  for (const Case& c : cases) {
    Fixture f(Rows(3));
    ASSERT_TRUE(f.res->Next(f.ctx));
    if (c.peek) ASSERT_TRUE(f.res->Peek(f.ctx));
    auto all = f.res->Collect(f.ctx);
    ASSERT_TRUE(all.ok()) << c.name;
    std::vector<int64_t> got;
    for (const db::Record& r : *all) got.push_back(*r.Values[0].Get<int64_t>());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(f.res->Record(), nullptr) << c.name;
    EXPECT_FALSE(f.res->IsOpen()) << c.name;
    EXPECT_EQ(f.hooks, 1) << c.name;
  }
}

// A failure met while peeking stays on the result only: the transaction state and its handlers see
// nothing.
TEST(ResultTest, PeekFailureStaysOnTheResult) {
  auto state = std::make_shared<transactionState>();
  int handled = 0;
  state->resultErrorHandlers.push_back([&](const base::Error&) { ++handled; });
  Fixture f(Failing(0), state);
  EXPECT_FALSE(f.res->Peek(f.ctx));
  EXPECT_TRUE(f.res->Err());
  EXPECT_FALSE(state->err);
  EXPECT_EQ(handled, 0);
}

// errorHandler gives a result without an error the invalid-transaction error, which also stops
// Next; a result that already failed keeps its own error.
TEST(ResultTest, ErrorHandlerMarksOnlyAResultWithoutError) {
  Fixture ok(Rows(1));
  ok.res->errorHandler(base::New("elsewhere"));
  EXPECT_EQ(ok.res->Err().Message(), "result failed due to invalid transaction");
  EXPECT_FALSE(ok.res->Next(ok.ctx));

  Fixture failed(Failing(0));
  EXPECT_FALSE(failed.res->Next(failed.ctx));
  failed.res->errorHandler(base::New("elsewhere"));
  EXPECT_THAT(failed.res->Err().Message(), testing::HasSubstr("SyntaxError"));
}

// Consume skips the unread rows, clears the current record, closes the result and runs the hook
// once; a second Consume still succeeds and does not run the hook again.
TEST(ResultTest, ConsumeGivesTheSummaryWithTheQuery) {
  Fixture f(Rows(3));
  ASSERT_TRUE(f.res->Next(f.ctx));
  auto summary = f.res->Consume(f.ctx);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->Query().Text(), "RETURN $n");
  EXPECT_EQ(summary->Query().Parameters(), (dbtype::Map{{"n", 1}}));
  EXPECT_EQ(summary->ResultAvailableAfter(), std::chrono::milliseconds(3));
  EXPECT_EQ(f.res->Record(), nullptr);
  EXPECT_FALSE(f.res->IsOpen());
  EXPECT_EQ(f.hooks, 1);
  auto again = f.res->Consume(f.ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(f.hooks, 1);
  // A second summary has the query too, and both outlive the result.
  f.res = nullptr;
  for (const ResultSummary* s : {&*summary, &*again}) {
    EXPECT_EQ(s->Query().Text(), "RETURN $n");
    EXPECT_EQ(s->Query().Parameters(), (dbtype::Map{{"n", 1}}));
    EXPECT_EQ(s->ResultAvailableAfter(), std::chrono::milliseconds(3));
  }
}

// A buffered result is read from memory after its connection went back to the pool.
TEST(ResultTest, BufferedResultNeverReadsTheReturnedConnection) {
  // buffer reads the rest of the stream into memory and runs the hook, yet the result stays open.
  // Setting returned afterwards makes every later connection read count in reads_after_return,
  // which must stay 0 through Keys, Peek, Collect and Consume.
  Fixture f(Rows(3));
  ASSERT_TRUE(f.res->Next(f.ctx));
  f.res->buffer(f.ctx);
  EXPECT_EQ(f.hooks, 1);
  EXPECT_TRUE(f.res->IsOpen());
  f.conn->returned = true;

  auto keys = f.res->Keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::vector<std::string>{"n"});
  ASSERT_TRUE(f.res->Peek(f.ctx));
  auto rest = f.res->Collect(f.ctx);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].Values[0], dbtype::Value(2));
  auto summary = f.res->Consume(f.ctx);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->ResultAvailableAfter(), std::chrono::milliseconds(3));
  EXPECT_EQ(f.conn->reads_after_return, 0);
}

// When a row comes before the failure, buffer keeps the row and holds the error back: Err is clear
// and the hook runs, and the error shows only after the buffered record is read. With no rows, the
// error is set at once and the hook does not run.
TEST(ResultTest, BufferKeepsAFailureBehindTheRecords) {
  Fixture with_rows(Failing(1));
  with_rows.res->buffer(with_rows.ctx);
  EXPECT_FALSE(with_rows.res->Err());
  EXPECT_EQ(with_rows.hooks, 1);
  with_rows.conn->returned = true;
  EXPECT_TRUE(with_rows.res->Next(with_rows.ctx));
  EXPECT_FALSE(with_rows.res->Next(with_rows.ctx));
  EXPECT_THAT(with_rows.res->Err().Message(), testing::HasSubstr("SyntaxError"));

  Fixture no_rows(Failing(0));
  no_rows.res->buffer(no_rows.ctx);
  EXPECT_THAT(no_rows.res->Err().Message(), testing::HasSubstr("SyntaxError"));
  EXPECT_EQ(no_rows.hooks, 0);
  EXPECT_EQ(no_rows.conn->reads_after_return, 0);
}

// After detach, Single still finds the second record without touching the returned connection, so
// it fails with the more-than-one error and closes the result.
TEST(ResultTest, SingleOnADetachedResult) {
  Fixture f(Rows(2));
  f.res->detach(f.ctx);
  f.conn->returned = true;
  auto single = f.res->Single(f.ctx);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().Message(), "Result contains more than one record");
  EXPECT_FALSE(f.res->IsOpen());
  EXPECT_EQ(f.conn->reads_after_return, 0);
}

}  // namespace
}  // namespace orvane
