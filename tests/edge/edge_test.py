"""Black-box tests of the edge handlers of kiv: the front end, the deployments list, the map-tile
proxy and the database proxy, against loopback upstreams, plus a headless browser check of the
front end. Every fixture is made at test time."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from kivtest import Kiv
from upstreams import DevServer, Recorder, TestCA

PAGE = """<!doctype html>
<html><head><title>kiv edge</title></head>
<body><div id="out">pending</div><script src="/page.js"></script></body></html>
"""

PAGE_JS = """(async () => {
  const out = document.getElementById('out');
  try {
    const list = await (await fetch('/api/deployments')).json();
    const part = await fetch('/data.bin', {headers: {Range: 'bytes=2-5'}});
    out.textContent = 'deployments=' + list.deployments.map(d => d.id).join(',') +
        ' range=' + part.status + ':' + (await part.text());
  } catch (e) {
    out.textContent = 'error ' + e;
  }
})();
"""

CONFIG = """\
version: 1
kind: orvane-altus-atrium-config
server:
  port: {{port}}
assetStore:
  default:
    uri: bolt://localhost:7687
    database: kiv
    authentication:
      none: {{{{}}}}
orvaneDeployments:
  up:
    name: Plain
    uri: http://127.0.0.1:{plain}
  sec:
    name: Secure
    uri: https://localhost:{secure}/base
  wrongname:
    name: Wrong name
    uri: https://127.0.0.1:{secure}
  boltdb:
    name: Bolt
    uri: bolt://127.0.0.1:7687
    directClientQuery:
      enabled: true
      publicUri: bolt://db.example:7687
    authentication:
      oidc:
        enabled: false
tools:
  query:
    enabled: false
mapTiles:
  enabled: true
  customTilesProvider:
    format:
      type: raster
    upstream:
      http:
        url: http://127.0.0.1:{plain}/tiles/{{{{z}}}}/{{{{x}}}}/{{{{y}}}}.png?style=dark
        headers:
          Authorization: Bearer tile-secret
    output:
      corsAllowOrigin: "  https://app.test  "
      attributionLabel: Test tiles
logs:
  level: info
  format: json
"""


def request(port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


class Edge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.ca = TestCA(cls.tmp.name)
        cls.plain = Recorder()
        cls.secure = Recorder(cls.ca.server_context())
        config = CONFIG.format(plain=cls.plain.port, secure=cls.secure.port)
        files = {
            "static/index.html": PAGE,
            "static/page.js": PAGE_JS,
            "static/data.bin": "0123456789",
            "static/sub/inner.txt": "inner",
        }
        # The test CA is the only trust anchor kiv's client sees.
        cls.kiv = Kiv(config=config, files=files, extra_env={"SSL_CERT_FILE": cls.ca.ca_file})
        cls.kiv.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.kiv.interrupt()
        code = cls.kiv.wait()
        cls.kiv.close()
        cls.plain.close()
        cls.secure.close()
        cls.tmp.cleanup()
        assert code == 0, code

    def get(self, path, method="GET", headers=None, body=None):
        return request(self.kiv.port, method, path, headers, body)

    def records(self, msg):
        return [r for r in self.kiv.records() if r.get("msg") == msg]

    # ---- deployments list ----

    def test_deployments_list(self):
        resp, body = self.get("/api/deployments")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertTrue(body.endswith(b"}\n"))
        reply = json.loads(body)
        self.assertEqual(list(reply), ["deployments", "tools", "mapTiles"])
        by_id = {d["id"]: d for d in reply["deployments"]}
        self.assertEqual(sorted(by_id), ["boltdb", "sec", "up", "wrongname"])
        self.assertEqual(by_id["up"], {"id": "up", "name": "Plain", "uri": "dbms/up",
                                       "authentication": {"basic": {"enabled": True},
                                                          "oidc": {"enabled": True}}})
        self.assertEqual(by_id["boltdb"]["uri"], "bolt://db.example:7687")
        self.assertEqual(by_id["boltdb"]["name"], "Bolt")
        self.assertEqual(by_id["boltdb"]["authentication"]["oidc"], {"enabled": False})
        tools = {t["name"]: t["enabled"] for t in reply["tools"]}
        self.assertEqual(tools["query"], False)
        self.assertEqual(reply["mapTiles"], {
            "enabled": True, "type": "raster",
            "tilesProviderUrl": "/map-tiles/{z}/{x}/{y}.png?style=dark", "tileSize": 256,
            "attributionLabel": "Test tiles"})

        _, pretty = self.get("/api/deployments?pretty")
        self.assertTrue(pretty.startswith(b'{\n  "deployments": [\n    {\n      "id": '), pretty)
        self.assertEqual(json.loads(pretty), reply)

    def test_deployments_methods_and_access_log(self):
        resp, body = self.get("/api/deployments", "POST")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "OPTIONS, GET")
        self.assertEqual(json.loads(body), {"message": "Method Not Allowed"})
        resp, body = self.get("/api/deployments", "OPTIONS")
        self.assertEqual(resp.status, 204)
        self.assertEqual(resp.getheader("Allow"), "OPTIONS, GET")
        # With a final slash the path belongs to the front end.
        resp, body = self.get("/api/deployments/")
        self.assertEqual(body, PAGE.encode())

        self.get("/api/deployments?from=log", headers={"User-Agent": "edge-test"})
        self.kiv.wait_output(b'"uri":"/api/deployments?from=log"')
        lines = [json.loads(l) for l in self.kiv.output_text().splitlines()
                 if '"uri":"/api/deployments?from=log"' in l]
        self.assertEqual(list(lines[0]), [
            "time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error",
            "latency", "latency_human", "bytes_in", "bytes_out"])
        self.assertEqual(lines[0]["status"], 200)
        self.assertEqual(lines[0]["user_agent"], "edge-test")
        self.assertEqual(lines[0]["remote_ip"], "127.0.0.1")

    # ---- front end ----

    def test_front_end(self):
        cases = [("/", PAGE), ("/dashboards/42", PAGE), ("/sub", PAGE), ("/sub/", PAGE)]
        for path, want in cases:
            resp, body = self.get(path)
            self.assertEqual(resp.status, 200, path)
            self.assertEqual(body, want.encode(), path)
            self.assertEqual(resp.getheader("Cache-Control"), "no-store", path)
            self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8", path)
            self.assertTrue(resp.getheader("Content-Security-Policy"), path)
        resp, body = self.get("/page.js")
        self.assertEqual(body, PAGE_JS.encode())
        self.assertIsNone(resp.getheader("Cache-Control"))
        self.assertEqual(resp.getheader("Content-Type"), "text/javascript; charset=utf-8")
        last_modified = resp.getheader("Last-Modified")
        resp, body = self.get("/page.js", headers={"If-Modified-Since": last_modified})
        self.assertEqual(resp.status, 304)

        for method in ("HEAD", "POST"):
            resp, body = self.get("/", method)
            self.assertEqual(resp.status, 404, method)
            self.assertTrue(resp.getheader("Content-Security-Policy"), method)
        resp, _ = self.get("/index.html")
        self.assertEqual(resp.status, 301)
        self.assertEqual(resp.getheader("Location"), "./")

    def test_front_end_ranges(self):
        resp, body = self.get("/data.bin", headers={"Range": "bytes=2-5"})
        self.assertEqual((resp.status, body), (206, b"2345"))
        self.assertEqual(resp.getheader("Content-Range"), "bytes 2-5/10")
        resp, body = self.get("/data.bin", headers={"Range": "bytes=0-0,-1"})
        self.assertEqual(resp.status, 206)
        self.assertTrue(resp.getheader("Content-Type").startswith("multipart/byteranges; boundary="))
        self.assertIn(b"Content-Range: bytes 9-9/10\r\n", body)
        resp, body = self.get("/data.bin", headers={"Range": "bytes=10-"})
        self.assertEqual(resp.status, 416)
        self.assertEqual(resp.getheader("Content-Range"), "bytes */10")

    # ---- database proxy ----

    def test_database_proxy_forwards(self):
        resp, body = self.get("/dbms/up/db/data/tx?x=1", "POST",
                              {"Authorization": "Basic dTpw", "X-Forwarded-For": "10.9.9.9",
                               "Content-Type": "application/json"}, b'{"statements":[]}')
        self.assertEqual(resp.status, 200)
        seen = self.plain.last()
        self.assertEqual(seen["target"], "/db/data/tx?x=1")
        self.assertEqual(seen["method"], "POST")
        self.assertEqual(seen["body"], b'{"statements":[]}')
        self.assertEqual(seen["headers"]["authorization"], "Basic dTpw")
        self.assertEqual(seen["headers"]["host"], f"127.0.0.1:{self.plain.port}")
        self.assertNotIn("x-forwarded-for", seen["headers"])

        self.get("/dbms/up")
        self.assertEqual(self.plain.last()["target"], "/")

    def test_database_proxy_over_verified_tls(self):
        resp, body = self.get("/dbms/sec/a/b?x=1")
        self.assertEqual(resp.status, 200, body)
        self.assertEqual(self.secure.last()["target"], "/base/a/b?x=1")
        self.assertEqual(self.secure.last()["headers"]["host"], f"localhost:{self.secure.port}")

    def test_database_proxy_verifies_the_host_name(self):
        # The certificate names localhost only; reached by address it is refused.
        before = len(self.secure.requests)
        resp, body = self.get("/dbms/wrongname/x")
        self.assertEqual((resp.status, body), (502, b""))
        self.assertEqual(len(self.secure.requests), before)

    def test_database_proxy_hides_login_challenge(self):
        resp, body = self.get("/dbms/up/401")
        self.assertEqual((resp.status, body), (401, b"denied"))
        self.assertIsNone(resp.getheader("WWW-Authenticate"))

    def test_database_proxy_failures(self):
        resp, body = self.get("/dbms/")
        self.assertEqual((resp.status, body), (404, b"404 page not found\n"))
        resp, body = self.get("/dbms/nosuch/x")
        self.assertEqual((resp.status, body), (404, b"404 page not found\n"))
        resp, body = self.get("/dbms/boltdb/x")
        self.assertEqual((resp.status, body), (502, b""))
        self.kiv.wait_output(b'"deploymentId":"nosuch"')
        self.assertTrue(any(r.get("path") == "/" for r in self.records("DB proxy: no deployment ID")))
        unknown = self.records("DB proxy: unknown deployment")
        self.assertEqual(unknown[0]["component"], "dbmsProxy")
        self.assertEqual(unknown[0]["level"], "INFO")

    # ---- map tiles ----

    def test_map_tiles_raster(self):
        resp, body = self.get("/map-tiles/3/4/2.png?style=dark", headers={"Authorization": "Basic x"})
        self.assertEqual(resp.status, 200)
        seen = self.plain.last()
        self.assertEqual(seen["target"], "/tiles/3/4/2.png?style=dark&style=dark")
        self.assertEqual(seen["headers"]["authorization"], "Bearer tile-secret")
        self.assertEqual(resp.getheader("X-Upstream"), "yes")
        self.assertEqual(resp.headers.get_all("Access-Control-Allow-Origin"), ["https://app.test"])
        self.assertEqual(resp.getheader("Access-Control-Expose-Headers"),
                         "Content-Length, Content-Range, Accept-Ranges")

    def test_map_tiles_options(self):
        resp, body = self.get("/map-tiles/anything", "OPTIONS")
        self.assertEqual((resp.status, body), (200, b""))
        self.assertEqual(resp.getheader("Access-Control-Allow-Origin"), "https://app.test")
        self.assertEqual(resp.getheader("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS")
        self.assertEqual(resp.getheader("Access-Control-Allow-Headers"), "*")

    # ---- browser ----

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
    def test_browser_loads_front_end(self):
        with tempfile.TemporaryDirectory() as profile:
            out = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--virtual-time-budget=15000", "--dump-dom",
                 f"http://127.0.0.1:{self.kiv.port}/dashboards/7"],
                capture_output=True, timeout=120)
        dom = out.stdout.decode("utf-8", "replace")
        self.assertIn('<div id="out">deployments=boltdb,sec,up,wrongname range=206:2345</div>', dom,
                      out.stderr.decode("utf-8", "replace")[-2000:])


class MapTilesFromFile(unittest.TestCase):
    def test_local_pmtiles_file_with_ranges(self):
        with tempfile.TemporaryDirectory() as tmp:
            tiles = os.path.join(tmp, "world.pmtiles")
            with open(tiles, "wb") as f:
                f.write(b"PMTiles" + bytes(range(256)) * 4)
            config = CONFIG.split("mapTiles:")[0].format(plain=1, secure=1) + f"""\
mapTiles:
  enabled: true
  customTilesProvider:
    format:
      type: pmtiles
    upstream:
      file:
        path: {tiles}
logs:
  level: info
  format: json
"""
            kiv = Kiv(config=config)
            try:
                kiv.wait_listening()
                for path in ("/map-tiles/", "/map-tiles/any/thing"):
                    resp, body = request(kiv.port, "GET", path, {"Range": "bytes=0-6"})
                    self.assertEqual((resp.status, body), (206, b"PMTiles"), path)
                    self.assertEqual(resp.getheader("Content-Range"), "bytes 0-6/1031")
                    self.assertEqual(resp.getheader("Access-Control-Allow-Origin"), "*")
                _, body = request(kiv.port, "GET", "/api/deployments")
                self.assertEqual(json.loads(body)["mapTiles"], {"enabled": True, "type": "pmtiles"})
            finally:
                kiv.interrupt()
                kiv.wait()
                kiv.close()


class DevelopmentProxy(unittest.TestCase):
    def test_pages_and_websocket_tunnel(self):
        dev = DevServer()
        config = CONFIG.split("mapTiles:")[0].format(plain=1, secure=1).replace(
            "server:\n", f"server:\n  devFrontendUrl: http://127.0.0.1:{dev.port}/app\n") + \
            "mapTiles:\n  enabled: false\n"
        kiv = Kiv(config=config, files={"static/index.html": ""})
        try:
            kiv.wait_listening()
            resp, body = request(kiv.port, "GET", "/src/main.ts?v=1")
            self.assertEqual(body, b"dev:/app/src/main.ts?v=1")
            self.assertIsNone(resp.getheader("Content-Security-Policy"))
            resp, body = request(kiv.port, "GET", "/map-tiles/1/2/3")
            self.assertEqual(resp.status, 404)

            with socket.create_connection(("127.0.0.1", kiv.port), timeout=30) as s:
                s.sendall(b"GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    head += s.recv(4096)
                self.assertTrue(head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head)
                self.assertIn(b"sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=", head.lower())
                frame = b"\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"  # masked "Hello"
                s.sendall(frame)
                echoed = head.split(b"\r\n\r\n", 1)[1]
                while len(echoed) < len(frame):
                    echoed += s.recv(4096)
                self.assertEqual(echoed, frame)
        finally:
            kiv.interrupt()
            kiv.wait()
            kiv.close()
            dev.close()


if __name__ == "__main__":
    unittest.main()
