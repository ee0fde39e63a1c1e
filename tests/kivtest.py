"""Helpers for black-box tests: a temporary configuration, a free loopback port, and the real kiv
process with its output collected."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

KIV = os.environ.get("KIV_BINARY", "kiv")

BASE_CONFIG = """\
version: 1
kind: orvane-altus-atrium-config
server:
  port: {port}
assetStore:
  default:
    uri: bolt://localhost:7687
    database: kiv
    authentication:
      none: {{}}
orvaneDeployments:
{deployments}
logs:
  level: info
  format: {format}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen_loopback(serve, backlog=16):
    """A socket listening on a free loopback port. Each connection it accepts is handed to
    serve(conn) on a thread of its own, until the socket is closed."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock

def collect(stream, out, cv):
    """Appends what stream gives to the bytearray out until its end, waking cv's waiters at each
    piece and once more at the end."""
    for chunk in iter(lambda: stream.read1(4096), b""):
        with cv:
            out += chunk
            cv.notify_all()
    with cv:
        cv.notify_all()


class Kiv:
    """One kiv process in a temporary working directory with config.yaml."""

    def __init__(self, port=None, log_format="json", deployments=None, extra_env=None, config=None,
                 files=None):
        """`config` replaces the whole configuration (a format string with {port}); `files` maps
        paths below the working directory to their contents. The front end's static/index.html
        is written unless `files` brings its own."""
        self.port = port or free_port()
        deployments = deployments or {"local": "Local"}
        dep_text = "".join(
            f"  {i}:\n    name: {n}\n    uri: http://127.0.0.1:1\n" for i, n in deployments.items())
        self.dir = tempfile.TemporaryDirectory()
        files = dict(files or {})
        files.setdefault("static/index.html", "<!doctype html><title>kiv</title>\n")
        for rel, contents in files.items():
            path = os.path.join(self.dir.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(contents.encode() if isinstance(contents, str) else contents)
        with open(os.path.join(self.dir.name, "config.yaml"), "w") as f:
            if config is not None:
                f.write(config.format(port=self.port))
            else:
                f.write(BASE_CONFIG.format(port=self.port, deployments=dep_text, format=log_format))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
        env.update(extra_env or {})
        self.proc = subprocess.Popen([KIV], cwd=self.dir.name, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out = bytearray()
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=collect, args=(self.proc.stdout, self._out, self._cv),
                                        daemon=True)
        self._reader.start()
        self._err = b""
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read_err(self):
        self._err = self.proc.stderr.read()

    def wait_output(self, text, timeout=30):
        """Blocks until standard output contains text (bytes); fails after timeout."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while text not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"{text!r} not in output: {bytes(self._out)!r}")
                self._cv.wait(left)

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)  # polling for the listener, not synchronising with it
        raise AssertionError("kiv did not start listening: " + self.output_text())

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        self._err_reader.join(timeout)
        return code

    def output(self):
        with self._cv:
            return bytes(self._out)

    def output_text(self):
        return self.output().decode("utf-8", "replace")

    def stderr_text(self):
        return self._err.decode("utf-8", "replace")

    def records(self):
        """The JSON log records on standard output."""
        out = []
        for line in self.output_text().splitlines():
            if line.startswith("{"):
                out.append(json.loads(line))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()

