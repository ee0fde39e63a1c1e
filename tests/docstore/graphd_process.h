// GraphdProcess: a graphd program started for the tests and benchmarks of the document store on
// the graph back end: in memory, on a loopback Bolt port chosen at start, without the HTTP
// endpoint, with one user; killed when the object goes.
//
// The program is found under the build tree named by KIV_TEST_BINARY_DIR.
//
// Thread safety: made and destroyed by one thread; the accessors are read-only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "graphd/server/testing/process.h"

namespace testing_graphd {

inline constexpr char kUser[] = "kiv";
inline constexpr char kPassword[] = "kiv-test-password";

class GraphdProcess {
 public:
  GraphdProcess() {
    const char* build = std::getenv("KIV_TEST_BINARY_DIR");
    if (build == nullptr) {
      failure_ = "KIV_TEST_BINARY_DIR is not set";
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "graphd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string config = dir_ + "/graphd.yaml";
    std::ofstream(config) << "bolt_listen: \"127.0.0.1:0\"\n"
                          << "http_listen: \"\"\n"
                          << "users:\n"
                          << "  - name: " << kUser << "\n"
                          << "    password: " << kPassword << "\n"
                          << "    roles: [admin]\n";
    process_ = std::make_unique<graphd::server::testing::Process>(
        std::string(build) + "/cmd/graphd/graphd", std::vector<std::string>{"--config", config});
    const std::string port = process_->AwaitLine(std::regex("Bolt listening.*port[^0-9]+([0-9]+)"));
    if (port.empty()) {
      failure_ = process_->output();
      return;
    }
    port_ = std::stoi(port);
    process_->DrainInBackground();
  }
  ~GraphdProcess() {
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool running() const { return port_ > 0; }
  std::string bolt_uri() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  // Why the program is not running.
  const std::string& failure() const { return failure_; }

 private:
  std::string dir_;
  std::unique_ptr<graphd::server::testing::Process> process_;
  int port_ = 0;
  std::string failure_;
};

}  // namespace testing_graphd
