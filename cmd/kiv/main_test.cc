// Runs the kiv binary through its start-up failures and checks its exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

class KivBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("KIV_TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "KIV_TEST_BINARY_DIR is not set";
    binary_ = std::string(build) + "/cmd/kiv/kiv";
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-main-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.yaml") << text; }

  // Runs kiv in the scratch directory with exactly `env` as its environment. Output is read
  // after the exit: the failures under test write little.
  Outcome Run(std::vector<std::string> env) {
    std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(120);
      ::dup2(out, 1);
      ::dup2(err, 2);
      env.push_back("TZ=UTC");
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {binary_.data(), nullptr};
      ::execve(binary_.c_str(), argv, envp.data());
      ::_exit(121);
    }
    Outcome o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    int out = ::open(out_path.c_str(), O_RDONLY);
    int err = ::open(err_path.c_str(), O_RDONLY);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    ::close(out);
    ::close(err);
    return o;
  }

  std::string binary_;
  std::string dir_;
};

// "2026/01/02 15:04:05 " at the start of a plain standard-error line.
bool HasDatePrefix(const std::string& line) {
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
         line[13] == ':' && line[16] == ':' && line[19] == ' ';
}

constexpr const char* kValid = R"(version: 1
kind: orvane-altus-atrium-config
assetStore:
  default:
    uri: bolt://localhost:7687
    database: kiv
    authentication: {basic: {username: kiv, password: pw}}
orvaneDeployments:
  local: {name: Local, uri: "http://localhost:7474"}
)";

TEST_F(KivBinary, NoConfigurationFile) {
  Outcome o = Run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_TRUE(HasDatePrefix(o.err)) << o.err;
  EXPECT_EQ(o.err.substr(20),
            "ERROR Failed to load log configuration error=\"operation "
            "'config_handler.new_log_config': Configuration file not found: configuration file "
            "not found: " +
                std::filesystem::canonical(dir_).string() +
                "/config.yaml\\n  - Create the file from the example with:\\n      cp "
                "config.example.yaml config.yaml\\n  - Or set the KIV_CONFIG_PATH environment "
                "variable to the correct path\"\n");
}

TEST_F(KivBinary, InvalidYAML) {
  WriteConfig("- a list\n");
  Outcome o = Run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find(" ERROR Failed to load log configuration error=\"operation "
                       "'config_handler.new_log_config': Configuration file contains invalid "
                       "YAML: failed to parse configuration file: config.yaml\\n  Detail: "),
            std::string::npos)
      << o.err;
}

TEST_F(KivBinary, ValidationFailureListsEveryProblem) {
  WriteConfig("version: 2\nserver: {port: 0}\nlogs: {level: debug}\n");
  Outcome o = Run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with(
      " INFO Log configuration loaded component=config config=\"{Level:debug Format:json}\"\n"))
      << o.err;
  EXPECT_TRUE(o.out.starts_with("{\"time\":\"")) << o.out;
  EXPECT_NE(
      o.out.find("\",\"level\":\"ERROR\",\"msg\":\"Failed to load configuration\",\"error\":"
                 "\"operation 'config_handler.new_config': Configuration file has invalid or "
                 "missing values: configuration validation failed\\nconfiguration validation "
                 "failed (7 problem(s)):\\n  1. version: 2 is not supported (expected 1)\\n  2. "
                 "kind: \\\"\\\" is not valid (expected \\\"orvane-altus-atrium-config\\\")\\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\\n  7. server.port: 0 is not a valid port number (must be 1-65535)\"}\n"),
            std::string::npos)
      << o.out;
}

TEST_F(KivBinary, UndeclaredEnvironmentVariable) {
  WriteConfig(kValid);
  Outcome o = Run({"KIV_DEBUG=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("\"msg\":\"Failed to load configuration\",\"error\":\"operation "
                       "'config_handler.new_config': decoding failed due to the following "
                       "error(s):\\n\\n'' has invalid keys: DEBUG\"}\n"),
            std::string::npos)
      << o.out;
}

TEST_F(KivBinary, ConsoleFormat) {
  WriteConfig(std::string(kValid) + "logs: {format: pretty}\n");
  Outcome o = Run({"KIV_CONFIG_PATH=config.yaml", "KIV_server_port=x"});
  EXPECT_EQ(o.status, 1);
  // One console line, the error in red after the message, its line breaks escaped.
  EXPECT_NE(o.out.find(" \x1b[31mERROR\x1b[0m Failed to load configuration \x1b[31merror="
                       "operation 'config_handler.new_config': decoding failed due to the "
                       "following error(s):\\n\\n'server.port' cannot parse \"x\" as a whole "
                       "number\x1b[0m\n"),
            std::string::npos)
      << o.out;
}

}  // namespace
