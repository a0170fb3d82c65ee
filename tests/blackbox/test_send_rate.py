"""Send rates of destinations (delivery.rate_limits): a burst to one DingTalk robot reaches it
no faster than its rate, the deliveries that waited go out folded into one message, every row
ends sent and the folded ones name the row that carried them; two instances on one Redis keep
one budget between them. Local receivers only."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, Service, create_database, mysql, redis_cli  # noqa: E402

DB = "bb_send_rate"
REDIS_DB = 2
# A small budget stands for DingTalk's 20 a minute.
COUNT, WINDOW = 5, 2.0
CONFIG = CONFIG_TEMPLATE + """delivery:
  record_outcome: true
  max_attempts: 3
  backoff_initial: 50ms
  backoff_max: 400ms
  rate_limits:
    dingtalk: %d/%dms
""" % (COUNT, int(WINDOW * 1000))
# The receiver's clock sees a send a little after the service's: a window measured there is
# allowed that much slack.
SLACK = 0.15


def rows(source):
    """{id: (status, response)} of the source's rows."""
    out = {}
    for r in mysql("SELECT id, status, IFNULL(response, '') FROM message_log WHERE source = '%s'"
                   % source, db=DB):
        out[int(r[0])] = (r[1], r[2])
    return out


def wait_final(source, count, timeout=30):
    deadline = time.time() + timeout
    while True:
        got = rows(source)
        if (len(got) >= count and all(s != "pending" for s, _ in got.values())) \
                or time.time() > deadline:
            return got
        time.sleep(0.2)


class SendRateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        create_database(DB)
        redis_cli("FLUSHDB", db=REDIS_DB)  # no cached rule or channel of an earlier run
        cls.rx = Receiver()

    @classmethod
    def tearDownClass(cls):
        cls.rx.close()

    def start(self, redis_db=None):
        svc = Service(DB, redis_db=redis_db, config_text=CONFIG)
        self.addCleanup(svc.stop)
        return svc.wait_ready()

    def route(self, svc, name, path):
        """A text source `name` whose rule sends "{{.Body}}" to one DingTalk robot at path."""
        api = Admin(svc)
        key = api.source(name, parse_mode="text")["api_key"]
        api.template(name, "{{.Body}}")
        api.channel(name, "dingtalk", {"webhook_url": self.rx.url(path) + "?access_token=t1"})
        api.rule(name, "default", name, [name])
        return key

    def post(self, svc, key, bodies, spread):
        for i, body in enumerate(bodies):
            s, b, _ = svc.request("POST", "/api/v1/notify", body=body, key=key)
            self.assertEqual(s, 200, b)
            time.sleep(spread / len(bodies))

    def assert_kept_to_the_rate(self, path):
        times = sorted(r.at for r in self.rx.on(path))
        for i, t in enumerate(times):
            within = [u for u in times[i:] if u < t + WINDOW - SLACK]
            self.assertLessEqual(len(within), COUNT, "requests at %s" % times)

    def assert_all_sent_and_folds_named(self, got, path):
        self.assertTrue(all(s == "sent" for s, _ in got.values()), got)
        folded = {i: r for i, (_, r) in got.items() if r.startswith("folded into message_log ")}
        carriers = {int(r.split(" ")[3].rstrip(":")) for r in folded.values()}
        self.assertTrue(folded, "nothing was folded")
        for c in carriers:
            self.assertIn(c, got)
            self.assertNotIn(c, folded, "a carrier is itself folded")
        for r in folded.values():
            self.assertTrue(r.endswith(': 200 {"errcode":0}'), r)
        # One request per row that was not folded into another.
        self.assertEqual(len(self.rx.on(path)), len(got) - len(folded))
        return folded

    def test_a_burst_waits_for_the_rate_and_folds(self):
        svc = self.start()
        key = self.route(svc, "burst", "/burst")
        self.post(svc, key, ["alert %d" % i for i in range(60)], spread=3.0)
        got = wait_final("burst", 60)
        self.assertEqual(len(got), 60)
        self.assert_kept_to_the_rate("/burst")
        self.assert_all_sent_and_folds_named(got, "/burst")
        # The first ones go in full; a folded message names its count and carries each one.
        first = json.loads(self.rx.on("/burst")[0].body)
        self.assertEqual(first["markdown"], {"title": "burst: default", "text": "alert 0"})
        folds = [json.loads(r.body)["markdown"] for r in self.rx.on("/burst")
                 if json.loads(r.body)["markdown"]["title"].endswith(" notifications")]
        self.assertTrue(folds)
        shown = sum(m["text"].count("burst: default\nalert ") for m in folds)
        self.assertEqual(shown + len(self.rx.on("/burst")) - len(folds), 60)
        metrics = svc.request("GET", "/metrics")[1]
        self.assertRegex(metrics, r'notifyd_deliveries_waited_total\{channel_type="dingtalk"\} [1-9]')
        self.assertRegex(metrics, r'notifyd_deliveries_folded_total\{channel_type="dingtalk"\} [1-9]')

    def test_two_instances_share_one_budget(self):
        svcs = [self.start(REDIS_DB), self.start(REDIS_DB)]
        key = self.route(svcs[0], "shared", "/shared")
        workers = [threading.Thread(target=self.post,
                                    args=(svc, key, ["%d-%d" % (n, i) for i in range(15)], 2.0))
                   for n, svc in enumerate(svcs)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        got = wait_final("shared", 30)
        self.assertEqual(len(got), 30)
        self.assert_kept_to_the_rate("/shared")
        self.assert_all_sent_and_folds_named(got, "/shared")


if __name__ == "__main__":
    unittest.main()
