// Bootstraps back-end clients against a graphd started for the test: the storage database, its
// metadata node, constraints, managed indexes and store nodes are made once and found again on a
// second start, and a server or user that does not fit is refused with the bootstrap's message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "graphd/server/testing/bolt_client.h"
#include "graphd/server/testing/process.h"
#include "libs/docstore/orvaneclient/options.h"
#include "orvane/db/errors.h"

namespace {

using graphd::server::testing::BoltClient;
using graphd::server::testing::Process;
namespace dbtype = orvane::dbtype;

const std::regex kBoltPort("Bolt listening.*port[^0-9]+([0-9]+)");

class BackendBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build directory must come from the environment; if it is missing, the failed assertion
    // ends SetUp and the test does not run.
    const char* build = std::getenv("KIV_TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "KIV_TEST_BINARY_DIR is not set";
    binary_ = std::string(build) + "/cmd/graphd/graphd";
    // mkdtemp replaces the six X's of the pattern in place with a unique name and creates that
    // directory, so each test gets its own data directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "backend-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  // The Process is released before the directory it was given as its data directory is removed.
  void TearDown() override {
    graphd_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts graphd on the test's data directory, reporting `kernel_version`.
  void StartGraphd(const std::string& kernel_version = "5.26.0") {
    // A second call, as in a restart, first drops any process still held, so only one graphd uses
    // dir_ at a time.
    graphd_.reset();
    const std::string config = dir_ + "/graphd.yaml";
    // Bolt listens on loopback port 0, so the system picks a free port. The data directory sits
    // under dir_, so a restart with the same dir_ finds the same data. kiv is an admin; alice is a
    // reader with read access, for ReadOnlyUser.
    std::ofstream(config) << "bolt_listen: \"127.0.0.1:0\"\n"
                             "http_listen: \"\"\n"
                             "data_dir: \""
                          << dir_
                          << "/data\"\n"
                             "kernel_version: \""
                          << kernel_version
                          << "\"\n"
                             "users:\n"
                             "  - name: kiv\n"
                             "    password: kiv-test-password\n"
                             "    roles: [admin]\n"
                             "  - name: alice\n"
                             "    password: alice-test-password\n"
                             "    roles: [reader]\n"
                             "    access: read\n";
    // Because the port is chosen at start, it is read from graphd's own output with kBoltPort. An
    // empty match fails the test and prints everything graphd wrote.
    graphd_ = std::make_unique<Process>(binary_, std::vector<std::string>{"--config", config});
    const std::string port = graphd_->AwaitLine(kBoltPort);
    ASSERT_FALSE(port.empty()) << graphd_->output();
    port_ = std::stoi(port);
    graphd_->DrainInBackground();
  }

  // SIGTERM, then a wait for the exit status. A shutdown that crashes or exits with a non-zero
  // code fails the test.
  void StopGraphd() {
    graphd_->Kill(SIGTERM);
    const int status = graphd_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    graphd_.reset();
  }

  // Dials the port_ of the graphd started last, so it only works after StartGraphd. It uses the
  // storage database kiv, with query profiling on; `store` becomes the client's store ID.
  base::Result<std::shared_ptr<orvaneclient::Client>> NewClient(
      const std::string& store, const std::string& user = "kiv",
      const std::string& password = "kiv-test-password") {
    return orvaneclient::NewClient(
        base::Background(), store,
        {orvaneclient::WithOrvaneURI("bolt://127.0.0.1:" + std::to_string(port_)),
         orvaneclient::WithBasicAuth(user, password), orvaneclient::WithOrvaneDatabase("kiv"),
         orvaneclient::WithQueryProfile()});
  }

  // The rows of a statement on the storage database, run as kiv.
  std::vector<dbtype::List> Rows(const std::string& statement) {
    // Each call opens its own Bolt connection, offers protocol 5.8, logs in as kiv and runs the
    // statement on database kiv. On any failure it records the expectation and returns no rows, so
    // a dependent count also fails.
    auto client = BoltClient::Dial("127.0.0.1", port_);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return {};
    EXPECT_TRUE((*client)->Handshake({5, 8}).ok());
    auto login = (*client)->Login("kiv", "kiv-test-password");
    EXPECT_TRUE(login.ok() && login->success());
    auto result = (*client)->Query(statement, {}, {{"db", "kiv"}});
    EXPECT_TRUE(result.ok() && result->ok()) << statement;
    if (!result.ok()) return {};
    return result->pull.records;
  }

  size_t Count(const std::string& statement) { return Rows(statement).size(); }

  // What the bootstrap leaves in the storage database.
  void ExpectStorage(size_t stores) {
    // Exactly one metadata node, found by its singleton key and storage version, whatever the
    // number of stores or starts.
    EXPECT_EQ(Count("MATCH (m:__METADATA__ {singleton_key: 'metadata', storage_version: 'v1'}) "
                    "RETURN m.singleton_key AS k"),
              1u);
    // One store node for each distinct store ID bootstrapped, not one per client or per start.
    EXPECT_EQ(Count("MATCH (s:__DOC__:__STORES__ {__coll_path__: 'stores'}) RETURN s.__id__ AS id"),
              stores);
    // The connectivity probe must leave no node behind.
    EXPECT_EQ(Count("MATCH (n:_kiv_connectivity_check) RETURN n.verified AS v"), 0u);
    std::vector<dbtype::List> indexes = Rows(
        "SHOW INDEXES YIELD name, type, owningConstraint WHERE name STARTS WITH "
        "'docstore_idx_' RETURN name, type, owningConstraint ORDER BY name");
    // ORDER BY name puts the three managed indexes in the same order as `names`. Each must be a
    // RANGE index that no constraint owns.
    ASSERT_EQ(indexes.size(), 3u);
    const char* names[] = {"docstore_idx_doc_coll_path", "docstore_idx_doc_id",
                           "docstore_idx_doc_store_id"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(indexes[i][0], dbtype::Value(names[i]));
      EXPECT_EQ(indexes[i][1], dbtype::Value("RANGE"));
      EXPECT_TRUE(indexes[i][2].is_null());
    }
    // The two uniqueness constraints, each with its backing index.
    std::vector<dbtype::List> constraints = Rows(
        "SHOW INDEXES YIELD owningConstraint WHERE owningConstraint IS NOT NULL RETURN "
        "owningConstraint ORDER BY owningConstraint");
    // Sorted by constraint name, so the path constraint comes before the metadata one.
    ASSERT_EQ(constraints.size(), 2u);
    EXPECT_EQ(constraints[0][0], dbtype::Value("docstore_doc_path"));
    EXPECT_EQ(constraints[1][0], dbtype::Value("docstore_metadata"));
  }

  // Path of the graphd binary under the build directory.
  std::string binary_;
  std::string dir_;
  // Null between StopGraphd and the next StartGraphd.
  std::unique_ptr<Process> graphd_;
  // Valid only after StartGraphd, and it can change on each start because port 0 is asked for.
  int port_ = 0;
};

// Two store IDs on a fresh server give two store nodes. After a restart on the same dir_, opening
// main again must not add a third store node or a second metadata node, index or constraint.
TEST_F(BackendBootstrap, FreshServerThenSecondStart) {
  StartGraphd();
  auto main = NewClient("main");
  ASSERT_TRUE(main.ok()) << main.error().Message();
  // The client reports the store ID it was asked for.
  EXPECT_EQ((*main)->StoreID, "main");
  auto other = NewClient("other");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  ExpectStorage(2);
  EXPECT_TRUE((*main)->Close().ok());
  EXPECT_TRUE((*other)->Close().ok());

  // The same data after a restart: everything is found again, nothing is made twice.
  StopGraphd();
  // Same dir_, so the same data, but possibly a new port; NewClient picks up the new port_.
  StartGraphd();
  auto again = NewClient("main");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ExpectStorage(2);
}

// 5.25.3 is below 5.26. The whole message is checked, including the operation prefix and both
// minimum forms.
TEST_F(BackendBootstrap, KernelVersionBelowTheMinimum) {
  StartGraphd("5.25.3");
  auto client = NewClient("main");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(),
            "operation 'orvaneclient.NewClient' failed: failed to verify Orvane components: the "
            "Orvane kernel version 5.25.3 failed to meet the minimum required version (semver: "
            "5.26, calver: 2025)");
}

// Only the prefix is checked; the rest of the message comes from the server's refusal.
TEST_F(BackendBootstrap, WrongPassword) {
  StartGraphd();
  auto client = NewClient("main", "kiv", "not-the-password");
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Message().starts_with(
      "operation 'orvaneclient.NewClient' failed: failed to connect to Orvane: "))
      << client.error().Message();
}

TEST_F(BackendBootstrap, ReadOnlyUser) {
  StartGraphd();
  // kiv creates the storage database first, so alice's failure is about her rights and not about a
  // missing database.
  ASSERT_TRUE(NewClient("main").ok());  // the storage database exists
  auto client = NewClient("main", "alice", "alice-test-password");
  ASSERT_FALSE(client.ok());
  // The server's error is found in the client's error chain, and its code is compared without
  // parsing the message.
  auto server = base::As<orvane::db::OrvaneError>(client.error());
  ASSERT_NE(server, nullptr) << client.error().Message();
  EXPECT_EQ(server->Code, "Orv.ClientError.Security.Forbidden");
  // graphd refuses every updating statement of a read-only user, so the metadata MERGE (which
  // only finds the node) fails before the write probe is reached.
  EXPECT_EQ(client.error().Message(),
            "operation 'orvaneclient.NewClient' failed: failed to get metadata: failed to get "
            "metadata node: OrvaneError: Orv.ClientError.Security.Forbidden (Write operations are "
            "not allowed for user 'alice'.)");
}

}  // namespace
