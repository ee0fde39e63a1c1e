/*
 * Tests newDocPath's shape checks and every derived part of a parsed path: collection id and path,
 * document id, store id, the store-root flag and the parent path.
 */
#include "libs/docstore/orvaneclient/doc_path.h"

#include <gtest/gtest.h>

namespace orvaneclient {
namespace {

// "stores/s1/col/doc1/" has five segments (the last empty) and fails the even-count check, while
// "Stores" and "store" show that the prefix must match "stores" exactly, case included.
TEST(DocPathTest, RefusesMalformedPaths) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"stores", "invalid path format: stores"},
      {"stores/s1/col", "invalid path format: stores/s1/col"},
      {"stores/s1/col/doc1/", "invalid path format: stores/s1/col/doc1/"},
      {"", "invalid path format: "},
      {"store/s1/col/doc1", "path must start with 'stores': store/s1/col/doc1"},
      {"Stores/s1", "path must start with 'stores': Stores/s1"},
  };
  for (const Case& c : cases) {
    auto got = newDocPath(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// For the store root stores/s1 both collID and collPath read "stores" and id reads "s1", so the
// store node looks like document s1 of a collection "stores"; the round-trip check then holds for
// it too.
TEST(DocPathTest, DerivedParts) {
  struct Case {
    std::string path;
    std::string coll_id, coll_path, id, store_id;
    bool store_root;
    std::string parent_coll_path, parent_id;
  } cases[] = {
      {"stores/s1/col/doc1", "col", "stores/s1/col", "doc1", "s1", false, "stores", "s1"},
      {"stores/s1/col/doc1/sub/doc2", "sub", "stores/s1/col/doc1/sub", "doc2", "s1", false,
       "stores/s1/col", "doc1"},
      {"stores/s1/a/b/c/d/e/f", "e", "stores/s1/a/b/c/d/e", "f", "s1", false, "stores/s1/a/b/c",
       "d"},
      // Empty segments are segments like any other.
      {"stores//col/doc1", "col", "stores//col", "doc1", "", false, "stores", ""},
      {"stores/s1", "stores", "stores", "s1", "s1", true, "", ""},
  };
  for (const Case& c : cases) {
    auto p = newDocPath(c.path);
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().Message();
    EXPECT_EQ(p->collID(), c.coll_id) << c.path;
    EXPECT_EQ(p->collPath(), c.coll_path) << c.path;
    EXPECT_EQ(p->id(), c.id) << c.path;
    EXPECT_EQ(p->storeID(), c.store_id) << c.path;
    EXPECT_EQ(p->isStoreRoot(), c.store_root) << c.path;
    // The name of a document is its collection path, "/" and its id: the path again.
    EXPECT_EQ(p->collPath() + "/" + p->id(), c.path);
    // parentDocPath is not meant for the store root, so the parent is checked only for document
    // paths.
    if (!c.store_root) {
      docPath parent = p->parentDocPath();
      EXPECT_EQ(parent.collPath(), c.parent_coll_path) << c.path;
      EXPECT_EQ(parent.id(), c.parent_id) << c.path;
    }
  }
}

// The collection path carries the store id, so the same collection and document ids in two stores
// still name different collections.
TEST(DocPathTest, EqualIdsInTwoStoresHaveDifferentCollectionPaths) {
  auto a = newDocPath("stores/s1/col/doc1");
  auto b = newDocPath("stores/s2/col/doc1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->collID(), b->collID());
  EXPECT_NE(a->collPath(), b->collPath());
}

}  // namespace
}  // namespace orvaneclient
