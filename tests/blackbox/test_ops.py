"""Operator endpoints: readiness (database ping, optional Redis), template preview and channel
test-send."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import PrivateRedis, free_port  # noqa: E402
from harness import SOURCE_DIR, Service, ReceiverServiceTest, create_database, mysql, redis_cli  # noqa: E402

DB = "bb_ops"
LIMIT = 1 << 20  # server.max_template_bytes by default


def setUpModule():
    create_database(DB)


def servers(action):
    subprocess.run([os.path.join(SOURCE_DIR, "scripts", "servers.sh"), action, "test"], check=True,
                   capture_output=True, timeout=120)


class Readiness(unittest.TestCase):
    def setUp(self):
        self.redis = PrivateRedis()
        self.addCleanup(self.redis.close)
        self.svc = Service(DB, env={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(self.redis.port)})
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    def ready(self):
        s, b, h = self.svc.request("GET", "/ready")
        self.assertEqual(h.get("content-type"), "application/json; charset=utf-8")
        return s, json.loads(b)

    def wait_ready(self, want, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = self.ready()
            if got == want or time.time() > deadline:
                return got
            time.sleep(0.2)

    def test_flips_with_the_database_and_reports_redis(self):
        self.assertEqual(self.ready(), (200, {"status": "ready"}))
        self.redis.stop()
        self.assertEqual(self.ready(), (200, {"redis": "down", "status": "ready"}))
        try:
            servers("stop-mysql")
            started = time.time()
            s, body = self.ready()
            self.assertLess(time.time() - started, 3)
            self.assertEqual(s, 503, body)
            self.assertEqual(sorted(body), ["database", "redis", "status"])
            self.assertEqual(body["status"], "not ready")
            self.assertTrue(body["database"], body)
            # Liveness does not look at the database.
            self.assertEqual(self.svc.request("GET", "/health")[:2], (200, '{"status":"ok"}'))
        finally:
            servers("start-mysql")
        self.redis.start()
        self.assertEqual(self.wait_ready((200, {"status": "ready"})), (200, {"status": "ready"}))

    def test_redis_configured_but_never_reached(self):
        svc = Service(DB, env={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(free_port())})
        try:
            svc.wait_ready()
            s, b, _ = svc.request("GET", "/ready")
            self.assertEqual((s, json.loads(b)), (200, {"redis": "down", "status": "ready"}))
        finally:
            svc.stop()


class PreviewAndTestSend(ReceiverServiceTest):
    DB = DB

    def post(self, path, body, admin=True):
        s, b, _ = self.req("POST", path, body=body, admin=admin)
        return s, json.loads(b)

    def test_preview(self):
        cases = [
            # body, status, answer
            ({"content": "Build {{.status}} for {{.repo.name}}",
              "data": {"status": "ok", "repo": {"name": "api"}}}, 200,
             {"content": "Build ok for api"}),
            ({"content": "n={{.n}} <&>", "data": {"n": 1.7e9}}, 200, {"content": "n=1.7e+09 <&>"}),
            ({"content": "no data"}, 200, {"content": "no data"}),
            ({"content": "{{.x}}", "data": None}, 422,
             {"error": 'execute template: template: notify:1:2: executing "notify" at <.x>: '
                       'map has no entry for key "x"'}),
            ({"content": "{{.x", "data": {}}, 422, None),
            ({"data": {}}, 400, {"error": "Key: 'previewTemplateReq.Content' Error:Field validation "
                                          "for 'Content' failed on the 'required' tag"}),
            ({"content": "x", "data": [1]}, 400, {"error": "data: must be a JSON object"}),
            # The template size limit (default 1 MiB) as create and update apply it.
            ({"content": "z" * LIMIT}, 200, {"content": "z" * LIMIT}),
            ({"content": "{{.a}}" + "z" * (LIMIT - 5), "data": {"a": 1}}, 400,
             {"error": "template content too large: at most %d bytes" % LIMIT}),
        ]
        for body, status, answer in cases:
            with self.subTest(body=str(body)[:80]):
                s, got = self.post("/api/v1/templates/preview", body)
                self.assertEqual(s, status, str(got)[:200])
                if answer is not None:
                    self.assertEqual(got, answer)
                elif status == 422:
                    self.assertTrue(got["error"].startswith("parse template: template: notify:1: "),
                                    got)
        s, got = self.post("/api/v1/templates/preview", {"content": "x"}, admin=False)
        self.assertEqual((s, got), (401, {"error": "unauthorized"}))

    def test_send(self):
        api = Admin(self.svc)
        ok = api.channel("bark-ok", "bark", {"url": self.recv.url("/ok")})
        self.recv.set("/down", 503)
        down = api.channel("bark-down", "bark", {"url": self.recv.url("/down")})
        broken = api.channel("no-such-type", "pager", {})
        rows_before = mysql("SELECT COUNT(*) FROM message_log", db=self.db)

        s, got = self.post("/api/v1/channels/%d/test" % ok["id"], None)
        self.assertEqual((s, got), (200, {"sent": True}))
        sent = json.loads(self.recv.wait("/ok", 1)[0].body)
        self.assertEqual((sent["title"], sent["body"]),
                         ("notifyd test", "This is a test message from notifyd."))
        s, got = self.post("/api/v1/channels/%d/test" % ok["id"], {"title": "T", "content": "C"})
        self.assertEqual((s, got), (200, {"sent": True}))
        sent = json.loads(self.recv.wait("/ok", 2)[1].body)
        self.assertEqual((sent["title"], sent["body"]), ("T", "C"))

        cases = [
            ("/api/v1/channels/%d/test" % down["id"], None, 502,
             {"error": "bark returned status 503", "sent": False}),
            ("/api/v1/channels/%d/test" % broken["id"], None, 502,
             {"error": "unknown channel type: pager", "sent": False}),
            ("/api/v1/channels/999999/test", None, 404, {"error": "channel not found"}),
            ("/api/v1/channels/%d/test" % ok["id"], {"title": 5}, 400, None),
        ]
        for path, body, status, answer in cases:
            with self.subTest(path=path, body=body):
                s, got = self.post(path, body)
                self.assertEqual(s, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
        self.assertEqual(mysql("SELECT COUNT(*) FROM message_log", db=self.db), rows_before)


class DryRun(ReceiverServiceTest):
    DB = "bb_ops_dry"
    REDIS_DB = 7
    ENV = {"RATE_LIMIT": "20"}

    def test_answers_what_would_happen_and_does_nothing(self):
        api = Admin(self.svc)
        src = api.source("dry", "json")
        key = src["api_key"]
        api.template("dry-t", "Build {{.status}} <{{.repo}}>")
        api.template("dry-broken", "{{.missing}}")
        ch = api.channel("dry-bark", "bark", {"url": self.recv.url("/dry")})
        rule = api.rule("dry", "build", "dry-t", ["dry-bark"],
                        conditions=[{"field": "status", "op": "ne", "value": "skip"}])
        api.rule("dry", "render", "dry-broken", ["dry-bark"])
        rows_before = mysql("SELECT COUNT(*) FROM message_log", db=self.db)

        label = "bark:%d" % ch["id"]
        cases = [
            # body, status, answer
            ({"event": "build", "status": "ok", "repo": "api"}, 200,
             {"channels": [label], "content": "Build ok <api>", "filtered": False,
              "matched": True, "rule_id": rule["id"]}),
            ({"event": "build", "status": "skip", "repo": "api"}, 200,
             {"channels": None, "content": "", "filtered": True, "matched": True,
              "rule_id": rule["id"]}),
            ({"event": "nothing"}, 200,
             {"channels": None, "content": "", "filtered": False, "matched": False, "rule_id": 0}),
            ({"event": "render"}, 422, None),
            ({"no_event": 1}, 422, {"error": "parse failed: json: missing 'event' field"}),
        ]
        for body, status, answer in cases + cases:
            with self.subTest(body=body):
                s, b, _ = self.req("POST", "/api/v1/notify?dry_run=true", body=body, key=key)
                self.assertEqual(s, status, b)
                if answer is not None:
                    self.assertEqual(json.loads(b), answer)
                else:
                    self.assertTrue(json.loads(b)["error"].startswith("template render failed: "), b)

        # Dry runs have a window of their own: once it is full they are refused, whatever they
        # carry, while the notifications' allowance is untouched.
        future = str(int(time.time() * 1000) + 10 ** 9)
        for i in range(20):
            redis_cli("ZADD", "ratelimit:dry_run:%d" % src["id"], future, "%s-%d" % (future, i), db=self.REDIS_DB)
        for body, _, _ in cases[:2] + cases[-1:]:
            with self.subTest(refused=body):
                s, b, _ = self.req("POST", "/api/v1/notify?dry_run=true", body=body, key=key)
                self.assertEqual((s, json.loads(b)["error"]), (429, "rate_limit_exceeded"))

        # Nothing was delivered or written, and the allowance is untouched: a real one goes through.
        time.sleep(0.5)
        self.assertEqual(self.recv.on("/dry"), [])
        self.assertEqual(mysql("SELECT COUNT(*) FROM message_log", db=self.db), rows_before)
        s, b, _ = self.req("POST", "/api/v1/notify", body=cases[0][0], key=key)
        self.assertEqual((s, json.loads(b)), (200, {"accepted": True, "channels": [label],
                                                    "matched": True}))
        self.assertEqual(len(self.recv.wait("/dry", 1)), 1)


if __name__ == "__main__":
    unittest.main()
