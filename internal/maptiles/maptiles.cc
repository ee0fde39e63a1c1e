/*
 * Turns the mapTiles configuration into the settings the browser sees and into the proxy handler
 * behind them. Resolve and NewHandler apply the same custom-provider test, so the browser URL and
 * the upstream that answers it come from the same branch. NewHandler builds an inner handler for
 * the default pmtiles upstream, a configured HTTP source or a local file. It then wraps that
 * handler so the CORS headers are set before the inner one runs. The HTTP proxy deletes the
 * upstream's CORS headers from each response, so the wrapper's values are the ones sent.
 */
#include "internal/maptiles/maptiles.h"

#include "internal/maptiles/internal.h"
#include "libs/base/format.h"
#include "libs/http/fileserver.h"
#include "libs/http/reverseproxy.h"
#include "libs/http/status.h"

namespace kiv::maptiles {
namespace {

// Marks where the tile coordinates start in a raster URL. Everything before it is the upstream
// base, and everything from it on is what the browser requests below /map-tiles.
constexpr std::string_view kPlaceholder = "/{z}/{x}/{y}";

// A provider counts as custom once it names a format type or either upstream; an empty section
// means the default pmtiles file.
bool HasCustomProvider(const config::CustomTilesProvider& p) {
  return !p.Format.Type.empty() || p.Upstream.HTTP.has_value() || p.Upstream.File.has_value();
}

// An empty or all-whitespace input gives the empty string.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

// The headers whose values the proxy sets on every reply.
constexpr const char* kCORSHeaders[] = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
    "Access-Control-Expose-Headers"};

}  // namespace

std::string browserProxyURL(std::string_view type, std::string_view url) {
  size_t at = url.find(kPlaceholder);
  if (type == "raster" && at != std::string_view::npos) {
    return "/map-tiles" + std::string(url.substr(at));
  }
  return "/map-tiles/";
}

std::string upstreamHTTPBase(std::string_view type, std::string_view url) {
  // A pmtiles source is one file fetched by its full URL, so the URL is used unchanged.
  if (type == "pmtiles") return std::string(url);
  size_t at = url.find(kPlaceholder);
  if (at == std::string_view::npos) return std::string(url);
  std::string base(url.substr(0, at));
  base::Result<http::URL> parsed = http::ParseURL(url);
  if (parsed.ok() && !parsed->raw_query.empty()) base += "?" + parsed->raw_query;
  return base;
}

std::string singleSlashJoin(std::string_view base, std::string_view suffix) {
  // An empty or root base gives the suffix as an absolute path, or "/" when the suffix is empty
  // too.
  if (base.empty() || base == "/") {
    if (suffix.empty()) return "/";
    if (suffix.starts_with('/')) return std::string(suffix);
    return "/" + std::string(suffix);
  }
  // Exactly one slash ends up between the parts: "/b/" and "/a" drop one, "/b" and "a" add one,
  // and every other pair is concatenated, so "/b" and "" stay "/b".
  if (base.ends_with('/') && suffix.starts_with('/')) {
    return std::string(base) + std::string(suffix.substr(1));
  }
  if (!base.ends_with('/') && !suffix.empty() && !suffix.starts_with('/')) {
    return std::string(base) + "/" + std::string(suffix);
  }
  return std::string(base) + std::string(suffix);
}

ResolvedConfig Resolve(const config::MapTiles& cfg) {
  ResolvedConfig out;
  if (!cfg.Enabled) return out;
  out.Enabled = true;
  const config::CustomTilesProvider& p = cfg.CustomTilesProvider;
  if (!HasCustomProvider(p)) {
    out.Type = "pmtiles";
    out.TilesProviderURL = "/map-tiles/";
    return out;
  }
  out.Type = p.Format.Type;
  // Only an HTTP upstream sets the browser URL; a file upstream leaves it empty.
  if (p.Upstream.HTTP) out.TilesProviderURL = browserProxyURL(out.Type, p.Upstream.HTTP->URL);
  if (out.Type == "raster") {
    // A tile size of zero means unset and becomes 256; other types keep zero.
    out.TileSize = p.Format.TileSize == 0 ? defaultRasterTileSize : p.Format.TileSize;
  }
  out.AttributionLabel = p.Output.AttributionLabel;
  out.AttributionURL = p.Output.AttributionURL;
  return out;
}

base::Result<http::HandlerPtr> newHTTPHandler(logger::Logger log, const std::string& type,
                                              const config::HTTPUpstream& upstream,
                                              std::shared_ptr<http::Transport> transport) {
  // For raster the placeholder part is cut off here; each request supplies it through the client's
  // path.
  const std::string target_text = upstreamHTTPBase(type, upstream.URL);
  base::Result<http::URL> parsed = http::ParseURL(target_text);
  if (!parsed.ok()) {
    // A URL that does not parse is logged and stops construction, so it does not fail each request
    // instead.
    log.Error("Failed to parse map tile provider URL",
              {{"error", parsed.error()}, {"url", target_text}});
    return base::Errorf("failed to parse map tile provider URL %q: %w", target_text,
                        parsed.error());
  }
  const http::URL target = *parsed;
  const bool pmtiles = type == "pmtiles";
  const std::map<std::string, std::string> headers = upstream.Headers;

  http::ReverseProxyOptions o;
  o.transport = std::move(transport);
  // The query is the target's query followed by the client's, so a query given in both appears
  // twice.
  o.rewrite = [target, pmtiles, headers](http::ProxyRequest& pr) {
    http::URL& u = pr.out.url;
    u.scheme = target.scheme;
    u.host = target.host;
    pr.out.host = target.host;
    u.raw_query = http::JoinQuery(target.raw_query, pr.in.url.raw_query);
    // pmtiles always fetches the one file whatever the client's path, while the client's headers
    // such as Range still go through. Raster appends the client's path to the base path and clears
    // the encoded path, so only the joined decoded path is sent.
    if (pmtiles) {
      u.path = target.path;
      u.raw_path = target.raw_path;
    } else {
      u.path = singleSlashJoin(target.path, pr.in.url.path);
      u.raw_path.clear();
    }
    // A configured header replaces a client header of the same name; for example, the client's
    // Authorization is overwritten by the configured one.
    for (const auto& [key, value] : headers) pr.out.header.Set(key, value);
  };
  o.modify_response = [](http::Response& resp) {
    // Dropping the upstream's CORS headers leaves the values the CORS wrapper set before the proxy
    // ran.
    for (const char* key : kCORSHeaders) resp.header.Del(key);
    return base::Error();
  };
  o.error_handler = [log](http::ResponseWriter& w, http::Request& r, const base::Error& err) {
    if (r.ctx.Err()) return;  // the client went away: nobody to answer
    log.Warn("Map tile proxy error", {{"error", err}, {"path", r.url.path}});
    // Any other failure becomes a 502 whose body is the error text after "proxy error: ".
    http::Error(w, base::Sprintf("proxy error: %v", err), http::kStatusBadGateway);
  };
  o.error_log = [](std::string_view line) { logger::LogPlainLine(line); };
  return http::NewReverseProxy(std::move(o));
}

http::HandlerPtr newFileHandler(std::string path) {
  // Every request path serves the same file, and range requests are answered from it.
  return http::MakeHandler(
      [path](http::ResponseWriter& w, http::Request& r) { http::ServeFileAtAnyPath(w, r, path); });
}

http::HandlerPtr wrapCORS(std::string allowed_origin, http::HandlerPtr h) {
  return http::MakeHandler([allowed_origin, h](http::ResponseWriter& w, http::Request& r) {
    http::Header& header = w.header();
    header.Set("Access-Control-Allow-Origin", allowed_origin);
    header.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    header.Set("Access-Control-Allow-Headers", "*");
    header.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    // Preflight requests are answered here with 200 and no body and never reach the inner handler.
    if (r.method == "OPTIONS") {
      w.WriteHeader(http::kStatusOK);
      return;
    }
    h->ServeHTTP(w, r);
  });
}

base::Result<http::HandlerPtr> NewHandler(const config::MapTiles& cfg, const Options& options) {
  logger::Logger log = logger::Named(logger::Default(), "mapTiles");
  const ResolvedConfig resolved = Resolve(cfg);
  if (!resolved.Enabled) {
    log.Info("Map tile provider is disabled, proxy disabled");
    // A disabled section returns before the wrapper is applied, so its 404 replies carry no CORS
    // headers.
    return http::NotFoundHandler();
  }
  const config::CustomTilesProvider& p = cfg.CustomTilesProvider;
  // Surrounding whitespace is trimmed; an empty or blank value allows any origin.
  std::string origin = TrimSpace(p.Output.CORSAllowOrigin);
  if (origin.empty()) origin = "*";

  http::HandlerPtr inner;
  if (!HasCustomProvider(p)) {
    config::HTTPUpstream fallback;
    fallback.URL = options.default_upstream;
    // Without a custom provider the default upstream is proxied with type pmtiles, so every path
    // fetches the same file.
    KIV_ASSIGN_OR_RETURN(inner, newHTTPHandler(log, "pmtiles", fallback, options.transport));
  } else if (p.Upstream.HTTP) {
    KIV_ASSIGN_OR_RETURN(inner,
                         newHTTPHandler(log, p.Format.Type, *p.Upstream.HTTP, options.transport));
  } else if (p.Upstream.File) {
    inner = newFileHandler(p.Upstream.File->Path);
  } else {
    // Reached only when a format type is set but neither upstream is.
    return base::New("unsupported map tiles upstream");
  }
  return wrapCORS(std::move(origin), std::move(inner));
}

}  // namespace kiv::maptiles
