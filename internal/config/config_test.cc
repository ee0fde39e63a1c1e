/*
 * Exercises configuration loading end to end: each test writes YAML to a scratch directory, points
 * KIV_CONFIG_PATH at it and calls NewLogConfig, NewConfig or both on one handler. Results are
 * checked through the returned records, the exact error messages and the sentinel each error
 * wraps. The fixture installs a StringWriter as the default logger, so tests can also search the
 * JSON lines the loads log and confirm that secrets never appear there. The cases cover missing,
 * unreadable and malformed files, the defaults, overrides from the environment, redaction in both
 * renderings, and the path and role helpers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/config/handler.h"
#include "internal/config/test_util.h"
#include "internal/libs/errors/errors.h"
#include "libs/logger/logger.h"

namespace kiv::config {
namespace {

// The smallest valid file: one storage with basic sign-in and one deployment. Later tests append
// keys to it or substitute text inside it, and the substitutions search for the exact basic line,
// so editing that line breaks them.
constexpr const char* kValidYAML = R"(version: 1
kind: orvane-altus-atrium-config
assetStore:
  default:
    uri: bolt://localhost:7687
    database: kiv
    authentication:
      basic: {username: kiv, password: s3cret-pw}
orvaneDeployments:
  local:
    name: Local
    uri: http://localhost:7474
)";

class StringWriter final : public logger::Writer {
 public:
  // Never fails, so logging cannot abort a load under test.
  base::Error Write(std::string_view bytes) override {
    data += bytes;
    return base::Error();
  }
  std::string data;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh writer for each test, so a test searches only the lines logged during its own run.
    log_ = std::make_shared<StringWriter>();
    logger::SetDefault(logger::MakeLoggerTo(log_, logger::Level::kInfo, false, {}));
  }

  // A handler over `yaml` written to a scratch file, with `env` as the environment.
  ConfigHandler Handler(const std::string& yaml, std::vector<std::string> env = {}) {
    std::string file = dir_.Write("config.yaml", yaml);
    // The path entry is added after the caller's entries.
    env.push_back("KIV_CONFIG_PATH=" + file);
    return NewConfigHandler(env);
  }

  testing::ScratchDir dir_;
  std::shared_ptr<StringWriter> log_;
};

TEST_F(ConfigTest, MissingFile) {
  // The configured path is relative: the message gives it absolute and in the copy hint.
  char cwd[4096];
  // The working directory is saved and later restored so that the other tests keep the original
  // one.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // An empty value falls back to the relative "config.yaml" (see configPath below), which does not
  // exist in the scratch directory.
  ConfigHandler h = NewConfigHandler({"KIV_CONFIG_PATH="});
  base::Result<Logs> logs = h.NewLogConfig();
  // Read before changing back, because the expected message holds the absolute path resolved while
  // the scratch directory was current.
  std::string here = std::filesystem::current_path().string();
  // Restored before any assertion can return early and leave the process in the scratch directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(logs.ok());
  EXPECT_TRUE(base::Is(logs.error(), ErrConfigFileNotFound()));
  // The errors::Error layer carries the operation name.
  auto op = base::As<errors::Error>(logs.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "config_handler.new_log_config");
  EXPECT_EQ(logs.error().Message(),
            "operation 'config_handler.new_log_config': Configuration file not found: "
            "configuration file not found: " +
                here +
                "/config.yaml\n"
                "  - Create the file from the example with:\n"
                "      cp config.example.yaml config.yaml\n"
                "  - Or set the KIV_CONFIG_PATH environment variable to the correct path");
}

TEST_F(ConfigTest, UnreadableFiles) {
  // The path names the directory itself, so the read fails with "is a directory", and the message
  // carries no hint lines.
  ConfigHandler h = NewConfigHandler({"KIV_CONFIG_PATH=" + dir_.path()});
  base::Result<Config> cfg = h.NewConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "operation 'config_handler.new_config': failed to read configuration file \"" +
                dir_.path() + "\": read " + dir_.path() + ": is a directory");

  std::string file = dir_.Write("locked/config.yaml", kValidYAML);
  // Mode 0 on the parent directory stops the file from being reached even though the file itself
  // is readable.
  ASSERT_EQ(::chmod((dir_.path() + "/locked").c_str(), 0), 0);
  // The outcome comes back as a string, so a single comparison covers it; "loaded" marks an
  // unexpected success.
  std::string message = testing::RunUnprivileged([&] {
    base::Result<Logs> logs = NewConfigHandler({"KIV_CONFIG_PATH=" + file}).NewLogConfig();
    if (logs.ok()) return std::string("loaded");
    // The prefix records whether the permission sentinel is wrapped, so the sentinel and the
    // message are checked together.
    return std::string(base::Is(logs.error(), ErrConfigFilePermission()) ? "is permission: " : "") +
           logs.error().Message();
  });
  EXPECT_EQ(message,
            "is permission: operation 'config_handler.new_log_config': Configuration "
            "file is not readable: permission denied reading configuration file: " +
                file + "\n  - Check file permissions with: ls -la " + file);
}

TEST_F(ConfigTest, InvalidYAML) {
  // A top-level sequence, a bare scalar and an unclosed flow sequence; none of them is a mapping.
  for (const char* text : {"- a\n- b\n", "text\n", "a: [\n"}) {
    ConfigHandler h = Handler(text);
    base::Result<Logs> logs = h.NewLogConfig();
    ASSERT_FALSE(logs.ok()) << text;
    EXPECT_TRUE(base::Is(logs.error(), ErrConfigParse()));
    // The handler's own resolved path, so the expected text uses the same form.
    std::string path = h.loader.configFilePath;
    std::string msg = logs.error().Message();
    // Only the start and the end are fixed; the parser detail between them differs per input.
    EXPECT_TRUE(
        msg.starts_with("operation 'config_handler.new_log_config': Configuration file "
                        "contains invalid YAML: failed to parse configuration file: " +
                        path + "\n  Detail: yaml: line "))
        << msg;
    EXPECT_TRUE(msg.ends_with("\n  - Check that \"" + path + "\" contains valid YAML syntax"))
        << msg;
  }
}

TEST_F(ConfigTest, EmptyFileLoadsLogsButFailsValidation) {
  // An empty file yields default log settings but fails full validation with six numbered
  // problems; the storage named default shows up although the file names none, so the defaults
  // supply that entry.
  ConfigHandler h = Handler("");
  base::Result<Logs> logs = h.NewLogConfig();
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  EXPECT_EQ(logs->Level, "info");
  EXPECT_EQ(logs->Format, "json");
  base::Result<Config> cfg = h.NewConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(base::Is(cfg.error(), ErrConfigValidation()));
  EXPECT_EQ(cfg.error().Message(),
            "operation 'config_handler.new_config': Configuration file has invalid or missing "
            "values: configuration validation failed\n"
            "configuration validation failed (6 problem(s)):\n"
            "  1. version: 0 is not supported (expected 1)\n"
            "  2. kind: \"\" is not valid (expected \"orvane-altus-atrium-config\")\n"
            "  3. storage \"default\": 'uri' is required (e.g. orvane://localhost:7687)\n"
            "  4. storage \"default\": 'database' is required\n"
            "  5. storage \"default\": authentication: exactly one method (basic, oidc, none) "
            "must be configured\n"
            "  6. no deployments defined: at least one deployment is required under the "
            "'orvaneDeployments' key");
}

TEST_F(ConfigTest, DefaultsAndFileMerge) {
  // A null port and an empty https mapping still receive the defaults (8080 and the certificate
  // names); the differently cased DevFrontendUrl still sets DevFrontendURL; a null mapTiles keeps
  // Enabled true.
  base::Result<Config> cfg = Handler(std::string(kValidYAML) +
                                     "server:\n  port:\n  https: {}\n"
                                     "  DevFrontendUrl: http://localhost:5173\n"
                                     "mapTiles: ~\n")
                                 .NewConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Server.DevFrontendURL, "http://localhost:5173");
  EXPECT_FALSE(cfg->Server.HTTPS.Enabled);
  EXPECT_EQ(cfg->Server.HTTPS.Certificates.BaseDirectory, "certificates/https");
  EXPECT_EQ(cfg->Server.HTTPS.Certificates.PrivateKey, "private.key");
  EXPECT_EQ(cfg->Server.HTTPS.Certificates.PublicCertificate, "public.crt");
  EXPECT_EQ(cfg->Server.ContentSecurityPolicyHeader, DefaultContentSecurityPolicy());
  EXPECT_FALSE(cfg->Server.StartupBanner);
  EXPECT_TRUE(cfg->MapTiles.Enabled);
  // Without a tools section the defaults give three tools, all of them enabled.
  EXPECT_EQ(cfg->Tools.size(), 3u);
  for (const auto& [id, tool] : cfg->Tools) EXPECT_TRUE(tool.Enabled) << id;
  const Storage& s = cfg->Storages.at("default");
  EXPECT_FALSE(s.QueryProfiling.Enabled);
  EXPECT_TRUE(s.Logs.RequestLogs.Enabled);
  EXPECT_EQ(s.Authentication.Basic->Password, "s3cret-pw");
  const Deployment& d = cfg->OrvaneDeployments.at("local");
  // The file has no authorization section, so applyDefaults supplies the single atriumAdmin
  // mapping.
  ASSERT_TRUE(d.Authorization.RoleMapping.has_value());
  ASSERT_EQ(d.Authorization.RoleMapping->size(), 1u);
  EXPECT_EQ((*d.Authorization.RoleMapping)[0].Role, "atriumAdmin");
  EXPECT_EQ((*d.Authorization.RoleMapping)[0].Members[0].Principal(), "databaseRole:admin");
  EXPECT_FALSE(d.DirectClientQuery.has_value());
  EXPECT_TRUE(AuthMethodEnabled(d.Authentication.Basic.Enabled));

  // The policy directives are joined with no empty or trailing separator.
  EXPECT_EQ(DefaultContentSecurityPolicy().find(";;"), std::string::npos);
  EXPECT_FALSE(DefaultContentSecurityPolicy().ends_with(";"));
}

TEST_F(ConfigTest, FileRoleMappingsAndAuthenticationMarkers) {
  // Three deployments: an empty list stays empty, an explicit null gets the default just as an
  // absent key does, and a single mapping where a list is expected loads as a one-element list,
  // both for roleMapping and for members. The id "Other" keeps its capital, since map keys are
  // ids, not field names.
  base::Result<Config> cfg = Handler(std::string(kValidYAML) +
                                     "    authorization: {roleMapping: []}\n"
                                     "  nulled:\n    name: N\n    uri: https://n\n"
                                     "    authorization: {roleMapping: ~}\n"
                                     "  Other:\n    name: O\n    uri: https://o\n"
                                     "    authorization: {roleMapping: "
                                     "{role: atriumCreator, members: {kind: databaseUser, name: "
                                     "bob}}}\n")
                                 .NewConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(cfg->OrvaneDeployments.at("local").Authorization.RoleMapping->empty());
  EXPECT_EQ(cfg->OrvaneDeployments.at("nulled").Authorization.RoleMapping->at(0).Role,
            "atriumAdmin");
  const auto& other = *cfg->OrvaneDeployments.at("Other").Authorization.RoleMapping;
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Members.at(0).Principal(), "databaseUser:bob");

  std::string base = kValidYAML;
  // A bare "none:" is null, which counts as absent, so no method is selected and validation fails;
  // replace also edits base in place, and none_null is a copy of the result.
  std::string none_null =
      base.replace(base.find("basic: {"),
                   std::string("basic: {username: kiv, password: s3cret-pw}").size(), "none:");
  base::Result<Config> dropped = Handler(none_null).NewConfig();
  ASSERT_FALSE(dropped.ok());
  EXPECT_NE(dropped.error().Message().find("exactly one method (basic, oidc, none)"),
            std::string::npos);

  std::string none_empty = none_null;
  // 5 is the length of "none:"; an empty mapping is present, so it selects the none method.
  none_empty.replace(none_empty.find("none:"), 5, "none: {}");
  base::Result<Config> selected = Handler(none_empty).NewConfig();
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  EXPECT_TRUE(selected->Storages.at("default").Authentication.None.has_value());
}

TEST_F(ConfigTest, LetterCaseOfFileKeys) {
  // Top-level file keys are matched by exact case, so "Server" is reported as an invalid key at
  // the root ('') rather than merged into server.
  base::Result<Config> cfg = Handler(std::string(kValidYAML) + "Server: {port: 1}\n").NewConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "operation 'config_handler.new_config': decoding failed due to the following "
            "error(s):\n\n'' has invalid keys: Server");
}

TEST_F(ConfigTest, Environment) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void(const Config&)> check;  // null: the second load fails with `error`
    std::string error;
    std::string logs_error = "";  // the first load's failure, if any
  };
  const std::string decode =
      "operation 'config_handler.new_config': decoding failed due to the "
      "following error(s):\n\n";
  // Variables map KIV_ plus underscore-separated segments onto keys. The cases show that an
  // upper-case section name is rejected, that a leaf name falls back to case-insensitive matching,
  // that KIV_config_path is rejected while KIV_CONFIG_PATHS is ignored, and that an empty port
  // becomes 0 and fails validation, whereas an empty level is kept as "".
  const std::vector<Case> cases = {
      {"port",
       {"KIV_server_port=9090"},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 9090); },
       ""},
      {"upper-case key", {"KIV_SERVER_PORT=9090"}, nullptr, decode + "'' has invalid keys: SERVER"},
      {"bad port",
       {"KIV_server_port=abc"},
       nullptr,
       decode + "'server.port' cannot parse \"abc\" as a whole number"},
      {"case-insensitive fallback",
       {"KIV_server_DEVFRONTENDURL=x"},
       [](const Config& c) { EXPECT_EQ(c.Server.DevFrontendURL, "x"); },
       ""},
      {"other KIV_ variables",
       {"KIV_DEBUG=1", "KIV_config_path=x"},
       nullptr,
       decode + "'' has invalid keys: DEBUG, config"},
      {"config path variants", {"KIV_CONFIG_PATHS=x"}, [](const Config&) {}, ""},
      {"undeclared key under logs",
       {"KIV_logs_colour=1"},
       nullptr,
       decode + "'logs' has invalid keys: colour",
       "operation 'config_handler.new_log_config': decoding failed due to the following "
       "error(s):\n\n'' has invalid keys: colour"},
      {"text where a mapping is expected",
       {"KIV_assetStore_default_authentication_basic=",
        "KIV_assetStore_default_authentication_oidc_scopes=openid"},
       nullptr,
       decode + "'assetStore[default].authentication.basic' expected a mapping, got a text"},
      {"JSON object merges",
       {"KIV_server={\"port\": 9091}"},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 9091);
         // The JSON object is merged into server rather than replacing it, so the default
         // certificate names survive.
         EXPECT_EQ(c.Server.HTTPS.Certificates.PrivateKey, "private.key");
       },
       ""},
      {"empty port",
       {"KIV_server_port="},
       nullptr,
       "operation 'config_handler.new_config': Configuration file has invalid or missing values: "
       "configuration validation failed\nconfiguration validation failed (1 problem(s)):\n"
       "  1. server.port: 0 is not a valid port number (must be 1-65535)"},
      {"empty level",
       {"KIV_logs_level="},
       [](const Config& c) { EXPECT_EQ(c.Logs.Level, ""); },
       ""},
      {"tool switch and later variable wins",
       {"KIV_tools_prism_enabled=true", "KIV_tools_prism_enabled=false",
        "KIV_orvaneDeployments_local_authentication_oidc_enabled=0"},
       [](const Config& c) {
         EXPECT_FALSE(c.Tools.at("prism").Enabled);
         // When the same variable appears twice the later one wins, and "0" parses as false.
         EXPECT_EQ(c.OrvaneDeployments.at("local").Authentication.OIDC.Enabled, false);
       },
       ""},
  };
  for (const Case& c : cases) {
    ConfigHandler h = Handler(kValidYAML, c.env);
    base::Result<Logs> logs = h.NewLogConfig();
    // A non-empty logs_error means the first load must fail with exactly that text; otherwise it
    // must succeed.
    if (!c.logs_error.empty()) {
      ASSERT_FALSE(logs.ok()) << c.name;
      EXPECT_EQ(logs.error().Message(), c.logs_error) << c.name;
    } else {
      ASSERT_TRUE(logs.ok()) << c.name << ": " << logs.error().Message();
    }
    // Both loads run on the same handler, the log configuration first.
    base::Result<Config> cfg = h.NewConfig();
    if (c.check) {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
      c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(ConfigTest, ScopesFromTheEnvironment) {
  std::string oidc = kValidYAML;
  // Swaps basic for oidc so that the scopes list exists to be overridden.
  oidc.replace(oidc.find("basic: {"),
               std::string("basic: {username: kiv, password: s3cret-pw}").size(),
               "oidc: {tokenUrl: 'https://idp/token', clientId: kiv, clientSecret: oidc-secret}");
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // A plain word becomes one scope; "[openid]" is not a JSON array of strings, so it is kept as
  // literal text; a JSON array of strings splits into its items.
  const Case cases[] = {{"openid", {"openid"}},
                        {"[openid]", {"[openid]"}},
                        {"[\"read\",\"write\"]", {"read", "write"}}};
  for (const Case& c : cases) {
    base::Result<Config> cfg =
        Handler(oidc, {std::string("KIV_assetStore_default_authentication_oidc_scopes=") + c.value})
            .NewConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->Storages.at("default").Authentication.OIDC->Scopes, c.want) << c.value;
  }
  // The secret is never logged.
  EXPECT_EQ(log_->data.find("oidc-secret"), std::string::npos);
  EXPECT_NE(log_->data.find("\"clientSecret\":\"[REDACTED]\",\"scopes\":[\"read\",\"write\"]"),
            std::string::npos)
      << log_->data;
}

TEST_F(ConfigTest, LoggedConfiguration) {
  ConfigHandler h = Handler(kValidYAML);
  ASSERT_TRUE(h.NewLogConfig().ok());
  ASSERT_TRUE(h.NewConfig().ok());
  EXPECT_EQ(log_->data.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(log_->data.find("\"msg\":\"Log configuration loaded\",\"component\":\"config\","
                            "\"config\":{\"Level\":\"info\",\"Format\":\"json\"}}\n"),
            std::string::npos)
      << log_->data;
  // The full-load line shows the map keys in sorted order (dashboards, prism, query) and the
  // deployment flags resolved to true.
  EXPECT_NE(log_->data.find(
                "\"msg\":\"Configuration loaded\",\"component\":\"config\",\"config\":{"
                "\"storages\":{\"default\":{\"uri\":\"bolt://localhost:7687\",\"database\":\"kiv\","
                "\"authentication\":{\"method\":\"basic\",\"username\":\"kiv\","
                "\"password\":\"[REDACTED]\"}}},"
                "\"orvaneDeployments\":{\"local\":{\"name\":\"Local\",\"uri\":"
                "\"http://localhost:7474\",\"authentication\":{\"basic\":true,\"oidc\":true}}},"
                "\"tools\":{\"dashboards\":{\"Enabled\":true},\"prism\":{\"Enabled\":true},"
                "\"query\":{\"Enabled\":true}}}}\n"),
            std::string::npos)
      << log_->data;

  // The console rendering of the same value.
  Config cfg = *h.NewConfig();
  // The console form renders groups as bracketed key=value lists, while tools uses the hand-built
  // map[...] text.
  EXPECT_EQ(
      logger::FormatLogValue(cfg.LogValue()),
      "[storages=[default=[uri=bolt://localhost:7687 database=kiv authentication=[method=basic "
      "username=kiv password=[REDACTED]]]] orvaneDeployments=[local=[name=Local "
      "uri=http://localhost:7474 authentication=[basic=true oidc=true]]] "
      "tools=map[dashboards:{Enabled:true} prism:{Enabled:true} query:{Enabled:true}]]");
  EXPECT_EQ(logger::FormatLogValue(
                StorageAuthentication{std::nullopt, std::nullopt, StorageAuthNone{}}.LogValue()),
            "[method=none]");
  EXPECT_EQ(logger::FormatLogValue(RequestLogs{true}.LogValue()), "[enabled=true]");
}

TEST_F(ConfigTest, ExampleConfigurationIsValid) {
  // The example file is located relative to this source file through __FILE__, so the test needs
  // the source tree to be present when it runs.
  std::string example =
      (std::filesystem::path(__FILE__).parent_path() / "../../config.example.yaml").string();
  base::Result<Config> cfg = NewConfigHandler({"KIV_CONFIG_PATH=" + example}).NewConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Storages.at("default").URI, "bolt://localhost:7687");
  EXPECT_TRUE(cfg->Storages.at("default").Authentication.Basic.has_value());
  ASSERT_EQ(cfg->OrvaneDeployments.size(), 1u);
  EXPECT_EQ(cfg->OrvaneDeployments.begin()->second.URI, "http://localhost:7474");
}

TEST(Tables, RoleNamesAndPaths) {
  EXPECT_EQ(AtriumRoleName("atriumAdmin"), std::optional<std::string>("roles/atrium-admin"));
  EXPECT_EQ(AtriumRoleName("atriumCreator"), std::optional<std::string>("roles/atrium-creator"));
  EXPECT_EQ(AtriumRoleName("atriumadmin"), std::nullopt);
  EXPECT_FALSE(AuthMethodEnabled(false));
  EXPECT_TRUE(AuthMethodEnabled(std::nullopt));

  // A missing or empty variable falls back to "config.yaml"; surrounding spaces are kept, not
  // trimmed.
  EXPECT_EQ(configPath({}), "config.yaml");
  EXPECT_EQ(configPath({"KIV_CONFIG_PATH="}), "config.yaml");
  EXPECT_EQ(configPath({"KIV_CONFIG_PATH= a.yaml"}), " a.yaml");
  EXPECT_EQ(absPath("/etc/x.yaml"), "/etc/x.yaml");
  // A relative path gets the working directory in front, and its "." segments are kept.
  EXPECT_TRUE(absPath("./x.yaml").ends_with("/./x.yaml"));

  struct Case {
    const char* in;
    const char* out;
  };
  // A lexical clean-up: for "../a/../../b", ".." cancels "a" to leave "..", the next ".." gives
  // "../..", then "b" gives "../../b"; at the root ".." is dropped, and an empty result becomes
  // ".".
  const Case cases[] = {{"", "."},
                        {"a//b/./c/", "a/b/c"},
                        {"../a/../../b", "../../b"},
                        {"/../a", "/a"},
                        {"/", "/"},
                        {"./", "."},
                        {"a/..", "."},
                        {"//x//", "/x"}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::config
