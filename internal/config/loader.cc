/*
 * Builds the configuration tree in layers merged into the loader's store k: built-in defaults,
 * then the YAML file, then KIV_ environment variables. The requested subtree is then decoded
 * strictly into Logs or Config. Options functions set the loader's file path, defaults and
 * environment before any load. Read failures become guided errors that wrap the not-found,
 * permission and parse sentinels, which the handler later classifies.
 */
#include "internal/config/loader.h"

#include <unistd.h>

#include <cerrno>

#include "internal/config/decode.h"
#include "internal/config/env.h"
#include "internal/config/file.h"
#include "internal/config/yaml.h"
#include "libs/base/format.h"

namespace kiv::config {
namespace {

// A missing file gets an instruction to copy the example or set KIV_CONFIG_PATH, and a denied one
// gets a permission hint with the absolute path. Any other errno, or an error whose chain holds no
// FileError (errno 0), is wrapped as a generic read failure.
base::Error classifyReadError(const base::Error& err, const std::string& path) {
  int code = FileErrno(err);
  if (code == ENOENT) {
    return base::Errorf(
        "%w: %s\n  - Create the file from the example with:\n      cp config.example.yaml %s\n"
        "  - Or set the KIV_CONFIG_PATH environment variable to the correct path",
        ErrConfigFileNotFound(), absPath(path), path);
  }
  if (code == EACCES || code == EPERM) {
    std::string abs = absPath(path);
    return base::Errorf("%w: %s\n  - Check file permissions with: ls -la %s",
                        ErrConfigFilePermission(), abs, abs);
  }
  return base::Errorf("failed to read configuration file %q: %w", path, err);
}

base::Error ParseError(const std::string& path, const base::Error& detail) {
  return base::Errorf("%w: %s\n  Detail: %v\n  - Check that %q contains valid YAML syntax",
                      ErrConfigParse(), path, detail, path);
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid even during static destruction.
// The entries built with Node() hold null values.
const FlatTable& configDefaults() {
  static const auto* table = new FlatTable{
      {"assetStore.default.uri", Node()},
      {"orvaneDeployments", Node()},
      {"assetStore.default.queryProfiling.enabled", Node(false)},
      {"assetStore.default.logs.requestLogs.enabled", Node(true)},
      {"tools.dashboards.enabled", Node(true)},
      {"tools.prism.enabled", Node(true)},
      {"tools.query.enabled", Node(true)},
      {"server.port", Node(int64_t{8080})},
      {"server.https.enabled", Node(false)},
      {"server.https.certificates.baseDirectory", Node("certificates/https")},
      {"server.https.certificates.privateKey", Node("private.key")},
      {"server.https.certificates.publicCertificate", Node("public.crt")},
      {"server.contentSecurityPolicyHeader", Node(DefaultContentSecurityPolicy())},
      {"mapTiles.enabled", Node(true)},
      {"logs.level", Node("info")},
      {"logs.format", Node("json")},
  };
  return *table;
}

std::string configPath(const std::vector<std::string>& environment) {
  constexpr std::string_view kName = "KIV_CONFIG_PATH=";
  std::string path;
  for (const std::string& entry : environment) {
    // Every entry is checked, so the last KIV_CONFIG_PATH wins; an empty or missing value gives
    // config.yaml.
    if (std::string_view(entry).starts_with(kName)) path = entry.substr(kName.size());
  }
  return path.empty() ? "config.yaml" : path;
}

std::string absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  // If the working directory cannot be read, the path is returned as given.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

// Cleans the path lexically without touching the file system. "a/./b/../c" gives "a/c", "../x"
// keeps its leading "..", "/.." gives "/", and an empty result gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= lets the loop take the last part after the final slash; start then passes size and ends
  // the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<Node> ConfigLoader::Layers(std::string_view path) {
  // Each load starts from an empty store; applying the layers in order gives the same tree as
  // applying them again over the previous load's tree.
  k.clear();
  Merge(k, Unfold(defaults));

  // This first read decides between the not-found, permission and other read messages.
  base::Result<std::string> first = ReadWholeFile(configFilePath);
  if (!first.ok()) return classifyReadError(first.error(), configFilePath);

  // The content that is parsed comes from the cleaned path, and a failure here is reported as a
  // parse error with the read error as its detail.
  base::Result<std::string> data = ReadWholeFile(CleanPath(configFilePath));
  if (!data.ok()) return ParseError(configFilePath, data.error());
  base::Result<Node::Map> file = ParseYAML(*data);
  if (!file.ok()) return ParseError(configFilePath, file.error());
  // The file layer goes through StripNulls before it is merged over the defaults.
  Merge(k, StripNulls(*file));

  // An environment given by option replaces the process environment entirely.
  Merge(k, EnvironmentLayer(environment.has_value() ? *environment : ProcessEnvironment()));
  // Lookup picks the subtree at path: "logs" for the logs configuration, or the empty path for the
  // whole tree.
  return Lookup(k, path);
}

base::Result<Logs> ConfigLoader::LoadLogsConfig() {
  KIV_ASSIGN_OR_RETURN(Node tree, Layers("logs"));
  return DecodeStrict<Logs>(tree);
}

base::Result<Config> ConfigLoader::LoadConfig() {
  KIV_ASSIGN_OR_RETURN(Node tree, Layers(""));
  return DecodeStrict<Config>(tree);
}

ConfigLoader NewConfigLoader(const std::vector<Options>& options) {
  ConfigLoader loader;
  for (const Options& o : options) {
    // Options apply in order, so a later option of the same kind overrides an earlier one; empty
    // functions are skipped.
    if (o) o(loader);
  }
  return loader;
}

Options WithConfigFilePath(std::string path) {
  return [path = std::move(path)](ConfigLoader& l) { l.configFilePath = path; };
}

Options WithDefaults(FlatTable defaults) {
  return [defaults = std::move(defaults)](ConfigLoader& l) { l.defaults = defaults; };
}

Options WithEnvironment(std::vector<std::string> environment) {
  return [environment = std::move(environment)](ConfigLoader& l) { l.environment = environment; };
}

}  // namespace kiv::config
