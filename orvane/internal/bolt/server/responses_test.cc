/*
 * Tests the response encoders against exact bytes. The cases cover fixed messages, the map-free
 * SUCCESS forms compared with EncodeSuccess, a record under two sets of ValueRules, a refused
 * placeholder kind, and appending after existing bytes.
 */
#include "orvane/internal/bolt/server/responses.h"

#include "gtest/gtest.h"
#include "orvane/dbtype/graph.h"

namespace orvane::bolt::server {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ResponsesTest, GoldenMessages) {
  Bytes body;
  ASSERT_FALSE(EncodeSuccess({}, {}, &body));
  EXPECT_EQ(body, (Bytes{0xB1, 0x70, 0xA0}));

  body.clear();
  ASSERT_FALSE(EncodeSuccess({{"has_more", true}}, {}, &body));
  EXPECT_EQ(body, (Bytes{0xB1, 0x70, 0xA1, 0x88, 'h', 'a', 's', '_', 'm', 'o', 'r', 'e', 0xC3}));

  body.clear();
  EncodeIgnored(&body);
  EXPECT_EQ(body, (Bytes{0xB0, 0x7E}));

  body.clear();
  ASSERT_FALSE(EncodeFailure("C", "m", &body));
  EXPECT_EQ(body, (Bytes{0xB1, 0x7F, 0xA2, 0x84, 'c', 'o', 'd', 'e', 0x81, 'C',
                         0x87, 'm',  'e',  's',  's', 'a', 'g', 'e', 0x81, 'm'}));
}

// The forms that skip building a map send the bytes the map form sends.
TEST(ResponsesTest, SuccessWithoutAMapMatchesTheMapForm) {
  Bytes empty_map;
  ASSERT_FALSE(EncodeSuccess({}, {}, &empty_map));
  // The leading byte checks that the message is appended rather than written over the buffer.
  Bytes empty = {0xAA};
  EncodeEmptySuccess(&empty);
  EXPECT_EQ(empty, (Bytes{0xAA, 0xB1, 0x70, 0xA0}));
  EXPECT_EQ(Bytes(empty.begin() + 1, empty.end()), empty_map);

  // Sizes 15 and 16 fall on either side of the direct path's limit. Size 300 goes further along
  // the Packer path.
  for (const std::string& text : {std::string(), std::string("graphd:17"), std::string(15, 'b'),
                                  std::string(16, 'b'), std::string(300, 'b')}) {
    Bytes from_map;
    ASSERT_FALSE(EncodeSuccess({{"bookmark", text}}, {}, &from_map));
    Bytes direct;
    ASSERT_FALSE(EncodeTextSuccess("bookmark", text, &direct));
    EXPECT_EQ(direct, from_map) << text.size();
  }
}

TEST(ResponsesTest, RecordsFollowTheVersionRules) {
  const dbtype::List row = {1, dbtype::Node{7, "n7", {}, {}},
                            dbtype::DateTime(0, 0, dbtype::Zone::Fixed(60))};
  Bytes v5;
  // The same row packs differently under {5, true} and {4, false}. The node and the date-time
  // change between the two, while the integer does not.
  ASSERT_FALSE(EncodeRecord(row, {5, true}, &v5));
  EXPECT_EQ(v5, (Bytes{0xB1, 0x71, 0x93, 0x01, 0xB4, 0x4E, 0x07, 0x90, 0xA0, 0x82, 'n', '7', 0xB3,
                       0x49, 0x00, 0x00, 0x3C}));
  Bytes v4;
  ASSERT_FALSE(EncodeRecord(row, {4, false}, &v4));
  EXPECT_EQ(v4, (Bytes{0xB1, 0x71, 0x93, 0x01, 0xB3, 0x4E, 0x07, 0x90, 0xA0, 0xB3, 0x46, 0x3C, 0x00,
                       0x3C}));
}

TEST(ResponsesTest, PlaceholdersCannotBeSent) {
  Bytes body;
  // Only the message is checked, since body may hold a partial message after a failure.
  base::Error err = EncodeRecord({dbtype::InvalidValue{"x", {}}}, {}, &body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "a value of kind InvalidValue cannot be sent");
}

TEST(ResponsesTest, AppendsAfterEarlierMessages) {
  Bytes body = {0xAA};
  EncodeIgnored(&body);
  ASSERT_FALSE(EncodeSuccess({}, {}, &body));
  EXPECT_EQ(body, (Bytes{0xAA, 0xB0, 0x7E, 0xB1, 0x70, 0xA0}));
}

}  // namespace
}  // namespace orvane::bolt::server
