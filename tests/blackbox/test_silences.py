"""Silences: which notifications an active silence mutes (rows "silenced", nothing delivered),
their administration and history, and two instances on one database and one Redis, where a
silence made or expired through one holds on the other at once. Local receivers only."""
import datetime
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import Service, create_database, mysql, redis_cli  # noqa: E402

DB = "bb_silences"
REDIS_DB = 8
SILENCED = '{"matched":true,"silenced":true}'


def at(seconds):
    """An RFC 3339 time `seconds` from now."""
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.isoformat().replace("+00:00", "Z")


def rows(tag, count, timeout=10):
    """(channel_id, status, error_msg) of the rows of the notification tagged `tag`, once there
    are `count` of them (they are written after the answer)."""
    deadline = time.time() + timeout
    while True:
        got = mysql("SELECT channel_id, status, IFNULL(error_msg, 'NULL') FROM message_log "
                    "WHERE payload LIKE '%%\"tag\":\"%s\"%%' ORDER BY channel_id" % tag, db=DB)
        if len(got) >= count or time.time() > deadline:
            return [(int(c), s, e) for c, s, e in got]
        time.sleep(0.05)


class Silences(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        create_database(DB)
        redis_cli("FLUSHDB", db=REDIS_DB)
        cls.rx = Receiver()
        cls.a = Service(DB, redis_db=REDIS_DB)
        cls.b = Service(DB, redis_db=REDIS_DB)
        try:
            cls.a.wait_ready()
            cls.b.wait_ready()
            api = Admin(cls.a)
            cls.key = api.source("mon")["api_key"]
            api.template("alert", "{{.host}} {{.severity}}")
            cls.channels = [api.channel("push-%d" % i, "bark", {"url": cls.rx.url("/p%d" % i)})["id"]
                            for i in range(2)]
            cls.rule = api.rule("mon", "alert", "alert", ["push-0", "push-1"])["id"]
        except BaseException:
            cls.tearDownClass()
            raise
        cls.tags = 0

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()
        cls.rx.close()

    def admin(self, svc, method, path, body=None):
        s, b, _ = svc.request(method, path, body=body, admin=True)
        return s, (json.loads(b) if b else None)

    def silence(self, svc, body):
        s, got = self.admin(svc, "POST", "/api/v1/silences", body)
        self.assertEqual(s, 201, got)
        return got

    def notify(self, svc, query="", **data):
        """Posts an alert with a fresh tag; returns (status, body, tag)."""
        Silences.tags += 1
        tag = "t%d" % Silences.tags
        body = {"event": "alert", "host": "db1", "severity": "warning", "tag": tag, **data}
        s, b, _ = svc.request("POST", "/api/v1/notify" + query, body=body, key=self.key)
        return s, b, tag

    def delivered(self, count):
        """Waits until each channel has had `count` requests; returns what each had."""
        return [len(self.rx.wait("/p%d" % i, count, timeout=5 if count else 0)) for i in range(2)]

    def assert_silenced(self, svc, silence_id):
        before = self.delivered(0)
        s, b, tag = self.notify(svc)
        self.assertEqual((s, b), (200, SILENCED))
        self.assertEqual(rows(tag, 2),
                         [(c, "silenced", "silenced by %d" % silence_id) for c in self.channels])
        time.sleep(0.2)  # a delivery would show by now
        self.assertEqual(self.delivered(0), before)

    def assert_delivered(self, svc):
        before = self.delivered(0)
        s, b, tag = self.notify(svc)
        self.assertEqual(s, 200, b)
        self.assertEqual(json.loads(b)["accepted"], True, b)
        self.assertEqual(self.delivered(before[0] + 1), [n + 1 for n in before])
        self.assertEqual([r[1] for r in rows(tag, 2)], ["pending", "pending"])

    def scrape_silenced(self):
        _, text, _ = self.a.request("GET", "/metrics")
        m = re.search(r'^notifyd_notifications_total\{outcome="silenced",source="mon"\} (\S+)$',
                      text, re.M)
        return float(m.group(1)) if m else 0.0

    def test_a_silence_mutes_what_it_matches_until_it_is_expired(self):
        host = lambda op, value=None: {"field": "host", "op": op, **({"value": value} if value else {})}  # noqa: E731
        cases = [
            # silence (without its times), whether it mutes the alert from mon about db1
            ({"source_name": "mon"}, True),
            ({"source_name": "other"}, False),
            ({"event": "alert"}, True),
            ({"event": "deploy"}, False),
            ({"source_name": "mon", "event": "alert", "conditions": [host("eq", "db1")]}, True),
            ({"source_name": "mon", "conditions": [host("eq", "db2")]}, False),
            ({"conditions": [host("contains", "db"), {"field": "severity", "op": "ne",
                                                      "value": "critical"}]}, True),
            ({"conditions": [{"field": "missing", "op": "exists"}]}, False),
            ({"source_name": "mon", "starts_at": at(3600), "ends_at": at(7200)}, False),
            ({"source_name": "mon", "starts_at": at(-7200), "ends_at": at(-3600)}, False),
        ]
        silenced = self.scrape_silenced()
        for body, mutes in cases:
            with self.subTest(body=body):
                body = {"ends_at": at(600), "comment": "maintenance", **body}
                made = self.silence(self.a, body)
                if mutes:
                    self.assert_silenced(self.a, made["id"])
                else:
                    self.assert_delivered(self.a)
                s, expired = self.admin(self.a, "DELETE", "/api/v1/silences/%d" % made["id"])
                self.assertEqual((s, expired["active"]), (200, False), expired)
                if mutes:
                    self.assert_delivered(self.a)
        self.assertEqual(self.scrape_silenced() - silenced, sum(m for _, m in cases))

    def test_a_silence_made_through_one_instance_holds_on_the_other_at_once(self):
        made = self.silence(self.a, {"source_name": "mon", "ends_at": at(600)})
        self.assert_silenced(self.b, made["id"])
        s, _ = self.admin(self.b, "DELETE", "/api/v1/silences/%d" % made["id"])
        self.assertEqual(s, 200)
        self.assert_delivered(self.a)
        self.assert_delivered(self.b)

        # One that ends on its own: muted before its end, delivered after it.
        made = self.silence(self.b, {"event": "alert", "ends_at": at(1.5)})
        self.assert_silenced(self.a, made["id"])
        time.sleep(max(0.0, made_end(made) - time.time()) + 0.1)
        self.assert_delivered(self.a)

    def test_the_dry_run_says_it_would_be_silenced(self):
        made = self.silence(self.a, {"source_name": "mon", "ends_at": at(600)})
        self.addCleanup(self.admin, self.a, "DELETE", "/api/v1/silences/%d" % made["id"])
        s, b, tag = self.notify(self.b, "?dry_run=true")
        self.assertEqual(s, 200, b)
        self.assertEqual(json.loads(b), {"channels": ["bark:%d" % c for c in self.channels],
                                         "content": "", "filtered": False, "matched": True,
                                         "rule_id": self.rule, "silenced": True})
        time.sleep(0.2)
        self.assertEqual(rows(tag, 0, timeout=0), [])

    def test_made_read_listed_and_refused(self):
        s, got = self.admin(self.a, "POST", "/api/v1/silences",
                            {"source_name": "x", "starts_at": "2030-01-02T03:04:05.5+08:00",
                             "ends_at": "2030-01-02T05:04:05Z", "comment": "later"})
        self.assertEqual(s, 201, got)
        self.assertEqual({k: got[k] for k in ("source_name", "event", "comment", "active")},
                         {"source_name": "x", "event": "", "comment": "later", "active": False})
        self.assertNotIn("conditions", got)
        self.assertEqual(parse(got["starts_at"]), parse("2030-01-01T19:04:05.5Z"))
        s, read = self.admin(self.a, "GET", "/api/v1/silences/%d" % got["id"])
        self.assertEqual((s, read), (200, got))
        # Expiring one that has not started ends it before it starts; expiring again keeps it.
        s, expired = self.admin(self.a, "DELETE", "/api/v1/silences/%d" % got["id"])
        self.assertEqual(s, 200)
        self.assertLessEqual(parse(expired["ends_at"]), time.time() + 1)
        self.assertEqual(expired["starts_at"], expired["ends_at"])
        self.assertEqual(self.admin(self.a, "DELETE", "/api/v1/silences/%d" % got["id"]),
                         (200, expired))
        s, trail = self.admin(self.a, "GET", "/api/v1/audit?object_type=silence&object_id=%d" % got["id"])
        self.assertEqual(s, 200, trail)
        self.assertEqual([(e["action"], e["before"] is None, e["after"] is None) for e in trail["data"]],
                         [("expire", False, True), ("expire", False, True), ("create", True, False)])

        active = self.silence(self.a, {"event": "x", "conditions": [{"field": "a", "op": "exists"}],
                                       "ends_at": at(600)})
        self.addCleanup(self.admin, self.a, "DELETE", "/api/v1/silences/%d" % active["id"])
        self.assertEqual(active["conditions"], [{"field": "a", "op": "exists"}])
        s, page = self.admin(self.a, "GET", "/api/v1/silences?page_size=1")
        self.assertEqual(s, 200)
        self.assertEqual((page["data"], page["page"]), ([active], 0))
        s, all_ = self.admin(self.a, "GET", "/api/v1/silences?page_size=1000")
        self.assertEqual(all_["total"], len(all_["data"]))
        states = [x["active"] for x in all_["data"]]
        self.assertEqual(states, sorted(states, reverse=True))
        self.assertIn(expired, all_["data"])

        for path, want in [("/api/v1/silences/999999", (404, {"error": "silence not found"})),
                           ("/api/v1/silences?page=x", 400)]:
            with self.subTest(path=path):
                s, b = self.admin(self.a, "GET", path)
                self.assertEqual((s, b) if isinstance(want, tuple) else s, want)

        cases = [
            ({"source_name": "mon"}, "Key: 'createSilenceReq.EndsAt' Error:Field validation for "
                                     "'EndsAt' failed on the 'required' tag"),
            ({"ends_at": at(60), "comment": "all"}, "a silence needs source_name, event or conditions"),
            ({"event": "e", "ends_at": at(60), "conditions": []},
             None),  # an event alone is enough
            ({"event": "e", "ends_at": "tomorrow"}, "ends_at: invalid time tomorrow: want RFC 3339"),
            ({"event": "e", "starts_at": "2030-01-01", "ends_at": at(60)},
             "starts_at: invalid time 2030-01-01: want RFC 3339"),
            ({"event": "e", "starts_at": at(60), "ends_at": at(30)}, "ends_at must be after starts_at"),
            ({"event": "e", "ends_at": at(-1)}, "ends_at must be after starts_at"),
            ({"event": "e", "conditions": {"field": "a"}, "ends_at": at(60)},
             "json: cannot unmarshal object into Go struct field createSilenceReq.conditions of "
             "type []model.Condition"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                s, got = self.admin(self.a, "POST", "/api/v1/silences", body)
                if error is None:
                    self.assertEqual(s, 201, got)
                    self.admin(self.a, "DELETE", "/api/v1/silences/%d" % got["id"])
                else:
                    self.assertEqual((s, got), (400, {"error": error}))


def parse(text):
    """Seconds since the epoch of an RFC 3339 time as the service writes it."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def made_end(silence):
    return parse(silence["ends_at"])


if __name__ == "__main__":
    unittest.main()
