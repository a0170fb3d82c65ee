"""The binary as an installed service runs it: the configuration named on the command line or
found in the working directory, and `--init-db` creating and checking the tables from the schema
built into the binary."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, CONFIG_TEMPLATE, MYSQL, SOURCE_DIR, Service, create_database, mysql
from admin_api import Admin  # noqa: E402 (tests/support is on the path once harness is in)
from fixtures import Receiver  # noqa: E402

DB = "bb_install"
TABLES = ["admin_key", "audit_log", "channel", "idempotency_key", "message_log", "rule",
          "rule_channel", "silence", "source", "template"]


def run(args, cwd, env=None, timeout=30):
    e = {k: v for k, v in os.environ.items() if not k.startswith("NOTIFY_")}
    e.update(PORT="0", ADMIN_KEY="k", DB_HOST=MYSQL["host"], DB_PORT=str(MYSQL["port"]),
             DB_USER=MYSQL["user"], DB_PASSWORD=MYSQL["password"], DB_NAME=DB)
    e.update(env or {})
    p = subprocess.run([BINARY] + args, cwd=cwd, env=e, capture_output=True, timeout=timeout)
    lines = [json.loads(l) for l in p.stdout.decode().splitlines() if l.startswith("{")]
    return p.returncode, lines, p.stdout.decode() + p.stderr.decode()


def tables():
    return sorted(r[0] for r in mysql("SELECT TABLE_NAME FROM information_schema.TABLES "
                                      "WHERE TABLE_SCHEMA = '%s'" % DB))


def definitions():
    return {t: mysql("SHOW CREATE TABLE `%s`" % t, db=DB)[0][1] for t in tables()}


class InitDb(unittest.TestCase):
    def setUp(self):
        mysql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4 "
              "COLLATE utf8mb4_bin;" % (DB, DB))
        self.dir = tempfile.mkdtemp(prefix="notifyd-install-")
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "config.yaml"), "w") as f:
            f.write(CONFIG_TEMPLATE)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_creates_missing_tables_and_changes_nothing_when_run_again(self):
        mysql(open(os.path.join(SOURCE_DIR, "db", "schema.sql")).read().split("CREATE TABLE IF NOT EXISTS template")[0], db=DB)
        self.assertEqual(tables(), ["source"])
        mysql("INSERT INTO source (name, api_key, parse_mode, parse_pattern) VALUES ('s', 'k', 'json', '')", db=DB)

        status, lines, out = run(["--init-db"], self.dir)
        self.assertEqual(status, 0, out)
        self.assertEqual(tables(), TABLES)
        done = [l for l in lines if l.get("msg") == "database ready"]
        self.assertEqual(len(done), 1, out)
        self.assertEqual(done[0]["created"], [t for t in ["template", "channel", "rule",
                                                           "rule_channel", "message_log",
                                                           "admin_key", "audit_log",
                                                           "idempotency_key", "silence"]])
        self.assertEqual(done[0]["matched"], ["source"])
        before = definitions()

        status, lines, out = run(["--init-db"], self.dir)
        self.assertEqual(status, 0, out)
        self.assertEqual(definitions(), before)
        self.assertEqual(mysql("SELECT name FROM source", db=DB), [["s"]])
        done = [l for l in lines if l.get("msg") == "database ready"]
        self.assertEqual((done[0]["created"], sorted(done[0]["matched"])), ([], TABLES), out)

        # The tables it made are those of the schema file: the service runs on them.
        with open(os.path.join(SOURCE_DIR, "db", "schema.sql")) as f:
            self.assertEqual(subprocess.run([BINARY, "--print-schema"], capture_output=True).stdout,
                             f.read().encode())

    def test_refuses_tables_that_differ_from_the_schema(self):
        cases = [
            ("ALTER TABLE source ADD COLUMN note TEXT NULL",
             "table source differs from the schema: unexpected column note text NULL DEFAULT NULL"),
            ("ALTER TABLE template MODIFY content TEXT NOT NULL",
             "table template differs from the schema: has column content text NOT NULL DEFAULT NULL "
             "COLLATE utf8mb4_bin, wants column content mediumtext NOT NULL"),
            ("ALTER TABLE rule DROP INDEX uk_rule_source_event",
             "table rule differs from the schema: has index idx_rule_template part 1 on "
             "template_id, wants index uk_rule_source_event part 1 on source_id unique"),
            ("ALTER TABLE message_log DROP COLUMN retry_count",
             "table message_log differs from the schema: has column response text NULL"),
        ]
        for alter, message in cases:
            with self.subTest(alter=alter):
                self.setUp()
                self.assertEqual(run(["--init-db"], self.dir)[0], 0)
                mysql(alter, db=DB)
                before = definitions()
                status, lines, out = run(["--init-db"], self.dir)
                self.assertEqual(status, 1, out)
                errors = [l for l in lines if l.get("level") == "ERROR"]
                self.assertEqual(len(errors), 1, out)
                self.assertEqual(errors[0]["msg"], "database does not match the schema")
                self.assertTrue(errors[0]["error"].startswith(message), errors[0]["error"])
                self.assertEqual(definitions(), before)


    def test_upgrades_an_earlier_message_log_in_place(self):
        # The message_log table as it was before deliveries were leased, with a row.
        with open(os.path.join(SOURCE_DIR, "db", "schema.sql")) as f:
            schema = f.read()
        mysql(schema.split("CREATE TABLE IF NOT EXISTS message_log")[0] + """
CREATE TABLE message_log (
  id          BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  rule_id     BIGINT       NOT NULL,
  channel_id  BIGINT       NOT NULL,
  source      VARCHAR(255) NOT NULL,
  event       VARCHAR(255) NOT NULL,
  payload     LONGTEXT     NOT NULL,
  content     LONGTEXT     NOT NULL,
  status      VARCHAR(32)  NOT NULL,
  retry_count BIGINT       NOT NULL DEFAULT 0,
  response    TEXT         NULL,
  error_msg   TEXT         NULL,
  created_at  DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  KEY idx_message_log_source (source, id),
  KEY idx_message_log_event (event, id),
  KEY idx_message_log_status (status, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status)
VALUES (1, 2, 'old', 'e', '{}', 'kept', 'pending');
""", db=DB)
        old = "SELECT id, source, content, status, created_at FROM message_log WHERE source = 'old'"
        before = mysql(old, db=DB)

        status, lines, out = run(["--init-db"], self.dir)
        self.assertEqual(status, 0, out)
        done = [l for l in lines if l.get("msg") == "database ready"]
        # The tables added since are created beside it.
        added = ["admin_key", "audit_log", "idempotency_key", "silence"]
        self.assertEqual((done[0]["created"], sorted(done[0]["matched"])),
                         (added, [t for t in TABLES if t not in added]), out)
        create_database(DB + "_fresh")
        fresh = mysql("SHOW CREATE TABLE message_log", db=DB + "_fresh")[0][1]
        self.assertEqual(re.sub(r" AUTO_INCREMENT=\d+", "", definitions()["message_log"]), fresh)
        self.assertEqual(mysql(old, db=DB), before)

        # The service records outcomes on the upgraded table; the earlier row stays as it was.
        rx = Receiver()
        self.addCleanup(rx.close)
        svc = Service(DB, config_text=CONFIG_TEMPLATE + "delivery:\n  record_outcome: true\n")
        self.addCleanup(svc.stop)
        svc.wait_ready()
        api = Admin(svc)
        key = api.source("new", parse_mode="text")["api_key"]
        api.template("t", "{{.Body}}")
        api.channel("c", "bark", {"url": rx.url("/upgraded")})
        api.rule("new", "default", "t", ["c"])
        s, b, _ = svc.request("POST", "/api/v1/notify", body="hello", key=key)
        self.assertEqual(s, 200, b)
        deadline = time.time() + 20
        while time.time() < deadline:
            got = mysql("SELECT status, content FROM message_log WHERE source = 'new'", db=DB)
            if got and got[0][0] != "pending":
                break
            time.sleep(0.1)
        self.assertEqual(got, [["sent", "hello"]])
        self.assertEqual(mysql(old, db=DB), before)


class ConfigSearch(unittest.TestCase):
    def test_config_flag_then_working_directory(self):
        d = tempfile.mkdtemp(prefix="notifyd-cfg-")
        try:
            def load_error(args):
                status, lines, out = run(args, d)
                self.assertEqual(status, 1, out)
                return [l["error"] for l in lines if l.get("msg") == "failed to load config"][0]

            # The file read is the one the error names.
            named = os.path.join(d, "elsewhere.yaml")
            self.assertIn("open " + named + ":", load_error(["--config", named]))
            os.makedirs(os.path.join(d, "config"))
            with open(os.path.join(d, "config", "config.yaml"), "w") as f:
                f.write("server: [\n")
            local = load_error([])
            self.assertTrue(local.startswith("read config: "), local)
            self.assertNotIn("open ", local)  # found and read, not parsed
            if not os.path.exists("/etc/notifyd/config.yaml"):
                os.remove(os.path.join(d, "config", "config.yaml"))
                self.assertIn("open config/config.yaml:", load_error([]))
        finally:
            shutil.rmtree(d, ignore_errors=True)


class SystemdNotify(unittest.TestCase):
    """The messages a Type=notify unit gets, read from a socket standing in for systemd's."""

    def test_ready_watchdog_and_stopping(self):
        create_database(DB + "_sd")
        d = tempfile.mkdtemp(prefix="notifyd-sd-")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(d, "notify.sock")
        sock.bind(path)
        sock.settimeout(10)
        svc = Service(DB + "_sd", env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
        try:
            def next_message():
                return sock.recv(4096).decode()

            self.assertEqual(next_message(), "READY=1")
            # Ready means listening: the port answers at once.
            socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
            self.assertIsNotNone(svc.wait_log("server starting", 5))
            self.assertEqual([next_message(), next_message()], ["WATCHDOG=1", "WATCHDOG=1"])
            svc.proc.send_signal(signal.SIGTERM)
            deadline = time.time() + 10
            msg = next_message()
            while msg == "WATCHDOG=1" and time.time() < deadline:
                msg = next_message()
            self.assertEqual(msg, "STOPPING=1")
            self.assertEqual(svc.wait_exit(), 0)
        finally:
            svc.stop()
            sock.close()
            shutil.rmtree(d, ignore_errors=True)


def setting_keys(path):
    """The "section.key" names a configuration file sets (its two levels, comments aside)."""
    keys, section = [], None
    with open(path) as f:
        for line in f:
            m = re.match(r"^(\w+):\s*(#.*)?$", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r"^  (\w+):", line)
            if m and section:
                keys.append(section + "." + m.group(1))
    return keys


def effective_settings(path):
    """The settings --check-config reports for the file, no environment variable set."""
    p = subprocess.run([BINARY, "--check-config", "--config", path], env={"PATH": os.environ["PATH"]},
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    return dict(l.split(": ", 1) for l in p.stdout.decode().splitlines())


class PackagedConfig(unittest.TestCase):
    """The package's /etc/notifyd/config.yaml carries every setting of the shipped
    config/config.yaml with the same value: an override (NOTIFY_<KEY>) reaches only keys present
    in the file, so a key missing there could not be switched on at all."""

    # Where an installed service points elsewhere than a checkout's: the system's MariaDB (no
    # password until the operator sets one) and Redis on their standard ports.
    PACKAGE_OWN = {"database.port": "3306", "database.password": '""', "redis.port": "6379"}
    maxDiff = None

    def test_carries_every_shipped_setting_with_its_value(self):
        shipped = os.path.join(SOURCE_DIR, "config", "config.yaml")
        packaged = os.path.join(SOURCE_DIR, "packaging", "config.yaml")
        self.assertEqual(sorted(setting_keys(packaged)), sorted(setting_keys(shipped)))
        want, got = effective_settings(shipped), effective_settings(packaged)
        want.update(self.PACKAGE_OWN)
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
