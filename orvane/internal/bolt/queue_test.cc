/*
 * Tests messageQueue against a MemoryConn fed by a Script of answers or by injected chunks.
 * Pipelined requests leave in one write and their replies run in order, and RECORDs stay with
 * their PULL. A FAILURE is returned while the IGNOREDs behind it are still read, and handlers
 * without callbacks reach the replyReceiver. Violations, read failures and write failures each
 * land where the queue sends them, and QueueFixture collects every effect in plain vectors.
 */
#include "orvane/internal/bolt/queue.h"

#include <gtest/gtest.h>

#include "orvane/internal/bolt/testing/memory_conn.h"

namespace orvane::bolt {
namespace {

using testing::Answer;
using testing::MemoryConn;
using testing::Script;

// A queue over an in-memory stream; `order` records which handler ran for what.
struct QueueFixture {
  // Members are declared so that script is built before conn, which takes its address, and conn
  // before queue. The queue reads with Bolt major 5, and each error callback appends the error's
  // message to its own vector.
  QueueFixture()
      : conn({}, &script),
        queue(incoming(5, true),
              outgoing([this](base::Error e) { pack_errors.push_back(e.Message()); },
                       [this](const base::Context&, base::Error e) {
                         write_errors.push_back(e.Message());
                       },
                       nullptr, true),
              &conn, &last_reply, [this](const base::Context&, const base::Error& e) {
                read_errors.push_back(e.Message());
              }) {}

  // onRecord is left empty, so a RECORD for this handler is a protocol violation; each other reply
  // appends the request's name and the reply kind to order, with the failure's code.
  responseHandler Expect(const std::string& name) {
    return responseHandler{[this, name](const success&) { order.push_back(name + " success"); },
                           nullptr,
                           [this, name](const base::Context&, const FailurePtr& f) {
                             order.push_back(name + " failure " + f->Code);
                           },
                           [this, name] { order.push_back(name + " ignored"); }};
  }

  Script script;
  MemoryConn conn;
  messageQueue queue;
  std::vector<std::string> order;
  std::vector<std::string> pack_errors, write_errors, read_errors;
  base::Clock::time_point last_reply{};  // set by the queue after the last waiting reply
};

TEST(MessageQueueTest, PipelinedRequestsLeaveInOneWriteAndRunInOrder) {
  QueueFixture f;
  f.script.Add(testing::Ok());
  f.script.Add(testing::Ok());
  f.script.Add(testing::Ok());
  f.queue.appendBegin({}, f.Expect("BEGIN"));
  f.queue.appendRun("RETURN 1", {}, {}, f.Expect("RUN"));
  f.queue.appendCommit(f.Expect("COMMIT"));
  EXPECT_TRUE(f.conn.writes.empty());  // appending writes nothing
  f.queue.send(base::Background());
  ASSERT_EQ(f.conn.writes.size(), 1u);
  EXPECT_EQ(f.script.Names(), (std::vector<std::string>{"BEGIN", "RUN", "COMMIT"}));
  // Only the reply to the last request waiting marks the connection's idle time.
  EXPECT_FALSE(f.queue.receive(base::Background()));
  EXPECT_FALSE(f.queue.receive(base::Background()));
  // After the replies for BEGIN and RUN, 3 and 2 handlers were waiting, so last_reply is still
  // zero; the reply for COMMIT inside receiveAll sees one waiting and sets it.
  EXPECT_EQ(f.last_reply, base::Clock::time_point{});
  EXPECT_FALSE(f.queue.receiveAll(base::Background()));
  EXPECT_NE(f.last_reply, base::Clock::time_point{});
  EXPECT_EQ(f.order, (std::vector<std::string>{"BEGIN success", "RUN success", "COMMIT success"}));
  EXPECT_TRUE(f.queue.isEmpty());
}

TEST(MessageQueueTest, RecordsStayWithTheirPull) {
  QueueFixture f;
  // One answer of five rows and a closing SUCCESS, all for a single PULL, whose handler stays at
  // the front through the five RECORDs and leaves with the SUCCESS.
  f.script.Add(testing::Rows({{1}, {2}, {3}, {4}, {5}}, {{"type", "r"}}));
  std::vector<int64_t> got;
  bool done = false;
  // n = -1 asks for every record; onRecord returns the empty error to accept each one.
  f.queue.appendPullN(-1, responseHandler{[&](const success&) { done = true; },
                                          [&](db::Record&& r) {
                                            got.push_back(*r.Values[0].Get<int64_t>());
                                            return base::Error();
                                          },
                                          nullptr, nullptr});
  f.queue.send(base::Background());
  EXPECT_FALSE(f.queue.receiveAll(base::Background()));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(done);
  EXPECT_TRUE(f.queue.isEmpty());
}

TEST(MessageQueueTest, FailureRunsItsHandlerAndIsReturned) {
  QueueFixture f;
  // One answer: a FAILURE for BEGIN, then IGNORED for RUN and PULL, which the server skips after
  // the failure.
  Answer a = testing::Fail("Orv.ClientError.Statement.SyntaxError", "bad");
  a.messages.push_back(testing::Ignored());
  a.messages.push_back(testing::Ignored());
  f.script.Add(a);
  f.queue.appendBegin({}, f.Expect("BEGIN"));
  f.queue.appendRun("RETURN", {}, {}, f.Expect("RUN"));
  f.queue.appendPullN(10, f.Expect("PULL"));
  f.queue.send(base::Background());
  // Only the first reply is read: BEGIN's onFailure runs, and the failure comes back as the
  // returned error.
  base::Error err = f.queue.receive(base::Background());
  EXPECT_EQ(err.Message(), "OrvaneError: Orv.ClientError.Statement.SyntaxError (bad)");
  EXPECT_EQ(f.order,
            (std::vector<std::string>{"BEGIN failure Orv.ClientError.Statement.SyntaxError"}));
  EXPECT_EQ(f.queue.handlers.size(), 2u);  // RUN and PULL wait for their IGNORED
  // The failure was not stored in the queue's err, so receiveAll goes on to read both IGNOREDs and
  // returns no error.
  EXPECT_FALSE(f.queue.receiveAll(base::Background()));
  EXPECT_EQ(f.order.back(), "PULL ignored");
}

// Notes every reply the queue hands to the receiver.
struct NotingReceiver final : replyReceiver {
  // Maps kinds to the request names these tests use: kNoOp stands for BEGIN here, and kCallbacks
  // and kDiscard fall to "other".
  static std::string Name(replyKind kind) {
    switch (kind) {
      case replyKind::kNoOp:
        return "BEGIN";
      case replyKind::kRun:
        return "RUN";
      case replyKind::kPull:
        return "PULL";
      case replyKind::kCommit:
        return "COMMIT";
      default:
        return "other";
    }
  }
  void takeSuccess(replyKind kind, stream*, const success&) override {
    noted.push_back(Name(kind) + " success");
  }
  base::Error takeRecord(responseHandler& pull, db::Record&& rec) override {
    // The PULL's kind comes from the handler itself, which stays at the front during RECORDs, not
    // from a kind argument.
    noted.push_back(Name(pull.kind) + " record " + std::to_string(*rec.Values[0].Get<int64_t>()));
    return {};
  }
  void takeFailure(replyKind kind, stream*, const base::Context&, const FailurePtr& f) override {
    noted.push_back(Name(kind) + " failure " + f->Code);
  }
  void takeIgnored(replyKind kind, stream*) override { noted.push_back(Name(kind) + " ignored"); }

  std::vector<std::string> noted;
};

// A receiver handler: the default constructor leaves callbacks empty, and only the kind is set.
responseHandler Own(replyKind kind) {
  responseHandler h;
  h.kind = kind;
  return h;
}

TEST(MessageQueueTest, ReceiverTakesTheRepliesOfItsKinds) {
  QueueFixture f;
  NotingReceiver receiver;
  f.queue.receiver = &receiver;
  f.script.Add(testing::Ok());
  f.script.Add(testing::Ok());
  f.script.Add(testing::Rows({{1}, {2}}));
  f.script.Add(testing::Ok());
  f.queue.appendBegin({}, Own(replyKind::kNoOp));
  f.queue.appendRun("RETURN 1", {}, {}, Own(replyKind::kRun));
  f.queue.appendPullN(-1, Own(replyKind::kPull));
  f.queue.appendCommit(Own(replyKind::kCommit));
  f.queue.send(base::Background());
  EXPECT_FALSE(f.queue.receiveAll(base::Background()));
  EXPECT_EQ(receiver.noted,
            (std::vector<std::string>{"BEGIN success", "RUN success", "PULL record 1",
                                      "PULL record 2", "PULL success", "COMMIT success"}));

  // A failure is also returned; the requests behind it get their IGNORED.
  Answer a = testing::Fail("Orv.ClientError.Statement.SyntaxError", "bad");
  a.messages.push_back(testing::Ignored());
  f.script.Add(a);
  receiver.noted.clear();
  f.queue.appendRun("RETURN", {}, {}, Own(replyKind::kRun));
  f.queue.appendPullN(-1, Own(replyKind::kPull));
  f.queue.send(base::Background());
  // receiveAll stops at the FAILURE and returns it, leaving the PULL's handler queued; the second
  // call reads the IGNORED and returns no error.
  EXPECT_EQ(f.queue.receiveAll(base::Background()).Message(),
            "OrvaneError: Orv.ClientError.Statement.SyntaxError (bad)");
  EXPECT_FALSE(f.queue.receiveAll(base::Background()));
  EXPECT_EQ(receiver.noted,
            (std::vector<std::string>{"RUN failure Orv.ClientError.Statement.SyntaxError",
                                      "PULL ignored"}));
  EXPECT_TRUE(f.order.empty());
}

TEST(MessageQueueTest, ProtocolViolationsAreFinal) {
  struct Case {
    const char* name;
    testing::Bytes reply;
    bool commit_pending;
    std::string want;
    replyKind kind = replyKind::kCallbacks;  // of the pending commit's handler
    // When false, the queue has no receiver, so a handler of a receiver kind cannot be served.
    bool with_receiver = true;
  } cases[] = {
      {"record for commit", testing::Record({1}), true,
       "protocol violation: the server sent an unexpected RECORD response"},
      {"ignored without handler", testing::Ignored(), true,
       "protocol violation: the server sent an unexpected IGNORED response"},
      {"nothing pending", testing::Success(), false, "no more response callback to apply"},
      {"record for the receiver's commit", testing::Record({1}), true,
       "protocol violation: the server sent an unexpected RECORD response", replyKind::kCommit},
      {"receiver's kind without a receiver", testing::Success(), true, "no receiver for the reply",
       replyKind::kCommit, /*with_receiver=*/false},
  };
  for (const Case& c : cases) {
    QueueFixture f;
    NotingReceiver receiver;
    if (c.with_receiver) f.queue.receiver = &receiver;
    if (c.commit_pending) {
      // kCallbacks cases get a handler with only onSuccess, so RECORD and IGNORED have no callback
      // to go to; the others get a receiver handler of the case's kind.
      f.queue.appendCommit(c.kind == replyKind::kCallbacks
                               ? responseHandler{[](const success&) {}, nullptr, nullptr, nullptr}
                               : Own(c.kind));
    }
    f.conn.Inject(testing::Chunk(c.reply));
    // A valid SUCCESS sits behind the bad reply: the second receive returning the same message
    // shows it is never read, and read_errors shows onIoErr ran once.
    f.conn.Inject(testing::Chunk(testing::Success()));
    EXPECT_EQ(f.queue.receive(base::Background()).Message(), c.want) << c.name;
    // The pairing of requests and replies is lost: nothing more is read.
    EXPECT_EQ(f.queue.receive(base::Background()).Message(), c.want) << c.name;
    EXPECT_EQ(f.read_errors, std::vector<std::string>{c.want}) << c.name;
    // The receiver is called in no case, not even when the receiver's own commit handler is given
    // a RECORD.
    EXPECT_TRUE(receiver.noted.empty()) << c.name;
  }
}

TEST(MessageQueueTest, ReadErrorIsStickyAndReportedOnce) {
  QueueFixture f;
  f.queue.appendReset(f.Expect("RESET"));
  f.queue.appendReset(f.Expect("RESET"));
  f.conn.PeerClose();
  EXPECT_EQ(f.queue.receive(base::Background()).Message(), "EOF");
  // EOF is stored: receiveAll returns it without reading again, onIoErr runs once, and both RESET
  // handlers stay queued with none of their callbacks run.
  EXPECT_EQ(f.queue.receiveAll(base::Background()).Message(), "EOF");
  EXPECT_EQ(f.read_errors, std::vector<std::string>{"EOF"});
  EXPECT_EQ(f.queue.handlers.size(), 2u);
  EXPECT_TRUE(f.order.empty());
}

TEST(MessageQueueTest, UndecodableMessageIsAReadError) {
  QueueFixture f;
  f.queue.appendReset(f.Expect("RESET"));
  f.conn.Inject(testing::Chunk({0xB1, 0x70, 0x01}));  // SUCCESS whose metadata is no map
  // The hydrator's decoding error takes the same path as a socket failure: it is returned and
  // reported once through onIoErr, and no RESET callback runs.
  base::Error err = f.queue.receive(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(f.read_errors.size(), 1u);
  EXPECT_TRUE(f.order.empty());
}

TEST(MessageQueueTest, WriteFailureGoesToTheWriterCallback) {
  QueueFixture f;
  // Makes conn's writes fail, so send reports the failure through the outgoing side's write
  // callback rather than the queue's read path.
  f.conn.write_error = base::New("write: connection reset by peer");
  f.queue.appendReset(f.Expect("RESET"));
  f.queue.send(base::Background());
  EXPECT_EQ(f.write_errors, std::vector<std::string>{"write: connection reset by peer"});
  EXPECT_FALSE(f.queue.err);  // the read side is untouched
}

}  // namespace
}  // namespace orvane::bolt
