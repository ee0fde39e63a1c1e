#include "orvane/internal/bolt/stream.h"

#include <gtest/gtest.h>

namespace orvane::bolt {
namespace {

TEST(OpenStreamsTest, AttachOnlyWhenNoneIsCurrent) {
  openstreams o;
  o.reset();
  auto a = std::make_shared<stream>(1000);
  auto b = std::make_shared<stream>(1000);
  o.attach(a);
  o.attach(b);
  EXPECT_EQ(o.curr, a);
  EXPECT_EQ(o.num, 1);
  EXPECT_EQ(b->key, 0);
  EXPECT_EQ(a->key, o.key);
  o.pause();
  o.attach(b);
  EXPECT_EQ(o.num, 2);
  o.remove(b.get());
  EXPECT_EQ(o.curr, nullptr);
  EXPECT_EQ(o.num, 1);
  EXPECT_EQ(b->key, 0);
}

TEST(OpenStreamsTest, ResetMakesEarlierStreamsForeign) {
  openstreams o;
  o.reset();
  auto s = std::make_shared<stream>(1000);
  o.attach(s);
  EXPECT_FALSE(o.isSafe(s.get()));
  o.reset();
  EXPECT_EQ(o.isSafe(s.get()), errInvalidStream());
  EXPECT_EQ(errInvalidStream().Message(), "invalid stream handle");
  // The handle itself is still a stream of this family.
  auto got = openstreams::getUnsafe(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, s.get());
  // Anything else is not.
  EXPECT_EQ(openstreams::getUnsafe(nullptr).error(), errInvalidStream());
  EXPECT_EQ(openstreams::getUnsafe(std::make_shared<internal::db::Stream>()).error(),
            errInvalidStream());
}

TEST(OpenStreamsTest, StreamOfAnotherConnectionIsForeign) {
  // Two connections in the same generation count: a stream is safe only with its own.
  openstreams mine, other;
  mine.reset();
  other.reset();
  ASSERT_EQ(mine.key, other.key);
  auto s = std::make_shared<stream>(1000);
  mine.attach(s);
  EXPECT_FALSE(mine.isSafe(s.get()));
  EXPECT_EQ(other.isSafe(s.get()), errInvalidStream());
  // Once removed it is foreign to its own connection too.
  mine.remove(s.get());
  EXPECT_EQ(mine.isSafe(s.get()), errInvalidStream());
}

TEST(OpenStreamsTest, DetachEndsTheCurrentStreamWithTheError) {
  openstreams o;
  o.reset();
  auto s = std::make_shared<stream>(1000);
  o.attach(s);
  s->sum = std::make_shared<db::Summary>();
  o.detach(base::New("EOF"));
  EXPECT_EQ(s->sum, nullptr);
  EXPECT_EQ(s->err.Message(), "EOF");
  EXPECT_EQ(o.num, 0);
  EXPECT_EQ(o.curr, nullptr);
}

TEST(StreamTest, BufferedRecordsComeBeforeTheEnd) {
  stream s(1000);
  s.push(db::Record{{1}, {"n"}});
  s.push(db::Record{{2}, {"n"}});
  // Taken and added in turn, the records keep their order.
  internal::db::NextResult first;
  ASSERT_TRUE(s.bufferedNext(&first));
  ASSERT_TRUE(first.Record);
  s.push(db::Record{{3}, {"n"}});
  s.err = base::New("stream interrupted while pulling results");
  s.sum = std::make_shared<db::Summary>();
  EXPECT_FALSE(s.Err());  // records remain
  for (int64_t want : {2, 3}) {
    internal::db::NextResult n;
    ASSERT_TRUE(s.bufferedNext(&n));
    ASSERT_TRUE(n.Record);
    EXPECT_EQ(*n.Record->Values[0].Get<int64_t>(), want);
    EXPECT_FALSE(n.Err);
    EXPECT_FALSE(n.Summary);
  }
  // The error comes before a summary.
  internal::db::NextResult n;
  EXPECT_TRUE(s.bufferedNext(&n));
  EXPECT_FALSE(n.Record);
  EXPECT_FALSE(n.Summary);
  EXPECT_EQ(n.Err, s.err);
  EXPECT_EQ(s.Err(), s.err);

  stream open(1000);
  internal::db::NextResult none;
  EXPECT_FALSE(open.bufferedNext(&none));
  EXPECT_FALSE(none.Record || none.Summary || none.Err);
}

}  // namespace
}  // namespace orvane::bolt
