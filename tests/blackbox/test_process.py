"""The service process: start-up failures and warnings, the HTTP front (health, 404, redirects,
keep-alive, body limit, malformed requests), the JSON log format and the graceful stop."""
import http.client
import json
import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fixtures import free_port  # noqa: E402
from harness import ADMIN_KEY, Service, ServiceTest, create_database, mysql  # noqa: E402
from wire import ordered  # noqa: E402

DB = "bb_process"
TIME_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")
JSON_CT = "application/json; charset=utf-8"


def check_log_lines(test, svc):
    """Every stdout line is one JSON object whose first keys are time, level, msg."""
    for line in svc.lines:
        try:
            pairs = ordered(line)
        except ValueError:
            test.fail("stdout line is not JSON: %r" % line)
        test.assertIsInstance(pairs, list, line)
        keys = [k for k, _ in pairs]
        test.assertEqual(keys[:3], ["time", "level", "msg"], line)
        fields = dict(pairs)
        test.assertRegex(fields["time"], TIME_RE, line)
        test.assertIn(fields["level"], ("INFO", "WARN", "ERROR"), line)
        test.assertEqual(len(keys), len(set(keys)), line)


def keys_of(svc, msg):
    for line in svc.lines:
        pairs = ordered(line)
        if dict(pairs).get("msg") == msg:
            return [k for k, _ in pairs]
    return None


def msgs(svc):
    return [r.get("msg") for r in svc.records()]


def setUpModule():
    create_database(DB)


class StartupFailure(unittest.TestCase):
    """Failures before serving: exactly one ERROR line, exit status 1."""

    CASES = [
        # name, Service keyword arguments, message, error prefix
        ("missing config file", dict(write_config=False), "failed to load config", "read config:"),
        ("port not an integer", dict(env={"NOTIFY_SERVER_PORT": "abc"}), "failed to load config",
         "unmarshal config:"),
        ("database unreachable", "unreachable-db", "failed to connect to MySQL", "connect mysql:"),
    ]

    def test_failures_exit_1_with_one_error_line(self):
        for name, kwargs, msg, prefix in self.CASES:
            with self.subTest(name):
                if kwargs == "unreachable-db":
                    kwargs = dict(env={"DB_PORT": str(free_port())})
                svc = Service(DB, **kwargs)
                try:
                    code = svc.wait_exit(30)
                finally:
                    svc.stop()
                self.assertEqual(code, 1, svc.lines)
                recs = svc.records()
                self.assertEqual(len(recs), 1, svc.lines)
                self.assertEqual(keys_of(svc, msg), ["time", "level", "msg", "error"])
                self.assertEqual(recs[0]["level"], "ERROR")
                self.assertTrue(recs[0]["error"].startswith(prefix), recs[0]["error"])
                check_log_lines(self, svc)

    def test_port_in_use_ends_with_server_error(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        svc = Service(DB, port=port)
        try:
            code = svc.wait_exit(30)
        finally:
            svc.stop()
            busy.close()
        self.assertEqual(code, 1, svc.lines)
        m = msgs(svc)
        self.assertIn("server starting", m)
        self.assertIn("server error", m)
        self.assertLess(m.index("server starting"), m.index("server error"))
        starting = svc.records()[m.index("server starting")]
        self.assertEqual(starting["port"], port)
        err = svc.records()[m.index("server error")]
        self.assertEqual(err["level"], "ERROR")
        self.assertTrue(err["error"])
        self.assertNotIn("server stopped", m)
        check_log_lines(self, svc)


class RunningWithoutRedis(unittest.TestCase):
    """Redis absent or down: one WARN line, the service serves and stops cleanly."""

    def run_case(self, env, msg, error_prefix, then=()):
        svc = Service(DB, env=dict(env, RATE_LIMIT="1"))
        try:
            svc.wait_ready()
            status, body, _ = svc.request("GET", "/health")
            self.assertEqual((status, body), (200, '{"status":"ok"}'))
            # Without the cache there is no rate limit on the notify route (limit 1 here).
            status, body, _ = svc.request("POST", "/api/v1/sources", admin=True,
                                          body={"name": "no-limit-%d" % svc.port})
            self.assertEqual(status, 201, body)
            key = json.loads(body)["api_key"]
            for _ in range(5):
                self.assertEqual(svc.request("POST", "/api/v1/notify", key=key,
                                             body='{"event":"e"}')[:2], (200, '{"matched":false}'))
        finally:
            code = svc.stop()
        self.assertEqual(code, 0, svc.lines)
        warns = [r for r in svc.records() if r["level"] == "WARN"]
        self.assertEqual([w["msg"] for w in warns], [msg] + list(then), svc.lines)
        if error_prefix is None:
            self.assertEqual(keys_of(svc, msg), ["time", "level", "msg"])
        else:
            self.assertEqual(keys_of(svc, msg), ["time", "level", "msg", "error"])
            self.assertTrue(warns[0]["error"].startswith(error_prefix), warns[0]["error"])
        m = msgs(svc)
        self.assertLess(m.index(msg), m.index("server starting"))
        check_log_lines(self, svc)

    def test_redis_not_configured(self):
        self.run_case({}, "redis not configured, running without cache", None)

    def test_redis_configured_but_down(self):
        # A second warning names the consequence: there is no later retry.
        self.run_case({"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(free_port())},
                      "redis connection failed, running without cache", "redis ping:",
                      then=["redis is not retried: cache and rate limit stay off until restart"])

    def test_port_zero_is_logged_as_zero(self):
        svc = Service(DB, env={"PORT": "0"})
        try:
            rec = svc.wait_log("server starting", 15)
        finally:
            code = svc.stop()
        self.assertIsNotNone(rec, svc.lines)
        self.assertEqual(rec["port"], 0)
        self.assertEqual(code, 0)


class HttpFront(ServiceTest):
    DB = DB
    ENV = {"MAX_BODY_BYTES": "1024"}

    def raw(self, data, read_timeout=10):
        """Sends raw bytes on a fresh connection and returns what the server answers."""
        s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=read_timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                out += chunk
                if b"\r\n\r\n" in out:
                    head, _, rest = out.partition(b"\r\n\r\n")
                    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                    if m and len(rest) >= int(m.group(1)):
                        break
            return out
        finally:
            s.close()

    def test_health_and_logged_port(self):
        status, body, headers = self.req("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(body, '{"status":"ok"}')
        self.assertEqual(headers["content-type"], JSON_CT)
        self.assertEqual(self.svc.wait_log("server starting")["port"], self.svc.port)

    def test_unknown_routes_answer_plain_404(self):
        for method, path in [("GET", "/nope"), ("PUT", "/health"), ("POST", "/health"),
                             ("GET", "/api/v1/notify"), ("DELETE", "/api/v1/sources"),
                             ("GET", "/api/v1"), ("GET", "/api/v1/")]:
            with self.subTest(method=method, path=path):
                status, body, headers = self.req(method, path, admin=True)
                self.assertEqual((status, body), (404, "404 page not found"))
                self.assertTrue(headers["content-type"].startswith("text/plain"),
                                headers["content-type"])

    def test_trailing_slash_redirects(self):
        for method, path, code, location in [
                ("POST", "/api/v1/notify/", 307, "/api/v1/notify"),
                ("GET", "/api/v1/sources/", 301, "/api/v1/sources"),
                ("GET", "/api/v1/message-logs/", 301, "/api/v1/message-logs"),
                ("POST", "/api/v1/templates/", 307, "/api/v1/templates")]:
            with self.subTest(method=method, path=path):
                status, _, headers = self.req(method, path, body="{}", admin=True)
                self.assertEqual(status, code)
                self.assertEqual(headers.get("location"), location)
                # No Content-Type, or a real one: an empty header value tells a client nothing.
                self.assertNotEqual(headers.get("content-type"), "")

    def test_forwarded_prefix_never_redirects_off_site(self):
        for prefix in ["//evil.example", "/\\evil.example", "https://evil.example",
                       "\\\\evil.example", "/%2F/evil.example"]:
            with self.subTest(prefix=prefix):
                status, _, headers = self.req("GET", "/api/v1/sources/", admin=True,
                                              headers={"X-Forwarded-Prefix": prefix})
                self.assertEqual(status, 301)
                loc = headers["location"]
                self.assertFalse(loc.startswith("//") or "://" in loc or "\\" in loc, loc)
        status, _, headers = self.req("GET", "/api/v1/sources/", admin=True,
                                      headers={"X-Forwarded-Prefix": "/base"})
        self.assertEqual((status, headers["location"]), (301, "/base/api/v1/sources"))

    def test_keep_alive_serves_two_requests_on_one_connection(self):
        c = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=10)
        try:
            c.request("GET", "/health")
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, b'{"status":"ok"}'))
            first = c.sock
            self.assertIsNotNone(first, "server closed a keep-alive connection")
            c.request("GET", "/api/v1/sources", headers={"Authorization": "Bearer " + ADMIN_KEY})
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            self.assertIs(c.sock, first)
        finally:
            c.close()

    def test_body_limit(self):
        too_large = b'{"error":"request body too large"}'
        # At the limit the body is read and the request goes on (to authentication).
        status, body, _ = self.req("POST", "/api/v1/notify", body=b"x" * 1024)
        self.assertEqual((status, body), (401, '{"error":"missing api key"}'))
        # Above it, the request is refused before any handler or middleware runs.
        for name, body_bytes, headers in [
                ("content-length", b"x" * 2048, {}),
                ("content-length, admin route", b"x" * 1025,
                 {"Authorization": "Bearer " + ADMIN_KEY})]:
            with self.subTest(name):
                path = "/api/v1/sources" if headers else "/api/v1/notify"
                status, body, h = self.req("POST", path, body=body_bytes, headers=headers)
                self.assertEqual((status, body.encode()), (413, too_large))
                self.assertEqual(h["content-type"], JSON_CT)
        with self.subTest("chunked"):
            chunk = b"y" * 700
            data = (b"POST /api/v1/notify HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    + (b"%x\r\n" % len(chunk) + chunk + b"\r\n") * 2 + b"0\r\n\r\n")
            out = self.raw(data)
            self.assertTrue(out.startswith(b"HTTP/1.1 413"), out[:200])
            self.assertTrue(out.endswith(too_large), out[-200:])
        self.assertEqual(self.req("GET", "/health")[0], 200)

    def test_malformed_requests_get_4xx_and_service_keeps_serving(self):
        for data in [b"HELLO\r\n\r\n",
                     b"GET /health HTTP/9.9\r\n\r\n",
                     b"GET /health HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n",
                     b"POST /api/v1/notify HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
                     b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 64]:
            with self.subTest(data=data[:40]):
                out = self.raw(data)
                if out:  # closing without an answer is acceptable; a 2xx/5xx answer is not
                    self.assertRegex(out[:12], rb"^HTTP/1\.[01] 4\d\d", out[:200])
                self.assertEqual(self.req("GET", "/health")[1], '{"status":"ok"}')

    def test_zz_log_lines_are_json(self):
        check_log_lines(self, self.svc)


class GracefulStop(unittest.TestCase):
    def test_request_in_flight_finishes_before_stop(self):
        svc = Service(DB)
        s = None
        try:
            svc.wait_ready()
            body = json.dumps({"name": "slow-upload", "parse_mode": "json"}).encode() + b" " * 40
            head = ("POST /api/v1/sources HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer %s\r\n"
                    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                    % (ADMIN_KEY, len(body))).encode()
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=15)
            s.sendall(head + body[:1])
            # An idle keep-alive connection is closed by the stop; this one is mid-request.
            idle = socket.create_connection(("127.0.0.1", svc.port), timeout=15)
            time.sleep(0.3)
            svc.proc.send_signal(signal.SIGTERM)
            self.assertIsNotNone(svc.wait_log("shutting down...", 10), svc.lines)
            svc.proc.send_signal(signal.SIGTERM)  # a second signal changes nothing
            # The listener closes at once.
            refused = False
            deadline = time.time() + 5
            while time.time() < deadline and not refused:
                try:
                    socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
                    time.sleep(0.05)
                except OSError:
                    refused = True
            self.assertTrue(refused, "listener still accepting after shutdown began")
            self.assertEqual(idle.recv(1), b"", "idle connection not closed by the stop")
            idle.close()
            for i in range(1, len(body), 10):
                self.assertIsNone(svc.proc.poll(), "exited with a request in flight")
                s.sendall(body[i:i + 10])
                time.sleep(0.1)
            resp = http.client.HTTPResponse(s)
            resp.begin()
            answer = json.loads(resp.read())
            self.assertEqual(resp.status, 201)
            self.assertEqual(answer["name"], "slow-upload")
            svc.wait_exit(20)
        finally:
            if s is not None:
                s.close()
            svc.stop()
        self.assertEqual(svc.proc.returncode, 0, svc.lines)
        self.assertEqual(mysql("SELECT name FROM source WHERE name='slow-upload'", db=DB),
                         [["slow-upload"]])
        m = msgs(svc)
        self.assertEqual(m[-2:], ["shutting down...", "server stopped"], svc.lines)
        self.assertEqual(m.count("shutting down..."), 1)
        self.assertNotIn("forced shutdown", m)
        check_log_lines(self, svc)


if __name__ == "__main__":
    unittest.main()
