"""POST /api/v1/notify end to end: sources, templates, channels and rules set up through the
administration API; deliveries checked byte for byte at local receivers (HTTP webhooks, SMTP with
STARTTLS and implicit TLS); message-log rows, answers and log lines of every outcome."""
import base64
import http.client
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver, SmtpServer, TestCA, port_free  # noqa: E402
from harness import (CONFIG_TEMPLATE, SOURCE_DIR, ReceiverServiceTest, Service,  # noqa: E402
                     ServiceTest, create_database, mysql, shipped_section)
from wire import build_email, dingtalk_sign, enc, ordered, smtp_data  # noqa: E402

DB = "bb_notify"
GOLDEN = os.path.join(SOURCE_DIR, "tests", "data", "golden")
MAIL_FROM = "notify@example.com"
SMTP_USER, SMTP_PASSWORD = "mailer", "s3cret pass"
ROW_KEYS = ["id", "rule_id", "channel_id", "source", "event", "payload", "content", "status",
            "retry_count", "response", "error_msg", "created_at"]
NULL_TEXT = {"String": "", "Valid": False}


def golden(name):
    with open(os.path.join(GOLDEN, name)) as f:
        return [json.loads(line) for line in f]


def field(case, key):
    """A golden text field, or its _base64 spelling, as bytes."""
    if key in case:
        return case[key].encode()
    return base64.b64decode(case[key + "_base64"])


def unhex(h):
    return bytes.fromhex(h)


def db_rows(where):
    """message_log rows straight from the database (texts hex-encoded to survive the client)."""
    out = []
    for r in mysql("SELECT id, rule_id, channel_id, HEX(source), HEX(event), HEX(payload), "
                   "HEX(content), status, retry_count, response IS NULL, error_msg IS NULL "
                   "FROM message_log WHERE %s ORDER BY id" % where, db=DB):
        out.append(dict(id=int(r[0]), rule_id=int(r[1]), channel_id=int(r[2]),
                        source=unhex(r[3]).decode(), event=unhex(r[4]).decode(),
                        payload=unhex(r[5]), content=unhex(r[6]), status=r[7],
                        retry_count=int(r[8]), nulls=(r[9], r[10])))
    return out


def wait_rows(where, count, timeout=15):
    deadline = time.time() + timeout
    rows = db_rows(where)
    while len(rows) < count and time.time() < deadline:
        time.sleep(0.05)
        rows = db_rows(where)
    return rows


def sql_text(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "''") + "'"


def log_records(svc, msg):
    """Log records with this msg, each as an ordered list of (key, value)."""
    out = []
    for line in list(svc.lines):
        try:
            pairs = ordered(line)
        except ValueError:
            continue
        if dict(pairs).get("msg") == msg:
            out.append(pairs)
    return out


def wait_records(svc, msg, count, pred=lambda r: True, timeout=15):
    deadline = time.time() + timeout
    while True:
        found = [r for r in log_records(svc, msg) if pred(dict(r))]
        if len(found) >= count or time.time() > deadline:
            return found
        time.sleep(0.05)


def setUpModule():
    create_database(DB)


class NotifyEndToEnd(ServiceTest):
    DB = DB

    @classmethod
    def setUpClass(cls):
        cls.recv = Receiver()
        cls.ca = TestCA()
        cls.smtp = SmtpServer(ca=cls.ca, starttls=True)
        cls.ENV = {"SMTP_HOST": "localhost", "SMTP_PORT": str(cls.smtp.port),
                   "SMTP_USER": SMTP_USER, "SMTP_PASSWORD": SMTP_PASSWORD, "SMTP_FROM": MAIL_FROM,
                   "SSL_CERT_FILE": cls.ca.ca}
        try:
            super().setUpClass()
        except BaseException:
            cls.cleanup_fixtures()
            raise
        cls.api = Admin(cls.svc)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.cleanup_fixtures()

    @classmethod
    def cleanup_fixtures(cls):
        cls.smtp.close()
        cls.recv.close()
        cls.ca.close()

    def notify(self, key, body):
        status, text, headers = self.req("POST", "/api/v1/notify", body=body, key=key)
        return status, text, headers

    # --- the happy path over every channel type -------------------------------------------

    def test_every_channel_type_delivers_exact_bytes(self):
        api, recv = self.api, self.recv
        src = api.source("ci")
        content_tpl = "Build {{.status}} for {{.repo.name}} <&>\n.dot line\n..two\nend"
        content = "Build ok for api <&>\n.dot line\n..two\nend"
        api.template("deploy-tpl", content_tpl)
        secret = "SECbb+/=signing"
        chans = [
            api.channel("dt-plain", "dingtalk",
                        {"webhook_url": recv.url("/all/dt-plain?access_token=p1")}),
            api.channel("dt-signed", "dingtalk",
                        {"webhook_url": recv.url("/all/dt-signed?access_token=s1"),
                         "secret": secret}),
            api.channel("wecom", "wecom", {"webhook_url": recv.url("/all/wecom?key=w1")}),
            api.channel("bark", "bark", {"url": recv.url("/all/bark/device1/")}),
            api.channel("mail", "email", {"to": ["ops@example.com", "dev@example.com"]}),
        ]
        rule = api.rule("ci", "deploy", "deploy-tpl", [c["name"] for c in chans],
                        [{"field": "status", "op": "eq", "value": "ok"},
                         {"field": "n", "op": "gte", "value": "3"}])
        body = ('{"event":"deploy","status":"ok","repo":{"name":"api"},"n":3,"z":null,'
                '"a":[true,"x<y"],"big":1e21}')
        before_ms = int(time.time() * 1000)
        status, text, headers = self.notify(src["api_key"], body)
        after_ms = int(time.time() * 1000)
        labels = ["%s:%d" % (c["type"], c["id"]) for c in chans]
        self.assertEqual(status, 200, text)
        self.assertEqual(text, enc({"accepted": True, "channels": labels, "matched": True}))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")

        title = "ci: deploy"
        want = {
            "/all/dt-plain": enc({"msgtype": "markdown",
                                  "markdown": {"title": title, "text": content}}),
            "/all/dt-signed": enc({"msgtype": "markdown",
                                   "markdown": {"title": title, "text": content}}),
            "/all/wecom": enc({"msgtype": "markdown",
                               "markdown": {"content": "## " + title + "\n" + content}}),
            "/all/bark/device1/": enc({"title": title, "body": content}),
        }
        for path, body_text in want.items():
            with self.subTest(path=path):
                got = recv.wait(path, 1)
                self.assertEqual(len(got), 1, recv.requests)
                self.assertEqual(got[0].method, "POST")
                self.assertEqual(got[0].header("Content-Type"), "application/json")
                self.assertEqual(got[0].body.decode(), body_text)
        self.assertEqual(recv.on("/all/dt-plain")[0].target, "/all/dt-plain?access_token=p1")
        self.assertEqual(recv.on("/all/wecom")[0].target, "/all/wecom?key=w1")
        signed = recv.on("/all/dt-signed")[0].target
        m = re.fullmatch(r"/all/dt-signed\?access_token=s1&timestamp=(\d{13})&sign=([^&]+)",
                         signed)
        self.assertIsNotNone(m, signed)
        ts = int(m.group(1))
        self.assertTrue(before_ms - 1000 <= ts <= after_ms + 5000, (before_ms, ts, after_ms))
        self.assertEqual(m.group(2), dingtalk_sign(ts, secret))
        self.assertTrue(m.group(2).endswith("%3D"))

        sessions = self.smtp.wait_sessions(1)
        self.assertEqual(len(sessions), 1)
        s = sessions[0]
        self.assertTrue(s["tls"])
        auth = base64.b64encode(b"\0" + SMTP_USER.encode() + b"\0" + SMTP_PASSWORD.encode())
        self.assertEqual(s["lines"], [
            "EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN " + auth.decode(),
            "MAIL FROM:<%s> BODY=8BITMIME" % MAIL_FROM, "RCPT TO:<ops@example.com>",
            "RCPT TO:<dev@example.com>", "DATA", "QUIT"])
        message = build_email(MAIL_FROM, ["ops@example.com", "dev@example.com"], title, content)
        self.assertEqual(s["data"], smtp_data(message))

        # One "pending" row per label, written after the answer.
        deadline = time.time() + 15
        while True:
            raw, page = self.api.message_logs(source="ci", page_size=100)
            if page["total"] >= 5 or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(page["total"], 5, raw)
        payload = ('{"a":[true,"x\\u003cy"],"big":1e+21,"n":3,"repo":{"name":"api"},'
                   '"status":"ok","z":null}')
        self.assertEqual(raw.count('"source":"ci","event":"deploy","payload":' + payload +
                                   ',"content":' + enc(content) +
                                   ',"status":"pending","retry_count":0,'
                                   '"response":{"String":"","Valid":false},'
                                   '"error_msg":{"String":"","Valid":false},"created_at":'), 5,
                         raw)
        rows = ordered(raw)
        self.assertEqual([k for k, _ in rows], ["data", "page", "total"])
        data = dict(rows)["data"]
        self.assertEqual([k for k, _ in data[0]], ROW_KEYS)
        self.assertEqual(sorted(dict(r)["channel_id"] for r in data),
                         sorted(c["id"] for c in chans))
        self.assertEqual({dict(r)["rule_id"] for r in data}, {rule["id"]})

        accepted = wait_records(self.svc, "notification accepted", 1,
                                lambda r: r.get("source") == "ci")
        self.assertEqual(accepted[0][2:], [("msg", "notification accepted"), ("source", "ci"),
                                           ("event", "deploy"), ("channels", labels)])
        self.assertEqual(accepted[0][1], ("level", "INFO"))
        ids = {c["id"] for c in chans}
        sent = wait_records(self.svc, "sent", 5, lambda r: r.get("channel_id") in ids)
        self.assertEqual(sorted((dict(r)["channel_type"], dict(r)["channel_id"]) for r in sent),
                         sorted((c["type"], c["id"]) for c in chans))
        self.assertEqual([k for k, _ in sent[0]],
                         ["time", "level", "msg", "channel_type", "channel_id"])

    # --- webhook encodings of many titles and texts -----------------------------------------

    def test_webhook_bodies_follow_the_recorded_encoding(self):
        cases = [c for c in golden("webhook_bodies.jsonl") if "title" in c and "content" in c]
        # The expected-body encoder must reproduce every recorded body first.
        for c in cases:
            self.assertEqual(enc({"title": c["title"], "body": c["content"]}), c["bark"], c["name"])
            self.assertEqual(enc({"msgtype": "markdown", "markdown": {
                "content": "## %s\n%s" % (c["title"], c["content"])}}), c["wecom"], c["name"])
            self.assertEqual(enc({"msgtype": "markdown", "markdown": {
                "title": c["title"], "text": c["content"]}}), c["dingtalk"], c["name"])
        api, recv = self.api, self.recv
        src = api.source("wb")
        api.template("wb-tpl", "{{.c}}")
        names = [api.channel("wb-dt", "dingtalk", {"webhook_url": recv.url("/wb/dt?t=1")})["name"],
                 api.channel("wb-wecom", "wecom", {"webhook_url": recv.url("/wb/wecom")})["name"],
                 api.channel("wb-bark", "bark", {"url": recv.url("/wb/bark")})["name"]]
        want = {"/wb/dt": [], "/wb/wecom": [], "/wb/bark": []}
        for i, c in enumerate(cases):
            event = "%d %s" % (i, c["title"])
            api.rule("wb", event, "wb-tpl", names)
            status, text, _ = self.notify(src["api_key"], enc({"event": event, "c": c["content"]}))
            self.assertEqual(status, 200, (c["name"], text))
            self.assertIn('"accepted":true', text)
            title = "wb: " + event
            want["/wb/dt"].append(enc({"msgtype": "markdown",
                                       "markdown": {"title": title, "text": c["content"]}}))
            want["/wb/wecom"].append(enc({"msgtype": "markdown", "markdown": {
                "content": "## %s\n%s" % (title, c["content"])}}))
            want["/wb/bark"].append(enc({"title": title, "body": c["content"]}))
        for path, bodies in want.items():
            got = recv.wait(path, len(bodies))
            self.assertEqual(sorted(r.body.decode() for r in got), sorted(bodies), path)

    # --- rendering through the whole pipeline -----------------------------------------------

    def test_rendering_matches_recorded_outputs(self):
        seen, cases = set(), []
        for c in golden("render.jsonl"):
            k = (c["group"], "error" in c)
            # A template must have content to be stored at all.
            if k not in seen and "output_base64" not in c and c["template"]:
                seen.add(k)
                cases.append(c)
        api, recv = self.api, self.recv
        api.channel("rd-bark", "bark", {"url": recv.url("/rd/bark")})
        accepted = []
        for i, c in enumerate(cases):
            with self.subTest(c["name"]):
                name = "rd%d" % i
                src = api.source(name)
                api.template(name, c["template"])
                rule = api.rule(name, json.loads(c["body"])["event"], name, ["rd-bark"])
                status, text, _ = self.notify(src["api_key"], c["body"])
                if "error" in c:
                    self.assertEqual((status, text), (422, enc({
                        "error": "template render failed: " + c["error"]})))
                else:
                    self.assertEqual(status, 200, text)
                    accepted.append((name, rule["id"], c))
        wait_rows("source LIKE 'rd%%'", len(accepted))
        for name, rule_id, c in accepted:
            with self.subTest(c["name"]):
                rows = db_rows("source = '%s'" % name)
                self.assertEqual(len(rows), 1)
                self.assertEqual(rows[0]["payload"].decode(), c["payload"])
                self.assertEqual(rows[0]["content"].decode(), c["output"])
                self.assertEqual(rows[0]["rule_id"], rule_id)
        self.assertEqual(len(db_rows("source LIKE 'rd%%'")), len(accepted))

    # --- parsing through the whole pipeline --------------------------------------------------

    def run_parse_cases(self, prefix, mode, cases):
        """Each case gets a source of its own; a successful parse with a non-empty event gets a
        rule so that the payload written to the message log can be compared."""
        api = self.api
        api.template(prefix + "-tpl", "parsed")
        api.channel(prefix + "-bark", "bark", {"url": self.recv.url("/" + prefix + "/bark")})
        routed = []
        for i, c in enumerate(cases):
            with self.subTest(c["name"]):
                name = "%s%d" % (prefix, i)
                src = api.source(name, mode, c.get("pattern"))
                event = c.get("event")
                if event:
                    api.rule(name, event, prefix + "-tpl", [prefix + "-bark"])
                status, text, _ = self.notify(src["api_key"], field(c, "body"))
                if c.get("stage") == "setup":
                    self.assertEqual((status, text), (422, enc({
                        "error": "parser setup: " + c["error"]})))
                elif "error" in c:
                    self.assertEqual((status, text), (422, enc({
                        "error": "parse failed: " + c["error"]})))
                elif "error_prefix" in c:
                    self.assertEqual(status, 422)
                    self.assertTrue(json.loads(text)["error"].startswith(
                        "parse failed: " + c["error_prefix"]), text)
                elif event:
                    self.assertEqual(status, 200, text)
                    self.assertIn('"accepted":true', text)
                    routed.append((name, c))
                else:
                    self.assertEqual((status, text), (200, '{"matched":false}'))
        wait_rows("source LIKE '%s%%'" % prefix, len(routed))
        for name, c in routed:
            with self.subTest(c["name"]):
                rows = db_rows("source = '%s'" % name)
                self.assertEqual(len(rows), 1)
                self.assertEqual(rows[0]["payload"].decode(), c["data_json"])
                self.assertEqual(rows[0]["event"], c["event"])

    def test_json_parse_cases(self):
        self.run_parse_cases("js", "json", golden("json_parse.jsonl"))

    def test_regex_parse_cases(self):
        self.run_parse_cases("rx", "regex", golden("regex_parse.jsonl"))

    # --- the other answers of the endpoint ---------------------------------------------------

    def test_one_channel_of_every_kind_gets_its_form(self):
        api, recv = self.api, self.recv
        src = api.source("fan")
        api.template("fan-tpl", "{{.job}} *failed* (v1.2)")
        content = "nightly *failed* (v1.2)"
        title = "fan: broke"
        # kind, config, the path the request arrives at, the platform's success answer
        kinds = [
            ("dingtalk", {"webhook_url": recv.url("/fan/dingtalk?access_token=t"), "msgtype": "text",
                          "at_mobiles": ["13800000000"]}, "/fan/dingtalk", '{"errcode":0,"errmsg":"ok"}'),
            ("wecom", {"webhook_url": recv.url("/fan/wecom?key=k"), "msgtype": "text",
                       "mentioned_list": ["@all"]}, "/fan/wecom", '{"errcode":0,"errmsg":"ok"}'),
            ("bark", {"url": recv.url("/fan/bark/device"), "level": "critical", "badge": 1}, "/fan/bark/device",
             '{"code":200,"message":"success"}'),
            ("email", {"to": ["oncall@example.com"]}, None, None),
            ("webhook", {"url": recv.url("/fan/webhook"), "method": "PUT", "headers": {"X-Key": "k1"}},
             "/fan/webhook", ""),
            ("feishu", {"webhook_url": recv.url("/fan/feishu"), "msgtype": "post"}, "/fan/feishu",
             '{"code":0,"msg":"success","data":{}}'),
            ("slack", {"webhook_url": recv.url("/fan/slack"), "format": "blocks"}, "/fan/slack", "ok"),
            ("teams", {"webhook_url": recv.url("/fan/teams")}, "/fan/teams", ""),
            ("discord", {"webhook_url": recv.url("/fan/discord"), "format": "embed"}, "/fan/discord",
             '{"id":"1"}'),
            ("telegram", {"bot_token": "1:t", "chat_id": "42", "parse_mode": "MarkdownV2",
                          "api_url": recv.url("/fan/telegram")}, "/fan/telegram/bot1:t/sendMessage",
             '{"ok":true,"result":{}}'),
            ("ntfy", {"url": recv.url("/fan/ntfy/alerts"), "priority": 5}, "/fan/ntfy/", '{"id":"x"}'),
            ("gotify", {"url": recv.url("/fan/gotify"), "token": "app"}, "/fan/gotify/message", '{"id":1}'),
        ]
        for kind, _, path, answer in kinds:
            if path:
                recv.set(path, 202 if kind == "teams" else 200, body=answer)
        chans = [api.channel("fan-" + kind, kind, config) for kind, config, _, _ in kinds]
        api.rule("fan", "broke", "fan-tpl", [c["name"] for c in chans])
        sessions = len(self.smtp.sessions())
        status, text, _ = self.notify(src["api_key"], '{"event":"broke","job":"nightly"}')
        self.assertEqual((status, text), (200, enc({"accepted": True, "channels": [
            "%s:%d" % (c["type"], c["id"]) for c in chans], "matched": True})))

        def body(path):
            got = recv.wait(path, 1)
            self.assertEqual(len(got), 1, recv.requests)
            return json.loads(got[0].body)

        self.assertEqual(body("/fan/dingtalk")["text"]["content"], title + "\n" + content + "\n\n@13800000000")
        self.assertEqual(body("/fan/wecom")["text"]["mentioned_list"], ["@all"])
        self.assertEqual(body("/fan/bark/device")["level"], "critical")
        self.assertEqual(body("/fan/webhook"), {"title": title, "content": content})
        self.assertEqual(recv.on("/fan/webhook")[0].method, "PUT")
        self.assertEqual(recv.on("/fan/webhook")[0].header("X-Key"), "k1")
        self.assertEqual(body("/fan/feishu")["content"]["post"]["zh_cn"]["title"], title)
        self.assertEqual(body("/fan/slack")["blocks"][1]["text"]["text"], content)
        card = body("/fan/teams")["attachments"][0]
        self.assertEqual(card["content"]["body"][1]["text"], content)
        self.assertEqual(body("/fan/discord")["embeds"], [{"title": title, "description": content}])
        self.assertEqual(recv.on("/fan/discord")[0].target, "/fan/discord?wait=true")
        self.assertEqual(body("/fan/telegram/bot1:t/sendMessage")["text"],
                         "*fan: broke*\nnightly \\*failed\\* \\(v1\\.2\\)")
        self.assertEqual(body("/fan/ntfy/"), {"topic": "alerts", "title": title, "message": content, "priority": 5})
        self.assertEqual(body("/fan/gotify/message"), {"title": title, "message": content})
        self.assertEqual(recv.on("/fan/gotify/message")[0].header("X-Gotify-Key"), "app")
        mails = self.smtp.wait_sessions(sessions + 1)
        self.assertIn("RCPT TO:<oncall@example.com>", mails[-1]["lines"])
        self.assertIn(content.encode(), mails[-1]["data"])

    def test_failure_answers(self):
        api = self.api
        api.template("fx-tpl", "v={{.v}}")
        api.template("fx-gone", "never rendered")
        api.channel("fx-bark", "bark", {"url": self.recv.url("/fx/bark")})
        keys = {
            "mode": api.source("fx-mode", "xml")["api_key"],
            "json": api.source("fx-json")["api_key"],
            "text": api.source("fx-text", "text")["api_key"],
        }
        api.rule("fx-json", "filtered", "fx-tpl", ["fx-bark"],
                 [{"field": "v", "op": "eq", "value": "ok"}, {"field": "w", "op": "exists"}])
        api.rule("fx-json", "gone", "fx-gone", ["fx-bark"])
        api.rule("fx-json", "nochan", "fx-tpl", [])
        odd = api.rule("fx-json", "odd-conditions", "fx-tpl", ["fx-bark"])
        # A condition whose value is a number cannot be decoded as a condition list: such a rule
        # filters nothing.
        mysql("UPDATE rule SET conditions = %s WHERE id = %d"
              % (sql_text('[{"field":"v","op":"eq","value":5}]'), odd["id"]), db=DB)
        gone = api.call("GET", "/api/v1/templates")
        api.delete_template([t for t in gone if t["name"] == "fx-gone"][0]["id"])
        cases = [
            ("unknown parse mode", "mode", '{"event":"x"}', 422,
             '{"error":"parser setup: unknown parse_mode: xml"}'),
            ("no enabled rule", "json", '{"event":"nothing","v":1}', 200, '{"matched":false}'),
            ("text mode event default, no rule", "text", "hello", 200, '{"matched":false}'),
            ("first condition fails", "json", '{"event":"filtered","v":"bad","w":1}', 200,
             '{"filtered":true,"matched":true,"reason":"condition not met"}'),
            ("second condition fails", "json", '{"event":"filtered","v":"ok"}', 200,
             '{"filtered":true,"matched":true,"reason":"condition not met"}'),
            ("template deleted", "json", '{"event":"gone"}', 500,
             '{"error":"template not found"}'),
            ("missing key", "json", '{"event":"nochan"}', 422,
             enc({"error": 'template render failed: execute template: template: notify:1:4: '
                           'executing "notify" at <.v>: map has no entry for key "v"'})),
            ("rule without channels", "json", '{"event":"nochan","v":"<1>"}', 200,
             '{"accepted":true,"channels":[],"matched":true}'),
            ("undecodable conditions filter nothing", "json",
             '{"event":"odd-conditions","v":"x"}', 200, None),
        ]
        for name, key, body, status, answer in cases:
            with self.subTest(name):
                got_status, text, _ = self.notify(keys[key], body)
                self.assertEqual(got_status, status, text)
                if answer is not None:
                    self.assertEqual(text, answer)
        self.assertIn('"accepted":true', text)
        rows = wait_rows("source = 'fx-json'", 1)
        time.sleep(0.3)  # a stray row of a refused notification would show by now
        rows = db_rows("source = 'fx-json'")
        self.assertEqual([(r["event"], r["content"]) for r in rows], [("odd-conditions", b"v=x")])

    def test_source_authentication(self):
        api = self.api
        key = api.source("au")["api_key"]
        disabled = api.source("au-off", status=2)["api_key"]
        rotated = api.source("au-rot")
        self.assertRegex(key, r"^[a-z]{2}-[0-9a-f]{64}$")
        missing = (401, '{"error":"missing api key"}')
        invalid = (401, '{"error":"invalid api key"}')
        admitted = (200, '{"matched":false}')
        new = api.call("POST", "/api/v1/sources/%d/rotate-key" % rotated["id"], None, 200)
        self.assertNotEqual(new["api_key"], rotated["api_key"])
        shown = api.call("GET", "/api/v1/sources/%d" % rotated["id"], None, 200)
        self.assertNotIn("api_key", shown)
        cases = [
            ([], missing),
            ([""], missing),
            (["Bearer"], missing),
            (["Bearer "], missing),
            (["Basic " + key], missing),
            (["Bearer\t" + key], missing),
            (["Bearer " + key], admitted),
            (["bearer " + key], admitted),
            (["BEARER " + key], admitted),
            (["bEaReR " + key], admitted),
            (["Bearer  " + key], invalid),
            # Trailing blanks are optional white space of the header line, not part of the value.
            (["Bearer " + key + " "], admitted),
            (["Bearer " + key.upper()], invalid),
            (["Bearer test-admin-key"], invalid),
            (["Bearer " + disabled], invalid),
            (["Bearer " + rotated["api_key"]], invalid),
            (["Bearer " + new["api_key"]], admitted),
            (["Bearer " + key, "Bearer wrong"], admitted),
            (["Bearer wrong", "Bearer " + key], invalid),
        ]
        for values, want in cases:
            with self.subTest(values=values):
                c = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=10)
                body = b'{"event":"none"}'
                c.putrequest("POST", "/api/v1/notify")
                for v in values:
                    c.putheader("Authorization", v)
                c.putheader("Content-Length", str(len(body)))
                c.endheaders(body)
                r = c.getresponse()
                got = (r.status, r.read().decode())
                c.close()
                self.assertEqual(got, want)

    def test_unknown_type_and_failed_deliveries_are_logged(self):
        api, recv = self.api, self.recv
        recv.set("/ux/bark-500", 500)
        src = api.source("ux")
        api.template("ux-tpl", "hello")
        chans = [api.channel("ux-odd", "pager", {"chat": 1}),
                 api.channel("ux-500", "bark", {"url": recv.url("/ux/bark-500")}),
                 api.channel("ux-ok", "bark", {"url": recv.url("/ux/bark-ok")}),
                 api.channel("ux-nourl", "wecom", {}),
                 api.channel("ux-noto", "email", {"to": []})]
        api.rule("ux", "go", "ux-tpl", [c["name"] for c in chans])
        status, text, _ = self.notify(src["api_key"], '{"event":"go"}')
        labels = ["%s:%d" % (c["type"], c["id"]) for c in chans]
        self.assertEqual((status, text),
                         (200, enc({"accepted": True, "channels": labels, "matched": True})))
        ids = {c["id"]: c for c in chans}

        created = wait_records(self.svc, "create sender", 1, lambda r: r.get("type") == "pager")
        self.assertEqual(created[0][1:], [("level", "ERROR"), ("msg", "create sender"),
                                          ("type", "pager"),
                                          ("error", "unknown channel type: pager")])
        failed = wait_records(self.svc, "send failed", 3, lambda r: r.get("channel_id") in ids)
        self.assertEqual(len(failed), 3, self.svc.lines)
        by_id = {dict(r)["channel_id"]: r for r in failed}
        self.assertEqual(by_id[chans[1]["id"]][1:], [
            ("level", "ERROR"), ("msg", "send failed"), ("channel_type", "bark"),
            ("channel_id", chans[1]["id"]), ("error", "bark returned status 500")])
        self.assertTrue(dict(by_id[chans[3]["id"]])["error"].startswith("wecom send: "))
        self.assertEqual(dict(by_id[chans[4]["id"]])["error"], "email: 'to' list is empty")
        sent = wait_records(self.svc, "sent", 1, lambda r: r.get("channel_id") in ids)
        self.assertEqual([(dict(r)["channel_type"], dict(r)["channel_id"]) for r in sent],
                         [("bark", chans[2]["id"])])
        self.assertEqual(len(recv.wait("/ux/bark-500", 1)), 1)
        rows = wait_rows("source = 'ux'", 5)
        self.assertEqual(sorted(r["channel_id"] for r in rows), sorted(ids))
        self.assertTrue(all(r["status"] == "pending" and r["retry_count"] == 0 and
                            r["nulls"] == ("1", "1") for r in rows), rows)

    def test_implicit_tls_on_port_465(self):
        if not port_free(465):
            self.skipTest("port 465 is taken on this machine")
        tls = SmtpServer(ca=self.ca, implicit_tls=True, port=465)
        svc = None
        try:
            env = dict(self.ENV, SMTP_PORT="465", SMTP_USER="")
            svc = Service(DB, env=env).wait_ready()
            api = Admin(svc)
            src = api.source("tls465")
            api.template("tls-tpl", "line one\nline two\n.\nlast")
            api.channel("tls-mail", "email", {"to": ["a@example.com"]})
            api.rule("tls465", "mail", "tls-tpl", ["tls-mail"])
            status, text, _ = svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                          body='{"event":"mail"}')
            self.assertEqual(status, 200, text)
            sessions = tls.wait_sessions(1)
            self.assertEqual(len(sessions), 1)
            s = sessions[0]
            self.assertTrue(s["tls"])
            self.assertEqual(s["first"][:1], b"\x16", "first byte is not a TLS handshake")
            self.assertEqual(s["lines"], ["EHLO localhost",
                                          "MAIL FROM:<%s> BODY=8BITMIME" % MAIL_FROM,
                                          "RCPT TO:<a@example.com>", "DATA", "QUIT"])
            self.assertEqual(s["data"], smtp_data(build_email(
                MAIL_FROM, ["a@example.com"], "tls465: mail", "line one\nline two\n.\nlast")))
            self.assertIn(b"\r\n..\r\nlast\r\n", s["data"])
        finally:
            if svc is not None:
                svc.stop()
            tls.close()


class ShippedRenderSettings(ReceiverServiceTest):
    """The render section of config/config.yaml: a key the payload lacks prints <no value>, whole
    numbers print as digits, and a template that still fails (or is gone) reaches every channel
    as a fallback message: answered with its error, stored in the rows, counted as render_error."""
    DB = DB + "_render"
    CONFIG = CONFIG_TEMPLATE + shipped_section("render")

    def counted(self):
        """notifyd_notifications_total of source rs by outcome."""
        _, text, _ = self.req("GET", "/metrics")
        out = {}
        for m in re.finditer(r'^notifyd_notifications_total\{(.*)\} (\S+)$', text, re.M):
            labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
            if labels.get("source") == "rs":
                out[labels["outcome"]] = float(m.group(2))
        return out

    def test_templates_never_cost_the_notification(self):
        api = self.api
        key = api.source("rs")["api_key"]
        channel = api.channel("rs-bark", "bark", {"url": self.recv.url("/rs")})["id"]
        label = "bark:%d" % channel
        rules = {}
        for event, content in (("plain", "{{.host}} {{.service}} #{{.id}}"),
                               ("walk", "{{.labels.service}}"), ("broken", "{{.host"),
                               ("gone", "never rendered")):
            tid = api.template("rs-" + event, content)["id"]
            rules[event] = api.rule("rs", event, "rs-" + event, ["rs-bark"])["id"]
        api.delete_template(tid)
        long = "\u00e9" * 600  # 1200 bytes: the payload in the fallback is cut between characters

        def fallback(name, error, data):
            payload = enc(dict(sorted(data.items()))).encode()[:1024].decode("utf-8", "ignore")
            return "template %s failed: %s\n%s" % (name, error, payload)

        cases = [
            # event, data besides "event", render error (None: rendered), delivered text
            ("plain", {"host": "web1", "id": 1234567890}, None, "web1 <no value> #1234567890"),
            ("walk", {"host": "web1"},
             'execute template: template: notify:1:9: executing "notify" at <.labels.service>: '
             'nil pointer evaluating interface {}.service', None),
            ("broken", {"host": "a<b&c"}, "parse template: template: notify:1: unclosed action",
             None),
            ("gone", {"text": long}, "template not found", None),
        ]
        before = self.counted()
        want_rows = {}
        for event, data, error, text in cases:
            with self.subTest(event):
                name = "#%d" % tid if event == "gone" else "rs-" + event
                content = text if error is None else fallback(name, error, data)
                body = dict(data, event=event)
                status, answer, _ = self.req("POST", "/api/v1/notify", body=body, key=key)
                want = {"accepted": True, "channels": [label], "matched": True}
                if error is not None:
                    want["render_error"] = error
                self.assertEqual((status, answer), (200, enc(want)))
                status, answer, _ = self.req("POST", "/api/v1/notify?dry_run=true", body=body,
                                             key=key)
                want = {"channels": [label], "content": content, "filtered": False,
                        "matched": True}
                if error is not None:
                    want["render_error"] = error
                want["rule_id"] = rules[event]
                self.assertEqual((status, answer), (200, enc(want)))
                want_rows[event] = content
        got = self.recv.wait("/rs", len(cases))
        self.assertEqual(sorted(json.loads(r.body)["title"] for r in got),
                         sorted("rs: " + event for event in want_rows))
        self.assertEqual({json.loads(r.body)["title"][4:]: json.loads(r.body)["body"] for r in got},
                         want_rows)
        deadline = time.time() + 10
        rows = []
        while len(rows) < len(cases) and time.time() < deadline:
            rows = mysql("SELECT event, HEX(content) FROM message_log WHERE source = 'rs'",
                         db=self.DB)
            time.sleep(0.05)
        self.assertEqual({r[0]: unhex(r[1]).decode() for r in rows}, want_rows)
        logged = [r.get("render_error") for r in self.svc.records()
                  if r.get("msg") == "notification accepted" and r.get("source") == "rs"]
        self.assertEqual(sorted(logged, key=str), sorted([e for _, _, e, _ in cases], key=str))
        after = self.counted()
        # Each failing template counted twice: the notification and its dry run.
        self.assertEqual({k: after[k] - before.get(k, 0) for k in after
                          if after[k] != before.get(k, 0)},
                         {"accepted": 1, "render_error": 6})


class DrainOnStop(unittest.TestCase):
    """A notification accepted just before SIGTERM is still delivered and logged."""

    def test_slow_delivery_completes_before_exit(self):
        recv = Receiver()
        recv.set("/drain/bark", 200, delay=2)
        svc = Service(DB)
        try:
            svc.wait_ready()
            api = Admin(svc)
            src = api.source("drain")
            api.template("drain-tpl", "slow {{.n}}")
            api.channel("drain-bark", "bark", {"url": recv.url("/drain/bark")})
            api.rule("drain", "slow", "drain-tpl", ["drain-bark"])
            status, text, _ = svc.request("POST", "/api/v1/notify", key=src["api_key"],
                                          body='{"event":"slow","n":1}')
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(status, 200, text)
            code = svc.wait_exit(30)
        finally:
            svc.stop()
            recv.close()
        self.assertEqual(code, 0, svc.lines)
        got = recv.on("/drain/bark")
        self.assertEqual([r.body for r in got], [b'{"title":"drain: slow","body":"slow 1"}'])
        msgs = [r.get("msg") for r in svc.records()]
        self.assertIn("sent", msgs, svc.lines)
        self.assertEqual(msgs[-1], "server stopped")
        rows = db_rows("source = 'drain'")
        self.assertEqual([(r["event"], r["content"], r["status"]) for r in rows],
                         [("slow", b"slow 1", "pending")])


if __name__ == "__main__":
    unittest.main()
