"""One bad receiver delays nobody else: while hundreds of deliveries wait on a webhook that
accepts and never answers and on an SMTP server that never answers, a notification to an
unrelated, healthy webhook is delivered at once."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver, SmtpServer  # noqa: E402
from harness import ServiceTest  # noqa: E402

HUNG_WEBHOOKS, STALLED_MAILS = 300, 40
# Connections the service opens to one host at once; the other hung deliveries wait for one.
HOST_CONNECTIONS = 32


class BlackHole:
    """Accepts connections, reads nothing and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Isolation(ServiceTest):
    DB = "bb_isolation"

    @classmethod
    def setUpClass(cls):
        cls.hole = BlackHole()
        cls.mail = SmtpServer(extra=["--silent"])
        cls.recv = Receiver()
        cls.ENV = {"SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(cls.mail.port)}
        try:
            super().setUpClass()
        except BaseException:
            cls.close_fixtures()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.close_fixtures()

    @classmethod
    def close_fixtures(cls):
        cls.hole.close()
        cls.mail.proc.kill()
        cls.mail.proc.wait()
        cls.recv.close()

    def notify(self, key, event):
        status, text, _ = self.req("POST", "/api/v1/notify", key=key, body='{"event":"%s"}' % event)
        self.assertEqual(status, 200, text)

    def test_healthy_webhook_is_not_held_up_by_stalled_destinations(self):
        api = Admin(self.svc)
        key = api.source("iso")["api_key"]
        api.template("iso-tpl", "x")
        hung = api.channel("hung", "bark", {"url": "http://127.0.0.1:%d/hook" % self.hole.port})["id"]
        api.channel("stalled-mail", "email", {"to": ["ops@example.com"]})
        api.channel("healthy", "bark", {"url": self.recv.url("/healthy")})
        api.rule("iso", "stall", "iso-tpl", ["hung"])
        api.rule("iso", "mail", "iso-tpl", ["stalled-mail"])
        api.rule("iso", "ok", "iso-tpl", ["healthy"])

        for _ in range(HUNG_WEBHOOKS):
            self.notify(key, "stall")
        for _ in range(STALLED_MAILS):
            self.notify(key, "mail")
        deadline = time.time() + 20
        while len(self.hole.conns) < HOST_CONNECTIONS and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # a connection beyond the cap would show up by now
        self.assertEqual(len(self.hole.conns), HOST_CONNECTIONS, "the stall did not take hold")

        start = time.time()
        self.notify(key, "ok")
        got = self.recv.wait("/healthy", 1, timeout=20)
        took = time.time() - start
        self.assertEqual(len(got), 1)
        outcomes = [r for r in self.svc.records() if r.get("msg") in ("sent", "send failed")]
        self.assertEqual([r["msg"] for r in outcomes if r.get("channel_id") == hung], [],
                         "hung deliveries ended before the healthy one arrived")
        print("\nhealthy webhook delivered %.0f ms after its notification, beside %d hung webhook "
              "deliveries and %d stalled SMTP sessions" % (took * 1000, HUNG_WEBHOOKS, STALLED_MAILS),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
