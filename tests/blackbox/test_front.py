"""The HTTP front against hostile clients: slowloris and idle connections, connection caps, the
descriptor limit, oversized fields and transfer codings that would frame a body differently
from a proxy in front. Throughout, /health keeps answering."""
import os
import resource
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from harness import Service, config_with, create_database  # noqa: E402

DB = "bb_front"
# The front's settings are read from the file; tests set them through these references.
CONFIG = config_with("""\
  header_timeout_seconds: ${HEADER_TIMEOUT:-10}
  idle_timeout_seconds: ${IDLE_TIMEOUT:-60}
  max_connections: ${MAX_CONNECTIONS:-10000}
  max_connections_per_ip: ${MAX_CONNECTIONS_PER_IP:-0}
""")
HEALTH = b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"


def setUpModule():
    create_database(DB)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 8192):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def connect(port, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def health(port, timeout=5.0):
    """Status of GET /health on a new connection, 0 when there was no answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(HEALTH)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return 0
                data += chunk
            return int(data[9:12])
    except OSError:
        return 0


def read_all(s):
    """Everything the server sends until it closes; None when it keeps the connection open."""
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class FrontTest(unittest.TestCase):
    def start(self, **env):
        svc = Service(DB, env=env, config_text=CONFIG)
        self.addCleanup(svc.stop)
        svc.wait_ready()
        return svc

    def test_slow_and_idle_clients_are_dropped_and_health_answers(self):
        svc = self.start(HEADER_TIMEOUT="2", IDLE_TIMEOUT="2")
        baseline = open_fds(svc.proc.pid)
        slow = [connect(svc.port) for _ in range(300)]
        idle = [connect(svc.port) for _ in range(1000)]
        kept = connect(svc.port)  # served once, then idle between requests
        kept.sendall(HEALTH)
        self.assertIn(b"200 OK", kept.recv(4096))
        stop = threading.Event()

        def dribble():
            for i in range(40):
                if stop.is_set():
                    return
                for s in slow:
                    try:
                        s.send(b"GET /health HTTP/1.1\r\nX: "[i:i + 1] or b"a")
                    except OSError:
                        pass
                time.sleep(0.1)

        t = threading.Thread(target=dribble)
        t.start()
        try:
            # While the probes hold their connections, /health keeps answering.
            for _ in range(10):
                self.assertEqual(health(svc.port), 200)
                time.sleep(0.1)
        finally:
            stop.set()
            t.join()
        # A started request that does not complete in time is answered 408; connections that
        # sent nothing, and kept-alive ones resting too long, are closed.
        for s in slow[:20]:
            s.settimeout(10)
            self.assertIn(b" 408 ", read_all(s))
        for s in idle[:20] + [kept]:
            s.settimeout(10)
            self.assertEqual(read_all(s), b"")
        for s in slow + idle + [kept]:
            s.close()
        self.assertEqual(health(svc.port), 200)
        # Descriptors go back to where they were.
        deadline = time.time() + 10
        while open_fds(svc.proc.pid) > baseline + 10 and time.time() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(open_fds(svc.proc.pid), baseline + 10)

    def test_connections_beyond_the_cap_are_closed_at_once(self):
        """Every place is taken by a request past its head (a body on its way), so nobody gives
        way to the newcomer."""
        svc = self.start(MAX_CONNECTIONS="50")
        held = [connect(svc.port) for _ in range(50)]
        for s in held[:3]:
            s.sendall(HEALTH)
            self.assertIn(b"200 OK", s.recv(4096))
        for s in held:
            s.sendall(b"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab")
        time.sleep(0.2)
        over = connect(svc.port)
        over.settimeout(5)
        self.assertEqual(read_all(over), b"", "closed without an answer")
        for s in held:
            s.close()
        deadline = time.time() + 10
        while health(svc.port, timeout=1) != 200 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(health(svc.port), 200)

    def test_fields_too_long_and_foreign_transfer_codings_are_refused_and_closed(self):
        svc = self.start()
        smuggled = b"3\r\nabc\r\n0\r\n\r\n" + HEALTH
        # extra head lines, status; the bytes behind a refused head are never answered
        cases = [
            (b"X-Big: " + b"a" * 65536 + b"\r\n", 431),
            (b"X-Big: " + b"a" * 1000000 + b"\r\n", 431),
            (b"Transfer-Encoding: xchunked\r\n", 400),
            (b"Transfer-Encoding: identity\r\n", 400),
            (b"Transfer-Encoding: chunked, identity\r\n", 400),
            (b"Transfer-Encoding: gzip, chunked\r\n", 501),
        ]
        for extra, status in cases:
            with self.subTest(extra=extra[:40]):
                s = connect(svc.port)
                s.sendall(b"POST /health HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n" + smuggled)
                answer = read_all(s)
                s.close()
                self.assertIsNotNone(answer, "the connection is closed")
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:80])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
        self.assertEqual(health(svc.port), 200)
        self.assertFalse([l for l in svc.stderr if "network thread" in l], svc.stderr)

    def hold(self, port, sources, count):
        """count connections from each source address, each with half a head sent; those the
        service closed at once are left out."""
        held = []
        for source in sources:
            for _ in range(count):
                s = connect(port, source)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n")
                held.append(s)
        time.sleep(0.5)
        open_ones = []
        for s in held:
            s.setblocking(False)
            try:
                closed = s.recv(1) == b""
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            s.setblocking(True)
            (s.close() if closed else open_ones.append(s))
        return open_ones

    def test_health_answers_while_addresses_hold_half_sent_heads(self):
        """At a descriptor limit of 512 the service takes 384 connections. One address holding
        all it may (100) leaves room for everyone else; four addresses doing so together fill the
        cap, and then new clients take the places of the oldest half-sent heads."""
        env = dict(HEADER_TIMEOUT="60", MAX_CONNECTIONS_PER_IP="100")
        svc = Service(DB, env=env, config_text=CONFIG, nofile=512)
        self.addCleanup(svc.stop)
        svc.wait_ready()
        # holders, connections opened by each, connections still open, /health answers needed
        cases = [(["127.0.0.2"], 500, 100), (["127.0.0.%d" % i for i in range(2, 6)], 100, None)]
        for sources, each, still_open in cases:
            with self.subTest(holders=len(sources)):
                held = self.hold(svc.port, sources, each)
                try:
                    if still_open is not None:
                        self.assertEqual(len(held), still_open)
                    answered = sum(health(svc.port, timeout=2) == 200 for _ in range(200))
                    print("\n/health answered %d of 200 while %d addresses held %d connections"
                          % (answered, len(sources), len(held)), file=sys.stderr)
                    self.assertGreaterEqual(answered, 198)
                finally:
                    for s in held:
                        s.close()

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        """The measured failure: a soft limit of 1024 and 1100 half-sent headers silenced the
        service. The limit is raised at start, so they no longer do."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4096:
            self.skipTest("hard descriptor limit below 4096")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            svc = Service(DB, config_text=CONFIG)  # inherits the low soft limit
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.addCleanup(svc.stop)
        svc.wait_ready()
        with open("/proc/%d/limits" % svc.proc.pid) as f:
            line = [l for l in f if l.startswith("Max open files")][0].split()
        self.assertEqual(int(line[3]), hard, line)
        half = []
        for _ in range(1100):
            s = connect(svc.port)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n")
            half.append(s)
        try:
            self.assertEqual(health(svc.port), 200)
        finally:
            for s in half:
                s.close()


if __name__ == "__main__":
    unittest.main()
