/*
 * Tests the resolution of the mapTiles section, the URL helpers and the proxy handler built from
 * them. The handler tests run the proxy against a scripted local server whose canned tile reply
 * carries a foreign CORS origin. They then read back the request heads that server saw to check
 * the rewritten request line, the headers and Host.
 */
#include "internal/maptiles/maptiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/maptiles/internal.h"
#include "libs/http/response_recorder.h"
#include "libs/http/script_server_testutil.h"

namespace kiv::maptiles {
namespace {

// Builds an enabled raster provider with an HTTP upstream and no headers; tests adjust the
// returned copy.
config::MapTiles Raster(const std::string& url) {
  config::MapTiles m;
  m.Enabled = true;
  m.CustomTilesProvider.Format.Type = "raster";
  m.CustomTilesProvider.Upstream.HTTP = config::HTTPUpstream{url, {}};
  return m;
}

// Sends one request straight to the handler; only the method, target and headers are set, so the
// context is the default one.
http::ResponseRecorder Serve(http::Handler& h, const std::string& method, const std::string& target,
                             const http::Header& header = {}) {
  http::Request r;
  r.method = method;
  r.url = *http::ParseRequestURI(target);
  r.header = header;
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

// The upstream's own Access-Control-Allow-Origin lets the tests see that the proxy's value
// replaces it.
http::ScriptServer::Reply Tile() {
  return {
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://evil.test\r\n"
      "Content-Length: 4\r\n\r\ntile"};
}

TEST(ResolveTest, Cases) {
  config::MapTiles disabled;
  // A disabled section resolves to all defaults, including an empty type.
  ResolvedConfig r = Resolve(disabled);
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.Type, "");

  config::MapTiles plain;
  plain.Enabled = true;
  r = Resolve(plain);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Type, "pmtiles");
  EXPECT_EQ(r.TilesProviderURL, "/map-tiles/");
  // The default provider is pmtiles, so no tile size is set.
  EXPECT_EQ(r.TileSize, 0);

  config::MapTiles raster = Raster("https://tiles.test/{z}/{x}/{y}.png?style=dark");
  raster.CustomTilesProvider.Output.AttributionLabel = "label";
  raster.CustomTilesProvider.Output.AttributionURL = "https://a.test";
  r = Resolve(raster);
  EXPECT_EQ(r.Type, "raster");
  // The source's host and the "/" before the placeholder do not appear in the browser URL, but the
  // query does.
  EXPECT_EQ(r.TilesProviderURL, "/map-tiles/{z}/{x}/{y}.png?style=dark");
  EXPECT_EQ(r.TileSize, 256);
  EXPECT_EQ(r.AttributionLabel, "label");
  EXPECT_EQ(r.AttributionURL, "https://a.test");
  raster.CustomTilesProvider.Format.TileSize = 512;
  // An explicit size replaces the 256 default.
  EXPECT_EQ(Resolve(raster).TileSize, 512);

  config::MapTiles file;
  file.Enabled = true;
  file.CustomTilesProvider.Format.Type = "pmtiles";
  file.CustomTilesProvider.Upstream.File = config::FileUpstream{"/data/world.pmtiles"};
  r = Resolve(file);
  EXPECT_EQ(r.Type, "pmtiles");
  // A file upstream sets no browser URL.
  EXPECT_EQ(r.TilesProviderURL, "");
  EXPECT_EQ(r.TileSize, 0);
}

TEST(URLStepsTest, Tables) {
  const struct {
    const char *type, *url, *browser, *upstream;
  } urls[] = {
      {"raster", "https://t.test/{z}/{x}/{y}.png?style=dark",
       "/map-tiles/{z}/{x}/{y}.png?style=dark", "https://t.test?style=dark"},
      {"raster", "https://t.test/tiles/{z}/{x}/{y}.png", "/map-tiles/{z}/{x}/{y}.png",
       "https://t.test/tiles"},
      {"raster", "https://t.test/plain", "/map-tiles/", "https://t.test/plain"},
      {"pmtiles", "https://t.test/w.pmtiles?k=1", "/map-tiles/", "https://t.test/w.pmtiles?k=1"},
  };
  // The first row has no path before the placeholder, so the upstream keeps only the host and the
  // query. The third row has no placeholder, so the browser gets "/map-tiles/" and the upstream
  // gets the URL whole.
  for (const auto& c : urls) {
    EXPECT_EQ(browserProxyURL(c.type, c.url), c.browser) << c.url;
    EXPECT_EQ(upstreamHTTPBase(c.type, c.url), c.upstream) << c.url;
  }
  // The rows cover empty and root bases and each pairing of a trailing and a leading slash.
  const struct {
    const char *base, *suffix, *want;
  } joins[] = {
      {"", "", "/"},        {"/", "", "/"},        {"", "/a", "/a"},
      {"/", "a", "/a"},     {"/b/", "/a", "/b/a"}, {"/b", "a", "/b/a"},
      {"/b", "/a", "/b/a"}, {"/b/", "a", "/b/a"},  {"/b", "", "/b"},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(singleSlashJoin(c.base, c.suffix), c.want) << c.base << " + " << c.suffix;
  }
}

TEST(MapTilesHandlerTest, DisabledAnswers404WithoutCORS) {
  auto h = NewHandler(config::MapTiles{});
  ASSERT_TRUE(h.ok());
  http::ResponseRecorder w = Serve(**h, "GET", "/1/2/3");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // The disabled handler is the plain not-found handler, without the CORS wrapper.
  EXPECT_FALSE(w.sent_header.Has("Access-Control-Allow-Origin"));
}

TEST(MapTilesHandlerTest, RasterForwardsPathQueryAndConfiguredHeaders) {
  http::ScriptServer upstream([](const std::string&) { return Tile(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  config::MapTiles cfg = Raster(base + "/tiles/{z}/{x}/{y}.png?style=dark");
  // The configured lowercase key is expected to reach the upstream as "Authorization" and to
  // replace the client's value.
  cfg.CustomTilesProvider.Upstream.HTTP->Headers = {{"authorization", "Bearer upstream"}};
  // The spaces around the origin are trimmed before use.
  cfg.CustomTilesProvider.Output.CORSAllowOrigin = "  https://app.test  ";
  auto h = NewHandler(cfg);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  http::Header client;
  client.Set("Authorization", "Basic Y2xpZW50");
  http::ResponseRecorder w = Serve(**h, "GET", "/3/4/2.png?style=dark", client);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "tile");
  // The proxy's CORS value replaces the upstream's.
  EXPECT_EQ(w.sent_header.Values("Access-Control-Allow-Origin"),
            std::vector<std::string>{"https://app.test"});
  EXPECT_EQ(w.sent_header.Get("Access-Control-Expose-Headers"),
            "Content-Length, Content-Range, Accept-Ranges");
  const std::string head = upstream.heads().at(0);
  // The upstream path is "/tiles" joined with the client's path. The query is the configured
  // "style=dark" followed by the client's identical one.
  EXPECT_EQ(head.rfind("GET /tiles/3/4/2.png?style=dark&style=dark HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Bearer upstream\r\n"), std::string::npos) << head;
  // The client's Basic credentials must not reach the upstream.
  EXPECT_EQ(head.find("Y2xpZW50"), std::string::npos) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:"), std::string::npos) << head;
}

TEST(MapTilesHandlerTest, PmtilesAlwaysFetchesTheOneFileWithTheClientRange) {
  http::ScriptServer upstream([](const std::string&) { return Tile(); });
  config::MapTiles cfg;
  cfg.Enabled = true;
  // The default upstream points at the local server, so the pmtiles fall-back can be observed.
  auto h = NewHandler(cfg, Options{"http://127.0.0.1:" + std::to_string(upstream.port()) +
                                       "/current/planet.pmtiles",
                                   nullptr});
  ASSERT_TRUE(h.ok());
  http::Header range;
  range.Set("Range", "bytes=0-16383");
  EXPECT_EQ(Serve(**h, "GET", "/", range).code, 200);
  EXPECT_EQ(Serve(**h, "GET", "/anything/else", range).code, 200);
  // Both the root and an arbitrary path fetch the same file path, and the client's Range header
  // passes through unchanged.
  for (const std::string& head : upstream.heads()) {
    EXPECT_EQ(head.rfind("GET /current/planet.pmtiles HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Range: bytes=0-16383\r\n"), std::string::npos) << head;
  }
}

TEST(MapTilesHandlerTest, OptionsAndUpstreamFailures) {
  // Port 1 is expected to refuse connections, which gives a failing upstream.
  auto h = NewHandler(Raster("http://127.0.0.1:1/{z}/{x}/{y}"));
  ASSERT_TRUE(h.ok());
  // OPTIONS is answered by the wrapper alone, so no connection is tried, and the default origin
  // "*" applies.
  http::ResponseRecorder options = Serve(**h, "OPTIONS", "/x");
  EXPECT_EQ(options.code, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.sent_header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options.sent_header.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(options.sent_header.Get("Access-Control-Allow-Headers"), "*");

  http::ResponseRecorder failed = Serve(**h, "GET", "/1/2/3");
  EXPECT_EQ(failed.code, 502);
  // The proxy's error handler writes 502 with the dial error text.
  EXPECT_EQ(failed.body.rfind("proxy error: dial tcp 127.0.0.1:1: connect: ", 0), 0u)
      << failed.body;

  // A client that has gone away gets nothing written.
  http::Request r;
  r.url = *http::ParseRequestURI("/1/2/3");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling the context before the request stands for a client that has gone away. The error
  // handler then writes nothing, so no 502 is recorded.
  cancel();
  r.ctx = ctx;
  http::ResponseRecorder gone;
  (*h)->ServeHTTP(gone, r);
  EXPECT_EQ(gone.body, "");
  EXPECT_NE(gone.code, 502);
}

TEST(MapTilesHandlerTest, FileUpstreamServesTheOneFileWithRanges) {
  const std::string path = std::filesystem::temp_directory_path() / "maptiles-test.pmtiles";
  std::ofstream(path) << "0123456789";
  config::MapTiles cfg;
  cfg.Enabled = true;
  cfg.CustomTilesProvider.Format.Type = "pmtiles";
  cfg.CustomTilesProvider.Upstream.File = config::FileUpstream{path};
  auto h = NewHandler(cfg);
  ASSERT_TRUE(h.ok());
  http::Header range;
  range.Set("Range", "bytes=2-4");
  http::ResponseRecorder w = Serve(**h, "GET", "/whatever", range);
  // The file handler answers the range with 206 and a Content-Range for the 10-byte file, and the
  // CORS wrapper still applies.
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.body, "234");
  EXPECT_EQ(w.sent_header.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Origin"), "*");
  // Every path is the one file, also one that a file server would redirect.
  http::ResponseRecorder index = Serve(**h, "GET", "/x/index.html", {});
  // A path ending in index.html still gets the whole file with 200, not a redirect.
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(index.body, "0123456789");
  std::filesystem::remove(path);
}

TEST(MapTilesHandlerTest, UnparsableUpstreamStopsConstruction) {
  auto h = NewHandler(Raster("http://t.test/%zz/{z}/{x}/{y}"));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(
      h.error().Message().rfind("failed to parse map tile provider URL \"http://t.test/%zz\": ", 0),
      0u)
      << h.error().Message();
}

}  // namespace
}  // namespace kiv::maptiles
