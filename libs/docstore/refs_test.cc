/*
 * Tests paths, ids, reads and listings of the reference handles against in-memory back ends. Most
 * cases use the ClientTest fixture's client for store "s1", its ctx_, and the backend_ that
 * records requests. Small back-end subclasses answer fixed or malformed data, to reach the
 * decoding and error paths of GetAll and DocumentRefIterator. Further cases check that absent
 * handles fail only when used, and that NewClientWithStore builds and closes its back end through
 * the connector option.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "libs/docstore/client.h"
#include "libs/docstore/decode.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/query.h"
#include "libs/docstore/snapshot.h"
#include "libs/docstore/testing_records_test.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(ClientTest, CollectionAndDocumentPaths) {
  CollectionRef apps = client_.Collection("apps");
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps.Path(), "stores/s1/apps");
  EXPECT_EQ(apps.selfPath(), "apps");
  EXPECT_EQ(apps.parentPath(), "stores/s1");
  // A top-level collection has no parent document, so its Parent is the absent reference.
  EXPECT_FALSE(apps.Parent());

  DocumentRef a1 = client_.Doc("apps/a1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1.Path(), "stores/s1/apps/a1");
  EXPECT_EQ(a1.shortPath(), "apps/a1");
  EXPECT_EQ(a1.ID(), "a1");
  EXPECT_EQ(a1.Parent().Path(), "stores/s1/apps");

  DocumentRef p1 = client_.Doc("apps/a1/pages/p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1.shortPath(), "apps/a1/pages/p1");
  EXPECT_EQ(p1.Parent().ID(), "pages");
  EXPECT_EQ(p1.Parent().parentPath(), "stores/s1/apps/a1");
  EXPECT_EQ(p1.Parent().selfPath(), "apps/a1/pages");
  EXPECT_EQ(p1.Parent().Parent().ID(), "a1");
  // The chain runs p1, pages, a1, apps, and then the absent parent of the top-level collection.
  EXPECT_FALSE(p1.Parent().Parent().Parent().Parent());

  CollectionRef widgets = a1.Collection("widgets");
  EXPECT_EQ(widgets.Path(), "stores/s1/apps/a1/widgets");
  EXPECT_EQ(widgets.selfPath(), "apps/a1/widgets");
}

TEST_F(ClientTest, PathsThatNameNothing) {
  // A collection path needs an odd number of non-empty segments and a document path an even
  // number. Leading, trailing or doubled slashes create empty segments.
  for (const char* path : {"apps/a1", "", "/apps", "apps/", "apps//x"}) {
    EXPECT_FALSE(client_.Collection(path)) << path;
  }
  for (const char* path : {"apps", "", "/apps/a1", "apps/a1/", "apps//a1"}) {
    EXPECT_FALSE(client_.Doc(path)) << path;
  }
}

TEST_F(ClientTest, DocIdsThatWouldChangeThePathAreRefused) {
  CollectionRef apps = client_.Collection("apps");
  EXPECT_FALSE(apps.Doc(""));
  EXPECT_FALSE(apps.Doc("a1/pages/p1"));
  // The refused id gives an absent reference, and Get reports the error from isValid without
  // reaching the back end.
  EXPECT_EQ(apps.Doc("").Get(ctx_).err.Message(), "docstore: nil DocumentRef");
  EXPECT_FALSE(CollectionRef().Doc("a1"));
}

TEST(UniqueIDTest, AFailingRandomSourceAbortsWithTheDocstorePrefix) {
  auto failing = [](void*, size_t) { return base::New("secure random read failed: boom"); };
  // The ^ anchors the match, so the abort message must begin with the "docstore: " prefix.
  EXPECT_DEATH(uniqueIDFrom(failing), "^docstore: secure random read failed: boom");
}

// Queries of an absent collection fail when they run instead of reaching through null.
TEST_F(ClientTest, QueriesOfAnAbsentCollectionFail) {
  // Doc("a/b") gives an absent DocumentRef, and Collection on an absent DocumentRef gives an
  // absent CollectionRef.
  CollectionRef absent = client_.Collection("apps").Doc("a/b").Collection("pages");
  ASSERT_FALSE(absent);
  const std::string nil = "docstore: nil CollectionRef";
  EXPECT_EQ(absent.Documents(ctx_).GetAll().error().Message(), nil);
  EXPECT_EQ(absent.Where("a", "==", 1).Limit(2).Documents(ctx_).GetAll().error().Message(), nil);
  EXPECT_EQ(absent.OrderBy("a", Asc).Documents(ctx_).Next().error().Message(), nil);
  // This goes through the per-thread failing query that WithReadOptions uses for an absent
  // collection.
  EXPECT_EQ(absent.WithReadOptions({}).Documents(ctx_).GetAll().error().Message(), nil);
  EXPECT_EQ(absent.DocumentRefs(ctx_).GetAll().error().Message(), nil);
}

TEST(DocFromFullPathTest, OnlyDocumentsOfTheClientsOwnStore) {
  Client s1(std::make_shared<docstoretest::MemoryBackend>("s1"));
  Client s2(std::make_shared<docstoretest::MemoryBackend>("s2"));
  DocumentRef ref = s1.DocFromFullPath("stores/s1/apps/a1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref.shortPath(), "apps/a1");
  // The full path must start with this client's own "stores/<id>" prefix and name a document, so
  // each of the three other paths gives an absent reference.
  EXPECT_FALSE(s2.DocFromFullPath("stores/s1/apps/a1"));
  EXPECT_FALSE(s1.DocFromFullPath("stores/s1/apps"));
  EXPECT_FALSE(s1.DocFromFullPath("other/s1/apps/a1"));
}

TEST_F(ClientTest, NewDocIdsAreRandomAndFromTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    DocumentRef ref = client_.Collection("apps").NewDoc();
    ASSERT_EQ(ref.ID().size(), 20u);
    EXPECT_EQ(ref.ID().find_first_not_of(alphabet), std::string::npos) << ref.ID();
    ids.insert(ref.ID());
  }
  // With 62 to the 20th possible ids, 50 draws are expected to be distinct, so a duplicate points
  // to a broken source rather than chance.
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(ClientTest, GetOfAMissingDocument) {
  SnapshotAndError got = client_.Doc("apps/a1").Get(ctx_);
  ASSERT_TRUE(got.snapshot);
  EXPECT_FALSE(got.snapshot->Exists());
  EXPECT_EQ(dd::CodeOf(got.err), dd::Code::kNotFound);
  // The status error text quotes the full path of the missing document.
  EXPECT_EQ(got.err.Message(), "rpc error: code = NotFound desc = \"stores/s1/apps/a1\" not found");
}

TEST_F(ClientTest, CreateThenGetDecodesTheRecord) {
  App in{.title = "t", .description = "d", .n = 7};
  ASSERT_TRUE(client_.Doc("apps/a1").Create(ctx_, in).ok());
  SnapshotAndError got = client_.Doc("apps/a1").Get(ctx_);
  ASSERT_FALSE(got.err) << got.err.Message();
  App out;
  ASSERT_FALSE(got.snapshot->DataTo(&out));
  EXPECT_EQ(out.title, "t");
  EXPECT_EQ(out.n, 7);
  // A created record gets a non-zero creation time, and its update time is equal to it.
  EXPECT_NE(out.create_time, docstoredata::Timestamp{});
  EXPECT_EQ(out.create_time, out.update_time);
}

TEST_F(ClientTest, GetAllAnswersInInputOrder) {
  ASSERT_TRUE(client_.Doc("apps/a").Create(ctx_, App{.title = "a"}).ok());
  ASSERT_TRUE(client_.Doc("apps/c").Create(ctx_, App{.title = "c"}).ok());
  auto snaps =
      client_.GetAll(ctx_, {client_.Doc("apps/c"), client_.Doc("apps/b"), client_.Doc("apps/a")});
  ASSERT_TRUE(snaps.ok()) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 3u);
  EXPECT_EQ((*snaps)[0]->Ref.ID(), "c");
  EXPECT_TRUE((*snaps)[0]->Exists());
  EXPECT_FALSE((*snaps)[1]->Exists());
  EXPECT_EQ((*snaps)[2]->Ref.ID(), "a");
  // All references go in one batch request, in the caller's order, and the answers are put back
  // into that order, with "b" answered as missing.
  ASSERT_EQ(backend_->batch_gets().size(), 1u);  // one request for all
  EXPECT_THAT(backend_->batch_gets()[0].Documents,
              ElementsAre("stores/s1/apps/c", "stores/s1/apps/b", "stores/s1/apps/a"));

  // An empty input gives an empty result rather than an error.
  auto none = client_.GetAll(ctx_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(ClientTest, GetAllFailures) {
  auto twice = client_.GetAll(ctx_, {client_.Doc("apps/a"), client_.Doc("apps/a")});
  // The same path given twice is refused.
  EXPECT_EQ(twice.error().Message(), "docstore: \"stores/s1/apps/a\" seen twice");

  const size_t requests = backend_->batch_gets().size();
  auto with_none = client_.GetAll(ctx_, {client_.Doc("apps/a"), DocumentRef()});
  EXPECT_EQ(with_none.error().Message(), "docstore: nil DocumentRef");
  // Validation runs over every reference before any request, so the count of batch gets is
  // unchanged.
  EXPECT_EQ(backend_->batch_gets().size(), requests);  // nothing was asked

  auto bad_utf8 = client_.GetAll(ctx_, {client_.Collection("apps").Doc("\xff")});
  EXPECT_EQ(bad_utf8.error().Message(),
            "docstore: ID in DocumentRef contains invalid UTF-8 characters");
}

// A back end whose batch get answers one response without a result.
class EmptyAnswerBackend : public docstoretest::MemoryBackend {
 public:
  // Its batch get answers one empty response, to reach the error for a response of unknown result
  // type.
  EmptyAnswerBackend() : MemoryBackend("s1") {}
  base::Result<std::unique_ptr<dd::BatchGetDocumentsClient>> BatchGetDocuments(
      const base::Context&, const dd::BatchGetDocumentsRequest&) override {
    return dd::NewBatchGetDocumentsClient({std::make_shared<dd::BatchGetDocumentsResponse>()});
  }
};

TEST(GetAllTest, ResponseWithoutResult) {
  Client c(std::make_shared<EmptyAnswerBackend>());
  auto got = c.GetAll(base::Background(), {c.Doc("apps/a")});
  EXPECT_EQ(got.error().Message(), "docstore: unknown BatchGetDocumentsResponse result type");
}

TEST_F(ClientTest, CollectionsAndDocumentRefs) {
  ASSERT_TRUE(client_.Doc("apps/a1").Create(ctx_, App{}).ok());
  ASSERT_TRUE(client_.Doc("apps/a2").Create(ctx_, App{}).ok());
  ASSERT_TRUE(client_.Doc("apps/a1/pages/p1").Create(ctx_, App{}).ok());
  ASSERT_TRUE(client_.Doc("users/u1").Create(ctx_, App{}).ok());

  auto top = client_.Collections(ctx_).GetAll();
  ASSERT_TRUE(top.ok());
  // Only top-level collections are listed, so "pages" under a1 is not among them.
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Path(), "stores/s1/apps");
  EXPECT_EQ((*top)[1].Path(), "stores/s1/users");

  auto children = client_.Doc("apps/a1").Collections(ctx_).GetAll();
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].selfPath(), "apps/a1/pages");
  EXPECT_EQ((*children)[0].Parent().ID(), "a1");

  CollectionIterator leaf = client_.Doc("apps/a2").Collections(ctx_);
  EXPECT_EQ(leaf.Next().error(), Done());
  // Done repeats on every call after the end.
  EXPECT_EQ(leaf.Next().error(), Done());
  auto empty = client_.Doc("apps/a2").Collections(ctx_).GetAll();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());

  auto refs = client_.Collection("apps").DocumentRefs(ctx_).GetAll();
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].shortPath(), "apps/a1");
  EXPECT_EQ((*refs)[1].shortPath(), "apps/a2");
  // The last listing request shows how DocumentRefs asks: the store as parent, the collection id,
  // an empty field mask, and ShowMissing set.
  const auto req = backend_->list_documents().back();
  EXPECT_EQ(req.Parent, "stores/s1");
  EXPECT_EQ(req.CollectionId, "apps");
  ASSERT_TRUE(req.Mask);
  EXPECT_THAT(req.Mask->FieldPaths, IsEmpty());
  EXPECT_TRUE(req.ShowMissing);
}

// A back end that lists fixed document names.
class FixedListBackend : public docstoretest::MemoryBackend {
 public:
  explicit FixedListBackend(std::vector<std::string> names)
      : MemoryBackend("s1"), names_(std::move(names)) {}
  std::unique_ptr<orvaneclient::DocumentIterator> ListDocuments(
      const base::Context&, const dd::ListDocumentsRequest&) override {
    class It : public orvaneclient::DocumentIterator {
     public:
      explicit It(std::vector<std::string> names) : names_(std::move(names)) {}
      base::Result<std::shared_ptr<dd::Document>> Next() override {
        // Names are handed out in the given order, and then the listing reports its end.
        if (next_ == names_.size()) return dd::IteratorDone();
        auto doc = std::make_shared<dd::Document>();
        doc->Name = names_[next_++];
        return doc;
      }

     private:
      std::vector<std::string> names_;
      size_t next_ = 0;
    };
    return std::make_unique<It>(names_);
  }

 private:
  std::vector<std::string> names_;
};

TEST(DocumentRefIteratorTest, StoredNamesBecomeReferences) {
  Client c(std::make_shared<FixedListBackend>(
      std::vector<std::string>{"stores/s2/apps/a1", "stores/s1/apps/", "stores/s1/apps"}));
  DocumentRefIterator it = c.Collection("apps").DocumentRefs(base::Background());
  auto other_store = it.Next();
  ASSERT_TRUE(other_store.ok());
  EXPECT_EQ(other_store->Path(), "stores/s2/apps/a1");  // the stored store id stays
  auto empty_id = it.Next();
  ASSERT_TRUE(empty_id.ok());
  // The trailing slash leaves an empty id, which gives an absent reference rather than an error.
  EXPECT_FALSE(*empty_id);
  EXPECT_EQ(it.Next().error().Message(),
            "docstore: path \"stores/s1/apps\" refers to collection, not document");
}

TEST_F(ClientTest, AbsentReferencesFailWhenUsed) {
  EXPECT_EQ(DocumentRef().Collections(ctx_).Next().error().Message(), "docstore: nil DocumentRef");
  EXPECT_EQ(CollectionRef().DocumentRefs(ctx_).Next().error().Message(),
            "docstore: nil CollectionRef");
  EXPECT_FALSE(DocumentRef().Collection("pages"));
  // Closing an empty client reports no error.
  EXPECT_FALSE(Client().Close());
}

TEST(NewClientWithStoreTest, BuildsTheBackEndThroughTheOptions) {
  std::shared_ptr<docstoretest::MemoryBackend> created;
  auto client =
      NewClientWithStore(base::Background(), "s1",
                         {orvaneclient::WithConnector(docstoretest::MemoryConnector(&created))});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE(created);
  EXPECT_EQ(client->path(), "stores/s1");
  EXPECT_FALSE(client->Close());
  // Closing the client also closes the back end that the connector created.
  EXPECT_TRUE(created->closed());
}

TEST(NewClientWithStoreTest, EmptyStoreIdStartsNoBackEnd) {
  std::shared_ptr<docstoretest::MemoryBackend> created;
  auto client =
      NewClientWithStore(base::Background(), "",
                         {orvaneclient::WithConnector(docstoretest::MemoryConnector(&created))});
  EXPECT_EQ(client.error().Message(),
            "docstore: To create a client using the (default) store, please use NewClient");
  // The empty store id is refused before the connector runs, so no back end is created.
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace docstore
