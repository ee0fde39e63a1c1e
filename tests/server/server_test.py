"""Black-box tests of kiv's HTTP server shell: health, route table, banner, interrupt, start-up
failures. Each test starts the real binary on a free loopback port."""

import http.client
import socket
import unittest

from kivtest import Kiv, free_port

RULE = "─" * 66


def box_row(text, visible):
    return "│ " + text + " " * max(0, 64 - visible) + " │"


class Running(unittest.TestCase):
    """Tests against one kiv serving plain HTTP with JSON logs."""

    @classmethod
    def setUpClass(cls):
        cls.kiv = Kiv()
        cls.kiv.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.kiv.interrupt()
        code = cls.kiv.wait()
        cls.kiv.close()
        assert code == 0, code

    def fetch(self, method, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.kiv.port, timeout=30)
        conn.request(method, path)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp, body

    def test_health_answers_every_method(self):
        for method in ("GET", "POST", "HEAD", "DELETE"):
            resp, body = self.fetch(method, "/health")
            self.assertEqual(resp.status, 200, method)
            self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(resp.getheader("Content-Length"), "2")
            self.assertEqual(body, b"" if method == "HEAD" else b"OK", method)

    def test_redirects(self):
        cases = [
            ("/dbms", "/dbms/"),
            ("/map-tiles", "/map-tiles/"),
            ("/api/shared-storage", "/api/shared-storage/"),
            ("/api/shared-storage?x=1", "/api/shared-storage/?x=1"),
            ("/a/../health", "/health"),
            ("//health", "/health"),
            ("/dbms/./local/", "/dbms/local/"),
        ]
        for path, location in cases:
            resp, _ = self.fetch("GET", path)
            self.assertEqual(resp.status, 301, path)
            self.assertEqual(resp.getheader("Location"), location, path)

    def test_final_slash_goes_to_the_front_end(self):
        front, front_body = self.fetch("GET", "/some/page/")
        for path in ("/health/", "/api/deployments/"):
            resp, body = self.fetch("GET", path)
            self.assertNotEqual(body, b"OK", path)
            self.assertEqual(resp.status, front.status, path)
            self.assertEqual(resp.getheader("Content-Type"), front.getheader("Content-Type"))

    def test_prefix_missing_from_raw_path_is_not_found(self):
        for path in ("/%61pi/shared-storage/v1/x", "/dbm%73/local/x", "/map%2Dtiles/1/2/3"):
            resp, body = self.fetch("GET", path)
            self.assertEqual(resp.status, 404, path)
            self.assertEqual(body, b"404 page not found\n", path)

    def test_keep_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.kiv.port, timeout=30)
        for _ in range(3):
            conn.request("GET", "/health")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"OK")
            self.assertIsNone(resp.getheader("Connection"))
        conn.close()

    def test_start_up_records(self):
        records = self.kiv.records()
        listening = [r for r in records if r.get("msg") == "Server listening (HTTP)"]
        self.assertEqual(len(listening), 1, records)
        self.assertEqual(listening[0]["addr"], f":{self.kiv.port}")
        self.assertEqual(listening[0]["component"], "server")
        self.assertEqual(listening[0]["level"], "INFO")


class Banner(unittest.TestCase):

    def run_banner(self, log_format, deployments):
        kiv = Kiv(log_format=log_format, deployments=deployments)
        try:
            kiv.wait_output("Press Ctrl+C to stop.".encode())
            kiv.wait_listening()
            kiv.interrupt()
            self.assertEqual(kiv.wait(), 0)
            return kiv.output_text(), kiv.port
        finally:
            kiv.close()

    def test_plain_banner(self):
        out, port = self.run_banner("json", {"z": "Zeta", "a": "alpha"})
        addr = f"http://localhost:{port}"
        want = "\n".join([
            "",
            "╭" + RULE + "╮",
            box_row("  Orvane Altus Atrium is ready.", 31),
            box_row("", 0),
            box_row(f"  Open {addr} in your browser.", 24 + len(addr)),
            box_row("", 0),
            box_row("  Configured deployments: Zeta, alpha", 37),
            "╰" + RULE + "╯",
            "  Press Ctrl+C to stop.",
            "",
        ]) + "\n"
        self.assertIn(want, out)
        # The banner comes after the listening record.
        self.assertLess(out.index("Server listening (HTTP)"), out.index("╭"))

    def test_coloured_banner_with_json_logs(self):
        # "Pretty" is not exactly "pretty": the logs stay JSON, the banner is coloured.
        out, port = self.run_banner("Pretty", {"local": "Local"})
        green_side = "\x1b[32m│\x1b[0m"
        addr = f"http://localhost:{port}"
        self.assertIn("\x1b[32m╭" + RULE + "╮\x1b[0m\n", out)
        self.assertIn(green_side + " " + f"  Open \x1b[1m{addr}\x1b[0m in your browser." +
                      " " * (64 - 24 - len(addr)) + " " + green_side + "\n", out)
        self.assertIn(green_side + " " + "  Configured deployments: \x1b[1mLocal\x1b[0m" +
                      " " * (64 - 31) + " " + green_side + "\n", out)
        self.assertIn("\x1b[32m╰" + RULE + "╯\x1b[0m\n", out)
        self.assertIn("\x1b[2m  Press Ctrl+C to stop.\x1b[0m\n", out)
        self.assertIn('"msg":"Server listening (HTTP)"', out)

    def test_pretty_logs(self):
        out, _ = self.run_banner("pretty", {"local": "Local"})
        self.assertIn("Server listening (HTTP)", out)
        self.assertNotIn('"msg"', out)
        self.assertIn("\x1b[32m╭", out)


class Shutdown(unittest.TestCase):

    def test_interrupt_during_a_request_lets_it_finish(self):
        kiv = Kiv()
        try:
            kiv.wait_listening()
            slow = socket.create_connection(("127.0.0.1", kiv.port), timeout=30)
            # Half a request: the connection is active until the rest arrives.
            slow.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            # A completed exchange on another connection proves the first bytes were taken in.
            other = http.client.HTTPConnection("127.0.0.1", kiv.port, timeout=30)
            other.request("GET", "/health")
            self.assertEqual(other.getresponse().read(), b"OK")
            kiv.interrupt()
            # The idle keep-alive connection is closed by the shutdown.
            self.assertEqual(other.sock.recv(1), b"")
            other.close()
            kiv.interrupt()  # a second interrupt changes nothing
            # New connections are refused once the listener is closed.
            self.wait_refused(kiv.port)
            self.assertIsNone(kiv.proc.poll())
            slow.sendall(b"\r\n")
            data = b""
            while True:
                chunk = slow.recv(4096)
                if not chunk:
                    break
                data += chunk
            slow.close()
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
            self.assertIn(b"Connection: close\r\n", data)
            self.assertTrue(data.endswith(b"\r\n\r\nOK"), data)
            self.assertEqual(kiv.wait(), 0)
            self.assertNotIn("HTTP server shutdown error", kiv.output_text())
        finally:
            kiv.close()

    def wait_refused(self, port):
        for _ in range(1000):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            except (ConnectionRefusedError, ConnectionResetError):
                # Reset: the connection was still queued when the listener closed.
                return
        self.fail("listener still open")

    def test_interrupt_right_after_the_banner(self):
        kiv = Kiv()
        try:
            kiv.wait_output(b"Press Ctrl+C to stop.")
            kiv.interrupt()
            self.assertEqual(kiv.wait(), 0)
        finally:
            kiv.close()


class StartFailures(unittest.TestCase):

    def test_port_in_use(self):
        port = free_port()
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("", port))
            holder.listen()
            kiv = Kiv(port=port)
            try:
                self.assertEqual(kiv.wait(), 1)
                errors = [r for r in kiv.records() if r["level"] == "ERROR"]
                text = f"listen tcp :{port}: bind: address already in use"
                self.assertEqual([r["msg"] for r in errors],
                                 ["server ListenAndServe error", "Failed to start server"])
                self.assertEqual(errors[0]["error"], text)
                self.assertEqual(errors[0]["component"], "server")
                self.assertEqual(errors[1]["error"], "operation 'server.Start': " + text)
                out = kiv.output_text()
                self.assertLess(out.index("Press Ctrl+C to stop."),
                                out.index("server ListenAndServe error"))
            finally:
                kiv.close()

    def test_invalid_configuration(self):
        kiv = Kiv(extra_env={"KIV_server_port": "not-a-number"})
        try:
            self.assertEqual(kiv.wait(), 1)
            errors = [r for r in kiv.records() if r["level"] == "ERROR"]
            self.assertEqual([r["msg"] for r in errors], ["Failed to load configuration"])
        finally:
            kiv.close()

    def test_https_files_missing(self):
        kiv = Kiv(extra_env={"KIV_server_https_enabled": "true"})
        try:
            self.assertEqual(kiv.wait(), 1)
            errors = [r for r in kiv.records() if r["level"] == "ERROR"]
            self.assertEqual([r["msg"] for r in errors], ["Failed to start server"])
            self.assertTrue(errors[0]["error"].startswith(
                "operation 'server.Start': HTTPS TLS initialization failed: "), errors[0])
        finally:
            kiv.close()


if __name__ == "__main__":
    unittest.main()
