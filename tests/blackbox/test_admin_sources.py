"""Source administration over HTTP: create, list, read, update, delete, key rotation."""
import json
import unittest

from harness import ServiceTest, config_with, mysql, redis_cli, truncate_all
from admin_util import (API_KEY_RE, JSON_CT, ZERO_TIME, array, digest, enc, err_body, ok_body,
                        redis_keys, redis_set, required_line, scalar, source_json, times)

NAME_LINE = required_line("createSourceReq", "Name")

# Bodies that fail binding, with the answer's message; create and update bind alike.
BINDING_FAILURES = [
    ("", "EOF"),
    ("  \n", "EOF"),
    ("null", NAME_LINE),
    ("{}", NAME_LINE),
    ('{"name":""}', NAME_LINE),
    ('{"name":null,"status":2}', NAME_LINE),
    ('{"parse_mode":"text"}', NAME_LINE),
    ("{", "unexpected EOF"),
    ('{"name":}', "invalid character '}' looking for beginning of value"),
    ("[]", "json: cannot unmarshal array into Go value of type handler.createSourceReq"),
    ('"ci"', "json: cannot unmarshal string into Go value of type handler.createSourceReq"),
    ('{"name":5}', "json: cannot unmarshal number into Go struct field createSourceReq.name of type string"),
    ('{"name":"a","status":"1"}',
     "json: cannot unmarshal string into Go struct field createSourceReq.status of type int64"),
    ('{"name":"a","status":1.5}',
     "json: cannot unmarshal number 1.5 into Go struct field createSourceReq.status of type int64"),
    ('{"name":"a","status":1e2}',
     "json: cannot unmarshal number 1e2 into Go struct field createSourceReq.status of type int64"),
]


class SourceAdminTest(ServiceTest):
    ENV = {"TZ": "UTC"}

    def setUp(self):
        truncate_all(self.db)

    def raw(self, method, path, body=None):
        return self.req(method, path, body=body, admin=True)

    def create(self, body):
        s, b, _ = self.raw("POST", "/api/v1/sources", body)
        self.assertEqual(s, 201, b)
        return json.loads(b)

    def notify_status(self, key):
        s, _, _ = self.req("POST", "/api/v1/notify", body='{"event":"e"}', key=key)
        return s

    def test_create_answers_the_record_with_defaults_key_and_zero_times(self):
        s, b, h = self.raw("POST", "/api/v1/sources", '{"name":"ci"}')
        self.assertEqual(s, 201)
        self.assertEqual(h["content-type"], JSON_CT)
        got = json.loads(b)
        self.assertRegex(got["api_key"], API_KEY_RE)
        self.assertEqual(b, enc(source_json(got["id"], "ci", "json", 1, ZERO_TIME, ZERO_TIME,
                                            api_key=got["api_key"])))
        # Only the key's digest is stored.
        self.assertEqual(scalar(self.db, "SELECT api_key FROM source"), digest(got["api_key"]))
        self.assertNotEqual(self.create({"name": "cd"})["api_key"], got["api_key"])

    def test_create_stores_what_the_body_gives(self):
        cases = [
            # body, expected (parse_mode, parse_pattern, status)
            ({"name": "a", "status": 0}, ("json", "", 1)),
            ({"name": "b", "status": 2}, ("json", "", 2)),
            ({"name": "c", "status": -1}, ("json", "", -1)),
            ({"name": "d", "parse_mode": "regex", "parse_pattern": "(?P<event>\\w+)"},
             ("regex", "(?P<event>\\w+)", 1)),
            ({"name": "e", "parse_mode": "nonsense"}, ("nonsense", "", 1)),
            ({"NAME": "f", "Parse_Mode": "text", "STATUS": 3}, ("text", "", 3)),
            ({"name": "g", "api_key": "chosen-by-client", "id": 99, "extra": [1]}, ("json", "", 1)),
        ]
        for body, (mode, pattern, status) in cases:
            with self.subTest(body=body):
                got = self.create(body)
                self.assertEqual(got["parse_mode"], mode)
                self.assertEqual(got.get("parse_pattern", ""), pattern)
                self.assertEqual(got["status"], status)
                self.assertNotEqual(got["api_key"], "chosen-by-client")
                row = mysql("SELECT name, parse_mode, parse_pattern, status, api_key FROM source WHERE id=%d"
                            % got["id"], db=self.db)[0]
                self.assertEqual(row, [got["name"], mode, pattern, str(status), digest(got["api_key"])])

    def test_only_the_first_json_value_of_the_body_is_read(self):
        got = self.create('{"name":"first"} {"name":"second"} trailing')
        self.assertEqual(got["name"], "first")

    def test_binding_failures_answer_400(self):
        sid = self.create({"name": "keep"})["id"]
        for method, path in (("POST", "/api/v1/sources"), ("PUT", "/api/v1/sources/%d" % sid)):
            for body, message in BINDING_FAILURES:
                with self.subTest(method=method, body=body):
                    s, b, h = self.raw(method, path, body)
                    self.assertEqual((s, b), (400, err_body(message)))
                    self.assertEqual(h["content-type"], JSON_CT)
        self.assertEqual(mysql("SELECT name, status FROM source", db=self.db), [["keep", "1"]])

    def test_get_and_list_leave_the_key_out(self):
        a = self.create({"name": "a<b>&c\u2028", "parse_mode": "regex", "parse_pattern": "x"})
        b = self.create({"name": "plain", "status": 2})
        want = []
        for rec, mode, pattern, status in ((a, "regex", "x", 1), (b, "json", "", 2)):
            c, u = times(self.db, "source", rec["id"])
            one = enc(source_json(rec["id"], rec["name"], mode, status, c, u, parse_pattern=pattern))
            s, body, _ = self.raw("GET", "/api/v1/sources/%d" % rec["id"])
            self.assertEqual((s, body), (200, one))
            want.append(one)
        self.assertIn("a\\u003cb\\u003e\\u0026c\\u2028", want[0])
        s, body, _ = self.raw("GET", "/api/v1/sources")
        self.assertEqual((s, body), (200, array(want)))

    def test_empty_list_is_null(self):
        self.assertEqual(self.raw("GET", "/api/v1/sources")[:2], (200, "null"))

    def test_unknown_and_unreadable_ids(self):
        sid = self.create({"name": "a"})["id"]
        for path in ("/api/v1/sources/%d" % (sid + 100), "/api/v1/sources/abc", "/api/v1/sources/0",
                     "/api/v1/sources/99999999999999999999", "/api/v1/sources/-1"):
            with self.subTest(path=path):
                self.assertEqual(self.raw("GET", path)[:2], (404, err_body("source not found")))
        # Unreadable ids act on 0: nothing changes, and the answer is still ok.
        for method, path, body in (("PUT", "/api/v1/sources/abc", '{"name":"z"}'),
                                   ("DELETE", "/api/v1/sources/abc", None),
                                   ("PUT", "/api/v1/sources/%d" % (sid + 100), '{"name":"z"}'),
                                   ("DELETE", "/api/v1/sources/%d" % (sid + 100), None)):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.raw(method, path, body)[:2], (200, ok_body()))
        self.assertEqual(mysql("SELECT id, name FROM source", db=self.db), [[str(sid), "a"]])

    def test_update_overwrites_every_field_and_keeps_the_key(self):
        src = self.create({"name": "a", "parse_mode": "text", "parse_pattern": "p", "status": 1})
        self.assertNotIn(self.notify_status(src["api_key"]), (401, 429))
        s, b, _ = self.raw("PUT", "/api/v1/sources/%d" % src["id"], '{"name":"renamed","api_key":"x"}')
        self.assertEqual((s, b), (200, ok_body()))
        row = mysql("SELECT name, parse_mode, parse_pattern, status, api_key FROM source", db=self.db)[0]
        self.assertEqual(row, ["renamed", "", "", "0", digest(src["api_key"])])
        # Status 0 no longer authenticates.
        self.assertEqual(self.notify_status(src["api_key"]), 401)
        self.raw("PUT", "/api/v1/sources/%d" % src["id"], '{"name":"renamed","status":1}')
        self.assertNotIn(self.notify_status(src["api_key"]), (401, 429))

    def test_store_failures_map_by_kind_of_endpoint(self):
        a = self.create({"name": "a"})
        self.create({"name": "b"})
        s, b, _ = self.raw("POST", "/api/v1/sources", '{"name":"a"}')
        self.assertEqual(s, 409)
        msg = json.loads(b)["error"]
        self.assertTrue(msg.startswith("create source: ") and "Duplicate entry" in msg, msg)
        s, b, _ = self.raw("PUT", "/api/v1/sources/%d" % a["id"], '{"name":"b"}')
        self.assertEqual(s, 500)
        msg = json.loads(b)["error"]
        self.assertTrue(msg.startswith("update source %d: " % a["id"]) and "Duplicate entry" in msg, msg)

    def test_delete(self):
        src = self.create({"name": "a"})
        self.assertEqual(self.raw("DELETE", "/api/v1/sources/%d" % src["id"])[:2], (200, ok_body()))
        self.assertEqual(self.raw("GET", "/api/v1/sources/%d" % src["id"])[:2],
                         (404, err_body("source not found")))
        self.assertEqual(self.notify_status(src["api_key"]), 401)

    def test_rotate_key_issues_a_new_key_and_retires_the_old(self):
        src = self.create({"name": "a", "parse_mode": "text", "status": 1})
        s, b, h = self.raw("POST", "/api/v1/sources/%d/rotate-key" % src["id"])
        self.assertEqual(s, 200, b)
        self.assertEqual(h["content-type"], JSON_CT)
        new_key = json.loads(b)["api_key"]
        self.assertRegex(new_key, API_KEY_RE)
        self.assertNotEqual(new_key, src["api_key"])
        c, u = times(self.db, "source", src["id"])
        self.assertEqual(b, enc(source_json(src["id"], "a", "text", 1, c, u, api_key=new_key)))
        self.assertEqual(scalar(self.db, "SELECT api_key FROM source"), digest(new_key))
        self.assertEqual(self.notify_status(src["api_key"]), 401)
        self.assertNotIn(self.notify_status(new_key), (401, 429))
        # Reads still leave the key out.
        self.assertNotIn("api_key", json.loads(self.raw("GET", "/api/v1/sources/%d" % src["id"])[1]))
        for path in ("/api/v1/sources/%d/rotate-key" % (src["id"] + 100), "/api/v1/sources/abc/rotate-key"):
            with self.subTest(path=path):
                self.assertEqual(self.raw("POST", path)[:2], (404, err_body("source not found")))


class SourceCacheTest(ServiceTest):
    """With Redis: a source update or delete clears that source's cached rule matches, nothing
    else."""
    REDIS_DB = 10

    def setUp(self):
        truncate_all(self.db)
        redis_cli("FLUSHDB", db=self.REDIS_DB)

    def test_update_clears_the_source_entries_only(self):
        s, b, _ = self.req("POST", "/api/v1/sources", body='{"name":"a"}', admin=True)
        sid = json.loads(b)["id"]
        other = sid + 1000
        keys = ["notify:rule:%d:build" % sid, "notify:rule:%d:deploy" % sid,
                "notify:rule:%d:build" % other, "notify:channels:%d" % sid]
        redis_set(self.REDIS_DB, *keys)
        # Creations and reads leave the cache alone; a delete clears that source's matches.
        self.req("POST", "/api/v1/sources", body='{"name":"b"}', admin=True)
        self.req("GET", "/api/v1/sources/%d" % sid, admin=True)
        self.assertEqual(redis_keys(self.REDIS_DB, "notify:*"), sorted(keys))
        self.req("DELETE", "/api/v1/sources/%d" % other, admin=True)
        keys.remove("notify:rule:%d:build" % other)
        self.assertEqual(redis_keys(self.REDIS_DB, "notify:*"), sorted(keys))
        # A failed update clears nothing.
        self.assertEqual(self.req("PUT", "/api/v1/sources/%d" % sid, body="{}", admin=True)[0], 400)
        self.assertEqual(redis_keys(self.REDIS_DB, "notify:*"), sorted(keys))
        s, b, _ = self.req("PUT", "/api/v1/sources/%d" % sid, body='{"name":"a2"}', admin=True)
        self.assertEqual((s, b), (200, ok_body()))
        self.assertEqual(redis_keys(self.REDIS_DB, "notify:*"), ["notify:channels:%d" % sid])


class SourcePatternCheckTest(ServiceTest):
    """server.check_patterns: 1 refuses, at create and update, a regex pattern that the parser
    would refuse on every notification."""
    CONFIG = config_with("  check_patterns: 1\n")

    def test_regex_patterns_that_do_not_compile_are_refused_when_stored(self):
        compile_error = "compile regex pattern: error parsing regexp: "
        cases = [
            # (mode, pattern, error or None for stored)
            ("regex", r"(?<event>\w+) (?P<msg>.*)", None),
            ("regex", "(abc", compile_error + "missing closing ): `(abc`"),
            ("regex", "(?<A>?:(?<B>b))", compile_error + "missing argument to repetition operator: `?`"),
            ("regex", "(a)" * 200 + "(?<x>b)", compile_error + "named capture beyond group 128: `(?<x>`"),
            ("regex", "", "regex parse mode requires parse_pattern"),
            ("text", "(abc", None),  # other modes keep any text
        ]
        sid = json.loads(self.req("POST", "/api/v1/sources", body='{"name":"upd"}', admin=True)[1])["id"]
        for i, (mode, pattern, error) in enumerate(cases):
            body = {"name": "p%d" % i, "parse_mode": mode, "parse_pattern": pattern, "status": 1}
            with self.subTest(mode=mode, pattern=pattern[:40]):
                s, b, _ = self.req("POST", "/api/v1/sources", body=json.dumps(body), admin=True)
                self.assertEqual((s, None if s == 201 else json.loads(b)["error"]),
                                 (400, error) if error else (201, None))
                body["name"] = "u%d" % i
                s, b, _ = self.req("PUT", "/api/v1/sources/%d" % sid, body=json.dumps(body),
                                   admin=True)
                self.assertEqual((s, b), (400, err_body(error)) if error else (200, ok_body()))
                stored = json.loads(self.req("GET", "/api/v1/sources/%d" % sid, admin=True)[1])
                if error:
                    self.assertNotEqual(stored["name"], body["name"])
                else:
                    self.assertEqual(stored["parse_pattern"], pattern)


if __name__ == "__main__":
    unittest.main()
