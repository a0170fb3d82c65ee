"""The command line: flags' exit codes and outputs, --check-config's masked settings, and
--config naming the settings file the service then serves with."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, CONFIG_TEMPLATE, Service, create_database

SECRETS = {"ADMIN_KEY": "adm-s3cret", "DB_PASSWORD": "db-s3cret", "REDIS_PASSWORD": "rd-s3cret",
           "SMTP_PASSWORD": "smtp-s3cret"}
CONFIG = CONFIG_TEMPLATE.replace('password: ""', "password: ${REDIS_PASSWORD:-}")


def run(args, config=CONFIG, env=None):
    """Runs the binary in a fresh directory holding config/config.yaml (unless config is None)."""
    d = tempfile.mkdtemp(prefix="notifyd-cli-")
    try:
        if config is not None:
            os.makedirs(os.path.join(d, "config"))
            with open(os.path.join(d, "config", "config.yaml"), "w") as f:
                f.write(config)
        e = {k: v for k, v in os.environ.items() if not k.startswith("NOTIFY_")}
        e.update(SECRETS)
        e.update(env or {})
        p = subprocess.run([BINARY, *args], cwd=d, env=e, capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode(), p.stderr.decode()
    finally:
        shutil.rmtree(d, ignore_errors=True)


class Flags(unittest.TestCase):
    CASES = [
        # name, arguments, extra environment, exit status, text expected in stdout, in stderr
        ("help", ["--help"], None, 0, "usage: notifyd [--config PATH]", ""),
        ("version", ["--version"], None, 0, "notifyd 0.", ""),
        ("unknown flag", ["--verbose"], None, 2, "", "unknown flag: --verbose\nusage: notifyd"),
        ("stray argument", ["serve"], None, 2, "", "unexpected argument: serve\nusage:"),
        ("config without path", ["--config"], None, 2, "", "flag needs an argument: --config"),
        ("help wins", ["--check-config", "--help"], None, 0, "usage:", ""),
        ("check ok", ["--check-config"], {"NOTIFY_SERVER_PORT": "9099"}, 0,
         "server.port: 9099\n", ""),
        ("check missing file", ["--check-config", "--config", "nowhere.yaml"], None, 1, "",
         "read config: open nowhere.yaml"),
        ("check bad integer", ["--check-config"], {"NOTIFY_SERVER_PORT": "x"}, 1, "",
         "unmarshal config:"),
        ("check port range", ["--check-config", "--config=config/config.yaml"], {"PORT": "70000"},
         1, "server.port: 70000\n", "server.port: 70000 is not a port"),
    ]

    def test_exit_codes_and_outputs(self):
        for name, args, env, code, out, err in self.CASES:
            with self.subTest(name):
                got, stdout, stderr = run(args, env=env)
                self.assertEqual(got, code, (stdout, stderr))
                self.assertIn(out, stdout)
                self.assertIn(err, stderr)
                for secret in SECRETS.values():
                    self.assertNotIn(secret, stdout + stderr)

    def test_check_config_masks_secrets_and_shows_every_setting(self):
        code, out, err = run(["--check-config"], env={"REDIS_HOST": "127.0.0.1"})
        self.assertEqual(code, 0, err)
        lines = dict(l.split(": ", 1) for l in out.splitlines())
        for key in ("server.admin_key", "database.password", "redis.password", "smtp.password"):
            self.assertEqual(lines[key], '"********"', key)
        self.assertEqual(lines["database.user"], '"notify"')
        self.assertEqual(lines["redis.host"], '"127.0.0.1"')
        self.assertEqual(lines["metrics.enabled"], "true")
        self.assertEqual(lines["metrics.path"], '"/metrics"')
        # An unset secret shows as empty, so the operator sees it is missing.
        code, out, err = run(["--check-config"], env={"SMTP_PASSWORD": ""})
        self.assertIn('smtp.password: ""\n', out)

    def test_a_secret_that_is_not_a_text_is_never_shown(self):
        # A list or a map where a secret belongs: the error names the key, never the value,
        # whether the settings are only checked or the service is started.
        for line, value in (("admin_key: ${ADMIN_KEY:-}", "[adm-s3cret]"),
                            ("admin_key: ${ADMIN_KEY:-}", "{adm-s3cret}"),
                            ("password: ${SMTP_PASSWORD:-}", "{adm-s3cret: 1, adm-s3cret: 2}")):
            self.assertIn(line, CONFIG)
            config = CONFIG.replace(line, line.split(":")[0] + ": " + value)
            for args in (["--check-config"], []):
                with self.subTest(value=value, args=args):
                    code, out, err = run(args, config=config)
                    self.assertEqual(code, 1, (out, err))
                    self.assertNotIn("adm-s3cret", out + err)

    def test_metrics_path_checked(self):
        config = CONFIG + "metrics:\n  path: ${METRICS_PATH}\n"
        for path, code in (("/stats", 0), ("metrics", 1), ("/health", 1), ("/api/v1/x", 1)):
            with self.subTest(path):
                got, out, err = run(["--check-config"], config=config, env={"METRICS_PATH": path})
                self.assertEqual(got, code, err)


class ConfigFlag(unittest.TestCase):
    def test_serves_with_the_named_file(self):
        db = "bb_cli"
        create_database(db)
        d = tempfile.mkdtemp(prefix="notifyd-cfg-")
        path = os.path.join(d, "elsewhere.yaml")
        with open(path, "w") as f:
            f.write(CONFIG_TEMPLATE)
        svc = Service(db, write_config=False, args=["--config", path])
        try:
            svc.wait_ready()
            status, body, _ = svc.request("GET", "/health")
            self.assertEqual((status, body), (200, '{"status":"ok"}'))
        finally:
            svc.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
