"""Redis cache of rule matches and channel lists, its invalidation, the per-source rate limit
(also across two service processes), a Redis outage while serving, and the cost of a
notification with a warm cache."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import PrivateRedis, Receiver  # noqa: E402
from harness import (CONFIG_TEMPLATE, Service, ReceiverServiceTest, create_database, mysql,  # noqa: E402
                     redis_cli)
from wire import enc  # noqa: E402

DB = "bb_cache"
REDIS_DB = 7
TOO_MANY = b'{"error":"rate_limit_exceeded","message":"too many requests","retry_after":1}'


def setUpModule():
    create_database(DB)


def rkeys(pattern, db=REDIS_DB):
    out = redis_cli("--scan", "--pattern", pattern, db=db)
    return sorted(k for k in out.splitlines() if k)


def accepted(test, svc, key, body):
    status, text, _ = svc.request("POST", "/api/v1/notify", key=key, body=body)
    test.assertEqual(status, 200, text)
    test.assertIn('"accepted":true', text)
    return text


class CacheEntries(ReceiverServiceTest):
    DB = DB
    REDIS_DB = REDIS_DB
    ENV = {"RATE_LIMIT": "100000"}

    def test_entries_written_by_a_notification(self):
        api = self.api
        src = api.source("ce")
        tpl = api.template("ce-tpl", "hi <{{.x}}> & bye")
        c1 = api.channel("ce-bark", "bark", {"url": self.recv.url("/ce/bark?a=<b>&c")})
        c2 = api.channel("ce-null", "bark", None)
        rule = api.rule("ce", "deploy", "ce-tpl", ["ce-bark", "ce-null"],
                        [{"field": "x", "op": "exists"}, {"field": "x", "op": "ne", "value": "&"}])
        bare = api.rule("ce", "bare", "ce-tpl", [])
        accepted(self, self.svc, src["api_key"], '{"event":"deploy","x":1}')
        accepted(self, self.svc, src["api_key"], '{"event":"bare","x":2}')
        sid = src["id"]
        cases = [
            # The conditions travel as the text the rule stores (already encoded, & escaped),
            # carried inside a JSON string.
            ("notify:rule:%d:deploy" % sid, enc({
                "rule_id": rule["id"], "template_id": tpl["id"], "content": "hi <{{.x}}> & bye",
                "conditions": enc([{"field": "x", "op": "exists"},
                                   {"field": "x", "op": "ne", "value": "&"}])})),
            ("notify:rule:%d:bare" % sid, enc({"rule_id": bare["id"], "template_id": tpl["id"],
                                               "content": "hi <{{.x}}> & bye", "conditions": ""})),
            ("notify:channels:%d" % rule["id"], enc([
                {"id": c1["id"], "type": "bark",
                 "config": {"url": self.recv.url("/ce/bark?a=<b>&c")}},
                {"id": c2["id"], "type": "bark", "config": None}])),
            ("notify:channels:%d" % bare["id"], "null"),
        ]
        for key, value in cases:
            with self.subTest(key):
                self.assertEqual(redis_cli("GET", key, db=REDIS_DB), value)
                ttl = int(redis_cli("TTL", key, db=REDIS_DB))
                self.assertTrue(0 < ttl <= 300, ttl)
        # A rule served from the cache still applies its conditions and reaches its channels.
        status, text, _ = self.svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                           body='{"event":"deploy","x":"&"}')
        self.assertEqual((status, text), (
            200, '{"filtered":true,"matched":true,"reason":"condition not met"}'))
        accepted(self, self.svc, src["api_key"], '{"event":"deploy","x":3}')
        self.assertEqual(len(self.recv.wait("/ce/bark", 2)), 2)

    def test_updates_clear_their_entries(self):
        api = self.api
        srcs = {n: api.source(n) for n in ("inv-a", "inv-b")}
        api.template("inv-tpl", "v1 {{.n}}")
        api.channel("inv-bark", "bark", {"url": self.recv.url("/inv/bark")})
        rules = {}
        for n in srcs:
            for ev in ("e1", "e2"):
                rules[n, ev] = api.rule(n, ev, "inv-tpl", ["inv-bark"])

        def warm():
            for (n, ev) in rules:
                accepted(self, self.svc, srcs[n]["api_key"], '{"event":"%s","n":1}' % ev)

        def rule_keys(n):
            return rkeys("notify:rule:%d:*" % srcs[n]["id"])

        chan_keys = sorted("notify:channels:%d" % r["id"] for r in rules.values())

        def present_chan_keys():
            return sorted(k for k in rkeys("notify:channels:*") if k in chan_keys)

        warm()
        a, b = srcs["inv-a"]["id"], srcs["inv-b"]["id"]
        self.assertEqual(rule_keys("inv-a"), ["notify:rule:%d:e1" % a, "notify:rule:%d:e2" % a])
        self.assertEqual(len(rule_keys("inv-b")), 2)

        # A source update clears that source's rule entries only.
        api.update_source(a, {"name": "inv-a", "parse_mode": "json", "status": 1})
        self.assertEqual(rule_keys("inv-a"), [])
        self.assertEqual(len(rule_keys("inv-b")), 2)
        self.assertEqual(present_chan_keys(), chan_keys)

        # A template update clears the rule entries of every source, not the channel lists.
        warm()
        other = rkeys("notify:rule:*")
        self.assertGreaterEqual(len(other), 4)
        tpl_id = [t["id"] for t in api.call("GET", "/api/v1/templates")
                  if t["name"] == "inv-tpl"][0]
        api.update_template(tpl_id, "inv-tpl", "v2 {{.n}}")
        self.assertEqual(rkeys("notify:rule:*"), [])
        self.assertEqual(present_chan_keys(), chan_keys)

        # A rule update clears its own match entry and channel list.
        warm()
        r = rules["inv-b", "e1"]
        api.call("PUT", "/api/v1/rules/%d" % r["id"], {"source_name": "inv-b", "event": "e1",
                                                     "template_name": "inv-tpl", "enabled": 1}, 200)
        self.assertEqual(rule_keys("inv-b"), ["notify:rule:%d:e2" % b])
        self.assertNotIn("notify:channels:%d" % r["id"], present_chan_keys())
        self.assertEqual(len(present_chan_keys()), 3)
        # The next notification uses the updated template and refills the entries.
        before = len(self.recv.on("/inv/bark"))
        accepted(self, self.svc, srcs["inv-b"]["api_key"], '{"event":"e1","n":7}')
        got = self.recv.wait("/inv/bark", before + 1)
        self.assertIn(b'{"title":"inv-b: e1","body":"v2 7"}', [g.body for g in got])
        self.assertEqual(len(rule_keys("inv-b")), 2)


class CachedTemplateText(ReceiverServiceTest):
    """cache.template_text on: a rule served from the cache renders the text its entry carries,
    and a template update or deletion still reaches the next notification at once."""
    DB = DB
    REDIS_DB = 4
    ENV = {"RATE_LIMIT": "100000"}
    CONFIG = CONFIG_TEMPLATE + "cache:\n  template_text: true\n"

    def test_entry_text_is_used_and_template_changes_take_effect_at_once(self):
        api = self.api
        src = api.source("tt-src")
        tpl = api.template("tt-tpl", "v1 {{.n}}")
        api.channel("tt-bark", "bark", {"url": self.recv.url("/tt/bark")})
        api.rule("tt-src", "e", "tt-tpl", ["tt-bark"])
        key = "notify:rule:%d:e" % src["id"]

        def send(n):
            return self.svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                    body='{"event":"e","n":%d}' % n)[:2]

        def delivered(n, text):
            got = self.recv.wait("/tt/bark", n)
            self.assertEqual(got[n - 1].body, enc({"title": "tt-src: e", "body": text}).encode())

        self.assertIn('"accepted":true', send(1)[1])
        delivered(1, "v1 1")
        self.assertEqual(rkeys(key, db=self.REDIS_DB), [key])
        # The entry's text is what renders: planted behind the service's back, it shows.
        entry = redis_cli("GET", key, db=self.REDIS_DB).strip()
        self.assertIn('"content":"v1 {{.n}}"', entry)
        redis_cli("SET", key, entry.replace("v1 {{.n}}", "planted {{.n}}"), "EX", "300",
                  db=self.REDIS_DB)
        self.assertIn('"accepted":true', send(2)[1])
        delivered(2, "planted 2")

        api.update_template(tpl["id"], "tt-tpl", "v2 {{.n}}")
        self.assertEqual(rkeys(key, db=self.REDIS_DB), [])
        self.assertIn('"accepted":true', send(3)[1])
        delivered(3, "v2 3")
        self.assertEqual(rkeys(key, db=self.REDIS_DB), [key])

        api.delete_template(tpl["id"])
        self.assertEqual(rkeys(key, db=self.REDIS_DB), [])
        self.assertEqual(send(4), (500, '{"error":"template not found"}'))


class RoutingChanges(ReceiverServiceTest):
    """Every change that alters routing reaches the next notification although the rule match
    and the channel list were cached: a revoked destination gets nothing more."""
    DB = DB
    REDIS_DB = 9
    ENV = {"RATE_LIMIT": "100000"}

    def notify(self, src, event):
        return self.svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                body='{"event":"%s"}' % event)[:2]

    def test_changes_take_effect_at_once(self):
        api = self.api
        api.template("rc-tpl", "hi")

        cases = [
            # name, change(api, names), then: (event to send, paths that must get it)
            ("rule disabled", lambda n: api.call("PATCH", "/api/v1/rules/%d/disable" % n["rule"], None, 200),
             "e", []),
            ("rule deleted", lambda n: api.call("DELETE", "/api/v1/rules/%d" % n["rule"], None, 200), "e", []),
            ("rule's event renamed", lambda n: api.call(
                "PUT", "/api/v1/rules/%d" % n["rule"],
                {"source_name": n["src"], "event": "e2", "template_name": "rc-tpl", "enabled": 1}, 200),
             "e", []),
            ("link switched off", lambda n: api.call(
                "PATCH", "/api/v1/rules/%d/channels/%d/disable" % (n["rule"], n["chan"]), None, 200), "e", []),
            ("channel re-pointed", lambda n: api.call(
                "PUT", "/api/v1/channels/%d" % n["chan"],
                {"name": n["chan_name"], "type": "bark", "config": {"url": self.recv.url(n["path"] + "/new")}},
                200), "e", ["/new"]),
            ("channel deleted", lambda n: api.call("DELETE", "/api/v1/channels/%d" % n["chan"], None, 200),
             "e", []),
        ]
        for i, (name, change, event, want) in enumerate(cases):
            with self.subTest(name):
                n = {"src": "rc-src-%d" % i, "chan_name": "rc-chan-%d" % i, "path": "/rc/%d" % i}
                src = api.source(n["src"])
                n["chan"] = api.channel(n["chan_name"], "bark", {"url": self.recv.url(n["path"] + "/old")})["id"]
                n["rule"] = api.rule(n["src"], "e", "rc-tpl", [n["chan_name"]])["id"]
                # Warm: the match and the channel list are cached and used.
                for _ in range(2):
                    self.assertIn('"accepted":true', self.notify(src, "e")[1])
                self.recv.wait(n["path"] + "/old", 2)
                cached = ["notify:channels:%d" % n["rule"], "notify:rule:%d:e" % src["id"]]
                for key in cached:
                    self.assertEqual(rkeys(key, db=self.REDIS_DB), [key])
                change(n)
                status, text = self.notify(src, event)
                self.assertEqual(status, 200, text)
                for suffix in want:
                    self.assertEqual(len(self.recv.wait(n["path"] + suffix, 1)), 1, suffix)
                time.sleep(0.3)  # deliveries run in the background: give a stale one its chance
                self.assertEqual(len(self.recv.on(n["path"] + "/old")), 2, "delivered the revoked way")


class RateLimit(unittest.TestCase):
    """Limit 3 per source and sliding second, held in Redis across two service processes."""

    @classmethod
    def setUpClass(cls):
        redis_cli("FLUSHDB", db=REDIS_DB + 1)
        cls.svcs = []
        try:
            for limit in ("3", "3", "0"):
                cls.svcs.append(Service(DB, redis_db=REDIS_DB + 1, env={"RATE_LIMIT": limit}))
            for s in cls.svcs:
                s.wait_ready()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.a, cls.b, cls.zero = cls.svcs
        cls.api = Admin(cls.a)

    @classmethod
    def tearDownClass(cls):
        for s in cls.svcs:
            s.stop()

    def post(self, svc, key):
        status, body, headers = svc.request("POST", "/api/v1/notify", key=key, body='{"event":"x"}')
        return status, body.encode(), headers

    def burst(self, name, plan):
        """Sends one request per entry of `plan` (a service), a few milliseconds apart, and
        returns the statuses; retried with a fresh source when the machine was too slow to keep
        the burst within one second."""
        for attempt in range(3):
            src = self.api.source("%s-%d" % (name, attempt))
            t0 = time.time()
            out = []
            for svc in plan:
                out.append(self.post(svc, src["api_key"]))
                time.sleep(0.005)
            if time.time() - t0 < 0.8:
                return src, out
        self.skipTest("machine too slow to send a burst within one second")

    def test_fourth_request_within_a_second_is_refused(self):
        src, out = self.burst("rl", [self.a, self.a, self.a, self.a])
        self.assertEqual([s for s, _, _ in out], [200, 200, 200, 429])
        status, body, headers = out[3]
        self.assertEqual(body, TOO_MANY)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertNotIn("retry-after", headers)
        pttl = int(redis_cli("PTTL", "ratelimit:%d" % src["id"], db=REDIS_DB + 1))
        self.assertTrue(0 < pttl <= 2000, pttl)
        # Another source is counted apart.
        other = self.api.source("rl-other")
        self.assertEqual(self.post(self.a, other["api_key"])[0], 200)
        time.sleep(1.1)
        self.assertEqual(self.post(self.a, src["api_key"])[:2], (200, b'{"matched":false}'))

    def test_two_processes_share_the_limit(self):
        _, out = self.burst("shared", [self.a, self.b, self.a, self.b, self.a])
        self.assertEqual([s for s, _, _ in out], [200, 200, 200, 429, 429])

    def test_burst_admits_exactly_the_limit(self):
        """Fifty requests at once from a few threads (many in the same millisecond)."""
        src = self.api.source("rl-burst")
        statuses = []
        lock = threading.Lock()

        def send():
            for _ in range(10):
                s = self.post(self.a, src["api_key"])[0]
                with lock:
                    statuses.append(s)

        t0 = time.time()
        threads = [threading.Thread(target=send) for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if time.time() - t0 > 0.9:
            self.skipTest("machine too slow to send a burst within one second")
        self.assertEqual(statuses.count(200), 3, statuses)
        self.assertEqual(statuses.count(429), 47, statuses)

    def test_limit_zero_refuses_everything(self):
        src = self.api.source("rl-zero")
        for _ in range(3):
            self.assertEqual(self.post(self.zero, src["api_key"])[:2], (429, TOO_MANY))


class RedisOutage(unittest.TestCase):
    """A private Redis stopped while the service runs, then started again on the same port."""

    def setUp(self):
        self.recv = Receiver()
        self.redis = PrivateRedis()
        self.svc = Service(DB, env={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(self.redis.port),
                                    "REDIS_DB": "0", "RATE_LIMIT": "2"})
        self.addCleanup(self.recv.close)
        self.addCleanup(self.redis.close)
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    def test_fallback_while_down_and_refill_after_restart(self):
        api = Admin(self.svc)
        src = api.source("outage")
        api.template("outage-tpl", "n={{.n}}")
        api.channel("outage-bark", "bark", {"url": self.recv.url("/outage/bark")})
        rule = api.rule("outage", "e", "outage-tpl", ["outage-bark"])
        keys = ["notify:channels:%d" % rule["id"], "notify:rule:%d:e" % src["id"]]
        accepted(self, self.svc, src["api_key"], '{"event":"e","n":0}')
        self.assertEqual(sorted(self.redis.cli("--scan", "--pattern", "notify:*").split()), keys)

        self.redis.stop()
        times = []
        for n in range(1, 6):  # five within a second: the limit of 2 is not applied
            t0 = time.time()
            text = accepted(self, self.svc, src["api_key"], '{"event":"e","n":%d}' % n)
            times.append(time.time() - t0)
            self.assertIn('"channels":["bark:', text)
        print("\nnotify with Redis down: %s ms" % ", ".join("%.1f" % (t * 1000) for t in times))
        self.assertEqual(len(self.recv.wait("/outage/bark", 6)), 6)

        self.redis.start()
        filled = False
        for n in range(20):
            status, text, _ = self.svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                               body='{"event":"e","n":%d}' % (10 + n))
            self.assertEqual(status, 200, text)
            got = sorted(self.redis.cli("--scan", "--pattern", "notify:*").split())
            if got == keys:
                filled = True
                break
            time.sleep(0.6)
        self.assertTrue(filled, "the cache was not filled again after Redis came back")
        # The limiter works again too.
        time.sleep(1.1)
        statuses = []
        for _ in range(3):
            statuses.append(self.svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                             body='{"event":"e","n":99}')[0])
            time.sleep(0.005)
        self.assertEqual(statuses, [200, 200, 429])


class WarmCacheCost(unittest.TestCase):
    """Database statements and Redis commands per notification once the cache is warm. The
    figures are printed; only sanity bounds are checked (the MariaDB counters are global)."""

    N = 50

    def setUp(self):
        self.recv = Receiver()
        self.redis = PrivateRedis()
        self.svc = Service(DB, env={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(self.redis.port),
                                    "REDIS_DB": "0", "RATE_LIMIT": "1000000"})
        self.addCleanup(self.recv.close)
        self.addCleanup(self.redis.close)
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    @staticmethod
    def db_status():
        rows = mysql("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute', "
                     "'Com_stmt_prepare', 'Com_stmt_close', 'Com_select', 'Com_insert', "
                     "'Questions')")
        return {k: int(v) for k, v in rows}

    def test_cost_per_notification(self):
        api = Admin(self.svc)
        src = api.source("cost")
        api.template("cost-tpl", "n={{.n}}")
        api.channel("cost-bark", "bark", {"url": self.recv.url("/cost/bark")})
        api.rule("cost", "e", "cost-tpl", ["cost-bark"])
        for n in range(3):
            accepted(self, self.svc, src["api_key"], '{"event":"e","n":%d}' % n)
        self.recv.wait("/cost/bark", 3)
        time.sleep(0.3)

        base1 = self.db_status()
        base2 = self.db_status()
        overhead = {k: base2[k] - base1[k] for k in base1}  # the status query itself
        r0 = self.redis.commandstats()
        t0 = time.time()
        for n in range(self.N):
            accepted(self, self.svc, src["api_key"], '{"event":"e","n":%d}' % n)
        elapsed = time.time() - t0
        self.recv.wait("/cost/bark", 3 + self.N)
        time.sleep(1.0)  # let the message-log writer finish before the counters are read
        base3 = self.db_status()
        r1 = self.redis.commandstats()
        rows = int(mysql("SELECT COUNT(*) FROM message_log WHERE source='cost'", db=DB)[0][0])
        self.assertEqual(rows, 3 + self.N)
        db = {k: (base3[k] - base2[k] - overhead[k]) / self.N for k in base1}
        rd = {k: (r1.get(k, 0) - r0.get(k, 0)) / self.N for k in set(r0) | set(r1)
              if k not in ("info",)}
        print("\nwarm cache, per notification (%d sequential, %.2f ms each): database %s; "
              "redis %s" % (self.N, elapsed * 1000 / self.N,
                            ", ".join("%s=%.2f" % kv for kv in sorted(db.items())),
                            ", ".join("%s=%.2f" % kv for kv in sorted(rd.items()))))
        # The cache is read, not rewritten; the database is still asked for the source, the
        # template and one insert per channel.
        self.assertGreaterEqual(rd.get("get", 0), 1.0)
        self.assertLessEqual(rd.get("set", 0), 0.1)
        self.assertGreaterEqual(db["Com_stmt_execute"] + db["Com_select"], 2.0)


if __name__ == "__main__":
    unittest.main()
