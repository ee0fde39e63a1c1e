"""Hostile clients and failing upstreams against the real kiv: every case gets a clear answer or a
closed connection, kiv stays up and keeps answering /health, and SIGINT still ends it."""

import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from kivtest import Kiv
from peers import (END_HEADERS, END_STREAM, LIMIT, SETTINGS, Upstream, at_eof, connect, frame,
                   h2_connect, headers_block, post_while_reading, raise_fd_limit, read_response,
                   send_all)

CONFIG = """\
version: 1
kind: orvane-altus-atrium-config
server:
  port: {{port}}
{https}assetStore:
  default:
    uri: bolt://localhost:7687
    database: kiv
    authentication:
      none: {{{{}}}}
orvaneDeployments:
  hang:
    name: Hangs
    uri: http://127.0.0.1:{up}/hang
  short:
    name: Short
    uri: http://127.0.0.1:{up}/short
  reset:
    name: Reset
    uri: http://127.0.0.1:{up}/reset
  drop:
    name: Drops
    uri: http://127.0.0.1:{up}/drop
mapTiles:
  enabled: true
  customTilesProvider:
    format:
      type: raster
    upstream:
      http:
        url: http://127.0.0.1:{up}/tiles/{{{{z}}}}/{{{{x}}}}/{{{{y}}}}.png
logs:
  level: warn
  format: json
"""

BIG_FILE = 50 << 20
FILES = {"static/index.html": "<!doctype html><title>kiv</title>\n",
         "static/app.js": "console.log('kiv');\n",
         "static/data.bin": bytes(range(256)) * 64,  # 16 KiB
         "static/big.bin": b"\0" * BIG_FILE}


def https_block(base):
    return f"  https:\n    enabled: true\n    certificates:\n      baseDirectory: {base}\n"


def make_certificates(base):
    os.makedirs(base)
    for args in (["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-out", "private.key"],
                 ["req", "-x509", "-key", "private.key", "-days", "2", "-subj", "/CN=localhost",
                  "-out", "public.crt"]):
        subprocess.run(["openssl", *args], cwd=base, check=True, capture_output=True)
    os.chmod(os.path.join(base, "private.key"), 0o400)


def start_kiv(upstream, tls_base=None):
    config = CONFIG.format(up=upstream.port, https=https_block(tls_base) if tls_base else "")
    kiv = Kiv(config=config, files=FILES)
    kiv.wait_listening()
    return kiv


def threads_of(kiv):
    with open(f"/proc/{kiv.proc.pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def stop(test, kiv):
    """SIGINT must end kiv well within the write limit."""
    kiv.interrupt()
    try:
        code = kiv.wait(timeout=60)
    finally:
        kiv.close()
    test.assertEqual(code, 0)


def ask(port, raw, tls=False, wait_close=False):
    """Sends raw and reads one response. With wait_close, also reads on to tell whether kiv then
    closed the connection (a kept one costs the read limit); otherwise closed is None."""
    s = connect(port, tls=tls, alpn=["http/1.1"] if tls else None)
    try:
        sent = send_all(s, raw)
        status, head, body = read_response(s)
        return status, head, body, at_eof(s) if wait_close else None, sent
    finally:
        s.close()


def health(test, port, tls=False):
    status, _, body, _, _ = ask(port, b"GET /health HTTP/1.1\r\nHost: kiv\r\n\r\n", tls)
    test.assertEqual((status, body), (200, b"OK"))


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_fd_limit()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.upstream = Upstream()
        make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.plain = start_kiv(cls.upstream)
        cls.tls = start_kiv(cls.upstream, os.path.join(cls.tmp.name, "certs"))

    @classmethod
    def tearDownClass(cls):
        for kiv in (cls.plain, cls.tls):
            if kiv.proc.poll() is None:
                kiv.interrupt()
                kiv.wait(timeout=60)
            kiv.close()
        cls.upstream.close()
        cls.tmp.cleanup()

    def kivs(self):
        return (("plain", self.plain, False), ("tls", self.tls, True))

    def test_malformed_and_oversized_requests(self):
        big = b"a" * (70 * 1024)
        chunked = b"POST /health HTTP/1.1\r\nHost: kiv\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("header field", b"GET / HTTP/1.1\r\nHost: kiv\r\nX-Big: " + big + b"\r\n\r\n", 431),
            ("header name", b"GET / HTTP/1.1\r\nHost: kiv\r\n" + big + b": 1\r\n\r\n", 431),
            ("cookie", b"GET / HTTP/1.1\r\nHost: kiv\r\nCookie: a=" + big + b"\r\n\r\n", 431),
            ("range", b"GET /data.bin HTTP/1.1\r\nHost: kiv\r\nRange: bytes=" + big + b"\r\n\r\n",
             431),
            ("trailer", chunked + b"1\r\nx\r\n0\r\nX-T: " + big + b"\r\n\r\n", None),
            ("chunk extension", chunked + b"1;e=" + big * 20, 400),
            ("chunked, gzip", b"POST /health HTTP/1.1\r\nHost: kiv\r\nTransfer-Encoding: chunked, "
             b"gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: kiv\r\n\r\n", 400),
            ("xchunked", b"POST /health HTTP/1.1\r\nHost: kiv\r\nTransfer-Encoding: xchunked\r\n\r\n"
             b"GET /smuggled HTTP/1.1\r\nHost: kiv\r\n\r\n", 400),
            ("length and chunked", b"POST /health HTTP/1.1\r\nHost: kiv\r\nContent-Length: 3\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("NUL in the path", b"GET /app.js%00.html HTTP/1.1\r\nHost: kiv\r\n\r\n", 400),
            ("control byte in the path", b"GET /app.js%0a HTTP/1.1\r\nHost: kiv\r\n\r\n", 400),
        ]
        for name, kiv, tls in self.kivs():
            for case, raw, want in cases:
                with self.subTest(f"{name}: {case}"):
                    status, _, _, closed, _ = ask(kiv.port, raw, tls, wait_close=True)
                    if want is None:
                        self.assertIn(status // 100, (4,))
                    else:
                        self.assertEqual(status, want)
                    self.assertTrue(closed)
            health(self, kiv.port, tls)

    def test_large_bodies_at_loopback_speed(self):
        for name, kiv, tls in self.kivs():
            for size in (16 << 20, 60 << 20):
                with self.subTest(f"{name}: {size >> 20} MiB"):
                    s = connect(kiv.port, tls=tls, alpn=["http/1.1"] if tls else None)
                    head = f"POST /health HTTP/1.1\r\nHost: kiv\r\nContent-Length: {size}\r\n\r\n"
                    status = post_while_reading(s, head.encode() + b"b" * size)
                    s.close()
                    self.assertNotEqual(status, 0)
            health(self, kiv.port, tls)

    def test_many_ranges_get_at_most_the_file(self):
        # 16,000 one-byte suffix ranges: as a multipart reply over a hundred times the file.
        ranges = ",".join(["-1"] * 16000).encode()
        status, _, body, _, _ = ask(
            self.plain.port,
            b"GET /data.bin HTTP/1.1\r\nHost: kiv\r\nRange: bytes=" + ranges + b"\r\n\r\n")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 16 * 1024)

    def test_failing_upstreams_are_not_passed_on_as_complete(self):
        for path in ("/dbms/short/x", "/dbms/reset/x"):
            with self.subTest(path):
                status, _, body, _, _ = ask(
                    self.plain.port, f"GET {path} HTTP/1.1\r\nHost: kiv\r\n\r\n".encode())
                self.assertEqual((status, body), (502, b""))
        for path in ("/map-tiles/short/1/2", "/map-tiles/reset/1/2"):
            with self.subTest(path):
                s = connect(self.plain.port)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: kiv\r\n\r\n".encode())
                status, head, body = read_response(s)
                self.assertTrue(at_eof(s))
                s.close()
                # Either no answer at all or one cut short: never a complete 1000-byte body.
                self.assertLess(len(body), 1000, head)

    def test_post_on_a_dropped_upstream_connection_is_sent_once(self):
        status, _, _, _, _ = ask(self.plain.port, b"GET /dbms/drop/warm HTTP/1.1\r\nHost: kiv\r\n\r\n")
        self.assertEqual(status, 200)
        before = self.upstream.posts
        status, _, _, _, _ = ask(
            self.plain.port,
            b"POST /dbms/drop/act HTTP/1.1\r\nHost: kiv\r\nContent-Length: 3\r\n\r\nx=1")
        self.assertEqual(status, 502)
        self.assertEqual(self.upstream.posts - before, 1)

    def test_requests_to_an_upstream_that_never_answers(self):
        kiv = self.plain
        socks, busy = [], 0
        try:
            for _ in range(3000):
                s = connect(kiv.port)
                s.sendall(b"GET /dbms/hang/x HTTP/1.1\r\nHost: kiv\r\n\r\n")
                socks.append(s)
            health(self, kiv.port)
            cores = os.cpu_count()
            self.assertLess(threads_of(kiv), min(max(cores * 128, 64), 4096) + 64)
            # The requests past the threads and the queue are refused at once.
            for s in socks:
                s.setblocking(False)
                try:
                    data = s.recv(200)
                    if data.startswith(b"HTTP/1.1 503 ") and b"Retry-After: 1" in data:
                        busy += 1
                except BlockingIOError:
                    pass
            if 3000 > 2 * min(max(cores * 128, 64), 4096):
                self.assertGreater(busy, 0)
        finally:
            for s in socks:
                s.close()
        health(self, kiv.port)

    def test_http2_peers(self):
        kiv = self.tls
        # Rapid reset: streams opened and cancelled at once, on 20 connections.
        conns = []
        for _ in range(20):
            s = h2_connect(kiv.port)
            burst = b""
            for i in range(500):
                stream = 2 * i + 1
                burst += frame(1, END_STREAM | END_HEADERS, stream, headers_block(b"/dbms/hang/x"))
                burst += frame(3, 0, stream, b"\x00\x00\x00\x08")
            send_all(s, burst)
            conns.append(s)
        cores = os.cpu_count()
        self.assertLess(threads_of(kiv), min(max(cores * 128, 64), 4096) + 64)
        health(self, kiv.port, tls=True)
        for s in conns:
            s.close()
        # A peer that asks for a large file and never reads.
        s = h2_connect(kiv.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for i in range(50):
            send_all(s, frame(1, END_STREAM | END_HEADERS, 2 * i + 1, headers_block(b"/big.bin")))
        health(self, kiv.port, tls=True)
        s.close()


class Shutdown(unittest.TestCase):
    """Peers that stop reading or sending do not hold a SIGINT shutdown."""

    def test_interrupt_with_stuck_peers(self):
        tmp = tempfile.TemporaryDirectory()
        upstream = Upstream()
        make_certificates(os.path.join(tmp.name, "certs"))
        for tls in (False, True):
            with self.subTest("tls" if tls else "plain"):
                kiv = start_kiv(upstream, os.path.join(tmp.name, "certs") if tls else None)
                reader = connect(kiv.port, tls=tls, alpn=["http/1.1"] if tls else None)
                reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                reader.sendall(b"GET /big.bin HTTP/1.1\r\nHost: kiv\r\n\r\n")
                half = connect(kiv.port)
                half.sendall(b"POST /health HTTP/1.1\r\nHost: kiv\r\nContent-Length: 100\r\n\r\nx")
                unfinished = None
                if tls:
                    unfinished = h2_connect(kiv.port)
                    unfinished.sendall(frame(1, END_HEADERS, 1, headers_block(b"/health", b"POST")))
                health(self, kiv.port, tls)
                # Before the write limit the reader holds a handler thread, and the half-sent
                # request its connection: the shutdown waits for both, never longer.
                stop(self, kiv)
                for s in (reader, half, unfinished):
                    if s is not None:
                        s.close()
        upstream.close()
        tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
