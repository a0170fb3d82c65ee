"""Redis that comes and goes under a running service: with redis.reconnect a service started
while Redis was away uses it once it answers, and through Sentinel the service follows a
failover of the primary under load without a restart and without refusing a notification."""
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import PrivateRedis, Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, Service, create_database  # noqa: E402

DB = "bb_redis_ha"
REDIS_SECTION = """redis:
  host: ${REDIS_HOST:-}
  port: ${REDIS_PORT:-6379}
  password: ""
  db: ${REDIS_DB:-0}
"""


def setUpModule():
    create_database(DB)


def config(redis_lines):
    assert REDIS_SECTION in CONFIG_TEMPLATE
    return CONFIG_TEMPLATE.replace(REDIS_SECTION, "redis:\n" + redis_lines)


def cache_hits(svc):
    _, text, _ = svc.request("GET", "/metrics")
    m = re.search(r'notifyd_cache_requests_total\{cache="rule",result="hit"\} (\d+)', text)
    return int(m.group(1)) if m else 0


class Routes:
    """One source with a rule to a receiver; post() answers the status."""

    def __init__(self, svc, recv, name):
        api = Admin(svc)
        self.svc = svc
        self.key = api.source(name)["api_key"]
        api.template(name + "-tpl", "n={{.n}}")
        api.channel(name + "-bark", "bark", {"url": recv.url("/" + name)})
        api.rule(name, "e", name + "-tpl", [name + "-bark"])

    def post(self, n=0):
        return self.svc.request("POST", "/api/v1/notify", key=self.key,
                                body='{"event":"e","n":%d}' % n)[0]

    def limited(self, burst):
        """Whether a burst within a second meets the rate limit."""
        return 429 in [self.post() for _ in range(burst)]


class AwayAtStart(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.redis = PrivateRedis(start=False)
        self.svc = Service(DB, config_text=config(
            "  host: 127.0.0.1\n  port: %d\n  reconnect: true\n" % self.redis.port),
            env={"RATE_LIMIT": "3"})
        self.addCleanup(self.recv.close)
        self.addCleanup(self.redis.close)
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    def test_used_once_it_answers(self):
        routes = Routes(self.svc, self.recv, "away")
        # Away: no limit, every notification delivered.
        self.assertEqual([routes.post(n) for n in range(6)], [200] * 6)
        self.assertIsNotNone(self.svc.wait_log("redis connection lost, reconnecting in the background"))
        self.redis.start()
        self.assertIsNotNone(self.svc.wait_log("redis reachable again, cache and rate limit back on"))
        time.sleep(1.1)
        self.assertTrue(routes.limited(5), "the rate limit did not come back")
        keys = self.redis.cli("--scan", "--pattern", "notify:*").split()
        self.assertEqual(len(keys), 2, keys)
        self.assertEqual(len(self.recv.wait("/away", 9)), 9)


SENTINEL_CONF = """sentinel monitor notify 127.0.0.1 %d 2
sentinel down-after-milliseconds notify 1000
sentinel failover-timeout notify 5000
"""


class SentinelFailover(unittest.TestCase):
    def setUp(self):
        self.recv = Receiver()
        self.addCleanup(self.recv.close)
        self.primary = PrivateRedis()
        self.addCleanup(self.primary.close)
        self.replica = PrivateRedis(extra=("--replicaof", "127.0.0.1", str(self.primary.port)))
        self.addCleanup(self.replica.close)
        self.sentinels = []
        for _ in range(3):
            s = PrivateRedis(sentinel_conf=SENTINEL_CONF % self.primary.port)
            self.addCleanup(s.close)
            self.sentinels.append(s)
        # A failover needs sentinels that know the replica and each other.
        deadline = time.time() + 30
        while time.time() < deadline and not all(
                "127.0.0.1" in s.cli("SENTINEL", "replicas", "notify") and
                s.cli("SENTINEL", "sentinels", "notify").count("127.0.0.1") >= 2
                for s in self.sentinels):
            time.sleep(0.2)
        addrs = ", ".join('"127.0.0.1:%d"' % s.port for s in self.sentinels)
        self.svc = Service(DB, config_text=config(
            "  sentinels: [%s]\n  master_name: notify\n  reconnect: true\n" % addrs),
            env={"RATE_LIMIT": "20"})
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    def test_follows_the_new_primary_under_load(self):
        load = Routes(self.svc, self.recv, "load")
        probe = Routes(self.svc, self.recv, "probe")
        self.assertTrue(probe.limited(25))
        statuses = []
        stop = threading.Event()

        def run():
            n = 0
            while not stop.is_set():
                statuses.append(load.post(n))
                n += 1
                time.sleep(0.1)  # 10/s, under the limit of 20

        t = threading.Thread(target=run)
        t.start()
        try:
            time.sleep(1)
            self.primary.stop()
            killed = time.time()
            limited = cached = None
            hits = cache_hits(self.svc)
            while time.time() - killed < 30 and (limited is None or cached is None):
                time.sleep(0.25)
                if cached is None and cache_hits(self.svc) > hits + 2:
                    cached = time.time() - killed
                if limited is None and probe.limited(25):
                    limited = time.time() - killed
                hits = cache_hits(self.svc) if cached is None else hits
            time.sleep(1)
        finally:
            stop.set()
            t.join()
        print("\nafter the primary was killed: rate limit again after %s s, cache hits again after "
              "%s s, %d notifications answered %s" %
              ("%.1f" % limited if limited else "-", "%.1f" % cached if cached else "-", len(statuses),
               sorted(set(statuses))))
        self.assertIsNotNone(limited, "the rate limit did not come back")
        self.assertIsNotNone(cached, "the cache did not serve again")
        self.assertEqual(set(statuses), {200})
        self.assertIsNotNone(self.svc.wait_log("redis primary switched"))


if __name__ == "__main__":
    unittest.main()
