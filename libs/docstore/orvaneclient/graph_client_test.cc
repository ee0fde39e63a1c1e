/*
 * Checks graphClient with query profiling both off and on. A one-delete commit must send exactly
 * one prepared statement, log one message and return a commit time. PartitionQuery must report
 * "not implemented", and Close must succeed and run the close callback.
 */
#include "libs/docstore/orvaneclient/graph_client.h"

#include <gtest/gtest.h>

#include "libs/docstore/orvaneclient/scripted_database_test.h"
#include "libs/docstore/orvaneclient/test_logger_test.h"

namespace orvaneclient {
namespace {

namespace dd = docstoredata;

TEST(GraphClientTest, StatementsArePreparedAndLogged) {
  for (bool profile : {false, true}) {
    auto owned = std::make_unique<ScriptedDatabase>();
    // The raw pointer is kept before ownership moves into the client, so the test can still
    // inspect the sent statements.
    ScriptedDatabase* db = owned.get();
    CapturedLog captured;
    bool closed = false;
    graphClient client("s1", std::move(owned), profile, captured.log, [&] {
      closed = true;
      return base::Error();
    });
    EXPECT_EQ(client.StoreID, "s1");

    dd::CommitRequest req;
    auto write = std::make_shared<dd::Write>();
    write->Operation = dd::Write_Delete{"stores/s1/c/d1"};
    req.Writes = {write};
    auto got = client.Commit(base::Background(), req);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(db->sent.size(), 1u);
    // The language prefix and, when profiling is on, PROFILE come before a newline and the
    // statement body itself.
    EXPECT_TRUE(db->sent[0].text.starts_with(profile ? "CYPHER 5 PROFILE \nMATCH (doc:__DOC__"
                                                     : "CYPHER 5 \nMATCH (doc:__DOC__"))
        << db->sent[0].text;
    EXPECT_EQ(captured.Messages(), std::vector<std::string>{"Execute Cypher Query"});
    ASSERT_TRUE(got->get()->CommitTime.has_value());

    EXPECT_EQ(client.PartitionQuery(base::Background(), {})->Next().error().Message(),
              "not implemented");
    EXPECT_FALSE(client.Close());
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace orvaneclient
