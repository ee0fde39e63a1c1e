"""Hostile statements, messages and clients against the real graphd: each gets a clear error or a
closed connection, graphd stays up and serves the next client, and no wait, memory or log damage
goes unbounded."""

import os
import re
import socket
import struct
import time
import unittest

from graphdpeer import (BEGIN, COMMIT, FAILURE, IGNORED, PULL, RUN, SUCCESS, Bolt, Closed, Graphd,
                        Raw, Struct, chunked, http_query, pack, sanitized)
from peers import post_while_reading, raise_fd_limit

DEEP = 20000  # operators in a chain: far past any nesting a statement needs

# (name, statement, parameters, the FAILURE code it must give; None: any ClientError).
STATEMENTS = [
    ("YIELD of a missing column with RETURN", "SHOW DATABASES YIELD nosuch RETURN nosuch", {},
     "Orv.ClientError.Statement.SyntaxError"),
    ("YIELD of the current user's missing column", "SHOW CURRENT USER YIELD x RETURN x", {},
     "Orv.ClientError.Statement.SyntaxError"),
    ("a chain of +", "RETURN " + " + ".join(["1"] * DEEP), {}, None),
    ("a chain of *", "RETURN " + " * ".join(["1"] * DEEP), {}, None),
    ("a chain of unary -", "RETURN " + "- " * DEEP + "1", {}, None),
    ("a chain of NOT", "RETURN " + "NOT " * DEEP + "true", {}, None),
    ("a chain of AND", "RETURN " + " AND ".join(["true"] * DEEP), {}, None),
    ("a chain of OR", "RETURN " + " OR ".join(["false"] * DEEP), {}, None),
    ("a chain of comparisons", "RETURN " + " < ".join(["1"] * DEEP), {}, None),
    ("a chain of property reads", "WITH {a: 1} AS x RETURN x" + ".a" * DEEP, {}, None),
    ("a chain of subscripts", "WITH [1] AS x RETURN x" + "[0]" * DEEP, {}, None),
    ("nested parentheses", "RETURN " + "(" * DEEP + "1" + ")" * DEEP, {}, None),
    ("nested lists", "RETURN " + "[" * DEEP + "]" * DEEP, {}, None),
    ("nested maps", "RETURN " + "{a: " * DEEP + "1" + "}" * DEEP, {}, None),
    ("nested CASE", "RETURN " + "CASE WHEN true THEN " * DEEP + "1" + " END" * DEEP, {}, None),
    ("a NUL inside the statement", "RETURN 1 AS a\0, 2 AS b", {}, None),
    ("an integer dynamic label", "MATCH (n:$($l)) RETURN n", {"l": 1},
     "Orv.ClientError.Statement.TypeError"),
    ("an unknown language version", "CYPHER 25 RETURN 1", {}, None),
]

# Cases that only Bolt can carry.
BOLT_STATEMENTS = [
    ("a statement that is not UTF-8", Raw(b"RETURN '\xff\xfe'"), {}, None),
    ("a text parameter that is not UTF-8", "RETURN $p", {"p": Raw(b"\xc3\x28")}, None),
    ("a date-time parameter in an unknown zone", "RETURN $t",
     {"t": Struct(0x69, [0, 0, "Nowhere/Land"])}, None),
]


def create_database(port, name="kiv"):
    c = Bolt(port)
    tag, meta, _ = c.run("CREATE DATABASE $name IF NOT EXISTS WAIT", {"name": name})
    c.close()
    assert tag == SUCCESS, meta


def serves(test, graphd):
    """graphd is up and a new client's statement runs."""
    test.assertTrue(graphd.alive(), graphd.output()[-2000:])
    c = Bolt(graphd.bolt_port)
    tag, meta, records = c.run("RETURN 1 AS one")
    c.close()
    test.assertEqual((tag, records), (SUCCESS, [[1]]), meta)


def assert_failure(test, tag, meta, code):
    test.assertEqual(tag, FAILURE, meta)
    if code is None:
        test.assertTrue(meta.get("code", "").startswith("Orv.ClientError."), meta)
    else:
        test.assertEqual(meta.get("code"), code, meta)


class Statements(unittest.TestCase):
    """One server; every statement of the table over Bolt and over the HTTP endpoint."""

    @classmethod
    def setUpClass(cls):
        cls.graphd = Graphd().start()
        create_database(cls.graphd.bolt_port)

    @classmethod
    def tearDownClass(cls):
        cls.graphd.close()

    def test_hostile_statements_over_bolt(self):
        for name, statement, params, code in STATEMENTS + BOLT_STATEMENTS:
            with self.subTest(name):
                c = Bolt(self.graphd.bolt_port)
                tag, meta, _ = c.run(statement, params)
                assert_failure(self, tag, meta, code)
                c.close()
                serves(self, self.graphd)

    def test_hostile_statements_over_http(self):
        for name, statement, params, code in STATEMENTS:
            with self.subTest(name):
                status, body = http_query(self.graphd.http_port, statement, params)
                self.assertEqual(status, 400, body)
                got = body["errors"][0]["code"]
                if code is None:
                    self.assertTrue(got.startswith("Orv.ClientError."), body)
                else:
                    self.assertEqual(got, code)
                serves(self, self.graphd)

    def test_http_requests_that_are_not_json(self):
        port = self.graphd.http_port
        status, _ = http_query(port, "RETURN 1", content_type="text/plain")
        self.assertEqual(status, 415)
        status, _ = http_query(port, None, body=b'{"statement": "RETURN \'\xff\'"}')
        self.assertEqual(status, 400)
        serves(self, self.graphd)

    def test_values_at_the_edges(self):
        c = Bolt(self.graphd.bolt_port)
        tag, meta, records = c.run("RETURN -9223372036854775808 AS n")
        self.assertEqual((tag, records), (SUCCESS, [[-(1 << 63)]]), meta)
        # A long pattern walks its steps one by one, over a node that matches every one of them.
        tag, meta, _ = c.run("CREATE (:Loop)", extra={"db": "kiv"})
        self.assertEqual(tag, SUCCESS, meta)
        tag, meta, records = c.run("MATCH (a:Loop)" + "-[*0..1]->()" * DEEP + " RETURN 1 AS one",
                                   extra={"db": "kiv"})
        self.assertIn(tag, (SUCCESS, FAILURE), meta)
        if tag == FAILURE:
            assert_failure(self, tag, meta, None)
        c.close()
        serves(self, self.graphd)

    def test_long_variable_length_walk(self):
        c = Bolt(self.graphd.bolt_port)
        nodes = 3000
        for statement, params in (
                ("CREATE INDEX chain_i FOR (n:Chain) ON (n.i)", {}),
                ("FOREACH (i IN $ids | CREATE (:Chain {i: i}))", {"ids": list(range(nodes))}),
                ("MATCH (a:Chain), (b:Chain) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)", {})):
            tag, meta, _ = c.run(statement, params, extra={"db": "kiv"})
            self.assertEqual(tag, SUCCESS, meta)
        tag, meta, records = c.run("MATCH (:Chain {i: 0})-[*]->(b) RETURN b.i",
                                   extra={"db": "kiv"})
        self.assertEqual((tag, len(records)), (SUCCESS, nodes - 1), meta)
        c.close()

    def test_read_only_user_cannot_write(self):
        c = Bolt(self.graphd.bolt_port, user="alice", password="alice-test-password")
        tag, meta, _ = c.run("CREATE (:Probe)", extra={"db": "kiv"})
        assert_failure(self, tag, meta, "Orv.ClientError.Security.Forbidden")
        tag, meta, _ = c.run("MATCH (n:Probe) RETURN n", extra={"db": "kiv"})
        self.assertEqual(tag, IGNORED, meta)  # the connection is failed until RESET
        c.close()

    def test_message_over_the_limit_after_login(self):
        c = Bolt(self.graphd.bolt_port)
        statement = "RETURN $p"
        big = "x" * (65 << 20)
        try:
            c.sock.sendall(chunked(bytes([0xB3, RUN]) + pack(statement) + pack({"p": big}) +
                                   pack({})))
        except (BrokenPipeError, ConnectionResetError):
            pass
        tag, meta, _ = c.reply()
        self.assertEqual(tag, FAILURE, meta)
        self.assertTrue(c.at_eof())
        c.close()
        serves(self, self.graphd)


class StatementCache(unittest.TestCase):
    def test_large_statements_do_not_stay_resident(self):
        graphd = Graphd().start()
        try:
            before = graphd.status("VmRSS")
            for i in range(40):  # 320 MiB of distinct statements, more than the cache holds
                c = Bolt(graphd.bolt_port)
                tag, meta, _ = c.run(f"RETURN '{i:03d}" + "x" * (8 << 20) + "' AS s")
                self.assertEqual(tag, SUCCESS, meta)
                c.close()
            self.assertLess(graphd.status("VmRSS") - before, 200 << 10)
        finally:
            graphd.close()


class FrontDoors(unittest.TestCase):
    """Clients that never log in."""

    # Out of descriptors, the undefined-behaviour sanitizer cannot probe memory (it needs a
    # pipe), so its check of every new thread's first virtual call fails and stops the process.
    @unittest.skipIf(sanitized(), "the sanitizers need descriptors of their own")
    def test_descriptors_run_out_and_come_back(self):
        raise_fd_limit()
        graphd = Graphd("max_connections: 5000\nhandshake_timeout: 120s\n", nofile=1024).start()
        try:
            idle = []
            for _ in range(1100):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", graphd.bolt_port))
                idle.append(s)
            self.assertIsNotNone(graphd.wait_output(re.compile(rb"Too many open files")))
            # Once the burst is gone, the acceptor that ran out of descriptors serves again.
            for s in idle:
                s.close()
            serves(self, graphd)
        finally:
            graphd.close()

    def test_large_message_before_hello(self):
        graphd = Graphd().start()
        try:
            before = graphd.status("VmHWM")
            for _ in range(4):
                c = Bolt(graphd.bolt_port, login=False)
                c.handshake()
                message = chunked(bytes([0xB3, RUN]) + pack("RETURN 1") +
                                  pack({"p": "x" * (60 << 20)}) + pack({}))
                try:
                    c.sock.sendall(message)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                try:
                    tag, meta, _ = c.reply()
                    self.assertEqual(tag, FAILURE, meta)
                except Closed:
                    pass
                self.assertTrue(c.at_eof())
                c.close()
            # Nor does the HTTP listener take in a body larger than the endpoint accepts.
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", graphd.http_port), timeout=30)
                size = 60 << 20
                head = ("POST /db/system/query/v2 HTTP/1.1\r\nHost: graphd\r\n"
                        "Content-Type: application/json\r\nAuthorization: Basic a2l2Om5v\r\n"
                        f"Content-Length: {size}\r\n\r\n").encode()
                self.assertEqual(post_while_reading(s, head + b"x" * size), 413)
                s.close()
            # Only the small messages a client may send before its login were ever held.
            self.assertLess(graphd.status("VmHWM") - before, 8 << 10)
            serves(self, graphd)
        finally:
            graphd.close()


class SlowClients(unittest.TestCase):
    """Clients that stall or drip at each step are cut off by that step's limit."""

    def test_stalled_and_dripping_clients_are_closed(self):
        graphd = Graphd("handshake_timeout: 1s\nauth_timeout: 2s\nread_timeout: 1s\n").start()
        try:
            def connected():
                return Bolt(graphd.bolt_port, login=False)

            def half_handshake():
                c = connected()
                c.sock.sendall(b"\x60\x60\xB0\x17\x00\x00")
                return c

            def no_hello():
                c = connected()
                c.handshake()
                return c

            def no_logon():
                c = no_hello()
                c.send((0x01, {"user_agent": "kiv-hostile/1"}))
                self.assertEqual(c.reply()[0], SUCCESS)
                return c

            def half_message():
                c = Bolt(graphd.bolt_port)
                c.sock.sendall(b"\x00\x10\xB3")
                return c

            cases = [("nothing sent", connected), ("half a handshake", half_handshake),
                     ("no HELLO", no_hello), ("no LOGON", no_logon),
                     ("half a message", half_message)]
            clients = [(name, make()) for name, make in cases]
            for name, c in clients:
                with self.subTest(name):
                    self.assertTrue(c.at_eof())
                c.close()
            # One byte at a time, each well within the read limit: the message as a whole is not.
            c = Bolt(graphd.bolt_port)
            message = chunked(bytes([0xB3, RUN]) + pack("RETURN 1") + pack({}) + pack({}))
            closed = False
            deadline = time.monotonic() + 30
            for byte in message * 100:
                if time.monotonic() > deadline:
                    break
                try:
                    c.sock.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.2)  # the client's pace, not synchronisation
            c.close()
            self.assertTrue(closed, "a dripping client was never cut off")
            serves(self, graphd)
        finally:
            graphd.close()

    def test_connections_past_the_limit_are_closed(self):
        graphd = Graphd("max_connections: 3\n").start()
        try:
            held = [Bolt(graphd.bolt_port) for _ in range(3)]
            extra = Bolt(graphd.bolt_port, login=False)
            self.assertTrue(extra.at_eof())
            extra.close()
            held.pop().close()
            # The closed connection's place is free once its session has ended.
            deadline = time.monotonic() + 30
            while True:
                try:
                    serves(self, graphd)
                    break
                except Closed:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)  # polling for the session's end
            for c in held:
                c.close()
        finally:
            graphd.close()

    def test_http_request_that_stalls_is_closed(self):
        graphd = Graphd("read_timeout: 1s\n").start()
        try:
            s = socket.create_connection(("127.0.0.1", graphd.http_port), timeout=30)
            s.sendall(b"POST /db/system/query/v2 HTTP/1.1\r\nHost: graphd\r\n")
            try:
                data = s.recv(4096)
                while data:
                    data = s.recv(4096)
            except ConnectionResetError:
                pass
            s.close()  # a time-out of the read above fails the test
            status, body = http_query(graphd.http_port, "RETURN 1 AS one")
            self.assertEqual(status, 202, body)
        finally:
            graphd.close()


class Transactions(unittest.TestCase):
    """A client that opens a transaction and falls silent."""

    @classmethod
    def setUpClass(cls):
        cls.graphd = Graphd("transaction_timeout: 2s\n").start()
        create_database(cls.graphd.bolt_port)

    @classmethod
    def tearDownClass(cls):
        cls.graphd.close()

    def count(self, label):
        c = Bolt(self.graphd.bolt_port)
        tag, meta, records = c.run(f"MATCH (n:{label}) RETURN n", extra={"db": "kiv"})
        c.close()
        self.assertEqual(tag, SUCCESS, meta)
        return len(records)

    def test_idle_writer_is_rolled_back_at_its_time_out(self):
        idle = Bolt(self.graphd.bolt_port)
        idle.send((BEGIN, {"db": "kiv"}), (RUN, "CREATE (:Idle)", {}, {}), (PULL, {"n": -1}))
        for _ in range(3):
            tag, meta, _ = idle.reply()
            self.assertEqual(tag, SUCCESS, meta)
        # Another writer and a reader wait for the idle transaction's time-out, not for ever.
        for statement in ("CREATE (:Other)", "MATCH (n) RETURN n"):
            c = Bolt(self.graphd.bolt_port)
            tag, meta, _ = c.run(statement, extra={"db": "kiv", "tx_timeout": 60000})
            self.assertEqual(tag, SUCCESS, meta)
            c.close()
        tag, meta, _ = idle.run("RETURN 1")
        self.assertEqual(tag, FAILURE)
        self.assertIn("Transaction", meta.get("code", ""), meta)
        idle.close()
        self.assertEqual(self.count("Idle"), 0)

    def test_idle_reader_does_not_hold_writers(self):
        idle = Bolt(self.graphd.bolt_port)
        idle.send((BEGIN, {"db": "kiv", "tx_timeout": 600000}),
                  (RUN, "MATCH (n) RETURN n", {}, {}), (PULL, {"n": -1}))
        for _ in range(3):
            tag, meta, _ = idle.reply()
            self.assertEqual(tag, SUCCESS, meta)
        # The writer's own limit is far shorter than the reader's: it must not wait for it.
        c = Bolt(self.graphd.bolt_port)
        tag, meta, _ = c.run("CREATE (:AfterReader)", extra={"db": "kiv", "tx_timeout": 10000})
        self.assertEqual(tag, SUCCESS, meta)
        c.close()
        idle.close()

    def test_partly_read_result_holds_writers_to_its_time_out(self):
        c = Bolt(self.graphd.bolt_port)
        tag, meta, _ = c.run("FOREACH (i IN $ids | CREATE (:Row {i: i}))", {"ids": list(range(50))},
                             extra={"db": "kiv"})
        self.assertEqual(tag, SUCCESS, meta)
        c.close()
        reader = Bolt(self.graphd.bolt_port)
        reader.send((BEGIN, {"db": "kiv"}), (RUN, "MATCH (n:Row) RETURN n.i", {}, {}),
                    (PULL, {"n": 1}))
        for _ in range(3):
            tag, meta, _ = reader.reply()
            self.assertEqual(tag, SUCCESS, meta)
        self.assertTrue(meta.get("has_more"), meta)
        # The result still being read keeps the graph as it was; the writer proceeds once the
        # reader's transaction reaches its time-out.
        c = Bolt(self.graphd.bolt_port)
        tag, meta, _ = c.run("MATCH (n:Row) DETACH DELETE n", extra={"db": "kiv",
                                                                     "tx_timeout": 60000})
        self.assertEqual(tag, SUCCESS, meta)
        c.close()
        tag, meta, _ = reader.run("RETURN 1")
        self.assertEqual(tag, FAILURE, meta)
        reader.close()


class StoppedStatements(unittest.TestCase):
    """Statements past the memory budget, and one whose client leaves."""

    NODES = 300

    @classmethod
    def setUpClass(cls):
        cls.graphd = Graphd(f"statement_memory: {256 << 20}\n").start()
        create_database(cls.graphd.bolt_port)
        c = Bolt(cls.graphd.bolt_port)
        tag, meta, _ = c.run("FOREACH (i IN $ids | CREATE (:P {i: i}))",
                             {"ids": list(range(cls.NODES))}, extra={"db": "kiv"})
        c.close()
        assert tag == SUCCESS, meta

    @classmethod
    def tearDownClass(cls):
        cls.graphd.close()

    def test_cartesian_products_over_the_budget(self):
        cases = [
            ("sorted", "MATCH (a:P), (b:P), (c:P) RETURN a.i, b.i, c.i ORDER BY a.i"),
            ("streamed, pulled whole", "MATCH (a:P), (b:P), (c:P) RETURN a, b, c"),
        ]
        for name, statement in cases:
            with self.subTest(name):
                c = Bolt(self.graphd.bolt_port)
                tag, meta, _ = c.run(statement, extra={"db": "kiv"})
                self.assertEqual(tag, FAILURE, meta)
                self.assertTrue(meta.get("code", "").startswith("Orv.TransientError."), meta)
                c.close()
                serves(self, self.graphd)

    def test_streamed_rows_arrive_before_the_product_is_built(self):
        c = Bolt(self.graphd.bolt_port)
        c.send((RUN, "MATCH (a:P), (b:P), (c:P) RETURN a.i, b.i, c.i", {}, {"db": "kiv"}),
               (PULL, {"n": 1000}))
        tag, meta, _ = c.reply()
        self.assertEqual(tag, SUCCESS, meta)
        tag, meta, records = c.reply()
        self.assertEqual((tag, len(records), meta.get("has_more")), (SUCCESS, 1000, True), meta)
        c.close()
        serves(self, self.graphd)

    def test_client_that_leaves_stops_its_statement(self):
        # No row passes the filter, and each takes a hundred comparisons: work for far longer
        # than the wait below, all in the server, without growing memory.
        c = Bolt(self.graphd.bolt_port)
        start = self.graphd.cpu_seconds()
        c.send((RUN, "MATCH (a:P), (b:P), (c:P) WHERE any(x IN $neg WHERE x = a.i + b.i + c.i) "
                     "RETURN a.i", {"neg": list(range(-100, 0))}, {"db": "kiv"}),
               (PULL, {"n": 1000}))
        deadline = time.monotonic() + 60
        while self.graphd.cpu_seconds() - start < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)  # polling for the statement to be under way
        c.close()
        self.assertTrue(self.graphd.wait_idle(timeout=60), "the statement went on running")
        serves(self, self.graphd)


class Log(unittest.TestCase):
    """What a data directory's log acknowledges, and how start-up treats a damaged one."""

    def test_commit_over_the_record_limit_changes_nothing(self):
        graphd = Graphd(data=True).start()
        try:
            create_database(graphd.bolt_port)
            c = Bolt(graphd.bolt_port)
            c.send((BEGIN, {"db": "kiv"}),
                   (RUN, "FOREACH (i IN $ids | CREATE (:Big {i: i, s: $s}))",
                    {"ids": list(range(270)), "s": "x" * (1 << 20)}, {}),
                   (PULL, {"n": -1}), (COMMIT,))
            for _ in range(3):
                tag, meta, _ = c.reply()
                self.assertEqual(tag, SUCCESS, meta)
            tag, meta, _ = c.reply()
            assert_failure(self, tag, meta, None)
            c.close()
            c = Bolt(graphd.bolt_port)
            tag, meta, records = c.run("MATCH (b:Big) RETURN b.i", extra={"db": "kiv"})
            self.assertEqual((tag, records), (SUCCESS, []), meta)
            tag, meta, _ = c.run("CREATE (:Small)", extra={"db": "kiv"})
            self.assertEqual(tag, SUCCESS, meta)
            c.close()
            graphd.stop()
            again = Graphd(data=True, directory=graphd.dir).start()
            c = Bolt(again.bolt_port)
            for statement in ("MATCH (n) RETURN 1 AS one", "MATCH (n:Small) RETURN 1 AS one"):
                tag, meta, records = c.run(statement, extra={"db": "kiv"})
                self.assertEqual((tag, records), (SUCCESS, [[1]]), meta)
            c.close()
            again.stop()
        finally:
            graphd.dir.cleanup()

    def test_damage_before_the_end_stops_start_up(self):
        graphd = Graphd(data=True).start()
        try:
            create_database(graphd.bolt_port)
            c = Bolt(graphd.bolt_port)
            for i in range(3):
                tag, meta, _ = c.run("CREATE (:Doc {i: $i})", {"i": i}, extra={"db": "kiv"})
                self.assertEqual(tag, SUCCESS, meta)
            c.close()
            self.assertEqual(graphd.stop(), 0)
            log = os.path.join(graphd.data_dir, "graphd.log")
            with open(log, "rb") as f:
                good = f.read()
            # A torn last record is cut away and everything before it kept. The file runs on in
            # zeros past its records ([u32 length][u32 crc][payload], little-endian), so the
            # torn record goes where the records end.
            end = 0
            while end + 8 <= len(good) and struct.unpack_from("<I", good, end)[0] > 0:
                end += 8 + struct.unpack_from("<I", good, end)[0]
            with open(log, "r+b") as f:
                f.seek(end)
                f.write(b"\x40\x00\x00\x00\x01\x02")
            again = Graphd(data=True, directory=graphd.dir).start()
            c = Bolt(again.bolt_port)
            tag, meta, records = c.run("MATCH (d:Doc) RETURN d.i", extra={"db": "kiv"})
            self.assertEqual((tag, sorted(records)), (SUCCESS, [[0], [1], [2]]), meta)
            c.close()
            self.assertEqual(again.stop(), 0)
            # A flipped byte inside the first record, with whole records after it.
            damaged = bytearray(good)
            damaged[10] ^= 0xFF
            with open(log, "wb") as f:
                f.write(damaged)
            broken = Graphd(data=True, directory=graphd.dir)
            self.assertNotEqual(broken.proc.wait(60), 0)
            broken.stop()
            out = broken.output().decode("utf-8", "replace")
            self.assertIn("graphd.log", out)
            self.assertIn("offset", out)
            with open(log, "rb") as f:
                self.assertEqual(f.read(), bytes(damaged))  # left for the operator to look at
        finally:
            graphd.dir.cleanup()


if __name__ == "__main__":
    unittest.main()
