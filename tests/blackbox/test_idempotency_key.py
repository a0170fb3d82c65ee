"""The Idempotency-Key header of POST /api/v1/notify (server.idempotency_keys): a repeat of an
accepted notification with the same source and key is answered as the first was and delivered
no more, also by another instance on the same database and when repeats arrive at once; other
keys, other sources and notifications without a key go through. Local receivers only."""
import collections
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, Service, config_with, create_database, mysql  # noqa: E402

DB = "bb_idempotency_key"
CONFIG = config_with("  idempotency_keys: ${IDEMPOTENCY_KEYS:-1}\n") + """delivery:
  record_outcome: true
  lease: 2s
"""


class IdempotencyKeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        create_database(DB)
        cls.rx = Receiver()
        cls.svc = cls.start()
        cls.peer = cls.start()
        api = Admin(cls.svc)
        cls.keys = {}
        for name in ("ci", "cd"):
            cls.keys[name] = api.source(name, parse_mode="text")["api_key"]
            api.template(name, "{{.Body}}")
            api.channel(name, "bark", {"url": cls.rx.url("/" + name)})
            api.rule(name, "default", name, [name])

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.peer.stop()
        cls.rx.close()

    @classmethod
    def start(cls, **env):
        svc = Service(DB, env={k: str(v) for k, v in env.items()}, config_text=CONFIG)
        svc.wait_ready()
        return svc

    def notify(self, svc, source, body, key=None):
        headers = {"Authorization": "Bearer " + self.keys[source]}
        if key is not None:
            headers["Idempotency-Key"] = key
        s, b, _ = svc.request("POST", "/api/v1/notify", body=body, headers=headers)
        return s, b

    def delivered(self, source, body, want=1):
        """How often `body` reached the source's path: once `want` did (or after 3 s), and a
        moment later, so that a further delivery shows."""
        def count():
            return sum(1 for r in self.rx.on("/" + source) if json.loads(r.body)["body"] == body)
        deadline = time.time() + 3
        while count() < want and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        return count()

    def test_repeats_are_answered_alike_and_delivered_once(self):
        # (what, [(instance, source, key)] in order, body, deliveries per source)
        cases = [
            ("same key twice", [("svc", "ci", "k1"), ("svc", "ci", "k1")], "a", {"ci": 1}),
            ("repeat at another instance", [("svc", "ci", "k2"), ("peer", "ci", "k2")], "b",
             {"ci": 1}),
            ("other keys", [("svc", "ci", "k3"), ("svc", "ci", "k4")], "c", {"ci": 2}),
            ("other source, same key", [("svc", "ci", "k5"), ("svc", "cd", "k5")], "d",
             {"ci": 1, "cd": 1}),
            ("no key", [("svc", "ci", None), ("svc", "ci", None)], "e", {"ci": 2}),
            ("a key longer than any column", [("svc", "ci", "x" * 2000),
                                              ("peer", "ci", "x" * 2000)], "f", {"ci": 1}),
        ]
        for what, sends, body, want in cases:
            with self.subTest(what):
                answers = [self.notify(getattr(self, inst), src, body, key)
                           for inst, src, key in sends]
                for (inst, src, key), (s, b) in zip(sends, answers):
                    self.assertEqual(s, 200, b)
                    if key is not None and src == sends[0][1]:
                        self.assertEqual(b, answers[0][1])
                for src, n in want.items():
                    self.assertEqual(self.delivered(src, body, n), n, src)
                rows = mysql("SELECT COUNT(*) FROM message_log WHERE content = '%s'" % body, db=DB)
                self.assertEqual(int(rows[0][0]), sum(want.values()))

    def test_repeats_at_once_deliver_once(self):
        answers = []

        def send(i):
            answers.append(self.notify(self.svc if i % 2 else self.peer, "ci", "burst", "k-burst"))

        threads = [threading.Thread(target=send, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = collections.Counter(s for s, _ in answers)
        self.assertLessEqual(set(statuses), {200, 409}, answers)
        self.assertEqual(len({b for s, b in answers if s == 200}), 1, answers)
        self.assertEqual(self.delivered("ci", "burst"), 1)
        # Once the first is answered every repeat gets its answer.
        s, b = self.notify(self.svc, "ci", "burst", "k-burst")
        self.assertEqual((s, b), next(a for a in answers if a[0] == 200))

    def test_keys_are_ignored_when_switched_off(self):
        off = self.start(IDEMPOTENCY_KEYS=0)
        try:
            for _ in range(2):
                self.assertEqual(self.notify(off, "ci", "off", "k-off")[0], 200)
            self.assertEqual(self.delivered("ci", "off", 2), 2)
        finally:
            off.stop()


if __name__ == "__main__":
    unittest.main()
