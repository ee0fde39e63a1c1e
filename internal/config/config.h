// The server's configuration: its records, tables, sentinel errors and log values.
//
// The records are described (members and `koanf` keys) so that the loader decodes them
// generically; see loader.h for the layers and handler.h for the start-up entry points. Once
// loaded, a Config is read-only and may be shared by any number of threads without locking; the
// package tables are constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/fields/record.h"
#include "libs/logger/value.h"

namespace kiv::config {

// The only accepted format version of the file.
inline constexpr int64_t ConfigVersion = 1;
// The only accepted kind marker of the file.
inline constexpr std::string_view kConfigKind = "orvane-altus-atrium-config";

// Sentinels, compared by identity with base::Is.
const base::Error& ErrConfigFileNotFound();    // "configuration file not found"
const base::Error& ErrConfigFilePermission();  // "permission denied reading configuration file"
const base::Error& ErrConfigParse();           // "failed to parse configuration file"
const base::Error& ErrConfigValidation();      // "configuration validation failed"

struct StorageAuthBasic {
  std::string Username;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(StorageAuthBasic, (), (Username, Password))
KIV_FIELD_TAGS(StorageAuthBasic, R"(koanf:"username")", R"(koanf:"password")")

struct StorageAuthOidc {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
};
BOOST_DESCRIBE_STRUCT(StorageAuthOidc, (), (TokenURL, ClientID, ClientSecret, Scopes))
KIV_FIELD_TAGS(StorageAuthOidc, R"(koanf:"tokenUrl")", R"(koanf:"clientId")",
               R"(koanf:"clientSecret")", R"(koanf:"scopes")")

// A marker: present means "no sign-in".
struct StorageAuthNone {};
BOOST_DESCRIBE_STRUCT(StorageAuthNone, (), ())

// Exactly one method must be present (validation checks it).
struct StorageAuthentication {
  std::optional<StorageAuthBasic> Basic;
  std::optional<StorageAuthOidc> OIDC;
  std::optional<StorageAuthNone> None;

  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(StorageAuthentication, (), (Basic, OIDC, None))
KIV_FIELD_TAGS(StorageAuthentication, R"(koanf:"basic")", R"(koanf:"oidc")", R"(koanf:"none")")

struct QueryProfiling {
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(QueryProfiling, (), (Enabled))
KIV_FIELD_TAGS(QueryProfiling, R"(koanf:"enabled")")

struct RequestLogs {
  bool Enabled = false;

  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(RequestLogs, (), (Enabled))
KIV_FIELD_TAGS(RequestLogs, R"(koanf:"enabled")")

struct StorageLogs {
  config::RequestLogs RequestLogs;
};
BOOST_DESCRIBE_STRUCT(StorageLogs, (), (RequestLogs))
KIV_FIELD_TAGS(StorageLogs, R"(koanf:"requestLogs")")

// An asset store: a graph database that holds the shared documents.
struct Storage {
  std::string URI;
  std::string Database;
  StorageAuthentication Authentication;
  config::QueryProfiling QueryProfiling;
  StorageLogs Logs;

  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(Storage, (), (URI, Database, Authentication, QueryProfiling, Logs))
KIV_FIELD_TAGS(Storage, R"(koanf:"uri")", R"(koanf:"database")", R"(koanf:"authentication")",
               R"(koanf:"queryProfiling")", R"(koanf:"logs")")

struct DirectClientQuery {
  bool Enabled = false;
  std::string PublicURI;
};
BOOST_DESCRIBE_STRUCT(DirectClientQuery, (), (Enabled, PublicURI))
KIV_FIELD_TAGS(DirectClientQuery, R"(koanf:"enabled")", R"(koanf:"publicUri")")

// Read the flags through AuthMethodEnabled: absent means enabled.
struct DeploymentBasicAuth {
  std::optional<bool> Enabled;
};
BOOST_DESCRIBE_STRUCT(DeploymentBasicAuth, (), (Enabled))
KIV_FIELD_TAGS(DeploymentBasicAuth, R"(koanf:"enabled")")

struct DeploymentOIDCAuth {
  std::optional<bool> Enabled;
};
BOOST_DESCRIBE_STRUCT(DeploymentOIDCAuth, (), (Enabled))
KIV_FIELD_TAGS(DeploymentOIDCAuth, R"(koanf:"enabled")")

struct DeploymentAuthentication {
  DeploymentBasicAuth Basic;
  DeploymentOIDCAuth OIDC;
};
BOOST_DESCRIBE_STRUCT(DeploymentAuthentication, (), (Basic, OIDC))
KIV_FIELD_TAGS(DeploymentAuthentication, R"(koanf:"basic")", R"(koanf:"oidc")")

struct Member {
  std::string Kind;  // "databaseUser" or "databaseRole"
  std::string Name;

  // Kind, ":" and Name.
  std::string Principal() const;
};
BOOST_DESCRIBE_STRUCT(Member, (), (Kind, Name))
KIV_FIELD_TAGS(Member, R"(koanf:"kind")", R"(koanf:"name")")

struct RoleMapping {
  std::string Role;  // a key of atriumRoleNames
  std::vector<Member> Members;
};
BOOST_DESCRIBE_STRUCT(RoleMapping, (), (Role, Members))
KIV_FIELD_TAGS(RoleMapping, R"(koanf:"role")", R"(koanf:"members")")

struct Authorization {
  // Absent (no key, or null) gets the default mapping; an empty list means no mappings.
  std::optional<std::vector<config::RoleMapping>> RoleMapping;
};
BOOST_DESCRIBE_STRUCT(Authorization, (), (RoleMapping))
KIV_FIELD_TAGS(Authorization, R"(koanf:"roleMapping")")

struct Deployment {
  std::string Name;
  std::string URI;
  std::optional<config::DirectClientQuery> DirectClientQuery;
  DeploymentAuthentication Authentication;
  config::Authorization Authorization;

  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(Deployment, (), (Name, URI, DirectClientQuery, Authentication, Authorization))
KIV_FIELD_TAGS(Deployment, R"(koanf:"name")", R"(koanf:"uri")", R"(koanf:"directClientQuery")",
               R"(koanf:"authentication")", R"(koanf:"authorization")")

struct Tool {
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (Enabled))
KIV_FIELD_TAGS(Tool, R"(koanf:"enabled")")

struct Certificates {
  std::string BaseDirectory;
  std::string PrivateKey;
  std::string PublicCertificate;
};
BOOST_DESCRIBE_STRUCT(Certificates, (), (BaseDirectory, PrivateKey, PublicCertificate))
KIV_FIELD_TAGS(Certificates, R"(koanf:"baseDirectory")", R"(koanf:"privateKey")",
               R"(koanf:"publicCertificate")")

struct ServerHTTPS {
  bool Enabled = false;
  config::Certificates Certificates;
};
BOOST_DESCRIBE_STRUCT(ServerHTTPS, (), (Enabled, Certificates))
KIV_FIELD_TAGS(ServerHTTPS, R"(koanf:"enabled")", R"(koanf:"certificates")")

struct Server {
  int64_t Port = 0;
  ServerHTTPS HTTPS;
  std::optional<std::string> ContentSecurityPolicyHeader;
  std::string DevFrontendURL;
  // No configuration key: only start-up sets it.
  bool StartupBanner = false;
};
BOOST_DESCRIBE_STRUCT(Server, (),
                      (Port, HTTPS, ContentSecurityPolicyHeader, DevFrontendURL, StartupBanner))
KIV_FIELD_TAGS(Server, R"(koanf:"port")", R"(koanf:"https")",
               R"(koanf:"contentSecurityPolicyHeader")", R"(koanf:"devFrontendUrl")",
               R"(koanf:"-")")

struct FormatConfig {
  std::string Type;  // "raster" or "pmtiles"
  int64_t TileSize = 0;
};
BOOST_DESCRIBE_STRUCT(FormatConfig, (), (Type, TileSize))
KIV_FIELD_TAGS(FormatConfig, R"(koanf:"type")", R"(koanf:"tileSize")")

struct HTTPUpstream {
  std::string URL;
  std::map<std::string, std::string> Headers;
};
BOOST_DESCRIBE_STRUCT(HTTPUpstream, (), (URL, Headers))
KIV_FIELD_TAGS(HTTPUpstream, R"(koanf:"url")", R"(koanf:"headers")")

struct FileUpstream {
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(FileUpstream, (), (Path))
KIV_FIELD_TAGS(FileUpstream, R"(koanf:"path")")

struct UpstreamConfig {
  std::optional<HTTPUpstream> HTTP;
  std::optional<FileUpstream> File;
};
BOOST_DESCRIBE_STRUCT(UpstreamConfig, (), (HTTP, File))
KIV_FIELD_TAGS(UpstreamConfig, R"(koanf:"http")", R"(koanf:"file")")

struct OutputConfig {
  std::string CORSAllowOrigin;
  std::string AttributionLabel;
  std::string AttributionURL;
};
BOOST_DESCRIBE_STRUCT(OutputConfig, (), (CORSAllowOrigin, AttributionLabel, AttributionURL))
KIV_FIELD_TAGS(OutputConfig, R"(koanf:"corsAllowOrigin")", R"(koanf:"attributionLabel")",
               R"(koanf:"attributionUrl")")

struct CustomTilesProvider {
  FormatConfig Format;
  UpstreamConfig Upstream;
  OutputConfig Output;
};
BOOST_DESCRIBE_STRUCT(CustomTilesProvider, (), (Format, Upstream, Output))
KIV_FIELD_TAGS(CustomTilesProvider, R"(koanf:"format")", R"(koanf:"upstream")", R"(koanf:"output")")

struct MapTiles {
  bool Enabled = false;
  config::CustomTilesProvider CustomTilesProvider;
};
BOOST_DESCRIBE_STRUCT(MapTiles, (), (Enabled, CustomTilesProvider))
KIV_FIELD_TAGS(MapTiles, R"(koanf:"enabled")", R"(koanf:"customTilesProvider")")

struct Logs {
  std::string Level;
  std::string Format;

  // The generic rendering of the record ("{Level:info Format:json}").
  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(Logs, (), (Level, Format))
KIV_FIELD_TAGS(Logs, R"(koanf:"level")", R"(koanf:"format")")

struct Config {
  int64_t Version = 0;
  std::string Kind;
  std::map<std::string, Storage> Storages;              // by asset-store name
  std::map<std::string, Deployment> OrvaneDeployments;  // by deployment id
  std::map<std::string, Tool> Tools;                    // by tool id
  config::Server Server;
  config::MapTiles MapTiles;
  config::Logs Logs;

  // Every problem at once, numbered, in an error that wraps ErrConfigValidation; or no error.
  base::Error Validate() const;
  // The storages, the deployments and the tools; secrets appear only as "[REDACTED]".
  logger::Value LogValue() const;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (Version, Kind, Storages, OrvaneDeployments, Tools, Server, MapTiles, Logs))
KIV_FIELD_TAGS(Config, R"(koanf:"version")", R"(koanf:"kind")", R"(koanf:"assetStore")",
               R"(koanf:"orvaneDeployments")", R"(koanf:"tools")", R"(koanf:"server")",
               R"(koanf:"mapTiles")", R"(koanf:"logs")")

// Gives every deployment without a role-mapping list a fresh copy of the default mapping.
void applyDefaults(Config& cfg);

// The default role mapping: atriumAdmin held by the database role "admin".
RoleMapping defaultRoleMapping();

// Configured role names and the permission model's names for them.
const std::map<std::string, std::string, std::less<>>& atriumRoleNames();
// The permission model's name for a configured role name, if there is one.
std::optional<std::string> AtriumRoleName(std::string_view role);

// True when the flag is absent, else its value.
inline bool AuthMethodEnabled(const std::optional<bool>& flag) { return flag.value_or(true); }

// The default Content-Security-Policy of the front end.
const std::string& DefaultContentSecurityPolicy();

}  // namespace kiv::config
