"""Black-box tests of kiv's HTTPS start-up: the certificate and key policy (each failing case ends
the start-up with its text and status 1) and, once the files pass, HTTP/2 and HTTP/1.1 offered
by protocol negotiation. Keys and certificates of every kind are made with openssl at test time."""

import os
import shutil
import subprocess
import tempfile
import unittest

from kivtest import BASE_CONFIG, Kiv


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def https_config(base):
    dep = "  local:\n    name: Local\n    uri: http://127.0.0.1:1\n"
    text = BASE_CONFIG.format(port="PORT", deployments=dep, format="json")
    text = text.replace("{", "{{").replace("}", "}}").replace("PORT", "{port}")
    return text.replace("server:\n", "server:\n  https:\n    enabled: true\n"
                        f"    certificates:\n      baseDirectory: {base}\n") + \
        "mapTiles:\n  enabled: false\n"


class Fixtures:
    """Keys and certificates in one directory: key.pem (PKCS#8), rsa.pem (legacy RSA form),
    enc.pem (encrypted PKCS#8), cert.pem (for key.pem), other.pem (for another key)."""

    def __init__(self, dir):
        self.dir = dir
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", "key.pem", cwd=dir)
        openssl("req", "-x509", "-key", "key.pem", "-days", "2", "-subj", "/CN=localhost",
                "-out", "cert.pem", cwd=dir)
        openssl("genrsa", "-traditional", "-out", "rsa.pem", "2048", cwd=dir)
        openssl("pkcs8", "-topk8", "-in", "key.pem", "-passout", "pass:secret", "-out", "enc.pem",
                cwd=dir)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "other.key", "-days", "2", "-subj", "/CN=other", "-out", "other.pem",
                cwd=dir)

    def install(self, target, key="key.pem", cert="cert.pem", key_mode=0o400):
        os.makedirs(target, exist_ok=True)
        shutil.copy(os.path.join(self.dir, cert), os.path.join(target, "public.crt"))
        shutil.copy(os.path.join(self.dir, key), os.path.join(target, "private.key"))
        os.chmod(os.path.join(target, "private.key"), key_mode)


class HTTPS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.fixtures = Fixtures(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, name, **install):
        base = os.path.join(self.tmp.name, name)
        self.fixtures.install(base, **install)
        return Kiv(config=https_config(base)), base

    def test_policy_failures_end_start_up(self):
        cases = [
            ("mode", {"key_mode": 0o644}, "has insecure permissions 0644: must be 0400"),
            ("legacy", {"key": "rsa.pem"},
             'uses legacy PEM type "RSA PRIVATE KEY": PKCS#8 required (BEGIN PRIVATE KEY); '
             "convert with: openssl pkcs8 -topk8 -nocrypt -in "),
            ("encrypted", {"key": "enc.pem"}, "is encrypted PKCS#8: provide an unencrypted"),
            ("mismatch", {"cert": "other.pem"}, "failed to load TLS certificate pair from "),
        ]
        for name, install, text in cases:
            with self.subTest(name):
                kiv, base = self.start(name, **install)
                try:
                    self.assertEqual(kiv.wait(), 1)
                    failed = [r for r in kiv.records() if r.get("msg") == "Failed to start server"]
                    self.assertEqual(len(failed), 1, kiv.output_text())
                    self.assertIn("HTTPS TLS initialization failed: ", failed[0]["error"])
                    self.assertIn(text, failed[0]["error"])
                    self.assertEqual(sorted(os.listdir(base)), ["private.key", "public.crt"])
                finally:
                    kiv.close()

    def test_missing_base_directory(self):
        base = os.path.join(self.tmp.name, "absent")
        kiv = Kiv(config=https_config(base))
        try:
            self.assertEqual(kiv.wait(), 1)
            self.assertIn(f"HTTPS certificate base directory does not exist: {base}",
                          kiv.output_text())
        finally:
            kiv.close()

    def test_serves_h2_and_http11(self):
        kiv, base = self.start("good")
        try:
            kiv.wait_listening()
            listening = [r for r in kiv.records() if r.get("msg") == "Server listening (HTTPS)"]
            self.assertEqual(listening[0]["cert"], os.path.join(base, "public.crt"))
            url = f"https://127.0.0.1:{kiv.port}"
            for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
                out = subprocess.run(
                    ["curl", "-sk", flag, "--max-time", "20", "-w", " %{http_version}",
                     url + "/health"], capture_output=True, text=True)
                self.assertEqual(out.stdout, "OK " + version, out.stderr)
            out = subprocess.run(["curl", "-sk", "--http2", "--max-time", "20", "-o", "/dev/null",
                                  "-w", "%{http_version} %{http_code}", url + "/api/deployments"],
                                 capture_output=True, text=True)
            self.assertEqual(out.stdout, "2 200")
            # Plain HTTP is not spoken on the TLS port.
            out = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                                  "%{http_code}", f"http://127.0.0.1:{kiv.port}/health"],
                                 capture_output=True, text=True)
            self.assertNotEqual(out.stdout, "200")
        finally:
            kiv.interrupt()
            code = kiv.wait()
            kiv.close()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
