"""The README's quick start, run as it is written there: its commands are taken from README.md
itself and run by bash against the service with the shipped config/config.yaml and the shipped
receiver (scripts/receiver.py), so that the test fails when one of them stops working. Only the
two ports change (the service's and the receiver's), to free ones."""
import os
import re
import signal
import subprocess
import tempfile
import unittest

from harness import ADMIN_KEY, SOURCE_DIR, Service, create_database, free_port, redis_cli

DB = "bb_quickstart"
REDIS_DB = 6


def quick_start():
    """The commands of the README's quick start: its first indented block."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Quick start", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"((?:\n    .*|\n)+)", section[section.index("\n    "):]).group(1)
    return "\n".join(line[4:] for line in block.splitlines())


def expected_answers(commands):
    """The answers the block shows under its commands (lines "#   <answer>"), each as a
    pattern in which "..." stands for anything."""
    return [(m, re.compile(".*?".join(re.escape(p) for p in m.split("..."))))
            for m in re.findall(r"^#   (\S.*)$", commands, re.M)]


class QuickStart(unittest.TestCase):
    def test_the_commands_work_as_written(self):
        create_database(DB)
        redis_cli("FLUSHDB", db=REDIS_DB)
        with open(os.path.join(SOURCE_DIR, "config", "config.yaml")) as f:
            shipped = f.read()
        svc = Service(DB, redis_db=REDIS_DB, config_text=shipped).wait_ready()
        self.addCleanup(svc.stop)
        commands = quick_start()
        self.assertIn("scripts/receiver.py 9000 &", commands)
        self.assertIn("U=http://localhost:8080/api/v1", commands)
        commands = commands.replace("localhost:8080", "localhost:%d" % svc.port)
        commands = commands.replace("9000", str(free_port()))

        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        env = dict(os.environ, ADMIN_KEY=ADMIN_KEY)
        # Its own session, so that the receiver it leaves running is stopped with it.
        shell = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", commands], cwd=SOURCE_DIR,
                                 env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = shell.wait(60)
        finally:
            try:
                os.killpg(shell.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        out.seek(0)
        printed = out.read().decode("utf-8", "replace")
        printed_all = printed + "\n--- service log:\n" + "\n".join(svc.lines[-20:])
        self.assertEqual(status, 0, printed_all)
        answers = expected_answers(commands)
        self.assertGreaterEqual(len(answers), 7)
        for shown, pattern in answers:
            self.assertRegex(printed, pattern, "README shows %s\n%s" % (shown, printed_all))


if __name__ == "__main__":
    unittest.main()
