"""A notification whose rule or channels cannot be read is refused with 503 so that the source
tries again, instead of being told "no rule" or "accepted" and dropped. The tables are made
unreadable by renaming them away for a moment (the key lookup still works); the database being
stopped is covered by test_admin_outage."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from harness import ServiceTest, mysql  # noqa: E402

UNAVAILABLE = (503, '{"error":"service unavailable"}')


class UnreadableRoutingTest(ServiceTest):
    def test_read_failures_answer_503_and_genuine_answers_stay(self):
        api = Admin(self.svc)
        key = api.source("ci")["api_key"]
        api.template("t", "x")
        api.channel("c", "bark", {"url": "http://127.0.0.1:9/"})
        api.rule("ci", "linked", "t", ["c"])
        api.rule("ci", "lonely", "t", [])

        def notify(event):
            s, b, _ = self.req("POST", "/api/v1/notify", body=json.dumps({"event": event}), key=key)
            return s, b

        # table renamed away, event, answer while it is away
        cases = [
            ("rule", "linked", UNAVAILABLE),
            ("rule_channel", "linked", UNAVAILABLE),
            ("channel", "linked", UNAVAILABLE),
            # Unaffected: no rule at all, and a rule without channels.
            ("template", "unknown", (200, '{"matched":false}')),
            ("channel", "lonely", (200, '{"accepted":true,"channels":[],"matched":true}')),
        ]
        for table, event, answer in cases:
            with self.subTest(table=table, event=event):
                mysql("RENAME TABLE `%s` TO `%s_away`" % (table, table), db=self.db)
                try:
                    self.assertEqual(notify(event), answer)
                finally:
                    mysql("RENAME TABLE `%s_away` TO `%s`" % (table, table), db=self.db)
        self.assertEqual(notify("linked"), (200, '{"accepted":true,"channels":["bark:%d"],"matched":true}'
                                            % api.call("GET", "/api/v1/channels", None, 200)[0]["id"]))


if __name__ == "__main__":
    unittest.main()
