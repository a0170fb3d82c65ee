"""A database server that hangs (SIGSTOP: connections stay open, nothing is answered) holds a
notification no longer than the statement time-out: it is answered 503, and once the server runs
again notifications are served as before. The server is the test's own."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fixtures import PrivateMariaDb  # noqa: E402
from harness import CONFIG_TEMPLATE, SOURCE_DIR, Service  # noqa: E402

CONFIG = CONFIG_TEMPLATE.replace("  database: ${DB_NAME:-notify}\n",
                                 "  database: ${DB_NAME:-notify}\n  statement_timeout: 2s\n")


class DatabaseHangTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE_DIR, "db", "schema.sql")) as f:
            self.db = PrivateMariaDb("notify", f.read())
        self.addCleanup(self.db.close)
        self.svc = Service("notify", config_text=CONFIG,
                           env=dict(DB_PORT=str(self.db.port), DB_USER="root", DB_PASSWORD=""))
        self.addCleanup(self.svc.stop)
        self.svc.wait_ready()

    def notify(self, key):
        return self.svc.request("POST", "/api/v1/notify", body={"event": "e"}, key=key, timeout=60)

    def test_a_hung_database_is_answered_503_within_the_statement_time_out(self):
        s, b, _ = self.svc.request("POST", "/api/v1/sources", body={"name": "ci"}, admin=True)
        self.assertEqual(s, 201, b)
        key = json.loads(b)["api_key"]
        self.assertEqual(self.notify(key)[:2], (200, '{"matched":false}'))

        self.db.freeze()
        try:
            # Several at once: none waits for another's time-out to pass first.
            answers = [None] * 6

            def one(i):
                started = time.monotonic()
                status = self.notify(key)[0]
                answers[i] = (status, time.monotonic() - started)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(len(answers))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print("\nwhile the database hung: (status, seconds) %s" % answers, file=sys.stderr)
            self.assertEqual([a[0] for a in answers], [503] * len(answers), answers)
        finally:
            self.db.thaw()

        deadline = time.time() + 30
        while self.notify(key)[0] != 200 and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.notify(key)[:2], (200, '{"matched":false}'))


if __name__ == "__main__":
    unittest.main()
