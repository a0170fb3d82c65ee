"""Black-box test harness: starts the real service binary against the test MariaDB/Redis.

Each test module gets a private database (created from db/schema.sql) so suites never see each
other's rows. Everything talks to 127.0.0.1 only.
"""
import http.client
import json
import os
import queue
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fixtures import free_port  # noqa: E402

SOURCE_DIR = os.environ.get("NOTIFY_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY_DIR = os.environ.get("NOTIFY_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
BINARY = os.path.join(BINARY_DIR, "notifyd")

MYSQL = dict(
    host=os.environ.get("NOTIFY_TEST_MYSQL_HOST", "127.0.0.1"),
    port=os.environ.get("NOTIFY_TEST_MYSQL_PORT", "23306"),
    user=os.environ.get("NOTIFY_TEST_MYSQL_USER", "notify"),
    password=os.environ.get("NOTIFY_TEST_MYSQL_PASSWORD", "notify"),
)
REDIS = dict(
    host=os.environ.get("NOTIFY_TEST_REDIS_HOST", "127.0.0.1"),
    port=os.environ.get("NOTIFY_TEST_REDIS_PORT", "26379"),
)

ADMIN_KEY = "test-admin-key"

CONFIG_TEMPLATE = """server:
  port: ${PORT:-0}
  admin_key: ${ADMIN_KEY:-}
  max_body_bytes: ${MAX_BODY_BYTES:-10485760}
  accept_gitlab_token: ${ACCEPT_GITLAB_TOKEN:-0}
database:
  host: ${DB_HOST:-127.0.0.1}
  port: ${DB_PORT:-3306}
  user: ${DB_USER:-notify}
  password: ${DB_PASSWORD:-notify}
  database: ${DB_NAME:-notify}
redis:
  host: ${REDIS_HOST:-}
  port: ${REDIS_PORT:-6379}
  password: ""
  db: ${REDIS_DB:-0}
smtp:
  host: ${SMTP_HOST:-localhost}
  port: ${SMTP_PORT:-2525}
  user: ${SMTP_USER:-}
  password: ${SMTP_PASSWORD:-}
  from: ${SMTP_FROM:-notify@localhost}
rate_limit:
  default: ${RATE_LIMIT:-100}
"""


def config_with(server_lines):
    """The test configuration with further lines (indented) in its server section."""
    anchor = "  max_body_bytes: ${MAX_BODY_BYTES:-10485760}\n"
    return CONFIG_TEMPLATE.replace(anchor, anchor + server_lines)


def shipped_section(name):
    """The section `name` of config/config.yaml as shipped, to append to a test configuration."""
    with open(os.path.join(SOURCE_DIR, "config", "config.yaml")) as f:
        lines = f.read().splitlines()
    start = lines.index(name + ":")
    end = start + 1
    while end < len(lines) and lines[end].startswith(" "):
        end += 1
    return "\n".join(lines[start:end]) + "\n"


def mysql(sql, db=None):
    """Runs SQL with the mariadb client and returns the rows as lists of strings."""
    cmd = ["mariadb", "--no-defaults", "-h", MYSQL["host"], "-P", str(MYSQL["port"]), "-u", MYSQL["user"],
           "-p" + MYSQL["password"], "--batch", "--skip-column-names", "--raw"]
    if db:
        cmd += ["-D", db]
    out = subprocess.run(cmd, input=sql.encode(), capture_output=True, check=True).stdout.decode()
    return [line.split("\t") for line in out.splitlines()]


def create_database(name):
    mysql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" % (name, name))
    with open(os.path.join(SOURCE_DIR, "db", "schema.sql")) as f:
        mysql(f.read(), db=name)


def truncate_all(db):
    mysql("".join("DELETE FROM `%s`;" % t for t in
                  ("source", "template", "channel", "rule", "rule_channel", "message_log",
                   "admin_key", "audit_log", "silence")), db=db)


def redis_cli(*args, db=None):
    cmd = ["redis-cli", "-h", REDIS["host"], "-p", str(REDIS["port"])]
    if db is not None:
        cmd += ["-n", str(db)]
    return subprocess.run(cmd + [str(a) for a in args], capture_output=True, check=True).stdout.decode().strip()


class Service:
    """The service binary running in a temporary working directory."""

    def __init__(self, db, redis_db=None, env=None, config_text=None, port=None, write_config=True,
                 args=(), nofile=None):
        """env: extra variables; a value of None removes the variable. write_config=False starts
        the binary without config/config.yaml. args: command-line arguments. nofile: the
        process's descriptor limit (soft and hard)."""
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="notifyd-")
        os.makedirs(os.path.join(self.dir, "config"))
        if write_config:
            with open(os.path.join(self.dir, "config", "config.yaml"), "w") as f:
                f.write(config_text if config_text is not None else CONFIG_TEMPLATE)
        e = {k: v for k, v in os.environ.items() if not k.startswith("NOTIFY_")}
        e.update(PORT=str(self.port), ADMIN_KEY=ADMIN_KEY, DB_HOST=MYSQL["host"], DB_PORT=str(MYSQL["port"]),
                 DB_USER=MYSQL["user"], DB_PASSWORD=MYSQL["password"], DB_NAME=db)
        if redis_db is not None:
            e.update(REDIS_HOST=REDIS["host"], REDIS_PORT=str(REDIS["port"]), REDIS_DB=str(redis_db))
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        self.lines = []
        self._q = queue.Queue()
        limit = None
        if nofile is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))  # noqa: E731
        self.proc = subprocess.Popen([BINARY, *args], cwd=self.dir, env=e, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, False), daemon=True).start()

    def _pump(self, pipe, is_stdout):
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if is_stdout:
                self.lines.append(line)
                self._q.put(line)
            else:
                self.stderr.append(line)
        pipe.close()

    def records(self):
        out = []
        for l in list(self.lines):
            try:
                out.append(json.loads(l))
            except ValueError:
                pass
        return out

    def wait_log(self, msg, timeout=10.0, start=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.records()[start:]:
                if r.get("msg") == msg:
                    return r
            if self.proc.poll() is not None and not any(r.get("msg") == msg for r in self.records()):
                time.sleep(0.1)
                for r in self.records()[start:]:
                    if r.get("msg") == msg:
                        return r
                return None
            time.sleep(0.02)
        return None

    def wait_ready(self, timeout=15.0):
        if self.wait_log("server starting", timeout) is None:
            raise AssertionError("service did not start: %s %s" % (self.lines, self.stderr))
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service not listening on %d: %s %s" % (self.port, self.lines[-5:],
                                                                     self.stderr[-5:]))

    def request(self, method, path, body=None, headers=None, admin=False, key=None, timeout=30):
        h = dict(headers or {})
        if admin:
            h["Authorization"] = "Bearer " + ADMIN_KEY
        if key is not None:
            h["Authorization"] = "Bearer " + key
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data.decode("utf-8", "replace"), dict((k.lower(), v) for k, v in r.getheaders())

    def wait_exit(self, timeout=20):
        """Waits for the process to end by itself; kills it after `timeout`. Returns the status."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        time.sleep(0.05)
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        time.sleep(0.05)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode


class ServiceTest(unittest.TestCase):
    """Base class: one private database per test class, one running service per class."""
    DB = None
    REDIS_DB = None
    ENV = None
    CONFIG = None  # config/config.yaml text; None: CONFIG_TEMPLATE

    @classmethod
    def setUpClass(cls):
        cls.db = cls.DB or ("bb_" + cls.__name__.lower())
        create_database(cls.db)
        if cls.REDIS_DB is not None:
            redis_cli("FLUSHDB", db=cls.REDIS_DB)
        cls.svc = Service(cls.db, redis_db=cls.REDIS_DB, env=cls.ENV, config_text=cls.CONFIG)
        try:
            cls.svc.wait_ready()
        except BaseException:
            cls.svc.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def req(self, *a, **kw):
        return self.svc.request(*a, **kw)

    def admin(self, method, path, body=None):
        s, b, _ = self.svc.request(method, path, body=body, admin=True)
        return s, (json.loads(b) if b else None)


class ReceiverServiceTest(ServiceTest):
    """A ServiceTest with a webhook receiver (cls.recv) and the administration helper (cls.api)."""

    @classmethod
    def setUpClass(cls):
        from admin_api import Admin
        from fixtures import Receiver
        cls.recv = Receiver()
        try:
            super().setUpClass()
        except BaseException:
            cls.recv.close()
            raise
        cls.api = Admin(cls.svc)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.recv.close()
