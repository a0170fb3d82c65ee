"""GET /metrics: counters move as expected across one notification of each outcome (scrape, act,
scrape), HTTP requests are counted by route pattern, and the metrics.* settings."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from harness import ADMIN_KEY, BINARY, CONFIG_TEMPLATE, Service, ReceiverServiceTest  # noqa: E402

LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, frozenset of label pairs): value} of every sample."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        assert m, line
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def key(name, **labels):
    return (name, frozenset(labels.items()))


class Counters(ReceiverServiceTest):
    REDIS_DB = 12
    ENV = {"RATE_LIMIT": "2"}

    def scrape(self):
        s, body, h = self.req("GET", "/metrics")
        self.assertEqual(s, 200)
        self.assertEqual(h["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        return parse(body)

    def moved(self, before, after):
        return {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)}

    def test_one_notification_of_each_outcome(self):
        api = Admin(self.svc)
        keys = {}
        for name in ("acc", "unm", "fil", "prs", "rnd", "lim"):
            keys[name] = api.source(name)["api_key"]
        api.template("ok", "{{.v}}")
        api.template("bad", "{{.missing}}")
        api.channel("push", "bark", {"url": self.recv.url("/push")})
        api.rule("acc", "e", "ok", ["push"])
        api.rule("fil", "e", "ok", ["push"], conditions=[{"field": "v", "op": "eq", "value": "yes"}])
        api.rule("rnd", "e", "bad", ["push"])
        api.rule("lim", "e", "ok")

        n = "notifyd_notifications_total"
        cases = [
            # name, key, body, how many posts, the counters that move and by how much
            ("accepted", keys["acc"], {"event": "e", "v": 1}, 1,
             {key(n, outcome="accepted", source="acc"): 1,
              key("notifyd_deliveries_total", channel_type="bark", result="sent"): 1,
              key("notifyd_delivery_duration_seconds_count", channel_type="bark"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="miss"): 1,
              key("notifyd_cache_requests_total", cache="channels", result="miss"): 1}),
            ("cached", keys["acc"], {"event": "e", "v": 1}, 1,
             {key(n, outcome="accepted", source="acc"): 1,
              key("notifyd_deliveries_total", channel_type="bark", result="sent"): 1,
              key("notifyd_delivery_duration_seconds_count", channel_type="bark"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="hit"): 1,
              key("notifyd_cache_requests_total", cache="channels", result="hit"): 1}),
            ("unmatched", keys["unm"], {"event": "none"}, 1,
             {key(n, outcome="unmatched", source="unm"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="miss"): 1}),
            ("filtered", keys["fil"], {"event": "e", "v": "no"}, 1,
             {key(n, outcome="filtered", source="fil"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="miss"): 1}),
            ("parse error", keys["prs"], "not json", 1, {key(n, outcome="parse_error", source="prs"): 1}),
            ("render error", keys["rnd"], {"event": "e"}, 1,
             {key(n, outcome="render_error", source="rnd"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="miss"): 1}),
            ("unauthorised", "no-such-key", {"event": "e"}, 1, {key(n, outcome="unauthorized", source=""): 1}),
            ("rate-limited", keys["lim"], {"event": "e", "v": 1}, 3,
             {key(n, outcome="accepted", source="lim"): 2, key(n, outcome="rate_limited", source="lim"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="miss"): 1,
              key("notifyd_cache_requests_total", cache="rule", result="hit"): 1,
              key("notifyd_cache_requests_total", cache="channels", result="miss"): 1,
              key("notifyd_cache_requests_total", cache="channels", result="hit"): 1}),
        ]
        route = dict(method="POST", route="/api/v1/notify")
        for name, k, body, posts, want in cases:
            with self.subTest(name):
                sent = len(self.recv.on("/push"))
                before = self.scrape()
                for _ in range(posts):
                    self.req("POST", "/api/v1/notify", body=body, key=k)
                deliveries = sum(v for (m, _), v in want.items() if m == "notifyd_deliveries_total")
                self.recv.wait("/push", sent + deliveries)
                time.sleep(0.2)  # the delivery task counts after the receiver answered
                moved = self.moved(before, self.scrape())
                # The scrape itself and the notify requests are counted by route.
                statuses = [k2 for k2 in moved if k2[0] == "notifyd_http_requests_total" and
                            ("route", "/api/v1/notify") in k2[1]]
                self.assertEqual(sum(moved[k2] for k2 in statuses), posts, moved)
                got = {k2: v for k2, v in moved.items() if not k2[0].startswith("notifyd_http_")
                       and not k2[0].startswith("notifyd_delivery_duration_seconds_")
                       and not k2[0].startswith("notifyd_db_pool")}
                got.update({k2: v for k2, v in moved.items()
                            if k2[0] == "notifyd_delivery_duration_seconds_count"})
                self.assertEqual(got, want)

    def test_requests_by_route_pattern_and_status_class(self):
        before = self.scrape()
        self.req("GET", "/api/v1/sources/abc", admin=True)
        self.req("GET", "/api/v1/sources/987654", admin=True)
        self.req("GET", "/no/such/path/123")
        after = self.scrape()
        moved = self.moved(before, after)
        h = "notifyd_http_requests_total"
        self.assertEqual(moved[key(h, method="GET", route="/api/v1/sources/:id", status_class="4xx")], 2)
        self.assertEqual(moved[key(h, method="GET", route="unmatched", status_class="4xx")], 1)
        self.assertEqual(moved[key("notifyd_http_request_duration_seconds_count", method="GET",
                                   route="/api/v1/sources/:id")], 2)
        self.assertFalse([k for k in after if "/no/such" in str(k) or "987654" in str(k)])
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True).stdout.split()[1]
        self.assertEqual([dict(k[1])["version"] for k in after if k[0] == "notifyd_build_info"], [version])
        self.assertIn(key("notifyd_db_pool_connections", state="in_use"), after)
        self.assertIn(key("notifyd_db_pool_waits_total"), after)


class Settings(unittest.TestCase):
    def test_enabled_path_and_admin_only(self):
        config = CONFIG_TEMPLATE + ("metrics:\n  enabled: ${M_ENABLED}\n  path: ${M_PATH}\n"
                                    "  admin_only: ${M_ADMIN}\n")
        cases = [
            # settings, request path, with the admin key, status
            (("true", "/metrics", "false"), "/metrics", False, 200),
            (("false", "/metrics", "false"), "/metrics", False, 404),
            (("true", "/internal/prom", "false"), "/internal/prom", False, 200),
            (("true", "/internal/prom", "false"), "/metrics", False, 404),
            (("true", "/metrics", "true"), "/metrics", False, 401),
            (("true", "/metrics", "true"), "/metrics", True, 200),
        ]
        for (enabled, path, admin_only), where, with_key, status in cases:
            with self.subTest(enabled=enabled, path=path, admin_only=admin_only, where=where):
                svc = Service("bb_metrics_settings", config_text=config,
                              env={"M_ENABLED": enabled, "M_PATH": path, "M_ADMIN": admin_only})
                try:
                    svc.wait_ready()
                    s, body, _ = svc.request("GET", where, admin=with_key)
                    self.assertEqual(s, status, body)
                    if status == 200:
                        self.assertIn("notifyd_build_info{", body)
                finally:
                    svc.stop()


def setUpModule():
    from harness import create_database
    create_database("bb_metrics_settings")


if __name__ == "__main__":
    unittest.main()
