"""The HTTP front against hostile clients: slowloris and idle connections, a connection cap and
the descriptor limit. Throughout, /health keeps answering."""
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
""")
HEALTH = b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"


def setUpModule():
    create_database(DB)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 8192):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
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
        svc = self.start(MAX_CONNECTIONS="50")
        held = [connect(svc.port) for _ in range(50)]
        for s in held[:3]:
            s.sendall(HEALTH)
            self.assertIn(b"200 OK", s.recv(4096))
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
