/*
 * Tests the request encoder by driving a real outgoing and capturing what send hands to the
 * writer. SendOne appends one message, checks that it arrived as a single chunk with a two-byte
 * size and a 00 00 end marker, and returns the body along with any onPackErr messages. The cases
 * pin down exact bytes for every request, compare BEGIN built from fields with BEGIN built from
 * the equivalent map (including repeated calls on one connection, where the cached body is
 * reused), and decode bodies with the server's request decoder. Further tests cover text size
 * headers, date-time forms under useUtc, scalar encodings, and the refusal of graph values.
 */
#include "orvane/internal/bolt/outgoing.h"

#include <functional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orvane/db/errors.h"
#include "orvane/dbtype/graph.h"
#include "orvane/internal/bolt/server/requests.h"
#include "orvane/internal/bolt/test_logger.h"

namespace orvane::bolt {
namespace {

using Bytes = std::vector<uint8_t>;
using dbtype::Map;
using dbtype::Value;

struct Sent {
  Bytes body;                       // the one message's body, unchunked
  std::vector<std::string> errors;  // onPackErr calls
};

// Appends one message with fn and returns its body as sent.
Sent SendOne(const std::function<void(outgoing&)>& fn, bool use_utc = true) {
  Sent s;
  // The writer below never returns an error, so any call to onIoErr fails the test.
  outgoing out([&](base::Error e) { s.errors.push_back(e.Message()); },
               [](const base::Context&, base::Error) { ADD_FAILURE() << "write failed"; }, nullptr,
               use_utc);
  fn(out);
  Bytes wire;
  // Collects every span the chunker writes. Returning an empty Error signals success.
  out.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
    wire.insert(wire.end(), b.begin(), b.end());
    return base::Error();
  });
  // One chunk: size, body, end marker.
  EXPECT_GE(wire.size(), 4u);
  // The chunk size is big-endian: 00 06 gives 6, so the whole wire must be 2 + 6 + 2 = 10 bytes.
  const size_t size = size_t{wire[0]} << 8 | wire[1];
  EXPECT_EQ(wire.size(), size + 4);
  EXPECT_EQ(wire[wire.size() - 2], 0);
  EXPECT_EQ(wire[wire.size() - 1], 0);
  // Strips the size prefix and the end marker, leaving only the body.
  s.body.assign(wire.begin() + 2, wire.end() - 2);
  return s;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OutgoingTest, GoldenMessages) {
  const std::map<std::string, std::string> ctx = {{"address", "h:1"}};
  const std::vector<std::string> bookmarks = {"b"};
  // A one-entry string map: A1, then the 7-byte key with header 87, then the 3-byte value with
  // header 83.
  const Bytes ctx_bytes = {0xA1, 0x87, 'a', 'd', 'd', 'r', 'e', 's', 's', 0x83, 'h', ':', '1'};
  struct Case {
    const char* name;
    std::function<void(outgoing&)> fn;
    Bytes want;
  };
  const Case cases[] = {
      {"HELLO", [](outgoing& o) { o.appendHello({}); }, {0xB1, 0x01, 0xA0}},
      {"HELLO with agent",
       [](outgoing& o) {
         o.appendHello({{"user_agent", "x"}});
       },
       {0xB1, 0x01, 0xA1, 0x8A, 'u', 's', 'e', 'r', '_', 'a', 'g', 'e', 'n', 't', 0x81, 'x'}},
      {"GOODBYE", [](outgoing& o) { o.appendGoodbye(); }, {0xB0, 0x02}},
      {"RESET", [](outgoing& o) { o.appendReset(); }, {0xB0, 0x0F}},
      {"RUN",
       [](outgoing& o) {
         // A parameter makes RUN take the packer path. The empty metadata still ends the message
         // as A0.
         o.appendRun("R", {{"a", 1}}, {});
       },
       {0xB3, 0x10, 0x81, 'R', 0xA1, 0x81, 'a', 0x01, 0xA0}},
      {"RUN without parameters",
       [](outgoing& o) { o.appendRun("", {}, {}); },
       {0xB3, 0x10, 0x80, 0xA0, 0xA0}},
      {"BEGIN",
       [](outgoing& o) {
         o.appendBegin(Map{{"mode", "r"}});
       },
       {0xB1, 0x11, 0xA1, 0x84, 'm', 'o', 'd', 'e', 0x81, 'r'}},
      {"COMMIT", [](outgoing& o) { o.appendCommit(); }, {0xB0, 0x12}},
      {"ROLLBACK", [](outgoing& o) { o.appendRollback(); }, {0xB0, 0x13}},
      {"PULL n",
       [](outgoing& o) { o.appendPullN(1000); },
       {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xC9, 0x03, 0xE8}},
      {"PULL all", [](outgoing& o) { o.appendPullN(-1); }, {0xB1, 0x3F, 0xA1, 0x81, 0x6E, 0xFF}},
      {"PULL n qid",
       [](outgoing& o) { o.appendPullNQid(1000, 7); },
       {0xB1, 0x3F, 0xA2, 0x81, 0x6E, 0xC9, 0x03, 0xE8, 0x83, 0x71, 0x69, 0x64, 0x07}},
      {"DISCARD n",
       [](outgoing& o) { o.appendDiscardN(-1); },
       {0xB1, 0x2F, 0xA1, 0x81, 0x6E, 0xFF}},
      {"DISCARD n qid",
       [](outgoing& o) { o.appendDiscardNQid(-1, 300); },
       {0xB1, 0x2F, 0xA2, 0x81, 0x6E, 0xFF, 0x83, 0x71, 0x69, 0x64, 0xC9, 0x01, 0x2C}},
      {"PULL_ALL", [](outgoing& o) { o.appendPullAll(); }, {0xB0, 0x3F}},
      {"TELEMETRY", [](outgoing& o) { o.appendTelemetry(3); }, {0xB1, 0x54, 0x03}},
      {"LOGON",
       [](outgoing& o) {
         o.appendLogon({{"scheme", "none"}});
       },
       {0xB1, 0x6A, 0xA1, 0x86, 's', 'c', 'h', 'e', 'm', 'e', 0x84, 'n', 'o', 'n', 'e'}},
      {"LOGOFF", [](outgoing& o) { o.appendLogoff(); }, {0xB0, 0x6B}},
      {"ROUTE 4.3 default database", [&](outgoing& o) { o.appendRouteToV43(ctx, &bookmarks, ""); },
       Concat({{0xB3, 0x66}, ctx_bytes, {0x91, 0x81, 'b', 0xC0}})},
      {"ROUTE 4.3 named database", [&](outgoing& o) { o.appendRouteToV43(ctx, nullptr, "abc"); },
       Concat({{0xB3, 0x66}, ctx_bytes, {0x90, 0x83, 0x61, 0x62, 0x63}})},
      {"ROUTE 4.4",
       [&](outgoing& o) {
         // The extra map is packed by packMap, so "db" appears exactly as in a BEGIN map.
         o.appendRoute(ctx, &bookmarks, {{"db", "x"}});
       },
       Concat({{0xB3, 0x66}, ctx_bytes, {0x91, 0x81, 'b', 0xA1, 0x82, 'd', 'b', 0x81, 'x'}})},
  };
  // Each body must match its bytes and produce no pack error.
  for (const Case& c : cases) {
    Sent s = SendOne(c.fn);
    EXPECT_EQ(s.body, c.want) << c.name;
    EXPECT_TRUE(s.errors.empty()) << c.name;
    // The server side reads every request back.
    base::Result<server::Request> back = server::DecodeRequest(s.body, {5, true});
    EXPECT_TRUE(back.ok()) << c.name << ": " << back.error().Message();
  }
}

// BEGIN written from its fields is the BEGIN of the map of the same entries, byte for byte.
TEST(OutgoingTest, BeginFromFieldsMatchesTheMap) {
  // beginFields holds its bookmarks by reference, so the vectors are named here and outlive every
  // case.
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"kiv:1", "kiv:2"};
  struct Case {
    const char* name;
    outgoing::beginFields fields;
    Map meta;
  };
  // The last case's timeout of -1 is not positive, so only the mode entry remains.
  const Case cases[] = {
      {"nothing", {none, "", "", false, 0}, {}},
      {"database", {none, "kiv", "", false, 0}, {{"db", "kiv"}}},
      {"bookmarks and database",
       {two, "kiv", "", false, 0},
       {{"bookmarks", dbtype::List{"kiv:1", "kiv:2"}}, {"db", "kiv"}}},
      {"every entry",
       {two, "main", "alice", true, 1500},
       {{"bookmarks", dbtype::List{"kiv:1", "kiv:2"}},
        {"db", "main"},
        {"imp_user", "alice"},
        {"mode", "r"},
        {"tx_timeout", int64_t{1500}}}},
      {"time-out not positive", {none, "", "", true, -1}, {{"mode", "r"}}},
  };
  for (const Case& c : cases) {
    // Each SendOne uses a fresh outgoing, so this compares packBeginFields against packMap with no
    // cached body involved.
    Sent fields = SendOne([&](outgoing& o) { o.appendBeginFields(c.fields); });
    Sent map = SendOne([&](outgoing& o) { o.appendBegin(c.meta); });
    EXPECT_EQ(fields.body, map.body) << c.name;
    EXPECT_TRUE(fields.errors.empty()) << c.name;
  }
}

// A RUN without parameters or metadata, at each size header of its text: the bytes of the text
// packed as a string, and the server reads the text back. The longest texts span chunks.
TEST(OutgoingTest, RunTextAtEachSizeHeader) {
  struct Case {
    size_t size;
    Bytes header;
  };
  // 65535 is the longest text the direct path writes. At 65536 the packer takes over and writes D2
  // with four size bytes.
  const Case cases[] = {
      {1, {0x81}},
      {15, {0x8F}},
      {16, {0xD0, 0x10}},
      {255, {0xD0, 0xFF}},
      {256, {0xD1, 0x01, 0x00}},
      {65535, {0xD1, 0xFF, 0xFF}},
      {65536, {0xD2, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    const std::string text(c.size, 'x');
    outgoing out([](base::Error e) { ADD_FAILURE() << e.Message(); },
                 [](const base::Context&, base::Error) { ADD_FAILURE() << "write failed"; },
                 nullptr, true);
    out.appendRun(text, {}, {});
    Bytes wire;
    out.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
      wire.insert(wire.end(), b.begin(), b.end());
      return base::Error();
    });
    // The chunks joined: each is its size and its bytes, up to the end marker.
    Bytes body;
    size_t at = 0;
    // Walks the chunks, each a big-endian size followed by that many bytes.
    while (at + 2 <= wire.size()) {
      const size_t n = size_t{wire[at]} << 8 | wire[at + 1];
      at += 2;
      // A zero size is the end marker of the message.
      if (n == 0) break;
      body.insert(body.end(), wire.begin() + at, wire.begin() + at + n);
      at += n;
    }
    // Stopping exactly at the end of the wire shows that nothing follows the end marker.
    EXPECT_EQ(at, wire.size()) << c.size;
    EXPECT_EQ(body, Concat({{0xB3, 0x10}, c.header, Bytes(text.begin(), text.end()), {0xA0, 0xA0}}))
        << c.size;
    base::Result<server::Request> back = server::DecodeRequest(body, {5, true});
    ASSERT_TRUE(back.ok()) << c.size << ": " << back.error().Message();
    // The decoded query must equal the text, including at the longest sizes, which span chunks.
    EXPECT_EQ(back->query, text) << c.size;
  }
}

// One connection beginning transaction after transaction: each BEGIN is the map of its own
// fields, whether the one before had the same fields (its bytes are kept and written again) or
// not. The bookmarks change in the same vector, as a session's do.
TEST(OutgoingTest, RepeatedBeginFollowsEveryChangeOfItsFields) {
  // An owned copy of the fields that each step edits. The beginFields built from it only views
  // this storage.
  struct State {
    std::vector<std::string> bookmarks;
    std::string db, impUser;
    bool readMode = false;
    int64_t timeoutMs = 0;
  } st;
  struct Step {
    const char* name;
    std::function<void(State&)> change;
  };
  // Repeated steps with no change hit the cache. Every other step changes exactly one field,
  // including an in-place bookmark edit that the cache must notice.
  const Step steps[] = {
      {"first", [](State& s) { s.db = "kiv"; }},
      {"same again", [](State&) {}},
      {"same a third time", [](State&) {}},
      {"a bookmark", [](State& s) { s.bookmarks = {"kiv:1"}; }},
      {"the bookmark changed in place", [](State& s) { s.bookmarks[0] = "kiv:2"; }},
      {"a second bookmark", [](State& s) { s.bookmarks.push_back("kiv:3"); }},
      {"another database", [](State& s) { s.db = "main"; }},
      {"no database", [](State& s) { s.db.clear(); }},
      {"read mode", [](State& s) { s.readMode = true; }},
      {"a time-out", [](State& s) { s.timeoutMs = 1500; }},
      {"another time-out", [](State& s) { s.timeoutMs = 200; }},
      {"impersonating", [](State& s) { s.impUser = "alice"; }},
      {"back to the first",
       [](State& s) {
         // These fields equal the first step's, but the cache now holds the previous step's, so
         // this BEGIN is packed again.
         s = State{{}, "kiv", "", false, 0};
       }},
  };
  std::vector<std::string> errors;
  // One connection for every step, so lastBegin_ carries over from one step to the next.
  outgoing out([&](base::Error e) { errors.push_back(e.Message()); },
               [](const base::Context&, base::Error) { ADD_FAILURE() << "write failed"; }, nullptr,
               true);
  for (const Step& step : steps) {
    step.change(st);
    out.appendBeginFields({st.bookmarks, st.db, st.impUser, st.readMode, st.timeoutMs});
    // Each step sends and reads its own wire, so exactly one BEGIN is checked per step.
    Bytes wire;
    out.send(base::Background(), [&](const base::Context&, std::span<const uint8_t> b) {
      wire.insert(wire.end(), b.begin(), b.end());
      return base::Error();
    });
    // Builds the map of the same entries, keeping only the ones that are present, exactly as
    // appendBeginFields does when tracing.
    Map meta;
    if (!st.bookmarks.empty()) {
      meta.emplace("bookmarks", dbtype::List(st.bookmarks.begin(), st.bookmarks.end()));
    }
    if (!st.db.empty()) meta.emplace("db", st.db);
    if (!st.impUser.empty()) meta.emplace("imp_user", st.impUser);
    if (st.readMode) meta.emplace("mode", "r");
    if (st.timeoutMs > 0) meta.emplace("tx_timeout", st.timeoutMs);
    // The expected body comes from a fresh connection's appendBegin, so the cache cannot affect
    // it.
    Sent want = SendOne([&](outgoing& o) { o.appendBegin(meta); });
    ASSERT_GE(wire.size(), 4u) << step.name;
    // Removes the two-byte size and the end marker, which assumes the BEGIN fits in one chunk.
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.end() - 2), want.body) << step.name;
  }
  EXPECT_TRUE(errors.empty());
}

TEST(OutgoingTest, RequestsRoundTripThroughTheServerDecoder) {
  // Covers a mixed list, a null nested in a map, a date-time with a fixed zone, and a float
  // vector.
  const Map params = {{"list", dbtype::List{1, "x", 2.5}},
                      {"map", Map{{"k", Value()}}},
                      {"when", dbtype::DateTime(1, 2, dbtype::Zone::Fixed(-60))},
                      {"vec", dbtype::Vector<float>{{1.0f, -2.0f}}}};
  // The non-empty metadata forces the packer path for this RUN.
  Sent s = SendOne([&](outgoing& o) { o.appendRun("RETURN $x", params, {{"db", "neo"}}); });
  base::Result<server::Request> r = server::DecodeRequest(s.body, {5, true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->query, "RETURN $x");
  // The decoded parameters must compare equal to the originals, value for value.
  EXPECT_EQ(r->parameters, params);
  EXPECT_EQ(r->extra, (Map{{"db", "neo"}}));
}

// The value forms of each protocol version: 3 and 4 without the "utc" patch send legacy
// date-times, 4 with the patch and 5 and 6 the UTC forms.
TEST(OutgoingTest, ParameterValuesByVersion) {
  const Value offset = dbtype::DateTime(0, 7, dbtype::Zone::Fixed(3600));
  const Value utc = dbtype::DateTime(60, 0);
  struct Case {
    const char* version;
    bool use_utc;
    Bytes offset_form;
    Bytes zone_form;
  };
  // The cases differ only in use_utc. Without it the offset date-time uses signature 46 and the
  // named-zone one 66; with it they use 49 and 69.
  const Case cases[] = {
      {"3.0",
       false,
       {0xB3, 0x46, 0xC9, 0x0E, 0x10, 0x07, 0xC9, 0x0E, 0x10},
       {0xB3, 0x66, 0x3C, 0x00, 0x83, 'U', 'T', 'C'}},
      {"4.4",
       false,
       {0xB3, 0x46, 0xC9, 0x0E, 0x10, 0x07, 0xC9, 0x0E, 0x10},
       {0xB3, 0x66, 0x3C, 0x00, 0x83, 'U', 'T', 'C'}},
      {"4.4+utc",
       true,
       {0xB3, 0x49, 0x00, 0x07, 0xC9, 0x0E, 0x10},
       {0xB3, 0x69, 0x3C, 0x00, 0x83, 'U', 'T', 'C'}},
      {"5.8",
       true,
       {0xB3, 0x49, 0x00, 0x07, 0xC9, 0x0E, 0x10},
       {0xB3, 0x69, 0x3C, 0x00, 0x83, 'U', 'T', 'C'}},
      {"6.0",
       true,
       {0xB3, 0x49, 0x00, 0x07, 0xC9, 0x0E, 0x10},
       {0xB3, 0x69, 0x3C, 0x00, 0x83, 'U', 'T', 'C'}},
  };
  for (const Case& c : cases) {
    Sent s = SendOne(
        [&](outgoing& o) {
          // Empty text is the single byte 80, followed by a two-entry parameter map and the empty
          // metadata.
          o.appendRun("", {{"a", offset}, {"b", utc}}, {});
        },
        c.use_utc);
    EXPECT_EQ(
        s.body,
        Concat(
            {{0xB3, 0x10, 0x80, 0xA2, 0x81, 'a'}, c.offset_form, {0x81, 'b'}, c.zone_form, {0xA0}}))
        << c.version;
  }
}

TEST(OutgoingTest, ScalarParameters) {
  struct Case {
    Value v;
    Bytes want;
  };
  // Each case shows the packer choosing a wider form when needed. 4294967295 does not fit in 32
  // signed bits, so it takes CB and eight bytes. The widened float becomes a C1 double, and six
  // list items take header 96.
  const Case cases[] = {
      {Value(), {0xC0}},
      {true, {0xC3}},
      {4294967295u, {0xCB, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {static_cast<double>(1.5f), {0xC1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {dbtype::Bytes{1}, {0xCC, 0x01, 0x01}},
      {dbtype::Date::FromEpochDays(-1), {0xB1, 0x44, 0xFF}},
      {dbtype::Point2D{0, 0, 1},
       {0xB3, 0x58, 0x01, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {dbtype::Duration{0, 0, 1, 0}, {0xB4, 0x45, 0x00, 0x00, 0x01, 0x00}},
      {dbtype::List{1, 2, 3, 4, 5, 6}, {0x96, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // Each value is the only entry of a BEGIN map, so every body starts B1 11 A1 81 'k'.
    Sent s = SendOne([&](outgoing& o) { o.appendBegin({{"k", c.v}}); });
    EXPECT_EQ(s.body, Concat({{0xB1, 0x11, 0xA1, 0x81, 'k'}, c.want}));
  }
}

TEST(OutgoingTest, GraphValuesAreRefusedAtOnce) {
  Sent s = SendOne([](outgoing& o) {
    // Two refused values sit between keys, and the last entry is a plain integer.
    o.appendRun("", {{"a", dbtype::Node{}}, {"b", dbtype::Path{}}, {"c", 1}}, {});
  });
  // One error for each refused value, in map order, each naming the kind.
  EXPECT_THAT(s.errors, testing::ElementsAre("Usage of type 'dbtype.Node' is not supported",
                                             "Usage of type 'dbtype.Path' is not supported"));
  // The rest of the message is still packed.
  EXPECT_EQ(s.body, (Bytes{0xB3, 0x10, 0x80, 0xA3, 0x81, 'a', 0x81, 'b', 0x81, 'c', 0x01, 0xA0}));
}

}  // namespace
}  // namespace orvane::bolt
