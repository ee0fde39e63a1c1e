/*
 * Checks MarshalJSON's exact text in compact and indented form: key order, number formatting,
 * escaping and empty containers.
 */
#include "libs/web/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace web {
namespace {

TEST(JSONTest, CompactTextKeepsKeyOrderAndEscapes) {
  boost::json::object o;
  o["z"] = "<a href='x'>&</a>";
  o["a"] = boost::json::array{1, -2, 1.5, 1e21, 1e-7, 100.0, true, nullptr};
  o["s"] = "line\nbreak \"q\" \\ \x01 \xE2\x80\xA8 \xFF é";
  EXPECT_EQ(MarshalJSON(o),
            "{\"z\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\","
            "\"a\":[1,-2,1.5,1e+21,1e-7,100,true,null],"
            "\"s\":\"line\\nbreak \\\"q\\\" \\\\ \\u0001 \\u2028 \\ufffd é\"}");
}

TEST(JSONTest, IndentedText) {
  boost::json::value v = boost::json::parse(R"({"a":[],"b":{},"c":[1,{"d":"e"}]})");
  EXPECT_EQ(MarshalJSON(v, "  "),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"e\"\n    }\n"
            "  ]\n}");
}

}  // namespace
}  // namespace web
