/*
 * Defines the sentinel errors, the role-name table and its default mapping, the defaults pass over
 * deployments, the default Content-Security-Policy text and the log renderings of the
 * configuration records. Each sentinel is a function-local static, so every call returns the same
 * object, and that is what identity comparison needs. The LogValue methods nest: Config::LogValue
 * holds the storage and deployment values, and Storage::LogValue holds its authentication value,
 * which puts a fixed marker in place of the password and the client secret.
 */
#include "internal/config/config.h"

namespace kiv::config {

const base::Error& ErrConfigFileNotFound() {
  // Built once on the first call; C++ makes that first initialization thread-safe.
  static const base::Error err = base::New("configuration file not found");
  return err;
}
const base::Error& ErrConfigFilePermission() {
  static const base::Error err = base::New("permission denied reading configuration file");
  return err;
}
const base::Error& ErrConfigParse() {
  static const base::Error err = base::New("failed to parse configuration file");
  return err;
}
const base::Error& ErrConfigValidation() {
  static const base::Error err = base::New("configuration validation failed");
  return err;
}

std::string Member::Principal() const { return Kind + ":" + Name; }

RoleMapping defaultRoleMapping() {
  return RoleMapping{"atriumAdmin", {Member{"databaseRole", "admin"}}};
}

const std::map<std::string, std::string, std::less<>>& atriumRoleNames() {
  // Allocated once and never destroyed, so the reference stays valid even for code that runs
  // during static destruction; std::less<> lets find take a string_view without building a
  // std::string.
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"atriumAdmin", "roles/atrium-admin"},
      {"atriumCreator", "roles/atrium-creator"},
  };
  return *names;
}

std::optional<std::string> AtriumRoleName(std::string_view role) {
  const auto& names = atriumRoleNames();
  auto it = names.find(role);
  // The match is exact and case-sensitive, so "atriumadmin" yields nullopt.
  if (it == names.end()) return std::nullopt;
  return it->second;
}

void applyDefaults(Config& cfg) {
  for (auto& [id, deployment] : cfg.OrvaneDeployments) {
    // Only an absent list is filled, so an explicit empty list stays empty and keeps meaning "no
    // mappings"; each deployment gets its own vector.
    if (!deployment.Authorization.RoleMapping.has_value()) {
      deployment.Authorization.RoleMapping = std::vector<RoleMapping>{defaultRoleMapping()};
    }
  }
}

const std::string& DefaultContentSecurityPolicy() {
  // Same never-destroyed static as the role table, so the returned reference never dangles.
  static const std::string* policy = new std::string(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' "
      "https://fonts.googleapis.com; font-src 'self' data: https://fonts.gstatic.com "
      "https://fonts.googleapis.com/; img-src 'self' data: blob:; media-src 'self' data: blob:; "
      "connect-src 'self' ws: wss: http: https:; worker-src 'self' blob:; child-src 'self' blob:; "
      "form-action 'none'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  return *policy;
}

// ---- log values ----

namespace {
constexpr std::string_view kRedacted = "[REDACTED]";
}  // namespace

logger::Value StorageAuthentication::LogValue() const {
  // Checked in the order Basic, OIDC, None, and only the first one present is rendered; with none
  // present the result is an empty group.
  if (Basic.has_value()) {
    return logger::Value::Group(
        {{"method", "basic"}, {"username", Basic->Username}, {"password", kRedacted}});
  }
  if (OIDC.has_value()) {
    return logger::Value::Group({{"method", "oidc"},
                                 {"tokenUrl", OIDC->TokenURL},
                                 {"clientId", OIDC->ClientID},
                                 {"clientSecret", kRedacted},
                                 {"scopes", logger::Value::Strings(OIDC->Scopes)}});
  }
  if (None.has_value()) return logger::Value::Group({{"method", "none"}});
  return logger::Value::Group({});
}

logger::Value RequestLogs::LogValue() const { return logger::Value::Group({{"enabled", Enabled}}); }

logger::Value Storage::LogValue() const {
  return logger::Value::Group(
      {{"uri", URI}, {"database", Database}, {"authentication", Authentication.LogValue()}});
}

logger::Value Deployment::LogValue() const {
  // Only the name, the URI and the two sign-in flags are logged; the flags go through
  // AuthMethodEnabled, so an absent flag logs as true.
  return logger::Value::Group(
      {{"name", Name},
       {"uri", URI},
       logger::Group("authentication",
                     {{"basic", AuthMethodEnabled(Authentication.Basic.Enabled)},
                      {"oidc", AuthMethodEnabled(Authentication.OIDC.Enabled)}})});
}

logger::Value Logs::LogValue() const {
  // Both a text form and a JSON form are built by hand; AppendJSONString quotes and escapes, so
  // Level "info" and Format "json" give the text {Level:info Format:json} and the JSON
  // {"Level":"info","Format":"json"}.
  std::string json = "{\"Level\":";
  logger::AppendJSONString(json, Level);
  json += ",\"Format\":";
  logger::AppendJSONString(json, Format);
  json += '}';
  return logger::Value::Any("{Level:" + Level + " Format:" + Format + "}", std::move(json));
}

logger::Value Config::LogValue() const {
  std::vector<logger::Attr> storages;
  for (const auto& [name, storage] : Storages) storages.push_back({name, storage.LogValue()});
  std::vector<logger::Attr> deployments;
  for (const auto& [id, deployment] : OrvaneDeployments) {
    deployments.push_back({id, deployment.LogValue()});
  }
  // The tools mapping in the generic rendering: map[id:{Enabled:true} ...] and its JSON.
  std::string text = "map[";
  std::string json = "{";
  // Separators go between entries only: a space in the text, a comma in the JSON; with no tools
  // the results are "map[]" and "{}".
  bool first = true;
  for (const auto& [id, tool] : Tools) {
    if (!first) {
      text += ' ';
      json += ',';
    }
    first = false;
    const char* enabled = tool.Enabled ? "true" : "false";
    text += id + ":{Enabled:" + enabled + "}";
    // The id is escaped in the JSON but written raw in the text.
    logger::AppendJSONString(json, id);
    json += std::string(":{\"Enabled\":") + enabled + "}";
  }
  text += ']';
  json += '}';
  // Storages and deployments become nested groups keyed by their map keys, in key order; Version,
  // Kind, Server, MapTiles and Logs are left out of this value.
  return logger::Value::Group({logger::Group("storages", std::move(storages)),
                               logger::Group("orvaneDeployments", std::move(deployments)),
                               {"tools", logger::Value::Any(std::move(text), std::move(json))}});
}

}  // namespace kiv::config
