/*
 * Turns the YAML configuration text into a Config, starting from the struct's defaults and
 * overwriting only the keys present. ParseConfig loads the text once, walks the top-level map and
 * hands each value to a small converter (Text, Flag, Duration, Count, Texts) or, for list entries,
 * to User and Token. The first bad key or value ends the parse with an error naming its path, such
 * as users[0].name. LoadConfig reads a whole file into memory, parses it and puts the file's path
 * before any error.
 */
#include "graphd/server/config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include <date/date.h>

#include "libs/base/duration.h"
#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace graphd::server {
namespace {

base::Result<std::string> Text(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) return base::Errorf("%s: expected a text", key);
  return node.Scalar();
}

base::Result<bool> Flag(const YAML::Node& node, const std::string& key) {
  // Anything that is not a scalar compares as the empty string and so falls through to the error.
  const std::string& s = node.IsScalar() ? node.Scalar() : std::string();
  // Only these six spellings count; YAML words such as yes or on are refused, as the tests expect.
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return base::Errorf("%s: expected true or false", key);
}

// A positive duration such as "30s", "2h" or "1m30s".
base::Result<std::chrono::nanoseconds> Duration(const YAML::Node& node, const std::string& key) {
  KIV_ASSIGN_OR_RETURN(std::string text, Text(node, key));
  auto d = base::ParseDuration(text);
  // A parse failure and a zero or negative result share one message, so both "0s" and "soon" fail
  // here.
  if (!d.ok() || d->count() <= 0) {
    return base::Errorf("%s: expected a positive duration like 30s", key);
  }
  return *d;
}

// A whole number, at least `min`.
base::Result<uint64_t> Count(const YAML::Node& node, const std::string& key, uint64_t min) {
  const std::string& s = node.IsScalar() ? node.Scalar() : std::string();
  auto n = base::ParseInt(s);
  // A negative number is refused before the cast, since converting it to uint64_t would wrap to a
  // huge count; with min 1, max_connections also rejects 0.
  if (!n || *n < 0 || static_cast<uint64_t>(*n) < min) {
    return base::Errorf("%s: expected a whole number of at least %d", key,
                        static_cast<int64_t>(min));
  }
  return static_cast<uint64_t>(*n);
}

base::Result<std::vector<std::string>> Texts(const YAML::Node& node, const std::string& key) {
  if (!node.IsSequence()) return base::Errorf("%s: expected a list of texts", key);
  std::vector<std::string> out;
  for (const YAML::Node& item : node) {
    KIV_ASSIGN_OR_RETURN(std::string s, Text(item, key));
    out.push_back(std::move(s));
  }
  return out;
}

// Reads one users entry; where is its position, such as users[2], and prefixes every error it
// reports.
base::Result<UserEntry> User(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) return base::Errorf("%s: expected a map", where);
  UserEntry user;
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    const std::string path = where + "." + key;
    if (key == "name") {
      KIV_ASSIGN_OR_RETURN(user.name, Text(kv.second, path));
    } else if (key == "password") {
      KIV_ASSIGN_OR_RETURN(user.password, Text(kv.second, path));
    } else if (key == "roles") {
      KIV_ASSIGN_OR_RETURN(user.roles, Texts(kv.second, path));
    } else if (key == "access") {
      KIV_ASSIGN_OR_RETURN(std::string access, Text(kv.second, path));
      if (access != "read" && access != "read-write") {
        return base::Errorf("%s: expected read or read-write", path);
      }
      // Only the two accepted words get here, so can_write is true just for read-write; an entry
      // without access keeps UserEntry's own default.
      user.can_write = access == "read-write";
    } else {
      return base::Errorf("%s: unknown key", path);
    }
  }
  // Checked after the loop because keys may come in any order; an entry holding only a password
  // fails here.
  if (user.name.empty()) return base::Errorf("%s.name: required", where);
  return user;
}

base::Result<TokenEntry> Token(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) return base::Errorf("%s: expected a map", where);
  TokenEntry token;
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    const std::string path = where + "." + key;
    if (key == "token") {
      KIV_ASSIGN_OR_RETURN(token.token, Text(kv.second, path));
    } else if (key == "user") {
      KIV_ASSIGN_OR_RETURN(token.user, Text(kv.second, path));
    } else if (key == "expires") {
      KIV_ASSIGN_OR_RETURN(std::string text, Text(kv.second, path));
      std::istringstream in(text);
      std::chrono::sys_time<std::chrono::seconds> when;
      in >> date::parse("%FT%TZ", when);
      if (in.fail()) return base::Errorf("%s: expected a time like 2030-01-01T00:00:00Z", path);
      token.expires = when;
    } else {
      return base::Errorf("%s: unknown key", path);
    }
  }
  // Token and user are required while expires may be left out.
  if (token.token.empty() || token.user.empty()) {
    return base::Errorf("%s: token and user are required", where);
  }
  return token;
}

}  // namespace

base::Result<Config> ParseConfig(const std::string& yaml_text) {
  YAML::Node root;
  // YAML::Load throws on malformed text such as an unclosed list; the exception is turned into an
  // error result here.
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return base::Errorf("invalid YAML: %s", e.what());
  }
  Config config;
  // Empty text loads as a null node, which yields a Config of defaults only.
  if (root.IsNull()) return config;
  if (!root.IsMap()) return base::New("the configuration must be a map");
  for (const auto& kv : root) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& value = kv.second;
    if (key == "bolt_listen") {
      KIV_ASSIGN_OR_RETURN(config.bolt_listen, Text(value, key));
    } else if (key == "http_listen") {
      KIV_ASSIGN_OR_RETURN(config.http_listen, Text(value, key));
    } else if (key == "advertised_address") {
      KIV_ASSIGN_OR_RETURN(config.advertised_address, Text(value, key));
    } else if (key == "data_dir") {
      // A data_dir key with no value is a null node, which Text would refuse; skipping it keeps
      // the empty path.
      if (!value.IsNull()) {
        KIV_ASSIGN_OR_RETURN(config.data_dir, Text(value, key));
      }
    } else if (key == "kernel_version") {
      KIV_ASSIGN_OR_RETURN(config.kernel_version, Text(value, key));
    } else if (key == "max_bolt_version") {
      KIV_ASSIGN_OR_RETURN(std::string text, Text(value, key));
      auto version = ParseBoltVersion(text);
      // %w keeps ParseBoltVersion's error inside the new one, giving e.g. max_bolt_version:
      // unsupported Bolt version "4.0".
      if (!version.ok()) return base::Errorf("%s: %w", key, version.error());
      config.max_bolt_version = *version;
    } else if (key == "accept_any_credentials") {
      KIV_ASSIGN_OR_RETURN(config.accept_any_credentials, Flag(value, key));
    } else if (key == "max_connections") {
      KIV_ASSIGN_OR_RETURN(config.max_connections, Count(value, key, 1));
    } else if (key == "statement_memory") {
      // The minimum is 0 because 0 has a meaning of its own: a quarter of the machine's memory.
      KIV_ASSIGN_OR_RETURN(config.statement_memory, Count(value, key, 0));
    } else if (key == "handshake_timeout") {
      KIV_ASSIGN_OR_RETURN(config.handshake_timeout, Duration(value, key));
    } else if (key == "auth_timeout") {
      KIV_ASSIGN_OR_RETURN(config.auth_timeout, Duration(value, key));
    } else if (key == "read_timeout") {
      KIV_ASSIGN_OR_RETURN(config.read_timeout, Duration(value, key));
    } else if (key == "write_timeout") {
      KIV_ASSIGN_OR_RETURN(config.write_timeout, Duration(value, key));
    } else if (key == "idle_timeout") {
      KIV_ASSIGN_OR_RETURN(config.idle_timeout, Duration(value, key));
    } else if (key == "transaction_timeout") {
      KIV_ASSIGN_OR_RETURN(config.transaction_timeout, Duration(value, key));
    } else if (key == "users") {
      if (!value.IsSequence()) return base::Errorf("%s: expected a list", key);
      for (size_t i = 0; i < value.size(); ++i) {
        // Each element's index goes into its path, so a bad third entry is reported as users[2].
        KIV_ASSIGN_OR_RETURN(UserEntry user, User(value[i], base::Sprintf("users[%d]", i)));
        config.users.push_back(std::move(user));
      }
    } else if (key == "tokens") {
      if (!value.IsSequence()) return base::Errorf("%s: expected a list", key);
      for (size_t i = 0; i < value.size(); ++i) {
        KIV_ASSIGN_OR_RETURN(TokenEntry token, Token(value[i], base::Sprintf("tokens[%d]", i)));
        config.tokens.push_back(std::move(token));
      }
    } else {
      // Any key not handled above fails, so a misspelt key is never silently ignored.
      return base::Errorf("%s: unknown key", key);
    }
  }
  return config;
}

base::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open %s: cannot read the file", path);
  std::stringstream text;
  text << in.rdbuf();
  auto config = ParseConfig(text.str());
  // The file path goes before the parser's message, so the error names both the file and the key.
  if (!config.ok()) return base::Errorf("%s: %w", path, config.error());
  return config;
}

}  // namespace graphd::server
