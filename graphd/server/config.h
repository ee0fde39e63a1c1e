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
//
// Thread safety: a plain record, read-only after loading.
#pragma once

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
};

// Parses the YAML text; unknown keys and malformed values fail with the key's name.
base::Result<Config> ParseConfig(const std::string& yaml_text);
// Reads and parses the file at path.
base::Result<Config> LoadConfig(const std::string& path);

}  // namespace graphd::server
