/*
 * Checks a decoded Config against rules that decoding alone cannot express, and reports every
 * violation at once. Validate runs one checker per section in a fixed order: header, storages,
 * deployments, tools, server, map tiles, logs. Each checker returns problem texts prefixed with
 * the path of the offending entry. These are concatenated and numbered into one error that wraps
 * ErrConfigValidation. URI checks parse with http::ParseURL, then test the scheme against a list
 * and require a host.
 */
#include "internal/config/validate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <regex>

#include "internal/config/config.h"
#include "internal/config/file.h"
#include "libs/base/format.h"
#include "libs/http/url.h"

namespace kiv::config {
namespace {

using Problems = std::vector<std::string>;
using base::Sprintf;

constexpr std::string_view kTilePlaceholder = "/{z}/{x}/{y}";
constexpr std::string_view kProviderPrefix = "mapTiles.customTilesProvider";

// Whitespace is judged by isspace, so a value of only spaces counts as missing.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

void Append(Problems& to, Problems from) {
  for (std::string& p : from) to.push_back(std::move(p));
}

const std::vector<std::string>& assetStoreSchemes() {
  // Built once, on first call: the Orvane-style schemes without http and https, i.e. orvane,
  // orvane+s, orvane+ssc, bolt, bolt+s and bolt+ssc. The vector is never destroyed.
  static const auto* schemes = [] {
    auto* s = new std::vector<std::string>;
    for (const std::string& scheme : orvaneSchemes()) {
      if (!Contains(httpSchemes(), scheme)) s->push_back(scheme);
    }
    return s;
  }();
  return *schemes;
}

// ---- header, storages ----

Problems validateSchemaHeader(const Config& c) {
  Problems p;
  if (c.Version != ConfigVersion) {
    p.push_back(Sprintf("version: %d is not supported (expected %d)", c.Version, ConfigVersion));
  }
  // Kind is compared after trimming, but Version must match exactly.
  if (Trim(c.Kind) != kConfigKind) {
    p.push_back(Sprintf("kind: %q is not valid (expected %q)", c.Kind, kConfigKind));
  }
  return p;
}

Problems validateStorageAuthOidc(const std::string& prefix, const StorageAuthOidc& oidc) {
  Problems p;
  // A blank URL gets only the "required" message; the URL check runs only on non-blank text.
  if (Trim(oidc.TokenURL).empty()) {
    p.push_back(Sprintf("%s: authentication.oidc.tokenUrl is required", prefix));
  } else if (base::Error err = validateHTTPSURL(oidc.TokenURL)) {
    p.push_back(Sprintf("%s: invalid authentication.oidc.tokenUrl: %v", prefix, err));
  }
  if (Trim(oidc.ClientID).empty()) {
    p.push_back(Sprintf("%s: authentication.oidc.clientId is required", prefix));
  }
  if (Trim(oidc.ClientSecret).empty()) {
    p.push_back(
        Sprintf("%s: authentication.oidc.clientSecret is required (set in config or "
                "KIV_assetStore_default_authentication_oidc_clientSecret env)",
                prefix));
  }
  return p;
}

Problems validateStorageAuthentication(const std::string& prefix, const StorageAuthentication& a) {
  Problems p;
  std::vector<std::string> present;
  if (a.Basic.has_value()) present.push_back("basic");
  if (a.OIDC.has_value()) present.push_back("oidc");
  if (a.None.has_value()) present.push_back("none");
  // The count checks return early, so per-method field problems appear only when exactly one
  // method is set. With basic and oidc both set, the text ends "(got 2: basic, oidc)".
  if (present.empty()) {
    p.push_back(Sprintf(
        "%s: authentication: exactly one method (basic, oidc, none) must be configured", prefix));
    return p;
  }
  if (present.size() > 1) {
    p.push_back(Sprintf("%s: authentication: exactly one method must be configured (got %d: %s)",
                        prefix, present.size(), JoinComma(present)));
    return p;
  }
  if (a.Basic.has_value()) {
    if (Trim(a.Basic->Username).empty()) {
      p.push_back(
          Sprintf("%s: authentication.basic.username is required (set in config or "
                  "KIV_assetStore_default_authentication_basic_username env)",
                  prefix));
    }
    if (Trim(a.Basic->Password).empty()) {
      p.push_back(
          Sprintf("%s: authentication.basic.password is required (set in config or "
                  "KIV_assetStore_default_authentication_basic_password env)",
                  prefix));
    }
  }
  // The none method has no fields, so only basic and oidc add checks.
  if (a.OIDC.has_value()) Append(p, validateStorageAuthOidc(prefix, *a.OIDC));
  return p;
}

Problems validateStorage(const std::string& prefix, const Storage& s) {
  Problems p;
  if (Trim(s.URI).empty()) {
    p.push_back(Sprintf("%s: 'uri' is required (e.g. orvane://localhost:7687)", prefix));
  } else if (base::Error err = validateOrvaneURI(s.URI, assetStoreSchemes())) {
    p.push_back(Sprintf("%s: invalid 'uri': %v", prefix, err));
  }
  if (Trim(s.Database).empty()) p.push_back(Sprintf("%s: 'database' is required", prefix));
  Append(p, validateStorageAuthentication(prefix, s.Authentication));
  return p;
}

Problems validateStorages(const Config& c) {
  Problems p;
  // An empty map gets one problem and returns. Otherwise a missing 'default' is reported, and
  // every entry is still checked.
  if (c.Storages.empty()) {
    p.push_back("no storages defined: a 'default' storage is required under the 'assetStore' key");
    return p;
  }
  if (!c.Storages.contains("default")) {
    p.push_back("assetStore: a 'default' storage entry is required");
  }
  for (const auto& [name, storage] : c.Storages) {
    Append(p, validateStorage(Sprintf("storage %q", name), storage));
  }
  return p;
}

// ---- deployments ----

Problems validateAuthentication(const std::string& prefix, const std::optional<bool>& basic,
                                const std::optional<bool>& oidc) {
  Problems p;
  // Only an explicit false for both methods is a problem; unset values pass.
  if (basic.has_value() && oidc.has_value() && !*basic && !*oidc) {
    p.push_back(
        Sprintf("%s authentication: at least one method must be enabled (basic or oidc)", prefix));
  }
  return p;
}

Problems validateRoleMapping(const std::string& prefix, const std::vector<RoleMapping>& mappings) {
  Problems p;
  for (size_t i = 0; i < mappings.size(); ++i) {
    const RoleMapping& m = mappings[i];
    // Indexes start at zero, e.g. deployment "prod" authorization roleMapping[0] members[1]:
    // 'name' is required.
    std::string r = Sprintf("%s roleMapping[%d]", prefix, i);
    if (!AtriumRoleName(m.Role).has_value()) {
      p.push_back(Sprintf("%s: %q is not a valid role (valid values: atriumAdmin, atriumCreator)",
                          r, m.Role));
    }
    if (m.Members.empty()) p.push_back(Sprintf("%s: at least one member is required", r));
    for (size_t j = 0; j < m.Members.size(); ++j) {
      const Member& member = m.Members[j];
      std::string mp = Sprintf("%s members[%d]", r, j);
      if (member.Kind != "databaseUser" && member.Kind != "databaseRole") {
        p.push_back(Sprintf("%s: %q is not a valid kind (expected databaseUser or databaseRole)",
                            mp, member.Kind));
      }
      if (Trim(member.Name).empty()) p.push_back(Sprintf("%s: 'name' is required", mp));
    }
  }
  return p;
}

Problems validateDeployments(const Config& c) {
  // Compiled once. An id like "prod" passes, while "prod-eu" or an empty id fails.
  static const std::regex validDeploymentID("^[a-zA-Z0-9]+$");
  Problems p;
  if (c.OrvaneDeployments.empty()) {
    p.push_back(
        "no deployments defined: at least one deployment is required under the "
        "'orvaneDeployments' key");
    return p;
  }
  for (const auto& [id, d] : c.OrvaneDeployments) {
    std::string prefix = Sprintf("deployment %q", id);
    if (!std::regex_match(id, validDeploymentID)) {
      p.push_back(
          Sprintf("%s: deployment id must be alphanumeric (letters and digits only)", prefix));
    }
    if (Trim(d.Name).empty()) p.push_back(Sprintf("%s: 'name' is required", prefix));
    // With direct client queries enabled, the main uri may use any Orvane-style scheme; otherwise
    // only http or https. publicUri is checked whenever the block is present, enabled or not.
    const bool direct = d.DirectClientQuery.has_value() && d.DirectClientQuery->Enabled;
    if (base::Error err = validateOrvaneURI(d.URI, direct ? orvaneSchemes() : httpSchemes())) {
      p.push_back(Sprintf("%s: invalid 'uri': %v", prefix, err));
    }
    if (d.DirectClientQuery.has_value()) {
      if (base::Error err = validateOrvaneURI(d.DirectClientQuery->PublicURI, orvaneSchemes())) {
        p.push_back(Sprintf("%s: invalid 'directClientQuery.publicUri': %v", prefix, err));
      }
    }
    Append(p, validateAuthentication(prefix, d.Authentication.Basic.Enabled,
                                     d.Authentication.OIDC.Enabled));
    // An absent roleMapping is checked as an empty list, so it yields no problems.
    Append(p, validateRoleMapping(prefix + " authorization", d.Authorization.RoleMapping.value_or(
                                                                 std::vector<RoleMapping>())));
  }
  return p;
}

// ---- tools, server ----

Problems validateTools(const Config& c) {
  static const std::vector<std::string> validToolIDs = {"dashboards", "prism", "query"};
  Problems p;
  if (c.Tools.empty()) {
    p.push_back("tools: at least one tool must be configured");
    return p;
  }
  bool any_enabled = false;
  for (const auto& [id, tool] : c.Tools) {
    // An unknown id is reported, yet if it has enabled: true it still satisfies the
    // at-least-one-enabled rule below.
    if (!Contains(validToolIDs, id)) {
      p.push_back(Sprintf(
          "tools.%s: %q is not a valid tool (valid values: dashboards, prism, query)", id, id));
    }
    any_enabled = any_enabled || tool.Enabled;
  }
  if (!any_enabled) p.push_back("tools: at least one tool must have enabled: true");
  return p;
}

Problems validateServerHTTPS(const Config& c) {
  Problems p;
  // The directory is required only when HTTPS is on; a blank one with HTTPS off passes.
  if (c.Server.HTTPS.Enabled && Trim(c.Server.HTTPS.Certificates.BaseDirectory).empty()) {
    p.push_back(
        "server.https.certificates.baseDirectory: must be set when server.https.enabled is true");
  }
  return p;
}

Problems validateServer(const Config& c) {
  Problems p;
  // Port 0 is rejected, as is anything above 65535.
  if (c.Server.Port < 1 || c.Server.Port > 65535) {
    p.push_back(Sprintf("server.%s: %d is not a valid port number (must be 1-65535)", "port",
                        c.Server.Port));
  }
  Append(p, validateServerHTTPS(c));
  return p;
}

// ---- map tiles ----

struct Kinded {
  std::string kind;
  Problems problems;
};

// Returns the recognised kind for the upstream checks, or empty when the type is missing or
// unknown. A tileSize of 0 is the only value pmtiles accepts, so pmtiles with 512 fails; raster
// takes any value from 0 up.
Kinded validateFormat(const std::string& prefix, const std::string& type, int64_t tile_size) {
  Kinded r;
  if (type.empty()) {
    r.problems.push_back(Sprintf("%s.type: required (valid values: raster, pmtiles)", prefix));
  } else if (type == "raster") {
    r.kind = "raster";
    if (tile_size < 0) {
      r.problems.push_back(Sprintf(
          "%s.tileSize: %d is not valid (must be >= 0; 0 means default 256)", prefix, tile_size));
    }
  } else if (type == "pmtiles") {
    r.kind = "pmtiles";
    if (tile_size != 0) {
      r.problems.push_back(
          Sprintf("%s.tileSize: only valid when type is 'raster' (got type=pmtiles)", prefix));
    }
  } else {
    r.problems.push_back(
        Sprintf("%s.type: %q is not valid (valid values: raster, pmtiles)", prefix, type));
  }
  return r;
}

Problems validateHTTPUpstream(const std::string& prefix, const std::string& url,
                              const std::map<std::string, std::string>& /*headers*/,
                              const std::string& format_kind) {
  Problems p;
  // The trimmed text is what gets parsed and quoted in messages.
  std::string addr(Trim(url));
  if (addr.empty()) {
    p.push_back(Sprintf("%s.url: required when upstream.http is set", prefix));
    return p;
  }
  base::Result<http::URL> parsed = http::ParseURL(addr);
  if (!parsed.ok()) {
    p.push_back(Sprintf("%s.url: %q is not a valid URL: %v", prefix, addr, parsed.error()));
    return p;
  }
  // A scheme problem and a missing host are never both reported: the host is checked only once the
  // scheme is http or https.
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    p.push_back(Sprintf("%s.url: %q must use the http or https scheme (got %q)", prefix, addr,
                        parsed->scheme));
  } else if (parsed->host.empty()) {
    p.push_back(Sprintf("%s.url: %q is missing a host", prefix, addr));
  }
  // The placeholder must appear literally; "/{z}/{y}/{x}" does not count. With an empty format
  // kind, neither placeholder rule applies.
  const bool has_placeholder = addr.find(kTilePlaceholder) != std::string::npos;
  if (format_kind == "raster" && !has_placeholder) {
    p.push_back(Sprintf("%s.url: raster format requires the %s placeholder in the URL (got %q)",
                        prefix, kTilePlaceholder, addr));
  }
  if (format_kind == "pmtiles" && has_placeholder) {
    p.push_back(
        Sprintf("%s.url: pmtiles format expects a single-file URL but contains the %s placeholder "
                "(got %q)",
                prefix, kTilePlaceholder, addr));
  }
  return p;
}

Problems validateFileUpstream(const std::string& prefix, const std::string& path) {
  Problems p;
  if (Trim(path).empty()) {
    p.push_back(Sprintf("%s.path: required when upstream.file is set", prefix));
    return p;
  }
  // A relative path is refused before any stat is attempted.
  if (!path.starts_with("/")) {
    p.push_back(Sprintf("%s.path: %q must be an absolute path", prefix, path));
    return p;
  }
  base::Result<struct stat> st = StatPath(path);
  if (!st.ok()) {
    // The errno behind the stat failure picks the message. ENOENT gives not found, EACCES or EPERM
    // give permission denied, and anything else is shown with the error text.
    int code = FileErrno(st.error());
    if (code == ENOENT) {
      p.push_back(Sprintf("%s.path: file not found at %q", prefix, path));
    } else if (code == EACCES || code == EPERM) {
      p.push_back(Sprintf("%s.path: permission denied reading %q", prefix, path));
    } else {
      p.push_back(Sprintf("%s.path: error accessing %q: %v", prefix, path, st.error()));
    }
    return p;
  }
  // Only directories are refused; any other entry that stat accepts passes.
  if (S_ISDIR(st->st_mode)) {
    p.push_back(Sprintf("%s.path: %q is a directory, expected a file", prefix, path));
  }
  return p;
}

Kinded validateUpstream(const std::string& prefix, const UpstreamConfig& up,
                        const std::string& format_kind) {
  Kinded r;
  if (!up.HTTP.has_value() && !up.File.has_value()) {
    r.problems.push_back(Sprintf("%s: exactly one of 'http' or 'file' must be set", prefix));
  } else if (up.HTTP.has_value() && up.File.has_value()) {
    // Both being set always means two, so the count and names are fixed.
    r.problems.push_back(Sprintf("%s: exactly one of 'http' or 'file' must be set (got %d: %s)",
                                 prefix, 2, "http, file"));
  } else if (up.HTTP.has_value()) {
    r.kind = "http";
    r.problems =
        validateHTTPUpstream(prefix + ".http", up.HTTP->URL, up.HTTP->Headers, format_kind);
  } else {
    r.kind = "file";
    r.problems = validateFileUpstream(prefix + ".file", up.File->Path);
  }
  return r;
}

Problems validateMapTiles(const MapTiles& m) {
  Problems p;
  const CustomTilesProvider& provider = m.CustomTilesProvider;
  // Nothing is checked when tiles are disabled. Nothing is checked either when they are enabled
  // with no format type and neither upstream.
  if (!m.Enabled || (provider.Format.Type.empty() && !provider.Upstream.HTTP.has_value() &&
                     !provider.Upstream.File.has_value())) {
    return p;
  }
  const std::string prefix(kProviderPrefix);
  Kinded format =
      validateFormat(prefix + ".format", provider.Format.Type, provider.Format.TileSize);
  Append(p, std::move(format.problems));
  // The format's kind steers the upstream's placeholder checks, so format problems come first.
  Kinded upstream = validateUpstream(prefix + ".upstream", provider.Upstream, format.kind);
  Append(p, std::move(upstream.problems));
  // This cross-check runs once both kinds are known. A raster format with a file upstream is
  // reported on top of the upstream's own problems.
  if (format.kind == "raster" && upstream.kind == "file") {
    p.push_back(
        Sprintf("%s: raster format only supports the http upstream (got %s)", prefix, "file"));
  }
  return p;
}

// ---- logs ----

Problems validateLogging(const Config& c) {
  static const std::vector<std::string> levels = {"debug", "info", "warn", "warning", "error"};
  static const std::vector<std::string> formats = {"json", "pretty"};
  Problems p;
  // Matched after trimming and lower-casing, so " INFO " passes, while the message quotes the raw
  // value. An empty value passes. "warning" is accepted alongside "warn".
  std::string level = Lower(Trim(c.Logs.Level));
  if (!level.empty() && !Contains(levels, level)) {
    p.push_back(
        Sprintf("logs.level: %q is not valid (use debug, info, warn, error)", c.Logs.Level));
  }
  std::string format = Lower(Trim(c.Logs.Format));
  if (!format.empty() && !Contains(formats, format)) {
    p.push_back(Sprintf("logs.format: %q is not valid (use json or pretty, or set KIV_logs_format)",
                        c.Logs.Format));
  }
  return p;
}

}  // namespace

const std::vector<std::string>& orvaneSchemes() {
  // Built on first call and never destroyed, so the returned reference stays valid for the rest of
  // the program.
  static const auto* schemes = new std::vector<std::string>{
      "orvane", "orvane+s", "orvane+ssc", "bolt", "bolt+s", "bolt+ssc", "http", "https"};
  return *schemes;
}

const std::vector<std::string>& httpSchemes() {
  static const auto* schemes = new std::vector<std::string>{"http", "https"};
  return *schemes;
}

base::Error validateOrvaneURI(std::string_view text, const std::vector<std::string>& schemes) {
  base::Result<http::URL> parsed = http::ParseURL(text);
  if (!parsed.ok()) return base::Errorf("not a valid URI: %w", parsed.error());
  // A listed scheme still needs a non-empty host.
  if (Contains(schemes, parsed->scheme)) {
    if (parsed->host.empty()) return base::Errorf("missing host in URI %q", text);
    return base::Error();
  }
  // The sorted copy serves only the message, e.g. "(expected one of: http, https)"; the caller's
  // list is left in its order.
  std::vector<std::string> sorted = schemes;
  std::sort(sorted.begin(), sorted.end());
  return base::Errorf("unsupported scheme %q (expected one of: %s)", parsed->scheme,
                      JoinComma(sorted));
}

base::Error validateHTTPSURL(std::string_view text) {
  base::Result<http::URL> parsed = http::ParseURL(text);
  if (!parsed.ok()) return base::Errorf("not a valid URL: %w", parsed.error());
  // Only https passes; plain http fails with got "http".
  if (parsed->scheme != "https")
    return base::Errorf("must use the https scheme (got %q)", parsed->scheme);
  if (parsed->host.empty()) return base::Errorf("missing host in URL %q", text);
  return base::Error();
}

// Every checker runs even after earlier ones report problems, so one run lists them all.
base::Error Config::Validate() const {
  Problems problems;
  Append(problems, validateSchemaHeader(*this));
  Append(problems, validateStorages(*this));
  Append(problems, validateDeployments(*this));
  Append(problems, validateTools(*this));
  Append(problems, validateServer(*this));
  Append(problems, validateMapTiles(MapTiles));
  Append(problems, validateLogging(*this));
  if (problems.empty()) return base::Error();
  // With two problems, the text is the ErrConfigValidation message plus " (2 problem(s)):", then
  // lines "  1. ..." and "  2. ...". %w keeps ErrConfigValidation matchable for callers.
  std::string message =
      Sprintf("%s (%d problem(s)):", ErrConfigValidation().Message(), problems.size());
  for (size_t i = 0; i < problems.size(); ++i) {
    message += Sprintf("\n  %d. %s", i + 1, problems[i]);
  }
  return base::Errorf("%w\n%s", ErrConfigValidation(), message);
}

}  // namespace kiv::config
