/*
 * Checks Config::Validate by taking a configuration that passes, applying one change to a fresh
 * copy per case, and comparing the exact ordered list of problems reported. Valid supplies the
 * baseline. ProblemsOf checks the two-line frame of the error message, then strips the "  N. "
 * numbering from each problem line. RunCases drives the table-driven tests, so an expected empty
 * list means the changed configuration must still pass. Map tile file checks run against real
 * files in a scratch directory, and the last test shows that problems follow the validator's
 * order, not the order in which fields were changed.
 */
#include "internal/config/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/config/config.h"
#include "internal/config/test_util.h"

namespace kiv::config {
namespace {

// Baseline that must produce no problems, as the first test checks: one 'default' storage with
// basic auth, one 'local' deployment with an http URI and the default role mapping, three enabled
// tools, port 8080, map tiles enabled with the custom provider left at its defaults, and info/json
// logs.
Config Valid() {
  Config c;
  c.Version = 1;
  c.Kind = "orvane-altus-atrium-config";
  Storage s;
  // bolt is one of the six storage schemes listed in the "http uri" case's message.
  s.URI = "bolt://localhost:7687";
  s.Database = "kiv";
  s.Authentication.Basic = StorageAuthBasic{"kiv", "secret"};
  c.Storages["default"] = s;
  Deployment d;
  d.Name = "Local";
  // A plain http URI is accepted here because the deployment has no direct client query settings;
  // a bolt URI is accepted only once those are enabled.
  d.URI = "http://localhost:7474";
  d.Authorization.RoleMapping = std::vector<RoleMapping>{defaultRoleMapping()};
  c.OrvaneDeployments["local"] = d;
  // These three keys are exactly the valid tool ids named in the "unknown tool enabled" message.
  c.Tools = {{"dashboards", {true}}, {"prism", {true}}, {"query", {true}}};
  c.Server.Port = 8080;
  c.MapTiles.Enabled = true;
  c.Logs = {"info", "json"};
  return c;
}

// The numbered problems of the validation error, without their numbers; checks the frame.
std::vector<std::string> ProblemsOf(const Config& c) {
  // A passing configuration yields an empty list, so a case expecting {} asserts that the change
  // is accepted.
  base::Error err = c.Validate();
  if (!err) return {};
  EXPECT_TRUE(base::Is(err, ErrConfigValidation()));
  std::string msg = err.Message();
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n', taking the rest of the message when no newline is left. For "a\nb": "a" at
  // 0..1, then start 2, no newline, so "b", then start 4 ends the loop. The <= keeps a trailing
  // empty line: for "a\n" it pushes "", which then fails the numbering check below.
  while (start <= msg.size()) {
    size_t nl = msg.find('\n', start);
    if (nl == std::string::npos) nl = msg.size();
    lines.push_back(msg.substr(start, nl - start));
    start = nl + 1;
  }
  // Two frame lines plus at least one problem, because an error with no problems should not be
  // returned.
  EXPECT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "configuration validation failed");
  // The count in the header must equal the lines after the frame. With 5 lines, it must read "(3
  // problem(s)):".
  EXPECT_EQ(lines[1], "configuration validation failed (" + std::to_string(lines.size() - 2) +
                          " problem(s)):");
  std::vector<std::string> problems;
  for (size_t i = 2; i < lines.size(); ++i) {
    // Problem lines start at index 2 and are numbered from 1, so lines[2] must start with "  1. ".
    // That prefix is cut off so cases compare bare problem text.
    std::string number = "  " + std::to_string(i - 1) + ". ";
    EXPECT_TRUE(lines[i].starts_with(number)) << lines[i];
    problems.push_back(lines[i].substr(number.size()));
  }
  return problems;
}

// The scheme list for directClientQuery.publicUri holds all eight schemes, including http and
// https, unlike the six storage schemes and the two deployment schemes.
const char* const kEightSchemes =
    "bolt, bolt+s, bolt+ssc, http, https, orvane, orvane+s, orvane+ssc";

TEST(Validate, ValidConfigurationPasses) { EXPECT_FALSE(Valid().Validate()); }

TEST(Validate, MessageFrame) {
  Config c = Valid();
  // Two problems are set at once to show that the header count and the numbering cover all of them
  // in one message.
  c.Version = 0;
  c.Kind = "";
  base::Error err = c.Validate();
  EXPECT_EQ(err.Message(),
            "configuration validation failed\n"
            "configuration validation failed (2 problem(s)):\n"
            "  1. version: 0 is not supported (expected 1)\n"
            "  2. kind: \"\" is not valid (expected \"orvane-altus-atrium-config\")");
}

// One table row. name labels the failure output, change edits a fresh valid configuration, and
// problems is the exact expected list in the validator's order.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::vector<std::string> problems;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    Config cfg = Valid();
    c.change(cfg);
    EXPECT_EQ(ProblemsOf(cfg), c.problems) << c.name;
  }
}

TEST(Validate, HeaderAndStorages) {
  // A captureless lambda converted to a function pointer, so case lambdas can capture it by value.
  // operator[] inserts a 'default' entry if none exists.
  Storage& (*def)(Config&) = [](Config& c) -> Storage& { return c.Storages["default"]; };
  RunCases({
      {"kind with spaces", [](Config& c) { c.Kind = "  orvane-altus-atrium-config\n"; }, {}},
      {"version 2", [](Config& c) { c.Version = 2; }, {"version: 2 is not supported (expected 1)"}},
      {"no storages",
       [](Config& c) { c.Storages.clear(); },
       {"no storages defined: a 'default' storage is required under the 'assetStore' key"}},
      {"other storage only",
       [def](Config& c) {
         // Copies the valid default storage before erasing it, so the only storage-level problems
         // are the missing 'default' key and the database below.
         c.Storages["other"] = def(c);
         // A database of one space is reported as missing, so values are trimmed before the
         // required check.
         c.Storages["other"].Database = " ";
         c.Storages.erase("default");
       },
       {"assetStore: a 'default' storage entry is required",
        "storage \"other\": 'database' is required"}},
      {"empty storage",
       [def](Config& c) { def(c) = Storage(); },
       {"storage \"default\": 'uri' is required (e.g. orvane://localhost:7687)",
        "storage \"default\": 'database' is required",
        "storage \"default\": authentication: exactly one method (basic, oidc, none) must be "
        "configured"}},
      {"http uri",
       [def](Config& c) { def(c).URI = "http://db:7474"; },
       {"storage \"default\": invalid 'uri': unsupported scheme \"http\" (expected one of: bolt, "
        "bolt+s, bolt+ssc, orvane, orvane+s, orvane+ssc)"}},
      {"upper-case scheme", [def](Config& c) { def(c).URI = "ORVANE://db:7687"; }, {}},
      {"unsupported upper-case scheme",
       [def](Config& c) { def(c).URI = "FTP://db"; },
       {"storage \"default\": invalid 'uri': unsupported scheme \"ftp\" (expected one of: bolt, "
        "bolt+s, bolt+ssc, orvane, orvane+s, orvane+ssc)"}},
      {"port without host", [def](Config& c) { def(c).URI = "bolt://:7687"; }, {}},
      {"no authority",
       [def](Config& c) { def(c).URI = "bolt:///path"; },
       {"storage \"default\": invalid 'uri': missing host in URI \"bolt:///path\""}},
      {"unparsable",
       [def](Config& c) { def(c).URI = "bolt://[::1"; },
       {"storage \"default\": invalid 'uri': not a valid URI: parse \"bolt://[::1\": missing ']' "
        "in host"}},
      {"two methods",
       [def](Config& c) {
         // Basic plus None gives two methods. The emptied password is not reported, so per-method
         // checks only show up when exactly one method is set.
         def(c).Authentication.None = StorageAuthNone{};
         def(c).Authentication.Basic->Password = "";
       },
       {"storage \"default\": authentication: exactly one method must be configured (got 2: "
        "basic, none)"}},
      {"basic without secrets",
       [def](Config& c) {
         // A one-space username and an empty password are both reported, and each message names
         // the environment variable that can supply the value.
         def(c).Authentication.Basic = StorageAuthBasic{" ", ""};
       },
       {"storage \"default\": authentication.basic.username is required (set in config or "
        "KIV_assetStore_default_authentication_basic_username env)",
        "storage \"default\": authentication.basic.password is required (set in config or "
        "KIV_assetStore_default_authentication_basic_password env)"}},
      {"none",
       [def](Config& c) {
         // Basic must be removed so that None is the only method; keeping both would trigger the
         // "got 2" problem.
         def(c).Authentication.Basic.reset();
         def(c).Authentication.None = StorageAuthNone{};
       },
       {}},
      {"empty oidc",
       [def](Config& c) {
         def(c).Authentication.Basic.reset();
         // An empty OIDC block reports its three required fields in order: tokenUrl, clientId,
         // clientSecret.
         def(c).Authentication.OIDC = StorageAuthOidc{};
       },
       {"storage \"default\": authentication.oidc.tokenUrl is required",
        "storage \"default\": authentication.oidc.clientId is required",
        "storage \"default\": authentication.oidc.clientSecret is required (set in config or "
        "KIV_assetStore_default_authentication_oidc_clientSecret env)"}},
      {"oidc over http",
       [def](Config& c) {
         def(c).Authentication.Basic.reset();
         // All required OIDC fields are filled, so the http tokenUrl is the only problem.
         def(c).Authentication.OIDC = StorageAuthOidc{"http://idp/token", "id", "s", {}};
       },
       {"storage \"default\": invalid authentication.oidc.tokenUrl: must use the https scheme "
        "(got \"http\")"}},
      {"oidc without host",
       [def](Config& c) {
         def(c).Authentication.Basic.reset();
         // The https scheme passes, but the empty authority between "//" and "/token" is reported
         // as a missing host.
         def(c).Authentication.OIDC = StorageAuthOidc{"https:///token", "id", "s", {}};
       },
       {"storage \"default\": invalid authentication.oidc.tokenUrl: missing host in URL "
        "\"https:///token\""}},
  });
}

TEST(Validate, Deployments) {
  // Same pattern as def: a function pointer that returns the 'local' deployment by reference.
  Deployment& (*dep)(Config&) = [](Config& c) -> Deployment& {
    return c.OrvaneDeployments["local"];
  };
  RunCases({
      {"none",
       [](Config& c) { c.OrvaneDeployments.clear(); },
       {"no deployments defined: at least one deployment is required under the "
        "'orvaneDeployments' key"}},
      {"bad id and no name",
       [dep](Config& c) {
         // Copies the deployment and re-inserts it under "my-dep". The hyphen breaks the
         // letters-and-digits rule for ids, and the cleared name adds a second problem.
         Deployment d = dep(c);
         d.Name = "";
         c.OrvaneDeployments.erase("local");
         c.OrvaneDeployments["my-dep"] = d;
       },
       {"deployment \"my-dep\": deployment id must be alphanumeric (letters and digits only)",
        "deployment \"my-dep\": 'name' is required"}},
      {"no uri",
       [dep](Config& c) { dep(c).URI = ""; },
       {"deployment \"local\": invalid 'uri': unsupported scheme \"\" (expected one of: http, "
        "https)"}},
      {"bolt uri without direct queries",
       [dep](Config& c) { dep(c).URI = "bolt://db:7687"; },
       {"deployment \"local\": invalid 'uri': unsupported scheme \"bolt\" (expected one of: "
        "http, https)"}},
      {"direct queries enabled",
       [dep](Config& c) {
         // A bolt deployment URI is accepted once direct client queries are enabled with an
         // allowed public URI.
         dep(c).URI = "bolt://db:7687";
         dep(c).DirectClientQuery = DirectClientQuery{true, "orvane+s://db.example.com"};
       },
       {}},
      {"direct queries present but off",
       [dep](Config& c) {
         // When the direct query block is present but disabled, the URI stays limited to
         // http/https. The empty publicUri is still checked against all eight schemes, which gives
         // two problems.
         dep(c).URI = "bolt://db:7687";
         dep(c).DirectClientQuery = DirectClientQuery{false, ""};
       },
       {"deployment \"local\": invalid 'uri': unsupported scheme \"bolt\" (expected one of: "
        "http, https)",
        std::string("deployment \"local\": invalid 'directClientQuery.publicUri': unsupported "
                    "scheme \"\" (expected one of: ") +
            kEightSchemes + ")"}},
      {"one flag false", [dep](Config& c) { dep(c).Authentication.Basic.Enabled = false; }, {}},
      {"one false, one absent",
       [dep](Config& c) { dep(c).Authentication.OIDC.Enabled = false; },
       {}},
      {"both flags false",
       [dep](Config& c) {
         // One disabled flag passes (see the two cases above); only both disabled is an error.
         dep(c).Authentication.Basic.Enabled = false;
         dep(c).Authentication.OIDC.Enabled = false;
       },
       {"deployment \"local\" authentication: at least one method must be enabled (basic or "
        "oidc)"}},
      {"empty role mapping", [dep](Config& c) { dep(c).Authorization.RoleMapping.emplace(); }, {}},
      {"bad role mappings",
       [dep](Config& c) {
         // Four problems from two entries: an unknown role, an empty member list, an unknown
         // member kind, and a one-space member name. Each is tagged with its roleMapping and
         // members index.
         dep(c).Authorization.RoleMapping = std::vector<RoleMapping>{
             {"admin", {}},
             {"atriumCreator", {{"user", "bob"}, {"databaseUser", " "}}},
         };
       },
       {"deployment \"local\" authorization roleMapping[0]: \"admin\" is not a valid role (valid "
        "values: atriumAdmin, atriumCreator)",
        "deployment \"local\" authorization roleMapping[0]: at least one member is required",
        "deployment \"local\" authorization roleMapping[1] members[0]: \"user\" is not a valid "
        "kind (expected databaseUser or databaseRole)",
        "deployment \"local\" authorization roleMapping[1] members[1]: 'name' is required"}},
  });
}

TEST(Validate, ToolsServerAndLogs) {
  RunCases({
      {"all tools off",
       [](Config& c) {
         // All three tools are still present but disabled, which differs from the empty-map
         // problem in "no tools".
         for (auto& [id, t] : c.Tools) t.Enabled = false;
       },
       {"tools: at least one tool must have enabled: true"}},
      {"unknown tool enabled",
       [](Config& c) {
         // Only the invalid-id problem is expected, so the enabled unknown "graphs" tool satisfies
         // the at-least-one-enabled rule.
         for (auto& [id, t] : c.Tools) t.Enabled = false;
         c.Tools["graphs"] = Tool{true};
       },
       {"tools.graphs: \"graphs\" is not a valid tool (valid values: dashboards, prism, query)"}},
      {"no tools",
       [](Config& c) { c.Tools.clear(); },
       {"tools: at least one tool must be configured"}},
      {"port 0",
       [](Config& c) { c.Server.Port = 0; },
       {"server.port: 0 is not a valid port number (must be 1-65535)"}},
      {"port 65536",
       [](Config& c) { c.Server.Port = 65536; },
       {"server.port: 65536 is not a valid port number (must be 1-65535)"}},
      {"port -1",
       [](Config& c) { c.Server.Port = -1; },
       {"server.port: -1 is not a valid port number (must be 1-65535)"}},
      {"port 1", [](Config& c) { c.Server.Port = 1; }, {}},
      {"port 65535", [](Config& c) { c.Server.Port = 65535; }, {}},
      {"https without directory",
       [](Config& c) {
         // The one-space directory counts as unset, and this is only a problem because https is
         // enabled.
         c.Server.HTTPS.Enabled = true;
         c.Server.HTTPS.Certificates.BaseDirectory = " ";
       },
       {"server.https.certificates.baseDirectory: must be set when server.https.enabled is "
        "true"}},
      {"level with spaces, format in capitals",
       [](Config& c) {
         // Level and format are trimmed and matched without regard to case, so " DEBUG " and
         // "Pretty" pass.
         c.Logs = {" DEBUG ", "Pretty"};
       },
       {}},
      {"empty level and format",
       [](Config& c) {
         // Empty level and format are both accepted.
         c.Logs = {"", ""};
       },
       {}},
      {"bad level and format",
       [](Config& c) {
         // Both invalid values are reported, level first, each with the accepted values.
         c.Logs = {"trace", "text"};
       },
       {"logs.level: \"trace\" is not valid (use debug, info, warn, error)",
        "logs.format: \"text\" is not valid (use json or pretty, or set KIV_logs_format)"}},
  });
}

TEST(Validate, MapTiles) {
  // Gives the file checks real paths. Write returns the full path of the file it creates with
  // content "x".
  testing::ScratchDir dir;
  const std::string file = dir.Write("tiles.pmtiles", "x");
  // Returns the provider by reference so each case edits the copy being validated.
  auto provider = [](Config& c) -> CustomTilesProvider& { return c.MapTiles.CustomTilesProvider; };
  const std::string p = "mapTiles.customTilesProvider";
  RunCases({
      {"disabled and broken",
       [provider](Config& c) {
         // With map tiles disabled, the provider is not checked, so even an invalid type produces
         // no problems.
         c.MapTiles.Enabled = false;
         provider(c).Format.Type = "vector";
       },
       {}},
      {"only output and tile size",
       [provider](Config& c) {
         // Setting only the output label and a negative tile size produces no problems, so
         // provider checks do not start from these fields.
         provider(c).Output.AttributionLabel = "x";
         provider(c).Format.TileSize = -5;
       },
       {}},
      {"raster over http",
       [provider](Config& c) {
         // The valid raster setup: an https URL containing the /{z}/{x}/{y} placeholder and tile
         // size 512.
         provider(c).Format = {"raster", 512};
         provider(c).Upstream.HTTP = HTTPUpstream{"https://tiles.example.com/{z}/{x}/{y}.png", {}};
       },
       {}},
      {"type missing, no upstream",
       [provider](Config& c) {
         // A one-space URL counts as empty. Together with the unset type, this gives one problem
         // each for format and upstream.
         provider(c).Upstream.HTTP = HTTPUpstream{" ", {}};
       },
       {p + ".format.type: required (valid values: raster, pmtiles)",
        p + ".upstream.http.url: required when upstream.http is set"}},
      {"bad type and both upstreams",
       [provider](Config& c) {
         // Type matching is case-sensitive, unlike the log settings, so "Raster" is rejected. The
         // HTTP URL checks are not reported once both upstreams are set.
         provider(c).Format.Type = "Raster";
         provider(c).Upstream.HTTP = HTTPUpstream{"ftp://x", {}};
         provider(c).Upstream.File = FileUpstream{"relative"};
       },
       {p + ".format.type: \"Raster\" is not valid (valid values: raster, pmtiles)",
        p + ".upstream: exactly one of 'http' or 'file' must be set (got 2: http, file)"}},
      {"negative raster size, no upstream",
       [provider](Config& c) {
         // A negative size is reported together with the missing upstream; 0 is allowed and means
         // the default of 256.
         provider(c).Format = {"raster", -1};
       },
       {p + ".format.tileSize: -1 is not valid (must be >= 0; 0 means default 256)",
        p + ".upstream: exactly one of 'http' or 'file' must be set"}},
      {"pmtiles with size and placeholder",
       [provider](Config& c) {
         // A pmtiles provider rejects any non-zero tile size and any tile placeholder in its URL,
         // and both are reported.
         provider(c).Format = {"pmtiles", 256};
         provider(c).Upstream.HTTP = HTTPUpstream{"http://t/{z}/{x}/{y}", {}};
       },
       {p + ".format.tileSize: only valid when type is 'raster' (got type=pmtiles)",
        p + ".upstream.http.url: pmtiles format expects a single-file URL but contains the "
            "/{z}/{x}/{y} placeholder (got \"http://t/{z}/{x}/{y}\")"}},
      {"raster url: scheme and placeholder",
       [provider](Config& c) {
         provider(c).Format = {"raster", 0};
         // The surrounding spaces are trimmed before the URL is quoted in the message. The wrong
         // scheme and the missing raster placeholder are both reported.
         provider(c).Upstream.HTTP = HTTPUpstream{" ftp://t/tiles ", {}};
       },
       {p + ".upstream.http.url: \"ftp://t/tiles\" must use the http or https scheme (got "
            "\"ftp\")",
        p + ".upstream.http.url: raster format requires the /{z}/{x}/{y} placeholder in the URL "
            "(got \"ftp://t/tiles\")"}},
      {"missing host",
       [provider](Config& c) {
         // The host check uses its own message, distinct from the OIDC tokenUrl one.
         provider(c).Format = {"pmtiles", 0};
         provider(c).Upstream.HTTP = HTTPUpstream{"https:///world.pmtiles", {}};
       },
       {p + ".upstream.http.url: \"https:///world.pmtiles\" is missing a host"}},
      {"unparsable url",
       [provider](Config& c) {
         provider(c).Format = {"raster", 0};
         // The parse error from the URL library is embedded after the quoted URL.
         provider(c).Upstream.HTTP = HTTPUpstream{"http://a b/{z}/{x}/{y}", {}};
       },
       {p + ".upstream.http.url: \"http://a b/{z}/{x}/{y}\" is not a valid URL: parse "
            "\"http://a b/{z}/{x}/{y}\": invalid character \" \" in host name"}},
      {"pmtiles file",
       [provider, file](Config& c) {
         // The only passing file case: an existing absolute path to a regular file with the
         // pmtiles type.
         provider(c).Format = {"pmtiles", 0};
         provider(c).Upstream.File = FileUpstream{file};
       },
       {}},
      {"raster from a relative file",
       [provider](Config& c) {
         // The relative path and the file upstream under raster are two separate problems, and the
         // path problem comes first.
         provider(c).Format = {"raster", 0};
         provider(c).Upstream.File = FileUpstream{"tiles.pmtiles"};
       },
       {p + ".upstream.file.path: \"tiles.pmtiles\" must be an absolute path",
        p + ": raster format only supports the http upstream (got file)"}},
      {"file path empty",
       [provider](Config& c) {
         provider(c).Format = {"pmtiles", 0};
         // A one-space path counts as unset, so no file system check follows.
         provider(c).Upstream.File = FileUpstream{" "};
       },
       {p + ".upstream.file.path: required when upstream.file is set"}},
      {"file missing",
       [provider, &dir](Config& c) {
         provider(c).Format = {"pmtiles", 0};
         // A nonexistent absolute path gives "file not found".
         provider(c).Upstream.File = FileUpstream{dir.path() + "/none"};
       },
       {p + ".upstream.file.path: file not found at \"" + dir.path() + "/none\""}},
      {"file is a directory",
       [provider, &dir](Config& c) {
         provider(c).Format = {"pmtiles", 0};
         // An existing directory is rejected because it is not a regular file.
         provider(c).Upstream.File = FileUpstream{dir.path()};
       },
       {p + ".upstream.file.path: \"" + dir.path() + "\" is a directory, expected a file"}},
      {"file below a file",
       [provider, file](Config& c) {
         provider(c).Format = {"pmtiles", 0};
         // A path below a regular file fails stat with ENOTDIR. The message includes the raw stat
         // error text.
         provider(c).Upstream.File = FileUpstream{file + "/x"};
       },
       {p + ".upstream.file.path: error accessing \"" + file + "/x\": stat " + file +
        "/x: not a directory"}},
  });
}

TEST(Validate, MapTileFileWithoutPermission) {
  testing::ScratchDir dir;
  // The file sits inside a 'locked' subdirectory so that permissions can be removed from the
  // directory rather than the file.
  const std::string file = dir.Write("locked/tiles.pmtiles", "x");
  // Mode 0 on the directory blocks search permission, so a non-root process cannot stat the file
  // below it.
  ASSERT_EQ(::chmod((dir.path() + "/locked").c_str(), 0), 0);
  // Validation runs inside RunUnprivileged, and the problems come back as one newline-joined
  // string for the comparison below.
  std::string problems = testing::RunUnprivileged([&] {
    Config c = Valid();
    c.MapTiles.CustomTilesProvider.Format = {"pmtiles", 0};
    c.MapTiles.CustomTilesProvider.Upstream.File = FileUpstream{file};
    std::string out;
    // Each problem ends with '\n', so exactly one expected problem gives one trailing newline.
    for (const std::string& p : ProblemsOf(c)) out += p + "\n";
    return out;
  });
  EXPECT_EQ(problems,
            "mapTiles.customTilesProvider.upstream.file.path: permission denied reading \"" + file +
                "\"\n");
}

// Fields are broken in the reverse of the validator's order. The expected list shows the order:
// version, storages, deployments, tools, server, logs.
TEST(Validate, ProblemsComeInValidatorOrder) {
  Config c = Valid();
  c.Logs.Level = "loud";
  c.Server.Port = 0;
  c.Tools.clear();
  c.OrvaneDeployments.clear();
  c.Storages["default"].Database = "";
  c.Version = 3;
  EXPECT_EQ(
      ProblemsOf(c),
      (std::vector<std::string>{
          "version: 3 is not supported (expected 1)", "storage \"default\": 'database' is required",
          "no deployments defined: at least one deployment is required under the "
          "'orvaneDeployments' key",
          "tools: at least one tool must be configured",
          "server.port: 0 is not a valid port number (must be 1-65535)",
          "logs.level: \"loud\" is not valid (use debug, info, warn, error)"}));
}

}  // namespace
}  // namespace kiv::config
