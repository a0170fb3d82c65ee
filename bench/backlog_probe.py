#!/usr/bin/env python3
"""Backlog probe: the real service with recorded outcomes, a local receiver that takes DELAY
seconds per request behind the per-destination cap, RATE notifications a second for SECONDS
seconds. Reports how often each notification was delivered (duplicates, missing), the rows'
final statuses, the time to drain, and the service's RSS before the load, at its peak and after
the drain.

Uses the test servers of the harness (NOTIFY_TEST_MYSQL_* / NOTIFY_TEST_REDIS_*) and
build/notifyd (NOTIFY_BINARY_DIR elsewhere). Everything on 127.0.0.1.
  bench/backlog_probe.py
  RATE=300 SECONDS=20 DELAY=0.2 LEASE=5s LIMIT=32 bench/backlog_probe.py
  STALL=25 QUEUE=1000 bench/backlog_probe.py   (the receiver takes STALL seconds per request for
                                               the first STALL seconds; 1000 may wait in memory)
  TERM_AFTER=0 bench/backlog_probe.py   (SIGTERM once the load is sent: how long the stop took,
                                         what it left leased; a second start drains the rest)
"""
import collections
import http.client
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, Service, create_database, mysql  # noqa: E402

RATE = float(os.environ.get("RATE", "300"))
SECONDS = float(os.environ.get("SECONDS", "20"))
DELAY = float(os.environ.get("DELAY", "0.2"))
STALL = float(os.environ.get("STALL", "0"))
DB = "bench_backlog"
CONFIG = CONFIG_TEMPLATE + """delivery:
  record_outcome: true
  per_destination_limit: %s
  per_destination_queue: %s
  max_attempts: 0
  retry_for: 1h
  backoff_initial: 1s
  backoff_max: 5m
  lease: %s
""" % (os.environ.get("LIMIT", "32"), os.environ.get("QUEUE", "0"), os.environ.get("LEASE", "5s"))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    create_database(DB)
    rx = Receiver()
    stall_until = time.time() + STALL
    rx.set("/probe", 200, delay=DELAY)
    svc = Service(DB, config_text=CONFIG, env={"RATE_LIMIT": "0"})
    svc.wait_ready()
    api = Admin(svc)
    key = api.source("probe", parse_mode="text")["api_key"]
    api.template("probe", "{{.Body}}")
    api.channel("probe", "bark", {"url": rx.url("/probe")})
    api.rule("probe", "default", "probe", ["probe"])
    if STALL:
        rx.set("/probe", 200, delay=STALL)
    time.sleep(1)
    before = rss_kib(svc.proc.pid)
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(svc.proc.pid))
            if STALL and time.time() > stall_until:
                rx.set("/probe", 200, delay=DELAY)
            time.sleep(0.25)

    threading.Thread(target=sample, daemon=True).start()
    total = int(RATE * SECONDS)
    workers = 8
    answered = collections.Counter()
    started = time.time()

    def load(w):
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
        for i in range(w, total, workers):
            due = started + i / RATE
            if due > time.time():
                time.sleep(due - time.time())
            conn.request("POST", "/api/v1/notify", body=("n%d" % i).encode(),
                         headers={"Authorization": "Bearer " + key})
            r = conn.getresponse()
            r.read()
            answered[r.status] += 1

    threads = [threading.Thread(target=load, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent_for = time.time() - started
    if os.environ.get("TERM_AFTER"):
        time.sleep(float(os.environ["TERM_AFTER"]))
        term = time.time()
        svc.proc.send_signal(signal.SIGTERM)
        status = svc.wait_exit(timeout=60)
        took = time.time() - term
        handed = svc.wait_log("pending deliveries handed back", timeout=0.1)
        left = mysql("SELECT COUNT(*), IFNULL(SUM(lease_until > NOW(3)), 0) FROM message_log "
                     "WHERE status = 'pending'", db=DB)[0]
        print("SIGTERM: exit %d after %.1f s, %s rows handed back, %s pending, %s of them still "
              "leased" % (status, took, handed and handed.get("rows"), left[0], left[1]))
        svc.stop()
        svc = Service(DB, config_text=CONFIG, env={"RATE_LIMIT": "0"})
        svc.wait_ready()
    while True:
        left = int(mysql("SELECT COUNT(*) FROM message_log WHERE status = 'pending'", db=DB)[0][0])
        if left == 0 or time.time() - started > 900:
            break
        time.sleep(0.5)
    drained = time.time() - started
    time.sleep(3)
    stop.set()
    after = rss_kib(svc.proc.pid)  # of the second process after a SIGTERM
    got = collections.Counter(json.loads(r.body)["body"] for r in rx.on("/probe"))
    statuses = dict((r[0], int(r[1])) for r in mysql(
        "SELECT status, COUNT(*) FROM message_log GROUP BY status", db=DB))
    dup = sum(c - 1 for c in got.values() if c > 1)
    missing = sum(1 for i in range(total) if ("n%d" % i) not in got)
    print("notifications %d in %.1f s, answers %s" % (total, sent_for, dict(answered)))
    print("delivered %d times for %d notifications: %d duplicates (%d notifications more than "
          "once), %d missing" % (sum(got.values()), len(got), dup,
                                 sum(1 for c in got.values() if c > 1), missing))
    print("rows %s, drained %.1f s after the load began" % (statuses, drained))
    print("RSS before %.1f MB, peak %.1f MB, after the drain %.1f MB" %
          (before / 1024, peak[0] / 1024, after / 1024))
    svc.stop()
    rx.close()


if __name__ == "__main__":
    main()
