"""Loopback peers for the hostile-client tests: upstreams that misbehave on purpose, and raw
clients (HTTP/1.1 bytes, HTTP/2 frames over TLS) that every read of which has a time limit."""

import resource
import select
import socket
import ssl
import struct
import threading
import time

from kivtest import listen_loopback

LIMIT = 30  # seconds any single socket read may wait


class Upstream:
    """An HTTP/1.1 upstream answering by the request target:
    - "/hang": reads the request and never answers;
    - "/short": announces 1000 body bytes, sends 10 and closes;
    - "/reset": announces 1000 body bytes, sends 10 and resets the connection;
    - "/drop": a POST is read and the connection dropped unanswered; anything else is answered
      200 on a kept connection.
    `posts` counts the POSTs that reached it."""

    def __init__(self):
        self.posts = 0
        self.held = []
        self.lock = threading.Lock()
        self.sock = listen_loopback(self._serve, backlog=4096)
        self.port = self.sock.getsockname()[1]

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        conn.close()
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                line = head.split(b"\r\n")[0].decode()
                method, target = line.split(" ")[:2]
                length = 0
                for field in head.split(b"\r\n")[1:]:
                    k, _, v = field.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v)
                while len(buf) < length:
                    buf += conn.recv(65536)
                buf = buf[length:]
                if method == "POST":
                    with self.lock:
                        self.posts += 1
                if "/hang" in target:
                    with self.lock:
                        self.held.append(conn)
                    return
                if "/short" in target or "/reset" in target:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: 1000\r\n\r\n0123456789")
                    if "/reset" in target:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    conn.close()
                    return
                if "/drop" in target and method == "POST":
                    conn.close()
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            conn.close()

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, tls=False, alpn=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(alpn)
        s = ctx.wrap_socket(s)
    s.settimeout(LIMIT)
    return s


def read_response(s):
    """Reads one response (head and a Content-Length body, or to the end of the stream). Returns
    (status, head, body); status 0 when the connection ended first."""
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            data = s.recv(65536)
            if not data:
                return 0, buf, b""
            buf += data
    except (ConnectionResetError, ssl.SSLError):
        return 0, buf, b""
    head, _, body = buf.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = None
    for field in head.split(b"\r\n")[1:]:
        k, _, v = field.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    try:
        while length is None or len(body) < length:
            data = s.recv(65536)
            if not data:
                break
            body += data
    except (ConnectionResetError, ssl.SSLError):
        pass
    return status, head, body


def at_eof(s):
    """True when the peer closed (end of stream or reset) once any pending bytes are read."""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def send_all(s, data):
    """Sends what the server takes before it closes; True when all of it went."""
    try:
        s.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        return False


def post_while_reading(s, data):
    """Sends data while reading the answer, in one thread (an SSL socket takes no concurrent send
    and receive), until the response head arrived or the connection ended. Returns the status,
    0 when the connection ended first."""
    s.setblocking(False)
    sent, got = 0, b""
    deadline = time.monotonic() + LIMIT
    try:
        while b"\r\n\r\n" not in got and time.monotonic() < deadline:
            writers = [s] if sent < len(data) else []
            readable, writable, _ = select.select([s], writers, [], 1)
            if readable or (isinstance(s, ssl.SSLSocket) and s.pending()):
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    chunk = None
                if chunk == b"":
                    break
                got += chunk or b""
            if writable:
                try:
                    sent += s.send(data[sent:sent + (1 << 16)])
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    sent = len(data)  # the server stopped taking the body; the answer may be there
    except (ConnectionResetError, ssl.SSLError):
        pass
    finally:
        s.settimeout(LIMIT)
    if b"\r\n\r\n" not in got:
        return 0
    return int(got.split(b" ")[1])


# ---- HTTP/2 frames ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def headers_block(path, method=b"GET"):
    """A request head in HPACK without indexing: :method, :scheme https, :path, :authority kiv."""
    def literal(name, value):
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return (literal(b":method", method) + literal(b":scheme", b"https") +
            literal(b":path", path) + literal(b":authority", b"kiv"))


SETTINGS = frame(4, 0, 0)
SETTINGS_ACK = frame(4, 1, 0)
END_STREAM, END_HEADERS = 0x1, 0x4


def h2_connect(port):
    s = connect(port, tls=True, alpn=["h2"])
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
    s.sendall(PREFACE + SETTINGS + SETTINGS_ACK)
    return s
