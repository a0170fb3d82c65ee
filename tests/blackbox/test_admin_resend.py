"""Resend of message-log rows: one row and the rows of a filter, each delivered again to its
channel as configured now, as a new row naming the old one; the old rows stay as they were."""
import json
import time
import unittest

from harness import CONFIG_TEMPLATE, ReceiverServiceTest, mysql, truncate_all
from admin_util import err_body

RECORDED = CONFIG_TEMPLATE + """delivery:
  record_outcome: true
  max_attempts: 1
"""


class ResendTest(ReceiverServiceTest):
    CONFIG = RECORDED

    def setUp(self):
        truncate_all(self.db)
        self.recv.requests.clear()
        self.recv.behaviour.clear()
        self.key = self.api.source("rs", parse_mode="text")["api_key"]
        self.api.template("rs", "{{.Body}}")
        self.chans = [self.api.channel("rs-%d" % i, "bark", {"url": self.recv.url("/p%d" % i)})["id"]
                      for i in range(2)]
        self.api.rule("rs", "default", "rs", ["rs-0", "rs-1"])

    def notify(self, body):
        s, b, _ = self.req("POST", "/api/v1/notify", body=body, key=self.key)
        self.assertEqual(s, 200, b)

    def rows(self):
        """{id: (channel_id, content, status, resent_from)} of every row."""
        return {int(r[0]): (int(r[1]), r[2], r[3], None if r[4] == "NULL" else int(r[4]))
                for r in mysql("SELECT id, channel_id, content, status, IFNULL(resent_from, 'NULL') "
                               "FROM message_log", db=self.db)}

    def settled(self, count):
        deadline = time.time() + 15
        while time.time() < deadline:
            got = self.rows()
            if len(got) >= count and all(r[2] != "pending" for r in got.values()):
                return got
            time.sleep(0.05)
        self.fail("rows did not settle: %r" % self.rows())

    def test_one_row_goes_again_to_its_channel_as_configured_now(self):
        self.recv.set("/p0", 503)
        self.notify("first")
        before = self.settled(2)
        failed = [i for i, r in before.items() if r[2] == "failed"]
        self.assertEqual(len(failed), 1)
        # The channel now points elsewhere; the resend follows it.
        s, _ = self.admin("PUT", "/api/v1/channels/%d" % self.chans[0],
                          {"name": "rs-0", "type": "bark", "config": {"url": self.recv.url("/moved")}})
        self.assertEqual(s, 200)
        s, b, _ = self.req("POST", "/api/v1/message-logs/%d/resend" % failed[0], admin=True)
        self.assertEqual(s, 202, b)
        row = json.loads(b)
        self.assertEqual((row["channel_id"], row["content"], row["resent_from"]), (self.chans[0], "first", failed[0]))
        self.assertNotIn(row["id"], before)
        self.assertEqual(len(self.recv.wait("/moved", 1)), 1)
        after = self.settled(3)
        self.assertEqual({i: after[i] for i in before}, before)  # the old rows are untouched
        self.assertEqual(after[row["id"]], (self.chans[0], "first", "sent", failed[0]))
        # Rows that were not resent carry no resent_from member at all.
        _, page = self.api.message_logs()
        self.assertEqual([("resent_from" in r) for r in page["data"]], [True, False, False])

    def test_unknown_row_and_gone_channel(self):
        self.notify("x")
        rows = self.settled(2)
        cases = [
            (999999, 404, err_body("message log not found")),
            ("abc", 404, err_body("message log not found")),
        ]
        for rid, status, body in cases:
            with self.subTest(rid=rid):
                s, b, _ = self.req("POST", "/api/v1/message-logs/%s/resend" % rid, admin=True)
                self.assertEqual((s, b), (status, body))
        gone = next(i for i, r in rows.items() if r[0] == self.chans[1])
        self.assertEqual(self.admin("DELETE", "/api/v1/channels/%d" % self.chans[1])[0], 200)
        s, b, _ = self.req("POST", "/api/v1/message-logs/%d/resend" % gone, admin=True)
        self.assertEqual((s, b), (409, err_body("channel not found")))
        self.assertEqual(len(self.rows()), 2)

    def test_resend_by_filter(self):
        self.recv.set("/p1", 500)
        for body in ("a", "b", "c"):
            self.notify(body)
        before = self.settled(6)
        failed = sorted(i for i, r in before.items() if r[2] == "failed")
        self.assertEqual(len(failed), 3)
        self.recv.set("/p1", 200)
        s, b, _ = self.req("POST", "/api/v1/message-logs/resend", admin=True,
                           body={"status": "failed", "limit": 2})
        self.assertEqual(s, 202, b)
        got = json.loads(b)
        self.assertEqual(got["started"], 2)
        self.assertEqual(len(got["ids"]), 2)
        after = self.settled(8)
        self.assertEqual({i: after[i] for i in before}, before)
        # Oldest first, within the limit, each a new row naming its old one.
        self.assertEqual([after[i][3] for i in got["ids"]], failed[:2])
        self.assertEqual([after[i][2] for i in got["ids"]], ["sent", "sent"])
        self.assertEqual(len(self.recv.wait("/p1", 5)), 5)

        # Filters are combined; a channel filter and a time range select without a status.
        cases = [
            ({"status": "failed", "channel_id": self.chans[0]}, 0),
            ({"status": "sent", "source": "rs", "event": "default", "channel_id": self.chans[0]}, 3),
            ({"status": "failed", "source": "other"}, 0),
            ({"since": "2000-01-01T00:00:00Z", "until": "2000-01-02T00:00:00Z"}, 0),
            ({"until": "2000-01-01T00:00:00+01:00"}, 0),
        ]
        for body, started in cases:
            with self.subTest(body=body):
                s, b, _ = self.req("POST", "/api/v1/message-logs/resend", admin=True, body=body)
                self.assertEqual((s, json.loads(b)["started"]), (202, started), b)
        self.settled(11)

    def test_filter_refusals(self):
        cases = [
            ({}, "resend needs a status or a time range (since, until)"),
            ({"source": "rs"}, "resend needs a status or a time range (since, until)"),
            ({"status": "failed", "limit": 1001}, "limit must be between 1 and 1000"),
            ({"status": "failed", "limit": -1}, "limit must be between 1 and 1000"),
            ({"since": "yesterday"}, "invalid time yesterday: want RFC 3339"),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                s, b, _ = self.req("POST", "/api/v1/message-logs/resend", admin=True, body=body)
                self.assertEqual((s, b), (400, err_body(message)))


if __name__ == "__main__":
    unittest.main()
