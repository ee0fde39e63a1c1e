/*
 * Checks both the unquoted components and the stored key of each path, covering plain, dotted,
 * quoted and escaped components and malformed texts that are taken whole.
 */
#include "libs/docstore/orvaneclient/field_key.h"

#include <gtest/gtest.h>

namespace orvaneclient {
namespace {

// The case data.`a.b`.c shows that keys lose the quoting: it gets the key data.a.b.c, the same key
// as the plain path data.a.b.c.
TEST(FieldKeyTest, ServicePathsNameTheirDottedKey) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
    std::string key;
  } cases[] = {
      {"title", {"title"}, "title"},
      {"data.title", {"data", "title"}, "data.title"},
      {"`first name`", {"first name"}, "first name"},
      {"data.`a.b`.c", {"data", "a.b", "c"}, "data.a.b.c"},
      {"`a\\`b`.`c\\\\d`", {"a`b", "c\\d"}, "a`b.c\\d"},
      {"`x`", {"x"}, "x"},
      // Not well formed: taken as it stands.
      {"`open", {"`open"}, "`open"},
      {"`a`b", {"`a`b"}, "`a`b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldPathComponents(c.path), c.components) << c.path;
    EXPECT_EQ(storedFieldKey(c.path), c.key) << c.path;
  }
}

}  // namespace
}  // namespace orvaneclient
