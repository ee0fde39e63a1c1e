// Runs the graphd binary: start-up failures, data written over Bolt surviving a SIGKILL and a
// restart, the HTTP endpoint of the running program, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "graphd/server/testing/bolt_client.h"
#include "graphd/server/testing/process.h"
#include "libs/http/body.h"
#include "libs/http/client.h"

namespace {

using graphd::server::testing::BoltClient;
using graphd::server::testing::Process;
namespace dbtype = orvane::dbtype;

const std::regex kBoltPort("Bolt listening.*port[^0-9]+([0-9]+)");
const std::regex kHttpPort("HTTP listening.*port[^0-9]+([0-9]+)");

class GraphdBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("KIV_TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "KIV_TEST_BINARY_DIR is not set";
    binary_ = std::string(build) + "/cmd/graphd/graphd";
    std::string pattern = (std::filesystem::temp_directory_path() / "graphd-main-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    config_ = dir_ + "/graphd.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  void WriteServingConfig(const std::string& extra = "") {
    WriteConfig(
        "bolt_listen: \"127.0.0.1:0\"\n"
        "http_listen: \"127.0.0.1:0\"\n"
        "data_dir: \"" +
        dir_ +
        "/data\"\n"
        "users:\n"
        "  - name: kiv\n"
        "    password: test-password\n"
        "    roles: [admin]\n"
        "  - name: alice\n"
        "    password: alice-password\n"
        "    access: read\n" +
        extra);
  }

  // Starts the program and reads the ports it listens on.
  std::unique_ptr<Process> Start(int* bolt_port, int* http_port) {
    auto p = std::make_unique<Process>(binary_, std::vector<std::string>{"--config", config_});
    std::string bolt = p->AwaitLine(kBoltPort);
    std::string http = bolt.empty() ? "" : p->AwaitLine(kHttpPort);
    EXPECT_FALSE(http.empty()) << p->output();
    *bolt_port = bolt.empty() ? 0 : std::stoi(bolt);
    *http_port = http.empty() ? 0 : std::stoi(http);
    p->DrainInBackground();
    return p;
  }

  std::unique_ptr<BoltClient> Connect(int port, const std::string& user = "kiv",
                                      const std::string& password = "test-password") {
    auto client = BoltClient::Dial("127.0.0.1", port);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return nullptr;
    EXPECT_TRUE((*client)->Handshake({5, 8}).ok());
    auto login = (*client)->Login(user, password);
    EXPECT_TRUE(login.ok() && login->success());
    return std::move(*client);
  }

  std::string binary_;
  std::string dir_;
  std::string config_;
};

TEST_F(GraphdBinary, StartUpFailures) {
  struct Case {
    std::string name;
    std::string config;  // "" for no file
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"missing file", "", {"--config", "/nonexistent/graphd.yaml"}, 1, "cannot read the file"},
      {"unknown key", "listen: x\n", {}, 1, "listen: unknown key"},
      {"bad version", "max_bolt_version: \"4.0\"\n", {}, 1, "max_bolt_version"},
      {"bad address", "bolt_listen: \"127.0.0.1\"\n", {}, 1, "missing port"},
      {"extra argument", "", {"serve"}, 2, "usage: graphd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (!c.config.empty()) {
      WriteConfig(c.config + "http_listen: \"\"\n");
      args = {"--config", config_};
    }
    Process p(binary_, args);
    p.ReadToEnd();
    const int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_NE(p.output().find(c.output), std::string::npos) << p.output();
  }
}

TEST_F(GraphdBinary, CommittedDataSurvivesAKillAndTheRestart) {
  WriteServingConfig();
  int bolt = 0;
  int http = 0;
  {
    auto p = Start(&bolt, &http);
    auto client = Connect(bolt);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Query("CREATE DATABASE store WAIT")->ok());
    auto created = client->Query("CREATE (:Doc {id: $id}) RETURN 1 AS one", {{"id", "kept"}},
                                 {{"db", "store"}});
    ASSERT_TRUE(created.ok() && created->ok()) << created->pull.summary.Describe();
    // Left open, never committed: must not come back.
    ASSERT_TRUE((client->SendBegin({{"db", "store"}}), client->Exchange())->success());
    client->SendRun("CREATE (:Doc {id: 'lost'})", {}, {});
    client->SendPull(-1);
    ASSERT_TRUE(client->Flush().ok());
    ASSERT_TRUE(client->Receive()->success());
    ASSERT_TRUE(client->Stream()->summary.success());
    p->Kill(SIGKILL);
    const int status = p->Wait();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  auto p = Start(&bolt, &http);
  auto client = Connect(bolt);
  ASSERT_NE(client, nullptr);
  auto rows = client->Query("MATCH (d:Doc) RETURN d.id AS id", {}, {{"db", "store"}});
  ASSERT_TRUE(rows.ok() && rows->ok());
  ASSERT_EQ(rows->pull.records.size(), 1u);
  EXPECT_EQ(rows->pull.records[0][0], dbtype::Value("kept"));

  // The same data through the HTTP endpoint of the restarted program.
  const std::string body = R"({"statement": "MATCH (d:Doc) RETURN d.id AS id"})";
  auto req = http::NewRequest(base::Background(), "POST",
                              "http://127.0.0.1:" + std::to_string(http) + "/db/store/query/v2",
                              http::MakeStringBody(body));
  ASSERT_TRUE(req.ok());
  req->content_length = static_cast<int64_t>(body.size());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Authorization", "Basic a2l2OnRlc3QtcGFzc3dvcmQ=");  // kiv:test-password
  http::Client http_client;
  auto resp = http_client.Do(std::move(*req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_code, 202);
  EXPECT_EQ(*http::ReadAll(*resp->body), R"({"data":{"fields":["id"],"values":[["kept"]]}})");

  // SIGTERM stops it cleanly.
  p->Kill(SIGTERM);
  const int status = p->Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(GraphdBinary, ReadOnlyUsersAndTheReportedVersion) {
  WriteServingConfig("kernel_version: \"5.27.3\"\n");
  int bolt = 0;
  int http = 0;
  auto p = Start(&bolt, &http);
  auto admin = Connect(bolt);
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(admin->Query("CREATE DATABASE main WAIT")->ok());
  ASSERT_TRUE(admin->Query("CREATE (:Doc {id: 'a'})", {}, {{"db", "main"}})->ok());
  auto version = admin->Query("CALL dbms.components() YIELD versions RETURN versions");
  ASSERT_TRUE(version.ok() && version->ok());
  EXPECT_EQ(version->pull.records.at(0)[0], dbtype::Value(dbtype::List{"5.27.3"}));

  auto reader = Connect(bolt, "alice", "alice-password");
  ASSERT_NE(reader, nullptr);
  auto read = reader->Query("MATCH (d:Doc) RETURN d.id AS id", {}, {{"db", "main"}});
  ASSERT_TRUE(read.ok() && read->ok());
  EXPECT_EQ(read->pull.records.size(), 1u);
  const std::vector<std::string> writes = {"CREATE (:Doc {id: 'b'})",
                                           "MATCH (d:Doc) SET d.id = 'c'", "MERGE (:Doc {id: 'd'})",
                                           "CREATE DATABASE other"};
  for (const std::string& statement : writes) {
    SCOPED_TRACE(statement);
    const std::string db = statement.find("DATABASE") != std::string::npos ? "system" : "main";
    auto refused = reader->Query(statement, {}, {{"db", db}});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->pull.summary.Text("code"), "Orv.ClientError.Security.Forbidden");
    ASSERT_TRUE((reader->SendReset(), reader->Exchange())->success());
  }
  auto after = admin->Query("MATCH (d:Doc) RETURN d.id AS id", {}, {{"db", "main"}});
  ASSERT_TRUE(after.ok() && after->ok());
  ASSERT_EQ(after->pull.records.size(), 1u);
  EXPECT_EQ(after->pull.records[0][0], dbtype::Value("a"));
  auto names = admin->Query("SHOW DATABASES", {}, {{"db", "system"}});
  ASSERT_TRUE(names.ok() && names->ok());
  for (const dbtype::List& row : names->pull.records) EXPECT_NE(row[0], dbtype::Value("other"));
}

}  // namespace
