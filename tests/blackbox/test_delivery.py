"""Deliveries with recorded outcomes (the delivery section of the configuration): rows that go
from "pending" to "sent" or "failed", rows a killed process left pending delivered by another
one, rows the database would refuse stored anyway, and rows written after a database outage.
Local receivers only."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver, SmtpServer  # noqa: E402
from harness import CONFIG_TEMPLATE, SOURCE_DIR, Service, create_database, mysql  # noqa: E402

DB = "bb_delivery"
RECORDED = CONFIG_TEMPLATE + """delivery:
  record_outcome: ${RECORD_OUTCOME:-true}
  max_attempts: ${MAX_ATTEMPTS:-1}
  backoff_initial: 50ms
  backoff_max: 400ms
  lease: ${LEASE:-2s}
"""


def servers(action):
    subprocess.run([os.path.join(SOURCE_DIR, "scripts", "servers.sh"), action, "test"], check=True,
                   capture_output=True, timeout=120)


def rows(where="1=1"):
    """(id, channel_id, status, retry_count, response, error_msg) of the matching rows."""
    out = []
    for r in mysql("SELECT id, channel_id, status, retry_count, IFNULL(response, 'NULL'), "
                   "IFNULL(error_msg, 'NULL') FROM message_log WHERE %s ORDER BY id" % where, db=DB):
        out.append((int(r[0]), int(r[1]), r[2], int(r[3]), r[4], r[5]))
    return out


def wait_rows(where, count, timeout=20):
    """Waits until `count` rows match, whatever their status; returns them."""
    deadline = time.time() + timeout
    while True:
        got = rows(where)
        if len(got) >= count or time.time() > deadline:
            return got
        time.sleep(0.1)


def wait_final(where, count, timeout=20):
    """Waits until `count` rows match and none of them is pending; returns them."""
    deadline = time.time() + timeout
    while True:
        got = rows(where)
        if (len(got) >= count and all(r[2] != "pending" for r in got)) or time.time() > deadline:
            return got
        time.sleep(0.1)


class DeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        create_database(DB)
        cls.rx = Receiver()

    @classmethod
    def tearDownClass(cls):
        cls.rx.close()

    def start(self, smtp=None, **env):
        """A service on the shared database, stopped at the end of the test."""
        env = {k: str(v) for k, v in env.items()}
        if smtp is not None:
            env.update(SMTP_HOST="127.0.0.1", SMTP_PORT=str(smtp.port))
        svc = Service(DB, env=env, config_text=RECORDED)
        self.addCleanup(svc.stop)
        svc.wait_ready()
        return svc

    def smtp_server(self, *extra):
        smtp = SmtpServer(extra=extra)
        self.addCleanup(smtp.close)
        return smtp

    def setup_route(self, svc, name, channels):
        """A text-mode source `name` whose rule sends "{{.Body}}" to the given channels
        [(type, config)]; returns (api key, channel ids)."""
        api = Admin(svc)
        key = api.source(name, parse_mode="text")["api_key"]
        api.template(name, "{{.Body}}")
        ids = []
        for i, (type_, config) in enumerate(channels):
            ids.append(api.channel("%s-%d" % (name, i), type_, config)["id"])
        api.rule(name, "default", name, ["%s-%d" % (name, i) for i in range(len(channels))])
        return key, ids

    def notify(self, svc, key, body):
        s, b, _ = svc.request("POST", "/api/v1/notify", body=body, key=key)
        self.assertEqual(s, 200, b)
        return json.loads(b)

    def test_outcomes_are_recorded_and_transient_failures_tried_again(self):
        svc = self.start(MAX_ATTEMPTS=3)
        answer = '{"errcode":0}'
        # path, statuses of its first requests (then 200), status, retry_count, response,
        # error_msg, requests received
        cases = [
            ("/rec-ok", [], "sent", 0, "200 " + answer, "NULL", 1),
            ("/rec-flaky", [503, 503], "sent", 2, "200 " + answer, "NULL", 3),
            ("/rec-refused", [400], "failed", 0, "400 " + answer, "bark returned status 400", 1),
            ("/rec-down", [502, 503, 500], "failed", 2, "500 " + answer,
             "bark returned status 500", 3),
        ]
        for path, statuses, *_ in cases:
            self.rx.script(path, statuses)
        key, ids = self.setup_route(svc, "outcomes",
                                    [("bark", {"url": self.rx.url(c[0])}) for c in cases])
        self.notify(svc, key, "hello")
        got = {r[1]: r for r in wait_final("source = 'outcomes'", len(cases))}
        for cid, (path, _, status, retries, response, error, requests) in zip(ids, cases):
            with self.subTest(path=path):
                _, _, st, rc, resp, err = got[cid]
                self.assertEqual((st, rc, resp, err), (status, retries, response, error))
                time.sleep(0.2)  # a further attempt would show by now
                self.assertEqual(len(self.rx.on(path)), requests)

        # The message-log API shows the outcome columns.
        _, page = Admin(svc).message_logs(source="outcomes", status="failed")
        self.assertEqual(page["total"], 2)
        self.assertEqual(sorted(r["error_msg"]["String"] for r in page["data"]),
                         ["bark returned status 400", "bark returned status 500"])

    def test_refusals_inside_a_successful_answer_fail(self):
        svc = self.start(MAX_ATTEMPTS=3)
        # type, path, the robot's answer (HTTP 200), status, error_msg, requests received
        cases = [
            ("dingtalk", "/ref-keyword", '{"errcode":310000,"errmsg":"keywords not in content"}',
             "failed", "dingtalk refused: errcode 310000: keywords not in content", 1),
            ("dingtalk", "/ref-ok", '{"errcode":0,"errmsg":"ok"}', "sent", "NULL", 1),
            ("wecom", "/ref-key", '{"errcode":93000,"errmsg":"invalid webhook url"}', "failed",
             "wecom refused: errcode 93000: invalid webhook url", 1),
            ("wecom", "/ref-text", "ok", "sent", "NULL", 1),
            ("bark", "/ref-device", '{"code":400,"message":"failed to get device token"}',
             "failed", "bark refused: errcode 400: failed to get device token", 1),
            ("bark", "/ref-bark-ok", '{"code":200,"message":"success"}', "sent", "NULL", 1),
        ]
        channels = []
        for type_, path, answer, *_ in cases:
            self.rx.set(path, 200, body=answer)
            key = "url" if type_ == "bark" else "webhook_url"
            channels.append((type_, {key: self.rx.url(path)}))
        key, ids = self.setup_route(svc, "refusals", channels)
        self.notify(svc, key, "hello")
        got = {r[1]: r for r in wait_final("source = 'refusals'", len(cases))}
        for cid, (type_, path, answer, status, error, requests) in zip(ids, cases):
            with self.subTest(path=path):
                self.assertEqual(got[cid][2:], (status, 0, "200 " + answer, error))
                self.assertEqual(len(self.rx.on(path)), requests)
        self.assertIn("dingtalk refused: errcode 310000: keywords not in content",
                      [r.get("error") for r in svc.records() if r.get("msg") == "send failed"])

    def test_smtp_temporary_refusal_is_tried_again(self):
        smtp = self.smtp_server("--final-reply-once", "451 4.3.0 try again later")
        svc = self.start(smtp, MAX_ATTEMPTS=3)
        key, _ = self.setup_route(svc, "smtp451", [("email", {"to": ["ops@example.com"]})])
        self.notify(svc, key, "mail")
        got = wait_final("source = 'smtp451'", 1)
        self.assertEqual([(r[2], r[3], r[4]) for r in got], [("sent", 1, "250 2.0.0 queued")])
        self.assertEqual(len(smtp.wait_sessions(2)), 2)

    def test_settings_off_keep_one_attempt_and_a_pending_row(self):
        svc = self.start(RECORD_OUTCOME="false", MAX_ATTEMPTS=1)
        self.rx.set("/off", 503)
        key, _ = self.setup_route(svc, "off", [("bark", {"url": self.rx.url("/off")})])
        self.notify(svc, key, "once")
        self.rx.wait("/off", 1)
        self.assertIsNotNone(svc.wait_log("send failed"))
        time.sleep(0.5)  # a retry would show by now
        self.assertEqual(len(self.rx.on("/off")), 1)
        self.assertEqual([(r[2], r[3], r[4], r[5]) for r in rows("source = 'off'")],
                         [("pending", 0, "NULL", "NULL")])

    def test_accepted_notifications_survive_a_kill(self):
        # SIGKILL right after the answers, while the deliveries wait for a slow receiver: once
        # their lease has run out the rows are delivered by a process started after the kill
        # (restart) or by a second one that ran beside the first all along (peer); a process
        # started later finds nothing left to do.
        self.rx.set("/slow", 200, delay=1.0)
        n = 6
        for mode in ("restart", "peer"):
            with self.subTest(mode=mode):
                first = self.start()
                peer = self.start() if mode == "peer" else None
                name = "killed-" + mode
                key, _ = self.setup_route(first, name, [("bark", {"url": self.rx.url("/slow")})])
                for i in range(n):
                    self.notify(first, key, "%s %d" % (mode, i))
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait()
                taker = peer or self.start()
                got = wait_final("source = '%s'" % name, n, timeout=30)
                self.assertEqual([r[2] for r in got], ["sent"] * n, got)
                bodies = {json.loads(r.body)["body"] for r in self.rx.on("/slow")}
                self.assertLessEqual({"%s %d" % (mode, i) for i in range(n)}, bodies)
                self.assertIsNotNone(taker.wait_log("delivery resumed", timeout=1))
                taker.stop()
        later = self.start()
        time.sleep(1.5)
        self.assertIsNone(later.wait_log("delivery resumed", timeout=0.1))

    def test_rows_the_database_would_refuse_are_stored(self):
        # With outcomes recorded (the row written before the answer) and without (written in
        # the background): invalid UTF-8 and a body near the size limit still get their rows.
        smtp = self.smtp_server()
        for record in ("true", "false"):
            with self.subTest(record_outcome=record):
                svc = self.start(smtp, RECORD_OUTCOME=record)
                name = "odd-" + record
                where = "source = '%s'" % name
                key, _ = self.setup_route(svc, name, [("email", {"to": ["ops@example.com"]})])
                sessions = len(smtp.sessions())
                self.notify(svc, key, b"caf\xe9 \xff end")
                self.assertEqual(len(wait_rows(where, 1)), 1)
                content = mysql("SELECT HEX(content) FROM message_log WHERE " + where, db=DB)[0][0]
                self.assertEqual(bytes.fromhex(content), "caf\ufffd \ufffd end".encode())
                # The e-mail carries the bytes as they were rendered.
                mails = smtp.wait_sessions(sessions + 1)[sessions:]
                self.assertIn(b"caf\xe9 \xff end", b"".join(s["data"] for s in mails))

                self.notify(svc, key, b"x" * (9 * 1024 * 1024))
                self.assertEqual(len(wait_rows(where, 2)), 2, "no row for the 9 MiB body")
                size = mysql("SELECT LENGTH(payload) + LENGTH(content), "
                             "SUBSTRING_INDEX(content, '\\n', -1) FROM message_log WHERE " + where +
                             " ORDER BY id DESC LIMIT 1", db=DB)
                self.assertLessEqual(int(size[0][0]), 10 * 1024 * 1024)
                self.assertRegex(size[0][1], r"\[\.\.\. \d+ bytes cut\]$")
                # The cut payload is still JSON: the message-log API answers it.
                _, page = Admin(svc).message_logs(source=name, page_size=1)
                self.assertGreater(page["data"][0]["payload"]["cut_bytes"], 0)
                svc.stop()

    def test_a_database_outage_loses_no_accepted_notification(self):
        # MariaDB stopped for 10 s under load, with one service per setting on the same
        # database. Outcomes recorded: what was answered 200 ends with a final row, and while the
        # database is away notify answers 503 (its rows cannot be written first). Not recorded:
        # every notification answered 200 gets its row once the database is back.
        self.rx.set("/outage", 200)
        final = {"true": "sent", "false": "pending"}  # the status every row ends with
        answers = {}  # setting -> [(started, ended, status, body)]
        routes = {}
        for record in final:
            svc = self.start(RECORD_OUTCOME=record, MAX_ATTEMPTS=1)
            key, _ = self.setup_route(svc, "outage-" + record,
                                      [("bark", {"url": self.rx.url("/outage")})])
            routes[record] = (svc, key)
            answers[record] = []
        stop = threading.Event()

        def load(record, worker):
            svc, key = routes[record]
            n = 0
            while not stop.is_set():
                body = "%s-%d-%d" % (record, worker, n)
                n += 1
                started = time.time()
                try:
                    s, _, _ = svc.request("POST", "/api/v1/notify", body=body, key=key, timeout=30)
                except OSError:
                    continue
                answers[record].append((started, time.time(), s, body))
                if s != 200:
                    time.sleep(0.02)

        threads = [threading.Thread(target=load, args=(record, w)) for record in final
                   for w in range(3)]
        for t in threads:
            t.start()
        try:
            time.sleep(1)
            servers("stop-mysql")
            down = time.time()
            time.sleep(10)
            up = time.time()
        finally:
            servers("start-mysql")
            time.sleep(1)  # and some load on the database that is back
            stop.set()
            for t in threads:
                t.join()

        for record, status in final.items():
            with self.subTest(record_outcome=record):
                got = answers[record]
                accepted = {b for _, _, s, b in got if s == 200}
                self.assertTrue(any(e < down and s == 200 for _, e, s, _ in got))
                during = [s for st, e, s, _ in got if st > down and e < up]
                self.assertTrue(during)
                self.assertEqual(set(during), {503})
                where = "source = 'outage-%s'" % record
                if status == "pending":
                    stored = wait_rows(where, len(accepted), timeout=60)
                else:
                    stored = wait_final(where, len(accepted), timeout=60)
                # No row is left without its outcome, and none answered 200 lacks its row.
                self.assertEqual({r[2] for r in stored}, {status})
                contents = {r[0] for r in mysql("SELECT content FROM message_log WHERE " + where,
                                                db=DB)}
                self.assertEqual(accepted - contents, set())


if __name__ == "__main__":
    unittest.main()
