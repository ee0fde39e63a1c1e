"""The real graphd process and a small Bolt 5.4 client for black-box tests: PackStream values,
chunked messages, and every socket read with a time limit."""

import base64
import http.client
import json
import mmap
import os
import re
import resource
import socket
import struct
import subprocess
import tempfile
import threading
import time

from kivtest import collect

GRAPHD = os.environ.get("GRAPHD_BINARY", "graphd")
LIMIT = 30  # seconds any single socket read may wait

def sanitized():
    """True when the binary is built with the address sanitizer."""
    with open(GRAPHD, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


BASE_CONFIG = """\
bolt_listen: "127.0.0.1:0"
http_listen: "127.0.0.1:0"
users:
  - name: kiv
    password: kiv-test-password
    roles: [admin]
  - name: alice
    password: alice-test-password
    access: read
"""

PORT = re.compile(rb'"?(Bolt|HTTP) listening.*?"port"?[^0-9]+([0-9]+)')


class Graphd:
    """One graphd process with its own configuration (BASE_CONFIG plus `extra`) in a temporary
    directory. `nofile` sets its descriptor limit; `data` keeps a data directory below it."""

    def __init__(self, extra="", nofile=None, data=False, directory=None):
        self.dir = directory or tempfile.TemporaryDirectory()
        self.data_dir = os.path.join(self.dir.name, "data")
        text = BASE_CONFIG + extra
        if data:
            text += f'data_dir: "{self.data_dir}"\n'
        self.config = os.path.join(self.dir.name, "graphd.yaml")
        with open(self.config, "w") as f:
            f.write(text)

        def limits():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([GRAPHD, "--config", self.config], cwd=self.dir.name,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=limits)
        self._out = bytearray()
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=collect, args=(self.proc.stdout, self._out, self._cv),
                                        daemon=True)
        self._reader.start()
        self.bolt_port = self.http_port = None

    def output(self):
        with self._cv:
            return bytes(self._out)

    def wait_output(self, pattern, timeout=60):
        """Blocks until the output matches `pattern` (a compiled bytes regex); returns the match,
        or None once the process ended without it. Fails after timeout."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                m = pattern.search(self._out)
                if m:
                    return m
                if not self._reader.is_alive():
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{pattern.pattern!r} not in {bytes(self._out)!r}")
                self._cv.wait(left)

    def start(self):
        """Waits until both listeners announced their ports."""
        deadline = time.monotonic() + 60
        while self.bolt_port is None or self.http_port is None:
            with self._cv:
                for kind, port in PORT.findall(self._out):
                    if kind == b"Bolt":
                        self.bolt_port = int(port)
                    else:
                        self.http_port = int(port)
                if self.bolt_port is not None and self.http_port is not None:
                    break
                if not self._reader.is_alive() or time.monotonic() > deadline:
                    raise AssertionError("graphd did not start: " + self.output().decode("utf-8",
                                                                                         "replace"))
                self._cv.wait(1)
        return self

    def alive(self):
        return self.proc.poll() is None

    def status(self, field):
        """A number of /proc/PID/status (VmRSS, VmHWM in kB)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_idle(self, timeout=60):
        """Polls until graphd used under a fifth of one core over a quarter second; returns False
        when it stays busy until the timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before, t0 = self.cpu_seconds(), time.monotonic()
            time.sleep(0.25)  # a measuring window, not synchronisation
            if self.cpu_seconds() - before < 0.2 * (time.monotonic() - t0):
                return True
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(10)
        self.proc.stdout.close()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.dir.cleanup()


# ---- PackStream ----

class Struct:
    def __init__(self, tag, fields):
        self.tag, self.fields = tag, fields

    def __repr__(self):
        return f"Struct({self.tag:#x}, {self.fields!r})"


class Raw:
    """Text bytes sent as they are, valid UTF-8 or not."""

    def __init__(self, data):
        self.data = data


def _size(marker_tiny, m8, m16, m32, n):
    if marker_tiny is not None and n < 16:
        return bytes([marker_tiny + n])
    if m8 is not None and n < 0x100:
        return bytes([m8, n])
    if n < 0x10000:
        return bytes([m16]) + struct.pack(">H", n)
    return bytes([m32]) + struct.pack(">I", n)


def pack(v):
    if v is None:
        return b"\xC0"
    if v is True:
        return b"\xC3"
    if v is False:
        return b"\xC2"
    if isinstance(v, int):
        if -16 <= v < 128:
            return struct.pack(">b", v)
        for marker, fmt, lo in ((0xC8, ">b", 1 << 7), (0xC9, ">h", 1 << 15), (0xCA, ">i", 1 << 31),
                                (0xCB, ">q", 1 << 63)):
            if -lo <= v < lo:
                return bytes([marker]) + struct.pack(fmt, v)
        raise ValueError(v)
    if isinstance(v, float):
        return b"\xC1" + struct.pack(">d", v)
    if isinstance(v, (str, Raw)):
        data = v.data if isinstance(v, Raw) else v.encode()
        return _size(0x80, 0xD0, 0xD1, 0xD2, len(data)) + data
    if isinstance(v, bytes):
        return _size(None, 0xCC, 0xCD, 0xCE, len(v)) + v
    if isinstance(v, (list, tuple)):
        return _size(0x90, 0xD4, 0xD5, 0xD6, len(v)) + b"".join(pack(x) for x in v)
    if isinstance(v, dict):
        return _size(0xA0, 0xD8, 0xD9, 0xDA, len(v)) + b"".join(
            pack(k) + pack(x) for k, x in v.items())
    if isinstance(v, Struct):
        return bytes([0xB0 + len(v.fields), v.tag]) + b"".join(pack(x) for x in v.fields)
    raise TypeError(type(v))


def unpack(data, at=0):
    """Returns (value, next offset)."""
    m = data[at]
    at += 1
    if m < 0x80:
        return m, at
    if m >= 0xF0:
        return m - 0x100, at

    def sized(kind, n, at):
        if kind == "s":
            return data[at:at + n].decode(), at + n
        if kind == "b":
            return bytes(data[at:at + n]), at + n
        if kind == "l":
            out = []
            for _ in range(n):
                x, at = unpack(data, at)
                out.append(x)
            return out, at
        out = {}
        for _ in range(n):
            k, at = unpack(data, at)
            out[k], at = unpack(data, at)
        return out, at

    for base, kind in ((0x80, "s"), (0x90, "l"), (0xA0, "m")):
        if base <= m < base + 16:
            return sized(kind, m - base, at)
    if 0xB0 <= m < 0xC0:
        tag = data[at]
        fields, at = sized("l", m - 0xB0, at + 1)
        return Struct(tag, fields), at
    fixed = {0xC0: None, 0xC2: False, 0xC3: True}
    if m in fixed:
        return fixed[m], at
    if m == 0xC1:
        return struct.unpack(">d", data[at:at + 8])[0], at + 8
    ints = {0xC8: ">b", 0xC9: ">h", 0xCA: ">i", 0xCB: ">q"}
    if m in ints:
        n = struct.calcsize(ints[m])
        return struct.unpack(ints[m], data[at:at + n])[0], at + n
    lengths = {0xD0: ("s", ">B"), 0xD1: ("s", ">H"), 0xD2: ("s", ">I"), 0xCC: ("b", ">B"),
               0xCD: ("b", ">H"), 0xCE: ("b", ">I"), 0xD4: ("l", ">B"), 0xD5: ("l", ">H"),
               0xD6: ("l", ">I"), 0xD8: ("m", ">B"), 0xD9: ("m", ">H"), 0xDA: ("m", ">I")}
    kind, fmt = lengths[m]
    n = struct.calcsize(fmt)
    return sized(kind, struct.unpack(fmt, data[at:at + n])[0], at + n)


# ---- Bolt ----

HELLO, LOGON, GOODBYE, RESET, RUN, BEGIN, COMMIT, ROLLBACK, DISCARD, PULL = (
    0x01, 0x6A, 0x02, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x2F, 0x3F)
SUCCESS, RECORD, IGNORED, FAILURE = 0x70, 0x71, 0x7E, 0x7F


def chunked(message):
    out = bytearray()
    for i in range(0, len(message), 0xFFFF):
        part = message[i:i + 0xFFFF]
        out += struct.pack(">H", len(part)) + part
    return bytes(out + b"\0\0")


class Closed(Exception):
    """The server ended the connection."""


class Bolt:
    """One Bolt 5.4 connection. `send` pipelines messages; `reply` reads the next summary
    (SUCCESS, FAILURE or IGNORED) as (tag, metadata, records before it)."""

    def __init__(self, port, login=True, user="kiv", password="kiv-test-password"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.buf = b""
        if login:
            self.login(user, password)

    def login(self, user="kiv", password="kiv-test-password"):
        self.handshake()
        self.send((HELLO, {"user_agent": "kiv-hostile/1"}),
                  (LOGON, {"scheme": "basic", "principal": user, "credentials": password}))
        for _ in range(2):
            tag, meta, _ = self.reply()
            if tag != SUCCESS:
                raise AssertionError(f"login failed: {meta}")

    def handshake(self):
        self.sock.sendall(b"\x60\x60\xB0\x17" + b"\x00\x00\x04\x05" + b"\0" * 12)
        got = self._read(4)
        if got != b"\x00\x00\x04\x05":
            raise AssertionError(f"handshake answer {got!r}")

    def send(self, *messages):
        data = b"".join(chunked(bytes([0xB0 + len(fields), tag]) + b"".join(pack(f) for f in fields))
                        for tag, *fields in messages)
        self.sock.sendall(data)

    def _read(self, n):
        while len(self.buf) < n:
            try:
                data = self.sock.recv(1 << 16)
            except ConnectionResetError:
                data = b""
            if not data:
                raise Closed()
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        body = b""
        while True:
            (n,) = struct.unpack(">H", self._read(2))
            if n == 0:
                if body:
                    break
                continue  # a keep-alive
            body += self._read(n)
        value, _ = unpack(body, 0)
        return value.tag, value.fields

    def reply(self):
        records = []
        while True:
            tag, value = self.message()
            if tag == RECORD:
                records.append(value[0])
                continue
            meta = value[0] if value else {}
            return tag, meta, records

    def run(self, query, params=None, extra=None, n=-1):
        """RUN and PULL; returns (tag, metadata, records) of whichever failed, else of PULL."""
        self.send((RUN, query, params or {}, extra or {}), (PULL, {"n": n}))
        tag, meta, _ = self.reply()
        second = self.reply()
        if tag != SUCCESS:
            return tag, meta, []
        return second

    def at_eof(self):
        """True once the server closed the connection (any pending bytes are skipped)."""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def http_query(port, statement, params=None, content_type="application/json", body=None,
               user="kiv", password="kiv-test-password"):
    """POSTs to the query endpoint; returns (status, parsed JSON or None)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    try:
        if body is None:
            body = json.dumps({"statement": statement, "parameters": params or {}}).encode()
        auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        conn.request("POST", "/db/system/query/v2", body=body,
                     headers={"Content-Type": content_type, "Authorization": "Basic " + auth})
        resp = conn.getresponse()
        data = resp.read()
        try:
            return resp.status, json.loads(data)
        except ValueError:
            return resp.status, None
    finally:
        conn.close()
