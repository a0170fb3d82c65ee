"""Deliveries with recorded outcomes under a backlog: a slow receiver behind a per-destination
cap, a destination queue that fills up, a receiver outage within and beyond the retry window,
and SIGTERM while deliveries queue. Every accepted notification is delivered, each once, and
nothing accepted fails for lack of room. Local receivers only."""
import collections
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, Service, create_database, mysql  # noqa: E402

DB = "bb_delivery_backlog"
CONFIG = CONFIG_TEMPLATE + """delivery:
  record_outcome: true
  per_destination_limit: ${LIMIT:-4}
  per_destination_queue: ${QUEUE:-0}
  max_attempts: ${MAX_ATTEMPTS:-1}
  retry_for: ${RETRY_FOR:-0}
  backoff_initial: 100ms
  backoff_max: 1s
  lease: 2s
"""


def statuses(name):
    """status -> count of the rows of source `name`."""
    return dict((r[0], int(r[1])) for r in mysql(
        "SELECT status, COUNT(*) FROM message_log WHERE source = '%s' GROUP BY status" % name,
        db=DB))


def wait_final(name, count, timeout=60):
    """Waits until `count` rows of source `name` exist and none is pending; returns statuses()."""
    deadline = time.time() + timeout
    while True:
        got = statuses(name)
        if (sum(got.values()) >= count and "pending" not in got) or time.time() > deadline:
            return got
        time.sleep(0.2)


class BacklogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        create_database(DB)
        cls.rx = Receiver()

    @classmethod
    def tearDownClass(cls):
        cls.rx.close()

    def start(self, **env):
        svc = Service(DB, env={k: str(v) for k, v in env.items()}, config_text=CONFIG)
        self.addCleanup(svc.stop)
        svc.wait_ready()
        return svc

    def route(self, svc, name, *paths):
        """A text-mode source `name` whose rule posts "{{.Body}}" to each of the receiver's
        `paths`; returns its key."""
        api = Admin(svc)
        key = api.source(name, parse_mode="text")["api_key"]
        api.template(name, "{{.Body}}")
        for i, path in enumerate(paths):
            api.channel("%s-%d" % (name, i), "bark", {"url": self.rx.url(path)})
        api.rule(name, "default", name, ["%s-%d" % (name, i) for i in range(len(paths))])
        return key

    def send(self, svc, key, name, n):
        bodies = ["%s %d" % (name, i) for i in range(n)]
        for body in bodies:
            s, b, _ = svc.request("POST", "/api/v1/notify", body=body, key=key)
            self.assertEqual(s, 200, b)
        return bodies

    def deliveries(self, path):
        """body -> how many times the receiver got it at `path`."""
        return collections.Counter(json.loads(r.body)["body"] for r in self.rx.on(path))

    def test_a_backlog_is_delivered_once_each(self):
        # The backlog takes several leases of 2 s to drain; rows wait in their destination's
        # queue under this process's lease, or, once the queue is full, in the database.
        cases = [
            # name, cap, queue, receiver delay, notifications
            ("backlog", 4, 0, 0.2, 100),
            ("queue-full", 2, 10, 0.1, 60),
        ]
        for name, cap, queue, delay, n in cases:
            with self.subTest(name):
                path = "/" + name
                self.rx.set(path, 200, delay=delay)
                svc = self.start(LIMIT=cap, QUEUE=queue)
                bodies = self.send(svc, self.route(svc, name, path), name, n)
                self.assertEqual(wait_final(name, n), {"sent": n})
                self.assertEqual(self.deliveries(path), collections.Counter(bodies))
                if queue:
                    self.assertIsNotNone(svc.wait_log("destination busy, deliveries left pending",
                                                      timeout=0.1))
                svc.stop()

    def test_an_outage_within_the_retry_window_is_waited_out(self):
        # The receivers answer 503 for 8 s, then 200. No count limit: the window decides. Both
        # windows run at once, one service each.
        cases = [("window-20s", "20s", {"sent": 5}), ("window-2s", "2s", {"failed": 5})]
        sent = {}
        for name, window, _ in cases:
            self.rx.set("/" + name, 503)
            svc = self.start(MAX_ATTEMPTS=0, RETRY_FOR=window)
            sent[name] = self.send(svc, self.route(svc, name, "/" + name), name, 5)
        time.sleep(8)
        for name, _, _ in cases:
            self.rx.set("/" + name, 200)
        for name, window, want in cases:
            with self.subTest(name):
                self.assertEqual(wait_final(name, 5, timeout=30), want)
                self.assertEqual(set(self.deliveries("/" + name)), set(sent[name]))

    def test_sigterm_with_a_backlog_hands_back_what_it_did_not_finish(self):
        # 2 in flight to a receiver taking 1 s, the rest queued or waiting for a retry: the stop
        # records what finished, hands the rest back and exits within its 10 s grace; the next
        # start delivers the rest, repeating at most what was in flight.
        name, path, flaky = "sigterm", "/sigterm", "/sigterm-flaky"
        self.rx.set(path, 200, delay=1.0)
        self.rx.set(flaky, 503)
        svc = self.start(LIMIT=2, MAX_ATTEMPTS=0, RETRY_FOR="1m")
        bodies = self.send(svc, self.route(svc, name, path, flaky), name, 30)
        time.sleep(1.5)
        began = time.time()
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(timeout=15), 0)
        self.assertLess(time.time() - began, 10)
        self.assertIsNotNone(svc.wait_log("pending deliveries handed back", timeout=0.1))
        left = mysql("SELECT COUNT(*), IFNULL(SUM(lease_until > NOW(3)), 0) FROM message_log "
                     "WHERE source = '%s' AND status = 'pending'" % name, db=DB)[0]
        self.assertGreater(int(left[0]), 0)
        self.assertEqual(int(left[1]), 0, "a row still leased to the stopped process")

        self.rx.set(flaky, 200)
        self.start(LIMIT=8)
        self.assertEqual(wait_final(name, 60), {"sent": 60})
        got = self.deliveries(path)
        self.assertEqual(set(got), set(bodies))
        self.assertLessEqual(sum(got.values()) - len(bodies), 2, got)


if __name__ == "__main__":
    unittest.main()
