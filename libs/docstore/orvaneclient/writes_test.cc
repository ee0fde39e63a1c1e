/*
 * Runs commitWrites and batchWrite against a ScriptedDatabase. It records each statement's text
 * and parameters, the logged executions, and its sessions, transactions, rollbacks and commits,
 * and it answers each statement through db_.answer. The expected texts repeat the statement
 * fragments of writes.cc with the prefix that prepareQuery adds, so a change on either side shows
 * up as a mismatch. The helpers below build writes, preconditions and field transforms; Run wraps
 * a single write in a commit request. The test cases pair each write shape, or each scripted
 * failure, with the exact statement, parameters, message or status code it must produce.
 */
#include "libs/docstore/orvaneclient/writes.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/scripted_database_test.h"

namespace orvaneclient {
namespace {

namespace dd = docstoredata;
using dbtype::DateTime;
using dbtype::List;
using dbtype::Map;
using dbtype::Value;

// Spelled out in full instead of being shared with writes.cc, so that a change to the statement
// text fails here.
const char kCreate[] =
    "CYPHER 5 \nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ "
    "= $parent_doc_id\nCREATE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id))\nSET doc = "
    "$props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
    "$id,\n\tdoc.__create_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__update_time__ = "
    "datetime({timezone: 'UTC'})\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as "
    "update_time";
const char kSetHead[] =
    "CYPHER 5 \nMATCH (p:__DOC__) WHERE\n\tp.__coll_path__ = $parent_doc_coll_path AND\n\tp.__id__ "
    "= $parent_doc_id\nMERGE (p)-[:$($coll_id)]->(doc:__DOC__:$($coll_id) {\n\t__store__: "
    "$store,\n\t__coll_path__: $coll_path,\n\t__id__: $id\n})\nWITH doc, "
    "coalesce(doc.__create_time__, datetime({timezone: 'UTC'})) AS targetCreateTime";
// Written with a newline before AND, unlike the delete head, which keeps both conditions on one
// line.
const char kUpdateHead[] =
    "CYPHER 5 \nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path "
    "AND\n\tdoc.__id__ = $id";
const char kMask[] =
    ", [k IN keys(doc) WHERE any(m IN $mask_paths WHERE k = m OR k STARTS WITH m + '.')] AS "
    "mask_keys\nFOREACH (k IN mask_keys | SET doc[k] = null)";

// Mirrors SetTail; op is "=" or "+=", and create_time names the WITH variable.
std::string Tail(const char* op, const char* create_time) {
  return std::string("\nSET doc ") + op +
         " $props,\n\tdoc.__store__ = $store,\n\tdoc.__coll_path__ = $coll_path,\n\tdoc.__id__ = "
         "$id,\n\tdoc.__update_time__ = datetime({timezone: 'UTC'}),\n\tdoc.__create_time__ = " +
         create_time + "\nRETURN elementId(doc) as nodeRef, doc.__update_time__ as update_time";
}

// A time in a fixed non-UTC zone. kWrittenUTC has the same seconds and nanoseconds, so the tests
// check that the zone does not shift the reported instant.
const DateTime kWritten(1797336000, 5, dbtype::Zone::Fixed(3600, "CET"));
const dd::Timestamp kWrittenUTC =
    dd::Timestamp(std::chrono::seconds(1797336000)) + std::chrono::nanoseconds(5);

// Answers every write statement with one node, created when `created`.
ScriptedReply OneNode(int64_t created = 1) {
  // The single record carries the node reference that the transform statement must match by
  // element id.
  ScriptedReply reply;
  reply.records = {WrittenNodeRecord("4:n:7", kWritten)};
  // created = 0 stands for a MERGE or MATCH onto an existing node; 2 trips the check for more than
  // one created node.
  reply.counters = {{"nodes-created", created}};
  return reply;
}

std::shared_ptr<dd::Precondition> Exists(bool exists) {
  auto p = std::make_shared<dd::Precondition>();
  p->ConditionType = dd::Precondition_Exists{exists};
  return p;
}

// With std::nullopt, this is an update-time precondition that holds no time.
std::shared_ptr<dd::Precondition> UpdatedAt(std::optional<dd::Timestamp> t) {
  auto p = std::make_shared<dd::Precondition>();
  p->ConditionType = dd::Precondition_UpdateTime{t};
  return p;
}

std::shared_ptr<dd::DocumentTransform_FieldTransform> RequestTime(std::string path) {
  auto t = std::make_shared<dd::DocumentTransform_FieldTransform>();
  t->FieldPath = std::move(path);
  t->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{
      dd::DocumentTransform_FieldTransform_REQUEST_TIME};
  return t;
}

// Without a precondition the write is a set; Exists(false) makes it a create and Exists(true) an
// update.
std::shared_ptr<dd::Write> Update(std::string path, dd::ValueMap fields,
                                  std::shared_ptr<dd::Precondition> precondition = nullptr) {
  auto doc = std::make_shared<dd::Document>();
  doc->Name = std::move(path);
  doc->Fields = std::move(fields);
  auto w = std::make_shared<dd::Write>();
  w->Operation = dd::Write_Update{doc};
  w->CurrentDocument = std::move(precondition);
  return w;
}

// An empty paths list still sets a mask, which switches the SET to "+=".
std::shared_ptr<dd::Write> Mask(std::shared_ptr<dd::Write> w, std::vector<std::string> paths) {
  w->UpdateMask = std::make_shared<dd::DocumentMask>();
  w->UpdateMask->FieldPaths = std::move(paths);
  return w;
}

std::shared_ptr<dd::Write> Delete(std::string path,
                                  std::shared_ptr<dd::Precondition> precondition = nullptr) {
  auto w = std::make_shared<dd::Write>();
  w->Operation = dd::Write_Delete{std::move(path)};
  w->CurrentDocument = std::move(precondition);
  return w;
}

dd::CommitRequest Commit(std::vector<std::shared_ptr<dd::Write>> writes) {
  dd::CommitRequest req;
  req.Database = "stores/s1";
  req.Writes = std::move(writes);
  return req;
}

class WritesTest : public ::testing::Test {
 protected:
  // Sends a commit with just this one write.
  base::Result<std::shared_ptr<dd::CommitResponse>> Run(std::shared_ptr<dd::Write> w) {
    return commitWrites(db_.Env(), base::Background(), Commit({std::move(w)}));
  }
  ScriptedDatabase db_;
};

TEST_F(WritesTest, CreateBelowTheStoreAndBelowADocument) {
  // Every statement is answered with one created node, so each case succeeds with a single
  // statement.
  db_.answer = [](const SentStatement&) { return OneNode(); };
  struct Case {
    std::string path;
    std::string parent_coll_path, parent_id, coll_id, coll_path, id;
  } cases[] = {
      {"stores/s1/dashboards/d1", "stores", "s1", "dashboards", "stores/s1/dashboards", "d1"},
      {"stores/s1/dashboards/d1/pages/p1", "stores/s1/dashboards", "d1", "pages",
       "stores/s1/dashboards/d1/pages", "p1"},
  };
  // sent and logged are cleared per case, so the counts below belong to this case alone.
  for (const Case& c : cases) {
    db_.sent.clear();
    db_.logged.clear();
    // Exists(false) makes this a create. In the first case the parent is the store node, with
    // collection path "stores" and id "s1".
    auto got = Run(Update(c.path, {{"title", dd::NewStringValue("kiv")}}, Exists(false)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(db_.sent.size(), 1u);
    EXPECT_EQ(db_.sent[0].text, kCreate);
    EXPECT_EQ(db_.sent[0].params, (Map{{"parent_doc_coll_path", c.parent_coll_path},
                                       {"parent_doc_id", c.parent_id},
                                       {"coll_id", c.coll_id},
                                       {"store", "s1"},
                                       {"coll_path", c.coll_path},
                                       {"id", c.id},
                                       {"props", Map{{"title", "kiv"}}}}));
    ASSERT_EQ((*got)->WriteResults.size(), 1u);
    EXPECT_EQ((*got)->WriteResults[0]->UpdateTime, kWrittenUTC);
    EXPECT_EQ((*got)->CommitTime, dd::Timestamp(std::chrono::seconds(1797336000)));
    // One log entry per statement run, and a create without transforms runs just one.
    EXPECT_EQ(db_.logged.size(), 1u);
  }
}

TEST_F(WritesTest, RequestTimeTransformMakesAncestorMapsAndSetsTheDottedKey) {
  db_.answer = [](const SentStatement&) { return OneNode(); };
  // A create whose field "meta" holds an integer, while a transform targets "meta.touched" below
  // it.
  auto w = Update("stores/s1/c/d1", {{"meta", dd::NewIntegerValue(3)}}, Exists(false));
  // The backquoted path is stored as the key "odd name" and quoted again in the SET.
  w->UpdateTransforms = {RequestTime("meta.touched"), RequestTime("`odd name`")};
  ASSERT_TRUE(Run(w).ok());
  ASSERT_EQ(db_.sent.size(), 2u);
  // The plain value at meta became a map; the transformed leaf itself is not written here.
  EXPECT_EQ(db_.sent[0].params.at("props"), Value(Map{{"meta.__encoded__", "map"}}));
  EXPECT_EQ(db_.sent[1].text,
            "CYPHER 5 MATCH (n) WHERE elementId(n) = $nodeRef\n"
            "SET n.`meta.touched` = datetime({timezone: 'UTC'})\n"
            "SET n.`odd name` = datetime({timezone: 'UTC'})");
  EXPECT_EQ(db_.sent[1].params, (Map{{"nodeRef", "4:n:7"}}));
  // The caller's fields are shared values and stay as they were.
  EXPECT_EQ(dd::GetIntegerValue(dd::GetUpdate(w)->Fields.at("meta")), 3);
}

// Failures at each step of RunCreateOrSet, with the message and status code that each one must
// produce.
TEST_F(WritesTest, CreateFailures) {
  // A server error whose status makes a failing Collect come back as AlreadyExists.
  auto conflict = ServerError("Orv.ClientError.Schema.ConstraintValidationFailed", "22N79");
  auto lost = base::New("connection lost");
  struct Case {
    ScriptedReply reply;
    std::string want;
    dd::Code code;
  } cases[] = {
      {CollectFails(conflict), "rpc error: code = AlreadyExists desc = document already exists",
       dd::Code::kAlreadyExists},
      {CollectFails(lost),
       "rpc error: code = Internal desc = failed to get query result: connection lost",
       dd::Code::kInternal},
      {{},
       "rpc error: code = InvalidArgument desc = non-existent parent document",
       dd::Code::kInvalidArgument},
      {Rows({WrittenNodeRecord("a", kWritten), WrittenNodeRecord("b", kWritten)}),
       "rpc error: code = Internal desc = expected at most one result record, got 2",
       dd::Code::kInternal},
      {OneNode(0), "zero nodes created, expected to create 1 node for document \"stores/s1/c/d1\"",
       dd::Code::kUnknown},
      {OneNode(2),
       "more than one node created, expected to create 1 node for document \"stores/s1/c/d1\"",
       dd::Code::kUnknown},
      {RunFails(lost), "connection lost", dd::Code::kUnknown},
  };
  for (const Case& c : cases) {
    // The lambda captures the case by reference; it is only called inside this iteration.
    db_.answer = [&](const SentStatement&) { return c.reply; };
    auto got = Run(Update("stores/s1/c/d1", {}, Exists(false)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "operation 'orvaneclient.Commit' failed: " + c.want);
    EXPECT_EQ(dd::CodeOf(got.error()), c.code) << c.want;
  }
  // The internal failure keeps its cause, so a retryable failure stays retryable.
  db_.answer = [&](const SentStatement&) { return CollectFails(lost); };
  // The Internal status error still unwraps to the connection failure it wraps.
  EXPECT_TRUE(base::Is(Run(Update("stores/s1/c/d1", {}, Exists(false))).error(), lost));
}

TEST_F(WritesTest, SetStatementsByMask) {
  // OneNode(0) because a set may merge onto an existing node, which counts as success.
  db_.answer = [](const SentStatement&) { return OneNode(0); };
  struct Case {
    std::shared_ptr<dd::Write> write;
    std::string want_text;
    std::optional<List> want_mask;
  } cases[] = {
      {Update("stores/s1/c/d1", {{"a", dd::NewIntegerValue(1)}}),
       kSetHead + Tail("=", "targetCreateTime"), std::nullopt},
      {Mask(Update("stores/s1/c/d1", {{"a", dd::NewIntegerValue(1)}}), {}),
       kSetHead + Tail("+=", "targetCreateTime"), std::nullopt},
      {Mask(Update("stores/s1/c/d1", {{"a", dd::NewIntegerValue(1)}}), {"title", "`first name`"}),
       kSetHead + std::string(kMask) + Tail("+=", "targetCreateTime"), List{"title", "first name"}},
  };
  for (const Case& c : cases) {
    db_.sent.clear();
    ASSERT_TRUE(Run(c.write).ok());
    ASSERT_EQ(db_.sent.size(), 1u);
    EXPECT_EQ(db_.sent[0].text, c.want_text);
    const Map& params = db_.sent[0].params;
    EXPECT_EQ(params.count("mask_paths") == 1, c.want_mask.has_value());
    if (c.want_mask) {
      EXPECT_EQ(params.at("mask_paths"), Value(*c.want_mask));
    }
    // The plain value's marker twin is written as null so that a stale one goes.
    EXPECT_EQ(params.at("props"), Value(Map{{"a", 1}, {"a.__encoded__", nullptr}}));
  }
}

TEST_F(WritesTest, NullTwinsCoverMarkersAndNestedMaps) {
  // Shows the twins added for a marker value and for a nested map.
  db_.answer = [](const SentStatement&) { return OneNode(0); };
  // "n" is stored as a "null" marker, so its plain twin is nulled; "m" becomes a "map" marker plus
  // "m.k", each getting its twin.
  auto w = Update("stores/s1/c/d1", {{"n", dd::NewNullValue()},
                                     {"m", dd::NewMapValue({{"k", dd::NewStringValue("x")}})}});
  ASSERT_TRUE(Run(w).ok());
  EXPECT_EQ(db_.sent[0].params.at("props"), Value(Map{{"m", nullptr},
                                                      {"m.__encoded__", "map"},
                                                      {"m.k", "x"},
                                                      {"m.k.__encoded__", nullptr},
                                                      {"n", nullptr},
                                                      {"n.__encoded__", "null"}}));
}

TEST_F(WritesTest, SetWithTransformsClearsTheirPathsOnlyWithAMask) {
  db_.answer = [](const SentStatement&) { return OneNode(); };
  // The mask is empty, so mask_paths can only have come from the transform's path.
  auto w = Mask(Update("stores/s1/c/d1", {}), {});
  w->UpdateTransforms = {RequestTime("update_time")};
  ASSERT_TRUE(Run(w).ok());
  EXPECT_EQ(db_.sent[0].params.at("mask_paths"), Value(List{"update_time"}));

  db_.sent.clear();
  // Without a mask the SET replaces everything, so nothing is passed to clear.
  auto unmasked = Update("stores/s1/c/d1", {});
  unmasked->UpdateTransforms = {RequestTime("update_time")};
  ASSERT_TRUE(Run(unmasked).ok());
  EXPECT_EQ(db_.sent[0].params.count("mask_paths"), 0u);
}

TEST_F(WritesTest, UpdateStatements) {
  // Updates match an existing node, so zero created nodes is expected.
  db_.answer = [](const SentStatement&) { return OneNode(0); };
  const dd::Timestamp read_at = dd::Timestamp(std::chrono::seconds(1797330000));
  struct Case {
    std::shared_ptr<dd::Precondition> precondition;
    std::string want_text;
    bool with_time;
  } cases[] = {
      {Exists(true),
       kUpdateHead + std::string("\nWITH doc, doc.__create_time__ AS createTime") + kMask +
           Tail("+=", "createTime"),
       false},
      {UpdatedAt(read_at),
       kUpdateHead + std::string(" AND doc.__update_time__ = $update_time") +
           "\nWITH doc, doc.__create_time__ AS createTime" + kMask + Tail("+=", "createTime"),
       true},
      // An update-time precondition without a time acts like exists = true.
      {UpdatedAt(std::nullopt),
       kUpdateHead + std::string("\nWITH doc, doc.__create_time__ AS createTime") + kMask +
           Tail("+=", "createTime"),
       false},
  };
  for (const Case& c : cases) {
    db_.sent.clear();
    auto got = Run(Mask(
        Update("stores/s1/c/d1", {{"title", dd::NewStringValue("t")}}, c.precondition), {"title"}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(db_.sent[0].text, c.want_text);
    Map want{{"coll_id", "c"},
             {"store", "s1"},
             {"coll_path", "stores/s1/c"},
             {"id", "d1"},
             {"props", Map{{"title", "t"}, {"title.__encoded__", nullptr}}},
             {"mask_paths", List{"title"}}};
    // The update_time parameter is only bound when the precondition holds a time.
    if (c.with_time) want["update_time"] = DateTime(read_at);
    EXPECT_EQ(db_.sent[0].params, want);
  }
}

// Checks how an empty result maps to a status, and that database errors pass through without one.
TEST_F(WritesTest, UpdateReportsNotFoundOnlyWhenNothingMatched) {
  auto lost = base::New("connection lost");
  const dd::Timestamp read_at = dd::Timestamp(std::chrono::seconds(1797330000));
  struct Case {
    std::shared_ptr<dd::Precondition> precondition;
    ScriptedReply reply;
    std::string want;
  } cases[] = {
      {Exists(true), {}, "rpc error: code = NotFound desc = document not found: stores/s1/c/d1"},
      {UpdatedAt(read_at),
       {},
       "rpc error: code = FailedPrecondition desc = update time precondition failed"},
      {Exists(true), CollectFails(lost), "connection lost"},
      {UpdatedAt(read_at), RunFails(lost), "connection lost"},
  };
  for (const Case& c : cases) {
    db_.answer = [&](const SentStatement&) { return c.reply; };
    auto got = Run(Mask(Update("stores/s1/c/d1", {}, c.precondition), {"a"}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "operation 'orvaneclient.Commit' failed: " + c.want);
  }
}

TEST_F(WritesTest, TransformOnlyWrite) {
  // The first statement only bumps the update time; the second applies the transform.
  db_.answer = [](const SentStatement&) { return OneNode(0); };
  auto transform = std::make_shared<dd::DocumentTransform>();
  transform->Document = "stores/s1/c/d1";
  transform->FieldTransforms = {RequestTime("touched")};
  auto w = std::make_shared<dd::Write>();
  w->Operation = dd::Write_Transform{transform};
  ASSERT_TRUE(Run(w).ok());
  ASSERT_EQ(db_.sent.size(), 2u);
  EXPECT_EQ(db_.sent[0].text,
            kUpdateHead + std::string("\nSET doc.__update_time__ = datetime({timezone: "
                                      "'UTC'})\nRETURN elementId(doc) as nodeRef, "
                                      "doc.__update_time__ as update_time"));
  // Only the three match parameters: no store, no props and no mask.
  EXPECT_EQ(db_.sent[0].params,
            (Map{{"coll_path", "stores/s1/c"}, {"coll_id", "c"}, {"id", "d1"}}));
}

TEST_F(WritesTest, Deletes) {
  const dd::Timestamp read_at = dd::Timestamp(std::chrono::seconds(1797330000));
  const std::string head =
      "CYPHER 5 \nMATCH (doc:__DOC__:$($coll_id)) WHERE\n\tdoc.__coll_path__ = $coll_path AND "
      "doc.__id__ = $id ";
  const std::string tail =
      "\nOPTIONAL MATCH (doc)-[*]->(descendant)\nDETACH DELETE descendant\nDETACH DELETE doc";
  struct Case {
    std::shared_ptr<dd::Precondition> precondition;
    int64_t deleted;
    std::string want_text;
    std::string want_err;
  } cases[] = {
      {nullptr, 0, head + tail, ""},
      {Exists(true), 3, head + tail, ""},
      {UpdatedAt(read_at), 1, head + "AND doc.__update_time__ = $update_time" + tail, ""},
      {UpdatedAt(read_at), 0, head + "AND doc.__update_time__ = $update_time" + tail,
       "operation 'orvaneclient.Commit' failed: rpc error: code = FailedPrecondition desc = "
       "update time precondition failed"},
  };
  for (const Case& c : cases) {
    db_.sent.clear();
    // The reply carries counters only; a delete reads no records.
    db_.answer = [&](const SentStatement&) { return Counts({{"nodes-deleted", c.deleted}}); };
    auto got = Run(Delete("stores/s1/c/d1", c.precondition));
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want_err);
    EXPECT_EQ(db_.sent[0].text, c.want_text);
    if (got.ok()) {
      EXPECT_FALSE((*got)->WriteResults[0]->UpdateTime.has_value());
    }
  }
}

TEST_F(WritesTest, MalformedWrites) {
  // An increment transform, which applyFieldTransforms rejects as Unimplemented.
  auto increment = std::make_shared<dd::DocumentTransform_FieldTransform>();
  increment->FieldPath = "n";
  increment->TransformType = dd::DocumentTransform_FieldTransform_Increment{dd::NewIntegerValue(1)};
  auto unspecified = RequestTime("t");
  // A server value left at its default, which fails the REQUEST_TIME check.
  unspecified->TransformType = dd::DocumentTransform_FieldTransform_SetToServerValue{};
  auto with = [](std::shared_ptr<dd::Write> w,
                 std::shared_ptr<dd::DocumentTransform_FieldTransform> t) {
    w->UpdateTransforms = {std::move(t)};
    return w;
  };
  auto empty_transform = std::make_shared<dd::Write>();
  empty_transform->Operation = dd::Write_Transform{std::make_shared<dd::DocumentTransform>()};
  auto no_document = std::make_shared<dd::Write>();
  no_document->Operation = dd::Write_Update{};
  // A precondition object with no condition set.
  auto odd_precondition = Update("stores/s1/c/d1", {}, std::make_shared<dd::Precondition>());
  struct Case {
    std::shared_ptr<dd::Write> write;
    std::string want;
  } cases[] = {
      {Delete(""), "rpc error: code = InvalidArgument desc = invalid delete operation"},
      {empty_transform, "rpc error: code = InvalidArgument desc = invalid transform operation"},
      {no_document, "rpc error: code = InvalidArgument desc = invalid update operation"},
      {odd_precondition, "rpc error: code = Internal desc = invalid update operation"},
      {std::make_shared<dd::Write>(), "unsupported write operation type: <nil>"},
      {nullptr, "unsupported write operation type: <nil>"},
      {with(Update("stores/s1/c/d1", {}), increment),
       "rpc error: code = Unimplemented desc = transform type "
       "DocumentTransform_FieldTransform_Increment is not implemented"},
      {with(Update("stores/s1/c/d1", {}), unspecified),
       "rpc error: code = InvalidArgument desc = unsupported server value 0 for field \"t\""},
      {Update("stores/s1/c", {}), "invalid document path: invalid path format: stores/s1/c"},
      {Delete("store/s1/c/d1"),
       "invalid document path: path must start with 'stores': store/s1/c/d1"},
      {Update("stores/s1/c/d1", {{"x", std::make_shared<dd::Value>()}}),
       "rpc error: code = InvalidArgument desc = failed to convert data value: orvaneclient: "
       "unsupported value type: <nil>"},
  };
  // Cases that get past the checks and run their statement still see a node, so only the malformed
  // part can fail.
  db_.answer = [](const SentStatement&) { return OneNode(); };
  for (const Case& c : cases) {
    auto got = Run(c.write);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), "operation 'orvaneclient.Commit' failed: " + c.want);
  }
}

TEST_F(WritesTest, CommitIsAllOrNothing) {
  // The second write fails during Collect, after the first write has already run in the same
  // transaction.
  db_.answer = [](const SentStatement& s) {
    if (s.params.count("id") && s.params.at("id") == Value("bad")) {
      return CollectFails(ServerError("Orv.ClientError.Schema.X", "22N79"));
    }
    return OneNode();
  };
  auto got = commitWrites(db_.Env(), base::Background(),
                          Commit({Update("stores/s1/c/a", {}, Exists(false)),
                                  Update("stores/s1/c/bad", {}, Exists(false))}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(dd::CodeOf(got.error()), dd::Code::kAlreadyExists);
  // One callback error rolls back the whole transaction, the first write's statement included.
  EXPECT_EQ(db_.rollbacks, 1);
  EXPECT_TRUE(db_.committed.empty());

  // An empty request still opens a transaction and is given a commit time.
  auto empty = commitWrites(db_.Env(), base::Background(), Commit({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->WriteResults.empty());
  EXPECT_TRUE((*empty)->CommitTime.has_value());
}

TEST_F(WritesTest, BatchWriteReportsEachWrite) {
  // "taken" fails in Run, "gone" matches nothing, and the others get one node.
  db_.answer = [](const SentStatement& s) {
    const Value id = s.params.count("id") ? s.params.at("id") : Value();
    if (id == Value("taken")) {
      return RunFails(ServerError("Orv.ClientError.Schema.X", "22N79"));
    }
    if (id == Value("gone")) return ScriptedReply{};
    return OneNode();
  };
  dd::BatchWriteRequest req;
  // The third write is an update with an empty mask, so the empty reply gives NotFound.
  req.Writes = {Update("stores/s1/c/a", {}, Exists(false)),
                Update("stores/s1/c/taken", {}, Exists(false)),
                Mask(Update("stores/s1/c/gone", {}, Exists(true)), {}), Delete("stores/s1/c/d")};
  auto got = batchWrite(db_.Env(), base::Background(), req);
  EXPECT_EQ(db_.sessions, 1);
  // One transaction per write, all inside the one session.
  EXPECT_EQ(db_.transactions, 4);
  ASSERT_EQ(got->Status.size(), 4u);
  ASSERT_EQ(got->WriteResults.size(), 4u);
  EXPECT_EQ(got->Status[0]->code, dd::Code::kOK);
  EXPECT_EQ(got->WriteResults[0]->UpdateTime, kWrittenUTC);
  // The AlreadyExists message carries no operation prefix, because batchWrite maps this error
  // itself.
  EXPECT_EQ(got->Status[1]->code, dd::Code::kAlreadyExists);
  EXPECT_EQ(got->Status[1]->message, "document already exists");
  EXPECT_FALSE(got->WriteResults[1]->UpdateTime.has_value());
  EXPECT_EQ(got->Status[2]->code, dd::Code::kNotFound);
  EXPECT_EQ(got->Status[2]->message,
            "operation 'orvaneclient.BatchWrite' failed: rpc error: code = NotFound desc = "
            "document not found: stores/s1/c/gone");
  EXPECT_EQ(got->Status[3]->code, dd::Code::kOK);
  EXPECT_FALSE(got->WriteResults[3]->UpdateTime.has_value());

  // A failure that is not a status error gets the Unknown code from StatusFromError.
  auto unknown = [&] {
    db_.answer = [](const SentStatement&) { return RunFails(base::New("boom")); };
    dd::BatchWriteRequest one;
    one.Writes = {Delete("stores/s1/c/d")};
    return batchWrite(db_.Env(), base::Background(), one);
  }();
  EXPECT_EQ(unknown->Status[0]->code, dd::Code::kUnknown);
  EXPECT_EQ(unknown->Status[0]->message, "operation 'orvaneclient.BatchWrite' failed: boom");

  // An empty batch gives empty status and result lists.
  auto empty = batchWrite(db_.Env(), base::Background(), dd::BatchWriteRequest());
  EXPECT_TRUE(empty->Status.empty());
  EXPECT_TRUE(empty->WriteResults.empty());
}

}  // namespace
}  // namespace orvaneclient
