"""The service on a three-node MariaDB Galera cluster on loopback (scripts/galera.sh), under load
while the node in use is killed: once with database.hosts listing the nodes, once through an
HAProxy in front of them. Every notification must be answered 200 or 503, every one answered
200 must have its row and be delivered, and the figures of the switch are printed.

The short form (a few seconds of load, one kill) runs with the other tests; NOTIFY_CLUSTER_LONG=1
runs 30 s of load with two instances writing through different nodes."""
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver, free_port  # noqa: E402
from harness import CONFIG_TEMPLATE, SOURCE_DIR, Service  # noqa: E402

LONG = os.environ.get("NOTIFY_CLUSTER_LONG") == "1"
GALERA = os.path.join(SOURCE_DIR, "scripts", "galera.sh")


def ports_free(base):
    for off in (1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", base + off))
        except OSError:
            return False
        finally:
            s.close()
    return True


class Cluster:
    def __init__(self):
        for _ in range(50):
            self.base = random.randrange(20000, 30000, 100)
            if ports_free(self.base):
                break
        self.env = dict(os.environ, NOTIFY_GALERA_BASE=str(self.base))
        shutil.rmtree(os.path.join(SOURCE_DIR, ".data", "galera"), ignore_errors=True)
        self.run("start", timeout=240)
        self.ports = [self.base + n for n in (1, 2, 3)]

    def run(self, *args, timeout=120):
        return subprocess.run([GALERA, *args], env=self.env, check=True, capture_output=True,
                              timeout=timeout).stdout.decode()

    def sql(self, node, query):
        out = subprocess.run(
            ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.ports[node - 1]),
             "-unotify", "-pnotify", "-D", "notify", "--batch", "--skip-column-names", "-e", query],
            capture_output=True, check=True, timeout=30).stdout.decode()
        return [line.split("\t") for line in out.splitlines()]

    def close(self):
        try:
            self.run("stop", timeout=120)
        finally:
            shutil.rmtree(os.path.join(SOURCE_DIR, ".data", "galera"), ignore_errors=True)


def config(database_lines):
    section = CONFIG_TEMPLATE[CONFIG_TEMPLATE.index("database:\n"):CONFIG_TEMPLATE.index("redis:\n")]
    return CONFIG_TEMPLATE.replace(section, "database:\n" + database_lines + """  user: notify
  password: notify
  database: notify
""") + """delivery:
  record_outcome: true
  max_attempts: 10
  backoff_initial: 200ms
  backoff_max: 2s
  lease: 10s
"""


class Load:
    """Threads posting notifications until stopped; every answer is kept with its time."""

    def __init__(self, svcs, key, threads=4):
        self.answers = []  # (time, status, notification number)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.count = 0
        self.threads = [threading.Thread(target=self.run, args=(svcs[i % len(svcs)], key))
                        for i in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, svc, key):
        while not self.stop.is_set():
            with self.lock:
                self.count += 1
                n = self.count
            try:
                status = svc.request("POST", "/api/v1/notify", key=key,
                                     body='{"event":"e","n":%d}' % n, timeout=30)[0]
            except OSError:
                status = -1
            self.answers.append((time.time(), status, n))
            time.sleep(0.01)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()


class GaleraFailover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def setUp(self):
        self.recv = Receiver()
        self.addCleanup(self.recv.close)
        self.cluster.sql(1, "DELETE FROM rule_channel; DELETE FROM rule; DELETE FROM channel; "
                            "DELETE FROM template; DELETE FROM source; DELETE FROM message_log")

    def run_case(self, name, svcs, kill):
        api = Admin(svcs[0])
        key = api.source(name)["api_key"]
        api.template(name, "n={{.n}}")
        api.channel(name, "bark", {"url": self.recv.url("/" + name)})
        api.rule(name, "e", name, [name])
        duration = 30 if LONG else 4
        load = Load(svcs, key)
        time.sleep(1.5)
        killed = time.time()
        kill()
        time.sleep(duration - 1.5)
        load.end()

        statuses = [s for _, s, _ in load.answers]
        ok = sorted(n for _, s, n in load.answers if s == 200)
        oks = sorted(t for t, s, _ in load.answers if s == 200)
        after = [t for t in oks if t > killed]
        recovered = (after[0] - killed) if after else None
        # The longest pause between two accepted notifications around the kill.
        gap = max((b - a for a, b in zip(oks, oks[1:]) if b > killed - 1), default=0)
        # Every accepted notification has its row, on a node that is still up.
        deadline = time.time() + 60
        while True:
            rows = self.cluster.sql(2, "SELECT status, COUNT(*) FROM message_log GROUP BY status")
            by_status = {s: int(c) for s, c in rows}
            if by_status.get("pending", 0) == 0 or time.time() > deadline:
                break
            time.sleep(0.5)
        payload_ns = {int(r[0]) for r in self.cluster.sql(
            2, "SELECT JSON_VALUE(payload, '$.n') FROM message_log")}
        delivered = {}
        for r in self.recv.requests:
            if r.path == "/" + name:
                n = int(r.body.decode().split("n=")[1].split('"')[0])
                delivered[n] = delivered.get(n, 0) + 1
        lost_rows = [n for n in ok if n not in payload_ns]
        undelivered = [n for n in ok if n not in delivered]
        repeats = sum(c - 1 for c in delivered.values())
        print("\n%s: %d notifications in %d s, answers %s, first 200 %.2f s after the kill, longest pause between 200s %.2f s, rows %s, "
              "deliveries %d (%d repeated), accepted without a row %d, accepted undelivered %d" %
              (name, len(statuses), duration,
               {s: statuses.count(s) for s in sorted(set(statuses))},
               recovered if recovered is not None else -1, gap, by_status, sum(delivered.values()),
               repeats, len(lost_rows), len(undelivered)))
        self.assertLessEqual(set(statuses), {200, 503})
        self.assertIsNotNone(recovered, "no notification was accepted after the kill")
        self.assertEqual(lost_rows, [])
        self.assertEqual(undelivered, [])

    def test_database_hosts(self):
        hosts = ",".join("127.0.0.1:%d" % p for p in self.cluster.ports)
        svcs = [Service("notify", config_text=config("  hosts: [%s]\n" % hosts))]
        if LONG:
            # A second instance that prefers another node: two writers through different nodes.
            order = self.cluster.ports[1:] + self.cluster.ports[:1]
            svcs.append(Service("notify", config_text=config(
                "  hosts: [%s]\n" % ",".join("127.0.0.1:%d" % p for p in order))))
        for s in svcs:
            self.addCleanup(s.stop)
            s.wait_ready()
        try:
            self.run_case("hosts", svcs, lambda: self.cluster.run("kill", "1"))
        finally:
            self.cluster.run("start-node", "1", timeout=240)

    @unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
    def test_through_haproxy(self):
        port = free_port()
        d = tempfile.mkdtemp(prefix="notify-haproxy-")
        self.addCleanup(shutil.rmtree, d, True)
        cfg = os.path.join(d, "haproxy.cfg")
        a, b, c = self.cluster.ports
        with open(cfg, "w") as f:
            f.write("""global
  maxconn 4000
defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
listen galera
  bind 127.0.0.1:%d
  default-server inter 500 fall 2 rise 2 on-marked-down shutdown-sessions
  server node1 127.0.0.1:%d check
  server node2 127.0.0.1:%d check backup
  server node3 127.0.0.1:%d check backup
""" % (port, a, b, c))
        proxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.kill)
        time.sleep(1)
        svc = Service("notify", config_text=config("  host: 127.0.0.1\n  port: %d\n" % port))
        self.addCleanup(svc.stop)
        svc.wait_ready()
        try:
            self.run_case("haproxy", [svc], lambda: self.cluster.run("kill", "1"))
        finally:
            self.cluster.run("start-node", "1", timeout=240)


if __name__ == "__main__":
    unittest.main()
