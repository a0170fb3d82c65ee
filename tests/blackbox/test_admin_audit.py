"""The audit trail: one row per administration change, naming the key that made it, with the
record before and after and every secret masked; its query and its filters."""
import json
import unittest

from harness import ServiceTest, mysql, truncate_all
from admin_util import err_body

MASK = "********"


class AuditTest(ServiceTest):
    def setUp(self):
        truncate_all(self.db)

    def call(self, method, path, body=None, key=None, status=None):
        s, b, _ = self.req(method, path, body=body, admin=key is None, key=key)
        if status is not None:
            self.assertEqual(s, status, "%s %s: %s" % (method, path, b))
        return json.loads(b) if b else None

    def audit(self, query=""):
        return self.call("GET", "/api/v1/audit" + query, status=200)

    def test_every_kind_of_change_is_recorded_with_its_secrets_masked(self):
        editor = self.call("POST", "/api/v1/admin-keys", {"name": "ed", "role": "editor"}, status=201)
        src = self.call("POST", "/api/v1/sources", {"name": "ci"}, key=editor["key"], status=201)
        self.call("PUT", "/api/v1/sources/%d" % src["id"], {"name": "ci2", "status": 1}, status=200)
        self.call("POST", "/api/v1/sources/%d/rotate-key" % src["id"], status=200)
        tmpl = self.call("POST", "/api/v1/templates", {"name": "t", "content": "a"}, status=201)
        self.call("PUT", "/api/v1/templates/%d" % tmpl["id"], {"name": "t", "content": "b"}, status=200)
        config = {"url": "https://api.example.com/device-key/?token=abc", "secret": "s3", "sound": "bell",
                  "smtp": {"password": "pw", "host": "mail"}, "access_token": "tk"}
        ch = self.call("POST", "/api/v1/channels", {"name": "c", "type": "bark", "config": config}, status=201)
        self.call("PUT", "/api/v1/channels/%d" % ch["id"], {"name": "c", "type": "bark", "config": config}, status=200)
        rule = self.call("POST", "/api/v1/rules", {"source_name": "ci2", "event": "e", "template_name": "t",
                                                   "channels": ["c"]}, status=201)
        self.call("PATCH", "/api/v1/rules/%d/disable" % rule["id"], status=200)
        self.call("PATCH", "/api/v1/rules/%d/channels/%d/disable" % (rule["id"], ch["id"]), status=200)
        self.call("DELETE", "/api/v1/rules/%d" % rule["id"], status=200)
        self.call("DELETE", "/api/v1/channels/%d" % ch["id"], status=200)
        self.call("DELETE", "/api/v1/templates/%d" % tmpl["id"], status=200)
        self.call("DELETE", "/api/v1/sources/%d" % src["id"], status=200)
        self.call("DELETE", "/api/v1/admin-keys/%d" % editor["id"], status=200)
        # A change that fails leaves no row.
        self.call("POST", "/api/v1/templates", {"name": "t2", "content": "x"}, status=201)
        self.call("POST", "/api/v1/templates", {"name": "t2", "content": "x"}, status=409)

        page = self.audit("?page_size=100")
        rows = list(reversed(page["data"]))
        self.assertEqual(page["total"], len(rows))
        got = [(r["key_name"], r["action"], r["object_type"]) for r in rows]
        self.assertEqual(got, [
            ("config", "create", "admin_key"),
            ("ed", "create", "source"),
            ("config", "update", "source"),
            ("config", "rotate_key", "source"),
            ("config", "create", "template"),
            ("config", "update", "template"),
            ("config", "create", "channel"),
            ("config", "update", "channel"),
            ("config", "create", "rule"),
            ("config", "disable", "rule"),
            ("config", "disable_channel", "rule"),
            ("config", "delete", "rule"),
            ("config", "delete", "channel"),
            ("config", "delete", "template"),
            ("config", "delete", "source"),
            ("config", "delete", "admin_key"),
            ("config", "create", "template"),
        ])
        by = {(r["action"], r["object_type"]): r for r in rows}
        ids = {"source": src["id"], "template": tmpl["id"], "channel": ch["id"], "rule": rule["id"],
               "admin_key": editor["id"]}
        for r in rows[:-1]:
            with self.subTest(row=(r["action"], r["object_type"])):
                self.assertEqual(r["object_id"], ids[r["object_type"]])
                self.assertEqual(r["before"] is None, r["action"] == "create" or r["action"] == "disable_channel")
                self.assertEqual(r["after"] is None, r["action"] == "delete")

        # Secrets: keys, and a channel's secrets, tokens, passwords and URLs.
        self.assertEqual(by[("create", "admin_key")]["after"]["key"], MASK)
        self.assertEqual(by[("create", "admin_key")]["after"]["role"], "editor")
        self.assertEqual(by[("create", "source")]["after"]["api_key"], MASK)
        self.assertNotIn("api_key", by[("update", "source")]["before"])
        self.assertEqual(by[("update", "source")]["after"]["name"], "ci2")
        self.assertEqual(by[("rotate_key", "source")]["after"]["api_key"], MASK)
        masked = {"url": "https://api.example.com/" + MASK, "secret": MASK, "sound": "bell",
                  "smtp": {"password": MASK, "host": "mail"}, "access_token": MASK}
        for action in ("create", "update"):
            self.assertEqual(by[(action, "channel")]["after"]["config"], masked)
        self.assertEqual(by[("update", "channel")]["before"]["config"], masked)
        self.assertEqual(by[("delete", "channel")]["before"]["config"], masked)
        for action in ("create", "update", "rotate_key"):
            r = by[(action, "source")]
            self.assertNotIn(src["api_key"], json.dumps(r))
        self.assertNotIn(editor["key"], json.dumps(page))
        self.assertEqual((by[("disable", "rule")]["before"]["enabled"], by[("disable", "rule")]["after"]["enabled"]),
                         (1, 0))
        self.assertEqual(by[("disable_channel", "rule")]["after"],
                         {"id": 0, "rule_id": rule["id"], "channel_id": ch["id"], "enabled": 0})
        self.assertEqual(by[("delete", "template")]["before"]["content"], "b")

        # Filters.
        cases = [
            ("?object_type=source", 4),
            ("?object_type=source&object_id=%d" % src["id"], 4),
            ("?object_type=rule&object_id=%d" % rule["id"], 4),
            ("?key_name=ed", 1),
            ("?key_name=config&object_type=admin_key", 2),
            ("?since=2000-01-01T00:00:00Z", len(rows)),
            ("?until=2000-01-01T00:00:00Z", 0),
            ("?page=2&page_size=5", len(rows)),
        ]
        for query, total in cases:
            with self.subTest(query=query):
                self.assertEqual(self.audit(query)["total"], total)
        self.assertEqual([r["id"] for r in self.audit("?page=2&page_size=5")["data"]],
                         [r["id"] for r in page["data"][5:10]])
        for query, message in [("?since=today", "invalid time today: want RFC 3339"),
                               ("?object_id=x", 'strconv.ParseInt: parsing "x": invalid syntax')]:
            s, b, _ = self.req("GET", "/api/v1/audit" + query, admin=True)
            self.assertEqual((s, b), (400, err_body(message)))

    def test_resends_are_recorded(self):
        ch = self.call("POST", "/api/v1/channels", {"name": "gone-away", "type": "bark",
                                                    "config": {"url": "http://127.0.0.1:9/"}}, status=201)
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status) "
              "VALUES (1, %d, 's', 'e', '{}', 'x', 'failed')" % ch["id"], db=self.db)
        (old,) = [int(r[0]) for r in mysql("SELECT id FROM message_log", db=self.db)]
        one = self.call("POST", "/api/v1/message-logs/%d/resend" % old, status=202)
        many = self.call("POST", "/api/v1/message-logs/resend", {"status": "failed"}, status=202)
        # A filter that started nothing changed nothing: no row.
        self.call("POST", "/api/v1/message-logs/resend", {"status": "no-such"}, status=202)
        rows = self.audit("?object_type=message_log")["data"]
        self.assertEqual([(r["key_name"], r["action"], r["object_id"], r["before"], r["after"]) for r in rows], [
            ("config", "resend", 0, None, many),
            ("config", "resend", old, None, {"ids": [one["id"]], "started": 1}),
        ])


if __name__ == "__main__":
    unittest.main()
