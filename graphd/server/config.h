// graphd's configuration file (YAML), read once at start-up.
//
//   bolt_listen: "localhost:7687"          # Bolt listener
//   http_listen: "localhost:7474"          # HTTP query endpoint ("" disables it)
//   advertised_address: "localhost:7687"   # the address ROUTE answers with
//   data_dir: "data/graphd"                # absent or "": memory only
//   kernel_version: "5.26.0"               # reported by dbms.components()
//   max_bolt_version: "6.0"                # the highest Bolt version offered
//   accept_any_credentials: false          # let every login in
//   users:  [{name: kiv, password: ..., roles: [admin], access: read-write}]  # or access: read
//   tokens: [{token: ..., user: kiv, expires: "2030-01-01T00:00:00Z"}]
//   max_connections: 1000                  # Bolt connections served at once
//   handshake_timeout: 10s                 # Bolt: from connect to the agreed version
//   auth_timeout: 30s                      # Bolt: from connect to a successful login
//   read_timeout: 30s                      # a message (Bolt) or request (HTTP) once begun
//   write_timeout: 30s                     # Bolt: sending the replies
//   idle_timeout: 2h                       # Bolt: a connection with nothing to do
//   transaction_timeout: 60s               # when BEGIN or RUN gives no tx_timeout
//   statement_memory: 0                    # bytes one statement may use; 0: a quarter of RAM
//
// Thread safety: a plain record, read-only after loading.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "graphd/server/auth.h"
#include "graphd/server/handshake.h"
#include "libs/base/result.h"

namespace graphd::server {

struct Config {
  std::string bolt_listen = "localhost:7687";
  std::string http_listen = "localhost:7474";
  std::string advertised_address = "localhost:7687";
  std::string data_dir;
  std::string kernel_version = "5.26.0";
  BoltVersion max_bolt_version{6, 0};
  bool accept_any_credentials = false;
  std::vector<UserEntry> users;
  std::vector<TokenEntry> tokens;
  size_t max_connections = 1000;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::hours(2);
  std::chrono::nanoseconds transaction_timeout = std::chrono::seconds(60);
  uint64_t statement_memory = 0;  // 0: a quarter of the machine's memory
};

// Parses the YAML text; unknown keys and malformed values fail with the key's name.
base::Result<Config> ParseConfig(const std::string& yaml_text);
// Reads and parses the file at path.
base::Result<Config> LoadConfig(const std::string& path);

}  // namespace graphd::server
