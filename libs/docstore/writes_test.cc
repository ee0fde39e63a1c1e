/*
 * Checks each write builder end to end against the in-memory back end. Each test runs an operation
 * on a document of store s1, then inspects the one Write of the latest recorded commit and the
 * stored document. Refused inputs are checked by their error text and by an unchanged commit
 * count, which shows that no request was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "libs/docstore/decode.h"
#include "libs/docstore/markers.h"
#include "libs/docstore/snapshot.h"
#include "libs/docstore/testing_records_test.h"
#include "libs/docstore/write_options.h"

namespace docstore {
namespace {

namespace dd = docstoredata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class WritesTest : public ClientTest {
 protected:
  // The one write of the latest commit.
  dd::Write LastWrite() {
    // Uses EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
    // returning void.
    auto commits = backend_->commits();
    EXPECT_FALSE(commits.empty());
    EXPECT_EQ(commits.back().Database, "stores/s1");
    EXPECT_EQ(commits.back().Writes.size(), 1u);
    return *commits.back().Writes[0];
  }

  static std::vector<std::string> TransformPaths(const dd::Write& w) {
    std::vector<std::string> out;
    for (const auto& t : w.UpdateTransforms) {
      // Every transform these tests send is a request-time one; any other kind fails here.
      EXPECT_EQ(dd::GetSetToServerValue(t), dd::DocumentTransform_FieldTransform_REQUEST_TIME);
      out.push_back(t->FieldPath);
    }
    return out;
  }

  static std::vector<std::string> FieldNames(const dd::Write& w) {
    std::vector<std::string> out;
    for (const auto& [name, value] : dd::GetUpdate(&w)->Fields) out.push_back(name);
    return out;
  }

  DocumentRef a1_ = client_.Doc("apps/a1");
};

TEST_F(WritesTest, CreateSendsFieldsPreconditionAndServerTimes) {
  // description is empty and tagged omitempty, so only title and n are sent. The two time fields
  // become transforms in declaration order.
  auto wr = a1_.Create(ctx_, App{.title = "t", .n = 1});
  ASSERT_TRUE(wr.ok()) << wr.error().Message();
  dd::Write w = LastWrite();
  EXPECT_EQ(dd::GetUpdate(&w)->Name, "stores/s1/apps/a1");
  EXPECT_THAT(FieldNames(w), UnorderedElementsAre("title", "n"));
  EXPECT_FALSE(w.UpdateMask);
  ASSERT_TRUE(w.CurrentDocument);
  EXPECT_FALSE(dd::GetExists(w.CurrentDocument));
  EXPECT_TRUE(std::holds_alternative<dd::Precondition_Exists>(w.CurrentDocument->ConditionType));
  EXPECT_THAT(TransformPaths(w), ElementsAre("create_time", "update_time"));
  // The returned update time is the one the back end stored.
  EXPECT_EQ(wr->UpdateTime, *backend_->Stored("stores/s1/apps/a1")->UpdateTime);
}

TEST_F(WritesTest, CreateOfOnlyServerTimesSendsAnEmptyMask) {
  // No plain fields plus two transforms make the write not full, hence the present, empty mask.
  ASSERT_TRUE(a1_.Create(ctx_, Stamps{}).ok());
  dd::Write w = LastWrite();
  EXPECT_THAT(FieldNames(w), IsEmpty());
  ASSERT_TRUE(w.UpdateMask);
  EXPECT_THAT(w.UpdateMask->FieldPaths, IsEmpty());
  EXPECT_THAT(TransformPaths(w), ElementsAre("create_time", "update_time"));
  EXPECT_FALSE(dd::GetExists(w.CurrentDocument));
  // The back end stamped both times.
  auto stored = backend_->Stored("stores/s1/apps/a1");
  // Both stamps are the request time, so create_time equals the document's creation time.
  EXPECT_EQ(dd::GetTimestampValue(stored->Fields.at("create_time")), stored->CreateTime);
}

TEST_F(WritesTest, CreateOfAnExistingDocumentChangesNothing) {
  ASSERT_TRUE(a1_.Create(ctx_, App{.title = "first"}).ok());
  // The Exists-false precondition fails, and the first title stays.
  auto again = a1_.Create(ctx_, App{.title = "second"});
  EXPECT_EQ(dd::CodeOf(again.error()), dd::Code::kAlreadyExists);
  EXPECT_EQ(dd::GetStringValue(backend_->Stored("stores/s1/apps/a1")->Fields.at("title")), "first");
}

TEST_F(WritesTest, SetOfAnEmptyMapReplacesTheDocument) {
  ASSERT_TRUE(a1_.Create(ctx_, App{.title = "t"}).ok());
  // A map with no entries still replaces the document, clearing the title set above.
  ASSERT_TRUE(a1_.Set(ctx_, std::map<std::string, fields::Any>{}).ok());
  dd::Write w = LastWrite();
  EXPECT_THAT(FieldNames(w), IsEmpty());
  EXPECT_FALSE(w.UpdateMask);
  EXPECT_FALSE(w.CurrentDocument);
  EXPECT_THAT(backend_->Stored("stores/s1/apps/a1")->Fields, IsEmpty());
  // An empty generic slot is refused before anything is encoded.
  EXPECT_EQ(a1_.Set(ctx_, fields::Any()).error().Message(), "docstore: nil document contents");
}

TEST_F(WritesTest, UpdateSendsSortedMaskValuesAndServerTime) {
  ASSERT_TRUE(a1_.Create(ctx_, App{.title = "t", .n = 3}).ok());
  // Only the two plain values enter the mask and fields, sorted; the server-time path goes only
  // into the transforms.
  auto wr = a1_.Update(ctx_, {{.Path = "title", .Value = "new"},
                              {.Path = "description", .Value = "d"},
                              {.Path = "update_time", .Value = ServerTimestamp}});
  ASSERT_TRUE(wr.ok()) << wr.error().Message();
  dd::Write w = LastWrite();
  ASSERT_TRUE(w.UpdateMask);
  EXPECT_THAT(w.UpdateMask->FieldPaths, ElementsAre("description", "title"));
  EXPECT_THAT(FieldNames(w), ElementsAre("description", "title"));
  EXPECT_THAT(TransformPaths(w), ElementsAre("update_time"));
  EXPECT_TRUE(dd::GetExists(w.CurrentDocument));

  App out;
  ASSERT_FALSE(a1_.Get(ctx_).snapshot->DataTo(&out));
  EXPECT_EQ(out.title, "new");
  // n keeps its value because only masked paths are replaced.
  EXPECT_EQ(out.n, 3);  // untouched
  // The update's request-time stamp is later than the creation stamp.
  EXPECT_LT(out.create_time, out.update_time);
}

TEST_F(WritesTest, UpdateOfOnlyAServerTime) {
  ASSERT_TRUE(a1_.Create(ctx_, App{}).ok());
  // A lone ServerTimestamp gives no fields and an empty mask, with the default Exists
  // precondition.
  ASSERT_TRUE(a1_.Update(ctx_, {{.Path = "update_time", .Value = ServerTimestamp}}).ok());
  dd::Write w = LastWrite();
  EXPECT_THAT(FieldNames(w), IsEmpty());
  ASSERT_TRUE(w.UpdateMask);
  EXPECT_THAT(w.UpdateMask->FieldPaths, IsEmpty());
  EXPECT_THAT(TransformPaths(w), ElementsAre("update_time"));
  EXPECT_TRUE(dd::GetExists(w.CurrentDocument));
}

TEST_F(WritesTest, UpdateWithDeleteRemovesTheField) {
  ASSERT_TRUE(a1_.Create(ctx_, App{.title = "t", .description = "d"}).ok());
  // Delete puts the path in the mask with no value, so the back end drops the field.
  ASSERT_TRUE(a1_.Update(ctx_, {{.FieldPath = FieldPath{"description"}, .Value = Delete}}).ok());
  dd::Write w = LastWrite();
  EXPECT_THAT(w.UpdateMask->FieldPaths, ElementsAre("description"));
  EXPECT_THAT(FieldNames(w), IsEmpty());
  EXPECT_EQ(backend_->Stored("stores/s1/apps/a1")->Fields.count("description"), 0u);
}

TEST_F(WritesTest, MaskPathsSortAsBytes) {
  ASSERT_TRUE(a1_.Create(ctx_, App{}).ok());
  // Uppercase sorts before lowercase as bytes, and the nested path a.x is a single mask entry.
  ASSERT_TRUE(a1_.Update(ctx_, {{.Path = "b", .Value = 1},
                                {.Path = "Z", .Value = 2},
                                {.Path = "a.x", .Value = 3}})
                  .ok());
  EXPECT_THAT(LastWrite().UpdateMask->FieldPaths, ElementsAre("Z", "a.x", "b"));
}

TEST_F(WritesTest, RefusedUpdatesSendNothing) {
  ASSERT_TRUE(a1_.Create(ctx_, App{}).ok());
  // Number of commits so far; none of the cases below may add one.
  const size_t commits = backend_->commits().size();
  struct Case {
    std::vector<struct Update> updates;
    std::vector<const Precondition*> preconditions;
    std::string want;
  } cases[] = {
      {{}, {}, "docstore: no paths to update"},
      {{{.Path = "a", .Value = 1}, {.Path = "a.b", .Value = 2}},
       {},
       "field path [a] cannot be used in the same update as [a b]"},
      {{{.Path = "a", .FieldPath = FieldPath{"a"}, .Value = 1}},
       {},
       "docstore: update {Path:a FieldPath:[a] Value:1} should have exactly one of Path or "
       "FieldPath"},
      {{{.Value = 1}},
       {},
       "docstore: update {Path: FieldPath:[] Value:1} should have exactly one of Path or "
       "FieldPath"},
      {{{.Path = "a..b", .Value = 1}}, {}, "docstore: empty component in field path"},
      {{{.FieldPath = FieldPath{}, .Value = 1}}, {}, "docstore: empty field path"},
      {{{.Path = "a", .Value = 1}}, {Exists()}, "cannot use Exists with Update"},
  };
  // Each case fails while its write is built, before commit is reached.
  for (const Case& c : cases) {
    auto got = a1_.Update(ctx_, c.updates, c.preconditions);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(backend_->commits().size(), commits);
  // A default-constructed DocumentRef is refused before its updates are looked at.
  EXPECT_EQ(DocumentRef().Update(ctx_, {{.Path = "a", .Value = 1}}).error().Message(),
            "docstore: nil DocumentRef");
}

TEST_F(WritesTest, UpdateOfAMissingDocumentIsNotFound) {
  // Update's default Exists-true precondition makes a missing document fail instead of being
  // created.
  auto got = a1_.Update(ctx_, {{.Path = "title", .Value = "x"}});
  EXPECT_EQ(dd::CodeOf(got.error()), dd::Code::kNotFound);
  EXPECT_THAT(backend_->Paths(), IsEmpty());
}

TEST_F(WritesTest, Delete) {
  ASSERT_TRUE(a1_.Create(ctx_, App{}).ok());
  // A default Delete carries no precondition.
  ASSERT_TRUE(a1_.Delete(ctx_).ok());
  dd::Write w = LastWrite();
  EXPECT_EQ(dd::GetDelete(&w), "stores/s1/apps/a1");
  EXPECT_FALSE(w.CurrentDocument);
  EXPECT_THAT(backend_->Paths(), IsEmpty());

  // Two preconditions conflict even when they are identical.
  EXPECT_EQ(a1_.Delete(ctx_, {Exists(), Exists()}).error().Message(),
            "docstore: conflicting preconditions: [Exists Exists]");
  EXPECT_EQ(DocumentRef().Delete(ctx_).error().Message(), "docstore: nil DocumentRef");
}

TEST_F(WritesTest, EncoderErrorsComeBackUnchanged) {
  // A uint64_t field cannot be encoded; the encoder's message passes through and no commit is
  // made.
  auto got = a1_.Create(ctx_, Unstorable{});
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("docstore: cannot convert type"));
  EXPECT_THAT(backend_->commits(), IsEmpty());
}

TEST_F(WritesTest, AddCreatesADocumentWithANewId) {
  auto added = client_.Collection("apps").Add(ctx_, App{.title = "x"});
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // Add gives the new document a 20-character ID.
  EXPECT_EQ(added->first.ID().size(), 20u);
  EXPECT_TRUE(backend_->Stored(added->first.Path()));
}

TEST(RunQuerySettingsTest, NullOptionIsRefused) {
  // A null option is refused, while an empty list yields default settings.
  EXPECT_EQ(newRunQuerySettings({nullptr}).error().Message(), "docstore: RunOption cannot be nil");
  EXPECT_TRUE(newRunQuerySettings({}).ok());
}

}  // namespace
}  // namespace docstore
