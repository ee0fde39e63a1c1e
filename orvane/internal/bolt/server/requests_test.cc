/*
 * Tests DecodeRequest against hand-packed message bytes. The cases cover each message kind with
 * and without fields, the two ROUTE forms, skipping of BEGIN's and RUN's bookmarks, and reuse of
 * one Request across different messages. Every failure's exact text is also checked. Most cases go
 * through MustDecode, which uses the returning overload with bookmarks kept. The skipping and
 * reuse tests call the overload that writes into a caller's Request.
 */
#include "orvane/internal/bolt/server/requests.h"

#include "gtest/gtest.h"

namespace orvane::bolt::server {
namespace {

using Bytes = std::vector<uint8_t>;
// These are the ValueRules passed to every decode here, unless a test gives others.
constexpr packstream::ValueRules kBolt5{5, true};

// On error this fails the test with the decoder's message but still returns an empty Request. The
// caller's checks then run against defaults and fail instead of crashing.
Request MustDecode(const Bytes& in, packstream::ValueRules rules = kBolt5) {
  base::Result<Request> r = DecodeRequest(in, rules);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : Request{};
}

// The field-less forms, including PULL and DISCARD without a map, must leave n and qid at -1.
TEST(DecodeRequestTest, MessagesWithoutFields) {
  const std::pair<Bytes, const char*> cases[] = {
      {{0xB0, 0x02}, "GOODBYE"},  {{0xB0, 0x0F}, "RESET"},  {{0xB0, 0x12}, "COMMIT"},
      {{0xB0, 0x13}, "ROLLBACK"}, {{0xB0, 0x6B}, "LOGOFF"}, {{0xB0, 0x3F}, "PULL"},
      {{0xB0, 0x2F}, "DISCARD"},
  };
  for (const auto& [in, name] : cases) {
    Request r = MustDecode(in);
    EXPECT_STREQ(r.Name(), name);
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.qid, -1);
  }
}

// The HELLO case checks the map's contents as well as the signature. The LOGON case checks only
// that an empty map is accepted.
TEST(DecodeRequestTest, MapMessages) {
  Request hello =
      MustDecode({0xB1, 0x01, 0xA1, 0x86, 's', 'c', 'h', 'e', 'm', 'e', 0x84, 'n', 'o', 'n', 'e'});
  EXPECT_EQ(hello.signature, packstream::msgHello);
  EXPECT_EQ(hello.extra, (dbtype::Map{{"scheme", "none"}}));
  EXPECT_EQ(MustDecode({0xB1, 0x6A, 0xA0}).signature, packstream::msgLogon);
  EXPECT_EQ(MustDecode({0xB1, 0x11, 0xA1, 0x82, 'd', 'b', 0x81, 'x'}).extra,
            (dbtype::Map{{"db", "x"}}));
}

// With Bookmarks::kSkipped, BEGIN's and RUN's bookmarks are read over and not kept (the whole
// form keeps them); the rest of the map is kept, and bytes that do not hold a map still fail.
TEST(DecodeRequestTest, ExtraWithoutBookmarks) {
  // {bookmarks: ["b1", 7], db: "x"}, then {db: "x", bookmarks: "b1"}.
  const Bytes bookmarks_first = {0xA2, 0x89, 'b', 'o', 'o',  'k',  'm', 'a', 'r',  'k', 's',
                                 0x92, 0x82, 'b', '1', 0x07, 0x82, 'd', 'b', 0x81, 'x'};
  const Bytes bookmarks_text = {0xA2, 0x82, 'd', 'b', 0x81, 'x', 0x89, 'b', 'o', 'o',
                                'k',  'm',  'a', 'r', 'k',  's', 0x82, 'b', '1'};
  // Each extra is appended to both a BEGIN header and a RUN header and decoded twice. With
  // skipping, only db is left. Kept, the bookmarks key is still there. Both hold whether bookmarks
  // come before db or after it, and whether they are a list or a single text.
  for (const Bytes& extra : {bookmarks_first, bookmarks_text}) {
    Bytes begin = {0xB1, 0x11};
    Bytes run = {0xB3, 0x10, 0x80, 0xA0};
    for (Bytes* message : {&begin, &run}) {
      message->insert(message->end(), extra.begin(), extra.end());
      Request skipped;
      // The returned Error is false when decoding succeeded.
      ASSERT_FALSE(DecodeRequest(*message, kBolt5, Bookmarks::kSkipped, &skipped));
      EXPECT_EQ(skipped.extra, (dbtype::Map{{"db", "x"}}));
      EXPECT_EQ(MustDecode(*message).extra.count("bookmarks"), 1u);
    }
  }

  // Skipping still checks the bytes, so each of these must fail. Only the fact of failure is
  // checked here, not its message.
  const std::pair<Bytes, const char*> bad[] = {
      {{0xB1, 0x11, 0xA1, 0x89, 'b', 'o', 'o', 'k', 'm', 'a', 'r', 'k', 's', 0x92, 0x82, 'b', '1'},
       "a list cut short"},
      {{0xB1, 0x11, 0xA1, 0x01, 0x81, 'x'}, "a key that is not a text"},
      {{0xB1, 0x11, 0x81, 'x'}, "a text for the map"},
  };
  for (const auto& [in, name] : bad) {
    Request skipped;
    EXPECT_TRUE(DecodeRequest(in, kBolt5, Bookmarks::kSkipped, &skipped)) << name;
  }
}

// The parameter is a struct, and the reader must turn it into a dbtype value equal to DateTime(0,
// 0).
TEST(DecodeRequestTest, Run) {
  // RUN "RETURN $a" {a: datetime(0 UTC)} {}
  Request r = MustDecode({0xB3, 0x10, 0x89, 'R',  'E',  'T',  'U',  'R',  'N', ' ', '$', 'a',
                          0xA1, 0x81, 'a',  0xB3, 0x69, 0x00, 0x00, 0x83, 'U', 'T', 'C', 0xA0});
  EXPECT_EQ(r.query, "RETURN $a");
  ASSERT_EQ(r.parameters.count("a"), 1u);
  EXPECT_EQ(r.parameters.at("a"), dbtype::Value(dbtype::DateTime(0, 0)));
  EXPECT_TRUE(r.extra.empty());
}

// DISCARD's map has no qid, so qid stays at -1.
TEST(DecodeRequestTest, PullAndDiscard) {
  Request pull =
      MustDecode({0xB1, 0x3F, 0xA2, 0x81, 'n', 0xC9, 0x03, 0xE8, 0x83, 'q', 'i', 'd', 0x07});
  EXPECT_EQ(pull.n, 1000);
  EXPECT_EQ(pull.qid, 7);
  Request discard = MustDecode({0xB1, 0x2F, 0xA1, 0x81, 'n', 0xFF});
  EXPECT_EQ(discard.n, -1);
  EXPECT_EQ(discard.qid, -1);
}

// The third ROUTE field picks the form. A map leaves route_v43 false and fills extra. A text or
// null sets route_v43, and null leaves database without a value.
TEST(DecodeRequestTest, TelemetryAndRoute) {
  EXPECT_EQ(MustDecode({0xB1, 0x54, 0x02}).api, 2);
  Request v44 = MustDecode({0xB3, 0x66, 0xA1, 0x87, 'a', 'd',  'd',  'r', 'e', 's',  's', 0x81,
                            'h',  0x91, 0x82, 'b',  '1', 0xA1, 0x82, 'd', 'b', 0x81, 'x'});
  EXPECT_FALSE(v44.route_v43);
  EXPECT_EQ(v44.routing, (dbtype::Map{{"address", "h"}}));
  EXPECT_EQ(v44.bookmarks, std::vector<std::string>{"b1"});
  EXPECT_EQ(v44.extra, (dbtype::Map{{"db", "x"}}));
  Request v43 = MustDecode({0xB3, 0x66, 0xA0, 0x90, 0x83, 'a', 'b', 'c'});
  EXPECT_TRUE(v43.route_v43);
  EXPECT_EQ(v43.database, "abc");
  Request v43_default = MustDecode({0xB3, 0x66, 0xA0, 0x90, 0xC0});
  EXPECT_TRUE(v43_default.route_v43);
  EXPECT_FALSE(v43_default.database.has_value());
}

// A Request decoded into again holds the new message only, as a new Request would.
TEST(DecodeRequestTest, ReusedRequestKeepsNothingOfTheLastOne) {
  // Consecutive messages set different fields: the 4.3 ROUTE follows the 4.4 one, PULL follows
  // RUN, and a field-less message comes last. Any field that Clear missed would show up as a
  // leftover.
  const Bytes messages[] = {
      // ROUTE {address: "h"} ["b1"] {db: "x"}, then ROUTE {} [] "abc"
      {0xB3, 0x66, 0xA1, 0x87, 'a', 'd',  'd',  'r', 'e', 's',  's', 0x81,
       'h',  0x91, 0x82, 'b',  '1', 0xA1, 0x82, 'd', 'b', 0x81, 'x'},
      {0xB3, 0x66, 0xA0, 0x90, 0x83, 'a', 'b', 'c'},
      // RUN "RETURN $a" {a: 1} {db: "x"}, then PULL {n: 1000, qid: 7}, TELEMETRY 2, BEGIN {}
      {0xB3, 0x10, 0x89, 'R', 'E',  'T',  'U',  'R', 'N', ' ',  '$',
       'a',  0xA1, 0x81, 'a', 0x01, 0xA1, 0x82, 'd', 'b', 0x81, 'x'},
      {0xB1, 0x3F, 0xA2, 0x81, 'n', 0xC9, 0x03, 0xE8, 0x83, 'q', 'i', 'd', 0x07},
      {0xB1, 0x54, 0x02},
      {0xB1, 0x11, 0xA0},
      {0xB0, 0x12},
  };
  Request reused;
  for (const Bytes& message : messages) {
    // Each message is decoded into the same Request and compared field by field with a fresh
    // decode.
    ASSERT_FALSE(DecodeRequest(message, kBolt5, Bookmarks::kKept, &reused));
    const Request fresh = MustDecode(message);
    SCOPED_TRACE(fresh.Name());
    EXPECT_EQ(reused.signature, fresh.signature);
    EXPECT_EQ(reused.extra, fresh.extra);
    EXPECT_EQ(reused.query, fresh.query);
    EXPECT_EQ(reused.parameters, fresh.parameters);
    EXPECT_EQ(reused.n, fresh.n);
    EXPECT_EQ(reused.qid, fresh.qid);
    EXPECT_EQ(reused.api, fresh.api);
    EXPECT_EQ(reused.routing, fresh.routing);
    EXPECT_EQ(reused.bookmarks, fresh.bookmarks);
    EXPECT_EQ(reused.database, fresh.database);
    EXPECT_EQ(reused.route_v43, fresh.route_v43);
  }
}

TEST(DecodeRequestTest, Failures) {
  // Each case pins the exact text, including errors from the unpacker and the value reader and the
  // leftover-bytes check.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "expected struct"},
      {{0x01}, "expected struct"},
      {{0xB0, 0x55}, "unknown request message 0x55"},
      {{0xB0, 0x01}, "HELLO: expected 1 fields but got 0"},
      {{0xB1, 0x01, 0x01}, "HELLO: expected a map"},
      {{0xB3, 0x10, 0x01, 0xA0, 0xA0}, "RUN: expected a string"},
      {{0xB1, 0x3F, 0xA1, 0x81, 'n', 0x81, 'x'}, "PULL: expected an integer \"n\""},
      {{0xB1, 0x54, 0xC0}, "TELEMETRY: expected an integer"},
      {{0xB3, 0x66, 0xA0, 0x91, 0x01, 0xC0}, "ROUTE: expected a list of strings"},
      {{0xB3, 0x66, 0xA0, 0x90, 0x01}, "ROUTE: expected a map, a string or null"},
      {{0xB1, 0x01, 0xA1, 0x81, 'k'}, "IO error"},
      {{0xB1, 0x01, 0xA1, 0x81}, "Declared size 1 is larger than the 1 bytes left in the message"},
      {{0xB0, 0x0F, 0x00}, "RESET: 1 unexpected bytes after the message"},
      {{0xB1, 0x11, 0xA1, 0x81, 'k', 0xC4}, "Received unknown packstream value type: 0"},
  };
  for (const auto& [in, want] : cases) {
    // These cases use the returning overload, which keeps bookmarks.
    base::Result<Request> r = DecodeRequest(in, kBolt5);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace orvane::bolt::server
