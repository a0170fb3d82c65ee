"""Two service instances behind nginx, configured by packaging/nginx-notifyd.conf and
config/config.yaml as shipped, sharing the test MariaDB and Redis: notifications spread over
both, the per-source rate limit holds across them, a rolling restart answers every request, and
an instance killed under load loses no accepted notification.

nginx runs unprivileged on a loopback port with its prefix, logs and temporary files under the
build tree. Its access log names, per request, the instances tried and their answers, so every
figure below is counted, not inferred from timing."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver, free_port  # noqa: E402
from harness import BINARY_DIR, SOURCE_DIR, Service, create_database, mysql, redis_cli  # noqa: E402

DB = "bb_balancer"
REDIS_DB = 5
NGINX = "/usr/sbin/nginx"
SAMPLE = os.path.join(SOURCE_DIR, "packaging", "nginx-notifyd.conf")
with open(os.path.join(SOURCE_DIR, "config", "config.yaml")) as _f:
    SERVICE_CONFIG = _f.read()
# Deliveries recorded with leases: rows a killed instance left pending are finished by the other.
RECOVERS_KILLED_ROWS = re.search(r"^\s*record_outcome:", SERVICE_CONFIG, re.M) is not None
TOO_MANY = '{"error":"rate_limit_exceeded","message":"too many requests","retry_after":1}'


def setUpModule():
    create_database(DB)


def nginx_config(prefix, listen_port, upstream_ports):
    """The shipped sample with its listen address and upstream servers moved to loopback ports,
    inside a main configuration of the test's own (prefix, pid, logs, temporary files)."""
    with open(SAMPLE) as f:
        sample = f.read()
    servers = re.findall(r"^(\s*server\s+)(\S+?:\d+)", sample, re.M)
    if len(servers) != len(upstream_ports):
        raise AssertionError("sample has %d upstream servers, the test runs %d" %
                             (len(servers), len(upstream_ports)))
    ports = iter(upstream_ports)
    sample = re.sub(r"^(\s*server\s+)(\S+?:\d+)",
                    lambda m: "%s127.0.0.1:%d" % (m.group(1), next(ports)), sample, flags=re.M)
    sample, n = re.subn(r"^(\s*listen\s+)80;", r"\g<1>127.0.0.1:%d;" % listen_port, sample,
                        flags=re.M)
    if n != 1:
        raise AssertionError("sample has no 'listen 80;'")
    tmp = os.path.join(prefix, "tmp")
    user = subprocess.run(["id", "-un"], capture_output=True, check=True).stdout.decode().strip()
    return """daemon off;
worker_processes 2;
# Under root the workers run as the same user (they write the temporary directories); for any
# other user nginx ignores the directive.
user %(user)s;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/error.log notice;
events { worker_connections 1024; }
http {
    log_format probe '$http_x_probe $status "$upstream_addr" "$upstream_status"';
    access_log %(prefix)s/access.log probe;
    client_body_temp_path %(tmp)s/body;
    proxy_temp_path %(tmp)s/proxy;
    fastcgi_temp_path %(tmp)s/fastcgi;
    uwsgi_temp_path %(tmp)s/uwsgi;
    scgi_temp_path %(tmp)s/scgi;
%(sample)s
}
""" % dict(user=user, prefix=prefix, tmp=tmp, sample=sample)


class Nginx:
    def __init__(self, upstream_ports):
        self.port = free_port()
        self.prefix = os.path.join(BINARY_DIR, "blackbox-nginx")
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(os.path.join(self.prefix, "tmp"))
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(self.prefix, self.port, upstream_ports))
        self.proc = subprocess.Popen([NGINX, "-p", self.prefix, "-e", self.error_log, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    self.stop()
                    raise AssertionError("nginx did not start: " + self.errors())
                time.sleep(0.05)

    @property
    def error_log(self):
        return os.path.join(self.prefix, "error.log")

    def errors(self):
        try:
            with open(self.error_log) as f:
                return f.read()[-4000:]
        except FileNotFoundError:
            return ""

    def access(self):
        """{probe: (status, [upstream tried, in order], [their answers])} from the access log."""
        out = {}
        with open(os.path.join(self.prefix, "access.log")) as f:
            for line in f:
                m = re.match(r'(\S+) (\d+) "([^"]*)" "([^"]*)"', line)
                if m and m.group(1) != "-":
                    out[m.group(1)] = (int(m.group(2)), re.split(r"[ ,:]+", m.group(3)),
                                       re.split(r"[ ,:]+", m.group(4)))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Front:
    """Requests through nginx, as Service.request makes them (for the administration helper)."""
    request = Service.request

    def __init__(self, port):
        self.port = port


def upstream_of(tried, ports):
    """The upstream ports in an access-log entry's address list ("127.0.0.1", "8080", ...)."""
    return [int(p) for p in tried if p.isdigit() and int(p) in ports]


def failures(answers):
    """The answers other than 200, shortened."""
    return {p: (s, b[:60]) for p, (s, b) in answers.items() if s != 200}


class Load:
    """Clients posting notifications through nginx in a loop, each on a kept-alive connection of
    its own, until stopped. Every request carries its number in X-Probe and in the body."""

    def __init__(self, port, key, prefix, clients=2, pause=0.01):
        self.port, self.key, self.prefix, self.pause = port, key, prefix, pause
        self.answers = {}  # probe -> (status, body) or (None, error text)
        self._next = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]
        for t in self._threads:
            t.start()

    def _take(self):
        with self._lock:
            self._next += 1
            return "%s%d" % (self.prefix, self._next)

    def _run(self):
        conn = None
        while not self._stop.is_set():
            probe = self._take()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("POST", "/api/v1/notify", body=json.dumps({"event": "e", "n": probe}),
                             headers={"Authorization": "Bearer " + self.key, "X-Probe": probe,
                                      "Content-Type": "application/json"})
                r = conn.getresponse()
                self.answers[probe] = (r.status, r.read().decode())
            except (OSError, http.client.HTTPException) as e:
                self.answers[probe] = (None, repr(e))
                conn = None
            time.sleep(self.pause)
        if conn is not None:
            conn.close()

    def count(self):
        return len(self.answers)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(60)
        return self.answers


class TwoInstances(unittest.TestCase):
    """Two instances (A, B) and nginx; the instances are started again by setUp when a test
    stopped them."""
    RATE_LIMIT = None

    @classmethod
    def setUpClass(cls):
        redis_cli("FLUSHDB", db=REDIS_DB)
        cls.recv = Receiver()
        cls.ports = [free_port(), free_port()]
        cls.svcs = [None, None]
        cls.nginx = None
        try:
            for i in range(2):
                cls.start(i)
            cls.nginx = Nginx(cls.ports)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.front = Front(cls.nginx.port)
        cls.api = Admin(cls.front)

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.stop()
        for s in cls.svcs:
            if s is not None:
                s.stop()
        cls.recv.close()

    @classmethod
    def start(cls, i):
        # A short delivery lease, where leases exist, so that a killed instance's rows are
        # claimed by the other within seconds.
        env = {"RATE_LIMIT": cls.RATE_LIMIT, "DELIVERY_LEASE": "2s"}
        cls.svcs[i] = Service(DB, redis_db=REDIS_DB, env=env, config_text=SERVICE_CONFIG,
                              port=cls.ports[i])
        cls.svcs[i].wait_ready()
        return cls.svcs[i]

    def setUp(self):
        for i, s in enumerate(self.svcs):
            if s.proc.poll() is not None:
                s.stop()
                self.start(i)
                self.assertTrue(self.takes_traffic(i), "nginx did not take instance %d back" % i)

    def routing(self, name):
        """A source whose notifications render "n=<probe>" to the receiver at /<name>."""
        src = self.api.source(name)
        self.api.template(name, "n={{.n}}")
        self.api.channel(name, "bark", {"url": self.recv.url("/" + name)})
        self.api.rule(name, "e", name, [name])
        return src

    def delivered(self, name):
        """{probe: times delivered} at the receiver."""
        out = {}
        for r in self.recv.on("/" + name):
            probe = json.loads(r.body)["body"][len("n="):]
            out[probe] = out.get(probe, 0) + 1
        return out

    def rows(self, name):
        """{probe: [status of each message-log row]}."""
        out = {}
        for payload, status in mysql("SELECT payload, status FROM message_log WHERE source='%s'" %
                                     name, db=DB):
            out.setdefault(json.loads(payload)["n"], []).append(status)
        return out

    def wait_for(self, what, timeout=20):
        deadline = time.time() + timeout
        while True:
            got = what()
            if got or time.time() > deadline:
                return got
            time.sleep(0.2)

    def tried(self, probes):
        """{probe: [instance indices nginx tried, in order]} from its access log (written after
        the answer has left)."""
        deadline = time.time() + 5
        log = self.nginx.access()
        while not set(probes) <= set(log) and time.time() < deadline:
            time.sleep(0.05)
            log = self.nginx.access()
        return {p: [self.ports.index(port) for port in upstream_of(log[p][1], self.ports)]
                for p in probes}

    def served_by(self, probes):
        """{instance index: probes it answered}."""
        out = {0: [], 1: []}
        for p, tried in self.tried(probes).items():
            out[tried[-1]].append(p)
        return out

    def retried(self, probes):
        """The probes nginx passed on to the other instance."""
        return [p for p, tried in self.tried(probes).items() if len(tried) > 1]

    def takes_traffic(self, i):
        """Waits until nginx hands requests to instance i again: an instance that failed gets
        none for fail_timeout."""
        deadline = time.time() + 30
        n = 0
        while time.time() < deadline:
            n += 1
            probe = "health-%d-%d-%d" % (i, self.svcs[i].proc.pid, n)
            self.assertEqual(self.front.request("GET", "/health", headers={"X-Probe": probe})[0],
                             200)
            if self.served_by([probe])[i]:
                return True
            time.sleep(0.2)
        return False


class Balanced(TwoInstances):
    RATE_LIMIT = "1000000"

    def test_notifications_spread_over_both(self):
        src = self.routing("spread")
        probes = []
        for n in range(40):
            probe = "s%d" % n
            status, text, _ = self.front.request(
                "POST", "/api/v1/notify", key=src["api_key"], headers={"X-Probe": probe},
                body={"event": "e", "n": probe})
            self.assertEqual(status, 200, text)
            probes.append(probe)
        by = self.served_by(probes)
        print("\nspread of 40 sequential notifications: A %d, B %d" % (len(by[0]), len(by[1])))
        self.assertGreaterEqual(min(len(by[0]), len(by[1])), 18, by)  # round robin: 20 each
        want = {p: 1 for p in probes}
        self.wait_for(lambda: len(self.delivered("spread")) >= 40)
        self.assertEqual(self.delivered("spread"), want)
        self.wait_for(lambda: len(self.rows("spread")) >= 40)
        self.assertEqual({p: len(s) for p, s in self.rows("spread").items()}, want)

    def test_rolling_restart_answers_every_request(self):
        src = self.routing("rolling")
        load = Load(self.front.port, src["api_key"], "r")
        try:
            for i in (0, 1):
                while load.count() < 30:
                    time.sleep(0.05)
                before = load.count()
                self.assertEqual(self.svcs[i].stop(signal.SIGTERM), 0)
                stopped = load.count()
                self.start(i)
                self.assertTrue(self.takes_traffic(i), "nginx did not take instance %d back" % i)
                print("\ninstance %s: stopped after %d requests, %d more while it stopped, "
                      "serving again after %d" % ("AB"[i], before, stopped - before, load.count()))
        finally:
            answers = load.stop()
        self.assertEqual(failures(answers), {})
        retried = self.retried(answers)
        print("rolling restart: %d requests, all answered 200; %d retried on the other instance "
              "by nginx" % (len(answers), len(retried)))
        # Each accepted notification is delivered and written exactly once: a stopping instance
        # finishes what it read and reads nothing it will not answer.
        want = {p: 1 for p in answers}
        self.wait_for(lambda: len(self.delivered("rolling")) >= len(want))
        self.assertEqual(self.delivered("rolling"), want)
        self.wait_for(lambda: len(self.rows("rolling")) >= len(want))
        self.assertEqual({p: len(s) for p, s in self.rows("rolling").items()}, want)

    def test_instance_killed_under_load(self):
        src = self.routing("killed")
        load = Load(self.front.port, src["api_key"], "k")
        try:
            while load.count() < 60:
                time.sleep(0.05)
            self.svcs[1].proc.kill()
            self.svcs[1].proc.wait()
            killed_at = load.count()
            while load.count() < killed_at + 60:
                time.sleep(0.05)
        finally:
            answers = load.stop()
        self.assertEqual(failures(answers), {})
        by = self.served_by(answers)
        survivor, victim = by[0], by[1]
        retried = self.retried(answers)
        # What the survivor accepted is delivered and written, as for any instance.
        self.wait_for(lambda: set(survivor) <= set(self.delivered("killed")))
        self.wait_for(lambda: set(survivor) <= set(self.rows("killed")))
        delivered, rows = self.delivered("killed"), self.rows("killed")
        self.assertEqual([p for p in survivor if p not in delivered or p not in rows], [])
        if RECOVERS_KILLED_ROWS:
            # The killed instance wrote its rows before answering; the survivor claims them once
            # their lease ends and delivers them. A request the killed instance had read but not
            # answered is retried by nginx and may be delivered twice.
            def finished():
                d, r = self.delivered("killed"), self.rows("killed")
                return all(p in d and p in r and "pending" not in r[p] for p in answers)
            self.wait_for(finished, timeout=60)
            delivered, rows = self.delivered("killed"), self.rows("killed")
            self.assertEqual([p for p in answers if p not in delivered], [])
            self.assertEqual({p: s for p, s in rows.items() if p in answers and "sent" not in s},
                             {})
        else:
            time.sleep(1)
            delivered, rows = self.delivered("killed"), self.rows("killed")
        lost = [p for p in victim if p not in delivered or p not in rows]
        twice = [p for p, n in delivered.items() if n > 1]
        print("\nkilled B under load: %d requests, all answered 200 (A %d, B %d before it was "
              "killed, %d retried by nginx); answered by B but not delivered or without rows: %d; "
              "delivered twice: %d" % (len(answers), len(survivor), len(victim), len(retried),
                                       len(lost), len(twice)))


class LimitAcrossInstances(TwoInstances):
    """Two instances with a limit of 5 notifications per source and second."""
    RATE_LIMIT = "5"

    def test_burst_through_nginx_admits_exactly_the_limit(self):
        """Thirty requests at once from six kept-alive clients, spread by nginx over both
        instances, within one second of the limiter's window."""
        for attempt in range(3):
            src = self.api.source("burst-%d" % attempt)
            conns = [http.client.HTTPConnection("127.0.0.1", self.front.port, timeout=30)
                     for _ in range(6)]
            for c in conns:
                c.connect()
            answers = {}
            go = threading.Event()

            def send(c, k):
                go.wait()
                for j in range(5):
                    probe = "b%d-%d-%d" % (attempt, k, j)
                    c.request("POST", "/api/v1/notify", body='{"event":"x"}',
                              headers={"Authorization": "Bearer " + src["api_key"],
                                       "X-Probe": probe})
                    r = c.getresponse()
                    answers[probe] = (r.status, r.read().decode())

            threads = [threading.Thread(target=send, args=(c, k)) for k, c in enumerate(conns)]
            for t in threads:
                t.start()
            t0 = time.time()
            go.set()
            for t in threads:
                t.join()
            took = time.time() - t0
            for c in conns:
                c.close()
            if took < 0.9:
                break
        else:
            self.skipTest("machine too slow to send a burst within one second")
        statuses = sorted(s for s, _ in answers.values())
        self.assertEqual(statuses, [200] * 5 + [429] * 25, answers)
        self.assertEqual({b for s, b in answers.values() if s == 429}, {TOO_MANY})
        by = self.served_by(answers)
        print("\nburst of 30 through nginx in %.0f ms: A answered %d, B %d; 5 admitted" %
              (took * 1000, len(by[0]), len(by[1])))
        self.assertTrue(by[0] and by[1], by)


if __name__ == "__main__":
    unittest.main()
