"""Loopback upstreams for the edge tests: a recording HTTP(S) server, a development server that
also echoes WebSocket connections, and a test certificate authority made with openssl."""

import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading

from kivtest import listen_loopback


class Recorder:
    """An HTTP/1.1 server that records every request and answers by path:
    paths containing "/401" get 401 with a login challenge, others 200 with the request as JSON."""

    def __init__(self, tls_context=None):
        self.requests = []
        self.lock = threading.Lock()
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with recorder.lock:
                    recorder.requests.append(
                        {"method": self.command, "target": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": body})
                if "/401" in self.path:
                    payload = b"denied"
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="db"')
                else:
                    payload = json.dumps({"target": self.path}).encode()
                    self.send_response(200)
                    self.send_header("Access-Control-Allow-Origin", "https://upstream.test")
                    self.send_header("X-Upstream", "yes")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def last(self):
        with self.lock:
            return self.requests[-1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class DevServer:
    """A front-end development server: GET answers "dev:<target>"; a WebSocket upgrade is accepted
    and every byte after it is echoed back."""

    def __init__(self):
        self.sock = listen_loopback(self._serve)
        self.port = self.sock.getsockname()[1]

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            target = lines[0].split(" ")[1]
            headers = {}
            for line in lines[1:]:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
            if headers.get("upgrade", "").lower() == "websocket":
                accept = base64.b64encode(
                    hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                if rest:
                    conn.sendall(rest)
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    conn.sendall(chunk)
            body = ("dev:" + target).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                         str(len(body)).encode() + b"\r\n\r\n" + body)

    def close(self):
        self.sock.close()


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, capture_output=True)


class TestCA:
    """A certificate authority and a server certificate for the name localhost (not for its address),
    made in `dir`."""

    def __init__(self, dir):
        self.dir = dir
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "2", "-subj", "/CN=kiv test CA", "-keyout", "ca.key", "-out",
            "ca.pem", cwd=dir)
        with open(os.path.join(dir, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr", cwd=dir)
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem", cwd=dir)
        self.ca_file = os.path.join(dir, "ca.pem")

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
        return ctx
