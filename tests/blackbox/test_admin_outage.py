"""The administration API while the database is down, and after it is back.

Stops the shared test MariaDB for a few seconds; the finally block always starts it again."""
import json
import os
import subprocess
import time
import unittest

from harness import SOURCE_DIR, ServiceTest, mysql, truncate_all
from admin_util import err_body, ok_body


def servers(action):
    subprocess.run([os.path.join(SOURCE_DIR, "scripts", "servers.sh"), action, "test"], check=True,
                   capture_output=True, timeout=120)


class DatabaseOutageTest(ServiceTest):
    def make(self, path, body):
        s, b, _ = self.req("POST", path, body=body, admin=True)
        self.assertEqual(s, 201, b)
        return json.loads(b)

    def test_failures_map_by_kind_of_endpoint_and_the_service_recovers(self):
        truncate_all(self.db)
        src = self.make("/api/v1/sources", {"name": "ci"})
        sid = src["id"]
        tid = self.make("/api/v1/templates", {"name": "t", "content": "c"})["id"]
        cid = self.make("/api/v1/channels", {"name": "a", "type": "bark", "config": {}})["id"]
        rid = self.make("/api/v1/rules", {"source_name": "ci", "event": "e", "template_name": "t",
                                          "channels": ["a"]})["id"]
        rule = {"source_name": "ci", "event": "e", "template_name": "t"}
        # method, path, body, status, exact message or message prefix (ending in ": ")
        cases = [
            ("POST", "/api/v1/sources", {"name": "x"}, 409, "create source: "),
            ("GET", "/api/v1/sources", None, 500, "list sources: "),
            ("GET", "/api/v1/sources/%d" % sid, None, 404, "source not found"),
            ("PUT", "/api/v1/sources/%d" % sid, {"name": "x"}, 500, "update source %d: " % sid),
            ("DELETE", "/api/v1/sources/%d" % sid, None, 500, "delete source %d: " % sid),
            ("POST", "/api/v1/sources/%d/rotate-key" % sid, None, 500, "rotate source key %d: " % sid),
            ("POST", "/api/v1/templates", {"name": "x", "content": "c"}, 409, "create template: "),
            ("GET", "/api/v1/templates", None, 500, "list templates: "),
            ("GET", "/api/v1/templates/%d" % tid, None, 404, "template not found"),
            ("PUT", "/api/v1/templates/%d" % tid, {"name": "x", "content": "c"}, 500, "update template %d: " % tid),
            ("DELETE", "/api/v1/templates/%d" % tid, None, 500, "delete template %d: " % tid),
            ("POST", "/api/v1/channels", {"name": "x", "type": "bark", "config": {}}, 409, "create channel: "),
            ("GET", "/api/v1/channels", None, 500, "list channels: "),
            ("GET", "/api/v1/channels/%d" % cid, None, 404, "channel not found"),
            ("PUT", "/api/v1/channels/%d" % cid, {"name": "x", "type": "bark", "config": {}}, 500,
             "update channel %d: " % cid),
            ("DELETE", "/api/v1/channels/%d" % cid, None, 500, "delete channel %d: " % cid),
            # The source lookup fails first and is told like an unknown name.
            ("POST", "/api/v1/rules", rule, 400, "source not found: ci"),
            ("PUT", "/api/v1/rules/%d" % rid, rule, 400, "source not found"),
            ("GET", "/api/v1/rules", None, 500, "list rules: "),
            ("GET", "/api/v1/rules/%d" % rid, None, 404, "rule not found"),
            ("DELETE", "/api/v1/rules/%d" % rid, None, 500, "delete rule %d: " % rid),
            ("PATCH", "/api/v1/rules/%d/disable" % rid, None, 500, "set rule enabled %d: " % rid),
            ("PATCH", "/api/v1/rules/%d/channels/%d/enable" % (rid, cid), None, 500,
             "set rule channel enabled %d/%d: " % (rid, cid)),
            # Binding needs no database.
            ("POST", "/api/v1/sources", "", 400, "EOF"),
            ("GET", "/api/v1/message-logs?page=x", None, 400, 'strconv.ParseInt: parsing "x": invalid syntax'),
        ]
        try:
            servers("stop-mysql")
            for method, path, body, status, message in cases:
                with self.subTest(method=method, path=path):
                    s, b, _ = self.req(method, path, body=body, admin=True)
                    self.assertEqual(s, status, b)
                    got = json.loads(b)["error"]
                    if message.endswith(": "):
                        self.assertTrue(got.startswith(message) and len(got) > len(message), got)
                    else:
                        self.assertEqual(got, message)
            # The message-log query passes the database's text on without a prefix of its own.
            s, b, _ = self.req("GET", "/api/v1/message-logs", admin=True)
            self.assertEqual(s, 500, b)
            self.assertTrue(json.loads(b)["error"], b)
            # A valid key is not called invalid because it could not be checked.
            self.assertEqual(self.req("POST", "/api/v1/notify", body="{}", key=src["api_key"])[:2],
                             (503, err_body("service unavailable")))
        finally:
            servers("start-mysql")

        # The pool reconnects by itself; wait until the database answers again.
        deadline = time.time() + 60
        while True:
            s, b, _ = self.req("GET", "/api/v1/sources/%d" % sid, admin=True)
            if s == 200 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(s, 200, b)
        self.assertEqual(self.req("GET", "/api/v1/rules/%d" % rid, admin=True)[0], 200)
        self.assertEqual(self.req("PATCH", "/api/v1/rules/%d/disable" % rid, admin=True)[:2], (200, ok_body()))
        self.make("/api/v1/sources", {"name": "after"})
        self.assertEqual(mysql("SELECT name FROM source ORDER BY id", db=self.db), [["ci"], ["after"]])
        s, b, _ = self.req("POST", "/api/v1/notify", body="{}", key=src["api_key"])
        self.assertNotEqual(s, 401, b)


if __name__ == "__main__":
    unittest.main()
