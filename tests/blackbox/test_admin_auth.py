"""Authentication of the notify and administration routes, and the per-source rate limit."""
import http.client
import json
import time
import unittest

from harness import ADMIN_KEY, ServiceTest, mysql, redis_cli, truncate_all
from admin_util import JSON_CT, err_body

MISSING = err_body("missing api key")
INVALID = err_body("invalid api key")
UNAUTHORIZED = err_body("unauthorized")


def send(svc, method, path, header_values=(), header_name="Authorization", body=None):
    """A request carrying the given Authorization values in order (several lines when more than one)."""
    c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
    c.putrequest(method, path)
    for v in header_values:
        c.putheader(header_name, v)
    data = body.encode() if body is not None else b""
    c.putheader("Content-Length", str(len(data)))
    c.endheaders(data)
    r = c.getresponse()
    out = r.status, r.read().decode(), r.getheader("Content-Type")
    c.close()
    return out


def admitted(status):
    return status not in (401, 429)


class AuthTest(ServiceTest):
    # No Redis: the notify route has no rate limit even with a limit of 0.
    ENV = {"RATE_LIMIT": "0"}

    def setUp(self):
        truncate_all(self.db)
        s, b, _ = self.req("POST", "/api/v1/sources", body={"name": "ci"}, admin=True)
        self.assertEqual(s, 201, b)
        self.source = json.loads(b)

    def notify(self, values, **kw):
        return send(self.svc, "POST", "/api/v1/notify", values, body='{"event":"e"}', **kw)

    def test_admin_routes_take_only_the_admin_key(self):
        key = self.source["api_key"]
        cases = [
            (["Bearer " + ADMIN_KEY], True),
            (["bearer " + ADMIN_KEY], True),
            (["BeArEr " + ADMIN_KEY], True),
            (["Bearer " + ADMIN_KEY.upper()], False),
            (["Bearer  " + ADMIN_KEY], False),
            # White space around a header value belongs to the HTTP syntax, not to the value.
            (["Bearer " + ADMIN_KEY + " "], True),
            (["Bearer " + ADMIN_KEY[:-1]], False),
            (["Bearer\t" + ADMIN_KEY], False),
            (["Basic " + ADMIN_KEY], False),
            ([ADMIN_KEY], False),
            (["Bearer "], False),
            ([], False),
            (["Bearer " + key], False),
            # The first of several header lines counts.
            (["Bearer " + ADMIN_KEY, "Bearer wrong"], True),
            (["Bearer wrong", "Bearer " + ADMIN_KEY], False),
        ]
        for values, ok in cases:
            for method, path in (("GET", "/api/v1/sources"), ("PATCH", "/api/v1/rules/1/enable"),
                                 ("GET", "/api/v1/message-logs?page=abc")):
                with self.subTest(values=values, path=path):
                    s, b, ct = send(self.svc, method, path, values)
                    if ok:
                        self.assertNotEqual(s, 401, b)
                    else:
                        self.assertEqual((s, b, ct), (401, UNAUTHORIZED, JSON_CT))
        # The header name is matched without regard to case.
        s, _, _ = send(self.svc, "GET", "/api/v1/sources", ["Bearer " + ADMIN_KEY], header_name="AUTHORIZATION")
        self.assertEqual(s, 200)

    def test_notify_route_takes_the_key_of_an_enabled_source(self):
        key = self.source["api_key"]
        digest = mysql("SELECT api_key FROM source", db=self.db)[0][0]
        cases = [
            ([], MISSING),
            (["Bearer"], MISSING),
            (["Bearer "], MISSING),
            (["Basic " + key], MISSING),
            (["Bearer\t" + key], MISSING),
            ([key], MISSING),
            (["Bearer " + key], None),
            (["bearer " + key], None),
            (["BEARER " + key], None),
            (["Bearer  " + key], INVALID),
            (["Bearer " + key + " \t"], None),
            (["Bearer " + key.upper()], INVALID),
            (["Bearer wrong"], INVALID),
            # What the database holds is not a key.
            (["Bearer " + digest], INVALID),
            # The administrator key is no source key.
            (["Bearer " + ADMIN_KEY], INVALID),
            (["Bearer " + key, "Bearer wrong"], None),
            (["Bearer wrong", "Bearer " + key], INVALID),
        ]
        for values, refusal in cases:
            with self.subTest(values=values):
                s, b, ct = self.notify(values)
                if refusal is None:
                    self.assertTrue(admitted(s), (s, b))
                else:
                    self.assertEqual((s, b, ct), (401, refusal, JSON_CT))

    def test_only_status_one_authenticates(self):
        key = ["Bearer " + self.source["api_key"]]
        sid = self.source["id"]
        for status, ok in ((0, False), (2, False), (-1, False), (1, True)):
            with self.subTest(status=status):
                self.assertEqual(self.req("PUT", "/api/v1/sources/%d" % sid, admin=True,
                                          body={"name": "ci", "status": status})[0], 200)
                s, b, _ = self.notify(key)
                if ok:
                    self.assertTrue(admitted(s), (s, b))
                else:
                    self.assertEqual((s, b), (401, INVALID))


class EmptyAdminKeyTest(ServiceTest):
    ENV = {"ADMIN_KEY": ""}

    def test_every_administration_request_is_refused(self):
        for values in ([], ["Bearer "], ["Bearer"], ["Bearer " + ADMIN_KEY], ["Bearer x"]):
            for method, path in (("GET", "/api/v1/sources"), ("POST", "/api/v1/templates"),
                                 ("GET", "/api/v1/message-logs")):
                with self.subTest(values=values, path=path):
                    self.assertEqual(send(self.svc, method, path, values, body="{}"),
                                     (401, UNAUTHORIZED, JSON_CT))


class RateLimitTest(ServiceTest):
    """With Redis and a limit of 1 per second. A source is pushed over its limit by an admission
    recorded in the future, so no test depends on how fast requests follow each other."""
    REDIS_DB = 14
    ENV = {"RATE_LIMIT": "1"}

    def setUp(self):
        truncate_all(self.db)
        redis_cli("FLUSHDB", db=self.REDIS_DB)
        self.keys = {}
        for name in ("a", "b"):
            s, b, _ = self.req("POST", "/api/v1/sources", body={"name": name}, admin=True)
            src = json.loads(b)
            self.keys[name] = (src["id"], src["api_key"])

    def notify(self, name):
        return self.req("POST", "/api/v1/notify", body='{"event":"e"}', key=self.keys[name][1])

    def test_over_the_limit_is_429_and_sources_count_apart(self):
        a_id, _ = self.keys["a"]
        b_id, _ = self.keys["b"]
        future = str(int(time.time() * 1000) + 10 ** 9)
        redis_cli("ZADD", "ratelimit:%d" % a_id, future, future, db=self.REDIS_DB)
        s, b, h = self.notify("a")
        self.assertEqual((s, b, h["content-type"]),
                         (429, '{"error":"rate_limit_exceeded","message":"too many requests","retry_after":1}',
                          JSON_CT))
        self.assertNotIn("retry-after", h)
        # A refusal is not recorded.
        self.assertEqual(redis_cli("ZCARD", "ratelimit:%d" % a_id, db=self.REDIS_DB), "1")
        s, b, _ = self.notify("b")
        self.assertTrue(admitted(s), (s, b))
        self.assertEqual(redis_cli("ZCARD", "ratelimit:%d" % b_id, db=self.REDIS_DB), "1")
        # The limit comes before the payload is looked at; dry runs have a window of their own.
        for body in ('{"event":', 'not json', '{"event":"other"}'):
            with self.subTest(body=body):
                s, b, _ = self.req("POST", "/api/v1/notify", body=body, key=self.keys["a"][1])
                self.assertEqual(s, 429, b)
        s, b, _ = self.req("POST", "/api/v1/notify?dry_run=true", body='{"event":"e"}',
                           key=self.keys["a"][1])
        self.assertEqual(s, 200, b)
        self.assertEqual(redis_cli("ZCARD", "ratelimit:dry_run:%d" % a_id, db=self.REDIS_DB), "1")
        redis_cli("ZADD", "ratelimit:dry_run:%d" % b_id, future, future, db=self.REDIS_DB)
        for body in ('{"event":"e"}', 'not json'):
            with self.subTest(dry_body=body):
                s, b, _ = self.req("POST", "/api/v1/notify?dry_run=true", body=body,
                                   key=self.keys["b"][1])
                self.assertEqual(s, 429, b)
        self.assertEqual(redis_cli("ZCARD", "ratelimit:%d" % b_id, db=self.REDIS_DB), "1")
        # Authentication runs first, and administration routes have no limit.
        s, b, _ = self.req("POST", "/api/v1/notify", body="{}")
        self.assertEqual((s, b), (401, MISSING))
        self.assertEqual(self.req("GET", "/api/v1/sources", admin=True)[0], 200)


class RateLimitZeroTest(ServiceTest):
    REDIS_DB = 15
    ENV = {"RATE_LIMIT": "0"}

    def test_a_limit_of_zero_refuses_every_notification(self):
        s, b, _ = self.req("POST", "/api/v1/sources", body={"name": "a"}, admin=True)
        key = json.loads(b)["api_key"]
        for _ in range(3):
            s, b, _ = self.req("POST", "/api/v1/notify", body='{"event":"e"}', key=key)
            self.assertEqual(s, 429, b)


if __name__ == "__main__":
    unittest.main()
