"""Producers that send their own JSON, unchanged: the json_event parse mode (event from a member
path, a header or the query; the whole body as data), the X-Gitlab-Token key, recorded Grafana and
GitLab webhooks, and a real Prometheus Alertmanager posting to the service."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from fixtures import free_port  # noqa: E402
from harness import (CONFIG_TEMPLATE, SOURCE_DIR, Service, ReceiverServiceTest,  # noqa: E402
                     mysql, shipped_section)

DB = "bb_producers"
RECORDED = os.path.join(SOURCE_DIR, "tests", "data", "producers")
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
AMTOOL = "/usr/bin/amtool"


def err(message):
    return json.dumps({"error": message}, separators=(",", ":"))


class ProducerTest(ReceiverServiceTest):
    """One service with X-Gitlab-Token accepted and a receiver for bark channels."""
    DB = DB
    ENV = {"ACCEPT_GITLAB_TOKEN": "1"}

    def route(self, name, pattern, event, content):
        """A json_event source with one rule for `event` rendering `content` to a bark channel at
        /<name>; returns the source's key."""
        src = self.api.source(name, "json_event", pattern)
        self.api.template(name, content)
        self.api.channel(name, "bark", {"url": self.recv.url("/" + name)})
        self.api.rule(name, event, name, [name])
        return src["api_key"]

    def delivered(self, name, count=1):
        got = self.recv.wait("/" + name, count)
        self.assertEqual(len(got), count, "deliveries to /" + name)
        return [json.loads(r.body) for r in got]

    def notify(self, path="/api/v1/notify", body=None, headers=None, key=None):
        status, text, _ = self.svc.request("POST", path, body=body, headers=headers, key=key)
        return status, text


class JsonEventMode(ProducerTest):
    def test_event_from_body_header_or_query(self):
        key_b = self.route("ev-body", "body:alerts.0.labels.severity", "page",
                           "{{.event}}/{{(index .alerts 0).labels.severity}}/{{.n}}")
        key_h = self.route("ev-header", "header:X-Event", "build", "{{.event}}/{{.n}}")
        key_q = self.route("ev-query", "query:event", "deploy", "{{.event}}/{{.n}}")
        body = {"event": "ignored", "n": 3, "alerts": [{"labels": {"severity": "page"}}]}
        cases = [
            # (key, path, headers, body, status, answer or None, delivered content or None)
            (key_b, "", {}, body, 200, None, "ignored/page/3"),
            (key_h, "", {"x-event": "build"}, body, 200, None, "ignored/3"),
            (key_q, "?event=deploy", {}, body, 200, None, "ignored/3"),
            (key_q, "?event=nothing", {}, body, 200, '{"matched":false}', None),
            (key_b, "", {}, {"alerts": []}, 422,
             err("parse failed: json_event: body:alerts.0.labels.severity is missing"), None),
            (key_b, "", {}, {"alerts": [{"labels": {"severity": 2}}]}, 422,
             err("parse failed: json_event: body:alerts.0.labels.severity is a number, not a string"),
             None),
            (key_h, "", {"X-Other": "build"}, body, 422,
             err("parse failed: json_event: header:X-Event is missing"), None),
            (key_q, "?Event=deploy", {}, body, 422,
             err("parse failed: json_event: query:event is missing"), None),
            (key_q, "?event=deploy", {}, "not json", 422,
             err("parse failed: json parse: invalid character 'o' in literal null (expecting 'u')"),
             None),
        ]
        for key, query, headers, payload, status, answer, content in cases:
            with self.subTest(query=query, headers=headers, body=payload):
                got_status, got = self.notify("/api/v1/notify" + query, payload, headers, key)
                self.assertEqual(got_status, status, got)
                if answer is not None:
                    self.assertEqual(got, answer)
                else:
                    self.assertEqual(json.loads(got)["accepted"], True, got)
        for name, content in (("ev-body", "ignored/page/3"), ("ev-header", "ignored/3"),
                              ("ev-query", "ignored/3")):
            self.assertEqual([d["body"] for d in self.delivered(name)], [content])
        # The message log keeps the whole body as the payload, "event" member included.
        rows = mysql("SELECT event, payload FROM message_log WHERE source = 'ev-body'", db=DB)
        self.assertEqual(rows, [["page", json.dumps(body, separators=(",", ":"), sort_keys=True)]])

    def test_pattern_is_checked_when_stored_in_this_mode_only(self):
        def create(mode, pattern):
            return self.svc.request("POST", "/api/v1/sources", admin=True,
                                    body={"name": "chk-%s-%s" % (mode, pattern),
                                          "parse_mode": mode, "parse_pattern": pattern})[:2]

        self.assertEqual(create("json_event", "status"), (400, err(
            'bad json_event parse_pattern "status": want body:PATH, header:NAME or query:NAME')))
        self.assertEqual(create("json_event", ""),
                         (400, err("json_event parse mode requires parse_pattern")))
        self.assertEqual(create("regex", "(abc")[0], 201)  # other modes stay unchecked

        sid = self.api.source("chk-update", "json")["id"]
        status, text, _ = self.svc.request("PUT", "/api/v1/sources/%d" % sid, admin=True, body={
            "name": "chk-update", "parse_mode": "json_event", "parse_pattern": "body:a..b",
            "status": 1})
        self.assertEqual((status, text), (400, err(
            'bad json_event parse_pattern "body:a..b": empty segment in the member path')))
        self.assertEqual(self.api.call("GET", "/api/v1/sources/%d" % sid)["parse_mode"], "json")
        self.api.update_source(sid, {"name": "chk-update", "parse_mode": "json_event",
                                     "parse_pattern": "header:X-Gitlab-Event", "status": 1})
        self.assertEqual(self.api.call("GET", "/api/v1/sources/%d" % sid)["parse_pattern"],
                         "header:X-Gitlab-Event")

    def test_keys_producers_can_send(self):
        key = self.route("keys", "query:event", "ping", "pong")
        other = self.api.source("keys-other", "json")["api_key"]
        cases = [
            ("?event=ping", {"X-Gitlab-Token": key}, 200),
            ("?event=ping", {"X-Gitlab-Token": other[:-1]}, (401, "invalid api key")),
            ("?event=ping", {"X-Gitlab-Token": key.upper()}, (401, "invalid api key")),
            ("?event=ping", {"X-Gitlab-Token": ""}, (401, "missing api key")),
            # The bearer token wins over X-Gitlab-Token, also when it is wrong.
            ("?event=ping", {"Authorization": "Bearer " + key, "X-Gitlab-Token": other}, 200),
            ("?event=ping", {"Authorization": "Bearer " + other + "x", "X-Gitlab-Token": key},
             (401, "invalid api key")),
            # Not a bearer scheme: the GitLab header is the key.
            ("?event=ping", {"Authorization": "Basic " + key, "X-Gitlab-Token": key}, 200),
            # Keys in the URL are refused.
            ("?event=ping&key=" + key, {}, (401, "missing api key")),
        ]
        accepted = 0
        for query, headers, want in cases:
            with self.subTest(query=query, headers=headers):
                status, text = self.notify("/api/v1/notify" + query, {}, headers)
                if want == 200:
                    accepted += 1
                    self.assertEqual(status, 200, text)
                    self.assertEqual(json.loads(text)["accepted"], True)
                else:
                    self.assertEqual((status, text), (want[0], err(want[1])))
        self.assertEqual(len(self.delivered("keys", accepted)), accepted)

        # Without server.accept_gitlab_token the header is not read at all.
        plain = Service(DB).wait_ready()
        try:
            status, text, _ = plain.request("POST", "/api/v1/notify?event=ping", body={},
                                            headers={"X-Gitlab-Token": key})
            self.assertEqual((status, text), (401, err("missing api key")))
        finally:
            plain.stop()

    def test_recorded_grafana_and_gitlab_webhooks(self):
        cases = [
            # (file, pattern, event, headers, template, rendered)
            ("grafana_alert.json", "body:status", "firing", {},
             "{{.title}}{{range .alerts}} {{.labels.alertname}} in {{.labels.zone}}: B={{.values.B}}"
             "{{end}}",
             "[FIRING:1]  (blue) High memory usage in us-1: B=44.23943737541908"),
            ("gitlab_pipeline.json", "body:object_kind", "pipeline",
             {"X-Gitlab-Event": "Pipeline Hook"},
             "{{.project.path_with_namespace}}: pipeline {{.object_attributes.id}} "
             "{{.object_attributes.status}} on {{.object_attributes.ref}}",
             "gitlab-org/gitlab-test: pipeline 31 failed on master"),
            ("gitlab_push.json", "header:X-Gitlab-Event", "Push Hook",
             {"X-Gitlab-Event": "Push Hook"},
             "{{.user_name}} pushed {{.total_commits_count}} commits to "
             "{{.project.path_with_namespace}} ({{.ref}}), last: {{(index .commits 1).message}}",
             "John Smith pushed 2 commits to mike/diaspora (refs/heads/master), last: fixed readme\n"),
        ]
        for i, (name, pattern, event, headers, template, rendered) in enumerate(cases):
            with self.subTest(recorded=name):
                key = self.route("rec-%d" % i, pattern, event, template)
                with open(os.path.join(RECORDED, name), "rb") as f:
                    body = f.read()
                # GitLab sends its secret token; Grafana is set up with a bearer scheme.
                h = dict(headers)
                if name.startswith("gitlab"):
                    h["X-Gitlab-Token"] = key
                else:
                    h["Authorization"] = "Bearer " + key
                status, text = self.notify(body=body, headers=h)
                self.assertEqual(status, 200, text)
                self.assertTrue(json.loads(text)["accepted"], text)
                self.assertEqual(self.delivered("rec-%d" % i),
                                 [{"title": "rec-%d: %s" % (i, event), "body": rendered}])


class Alertmanager:
    """prometheus-alertmanager on loopback with one webhook receiver, stopped by its PID."""

    def __init__(self, notify_url, key):
        self.dir = tempfile.mkdtemp(prefix="alertmanager-")
        self.port = free_port()
        config = {
            "route": {"receiver": "notifyd", "group_by": ["alertname"], "group_wait": "0s",
                      "group_interval": "1m", "repeat_interval": "1h"},
            "receivers": [{"name": "notifyd", "webhook_configs": [{
                "url": notify_url, "send_resolved": False,
                "http_config": {"authorization": {"type": "Bearer", "credentials": key}}}]}],
        }
        path = os.path.join(self.dir, "alertmanager.yml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(
            [ALERTMANAGER, "--config.file=" + path, "--storage.path=" + self.dir,
             "--web.listen-address=127.0.0.1:%d" % self.port, "--cluster.listen-address="],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + 15
        while True:
            try:
                urllib.request.urlopen(self.base + "/-/ready", timeout=1).read()
                return
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise AssertionError("alertmanager did not start: " + self.output())
                time.sleep(0.1)

    def post_alerts(self, alerts):
        req = urllib.request.Request(self.base + "/api/v2/alerts", data=json.dumps(alerts).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        return urllib.request.urlopen(req, timeout=5).status

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class AlertmanagerRecipe(unittest.TestCase):
    def test_readme_configuration_passes_amtool(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        after = readme.split("\n`alertmanager.yml`", 1)[1]
        block = re.search(r"\n\n((?:    .*\n|\n)+)", after).group(1)
        config = "\n".join(line[4:] for line in block.splitlines()).strip() + "\n"
        self.assertIn("route:", config)
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            f.write(config)
            f.flush()
            done = subprocess.run([AMTOOL, "check-config", f.name], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + config)


class AlertmanagerEndToEnd(ProducerTest):
    """With the shipped render settings, so that an alert without a label the template prints
    is delivered instead of refused (which Alertmanager would not retry)."""
    DB = DB + "_am"
    CONFIG = CONFIG_TEMPLATE + shipped_section("render")

    def test_alert_arrives_rendered_with_its_log_row(self):
        self.assertTrue(os.access(ALERTMANAGER, os.X_OK),
                        "prometheus-alertmanager is missing: run scripts/deps.sh")
        key = self.route("alertmanager", "body:status", "firing",
                         "{{.status}}: {{.commonLabels.alertname}} on "
                         "{{(index .alerts 0).labels.service}}")
        am = Alertmanager("http://127.0.0.1:%d/api/v1/notify" % self.svc.port, key)
        try:
            self.assertEqual(am.post_alerts([{
                "labels": {"alertname": "HighLatency", "service": "api", "severity": "page"},
                "annotations": {"summary": "p99 above 1s"}}]), 200)
            got = self.recv.wait("/alertmanager", 1, timeout=20)
            self.assertEqual([json.loads(r.body) for r in got],
                             [{"title": "alertmanager: firing", "body": "firing: HighLatency on api"}],
                             am.output())
            # Another group, and no service label.
            self.assertEqual(am.post_alerts([{"labels": {"alertname": "DiskFull"}}]), 200)
            got = self.recv.wait("/alertmanager", 2, timeout=20)
            self.assertEqual([json.loads(r.body)["body"] for r in got[1:]],
                             ["firing: DiskFull on <no value>"], am.output())
        finally:
            am.close()
        deadline = time.time() + 10
        rows = []
        while len(rows) < 2 and time.time() < deadline:
            rows = mysql("SELECT event, content, payload FROM message_log "
                         "WHERE source = 'alertmanager'", db=self.DB)
            time.sleep(0.05)
        rows.sort(key=lambda r: r[1])
        self.assertEqual([r[:2] for r in rows], [["firing", "firing: DiskFull on <no value>"],
                                                 ["firing", "firing: HighLatency on api"]])
        payload = json.loads(rows[1][2])
        self.assertEqual(payload["receiver"], "notifyd")
        self.assertEqual(payload["alerts"][0]["annotations"], {"summary": "p99 above 1s"})


if __name__ == "__main__":
    unittest.main()
