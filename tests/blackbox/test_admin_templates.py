"""Template administration over HTTP."""
import json
import unittest

from harness import ServiceTest, mysql, redis_cli, truncate_all
from admin_util import (JSON_CT, ZERO_TIME, array, enc, err_body, ok_body, redis_keys, redis_set,
                        required_line, template_json, times)

NAME_LINE = required_line("createTemplateReq", "Name")
CONTENT_LINE = required_line("createTemplateReq", "Content")

BINDING_FAILURES = [
    ("", "EOF"),
    ("null", NAME_LINE + "\n" + CONTENT_LINE),
    ("{}", NAME_LINE + "\n" + CONTENT_LINE),
    ('{"content":"x"}', NAME_LINE),
    ('{"name":"t"}', CONTENT_LINE),
    ('{"name":"t","content":""}', CONTENT_LINE),
    ('{"name":"","content":null}', NAME_LINE + "\n" + CONTENT_LINE),
    ('{"name":"t","content":["x"]}',
     "json: cannot unmarshal array into Go struct field createTemplateReq.content of type string"),
    ('{"name":"t",,}', "invalid character ',' looking for beginning of object key string"),
    ("true", "json: cannot unmarshal bool into Go value of type handler.createTemplateReq"),
]


class TemplateAdminTest(ServiceTest):
    ENV = {"TZ": "UTC"}

    def setUp(self):
        truncate_all(self.db)

    def raw(self, method, path, body=None):
        return self.req(method, path, body=body, admin=True)

    def create(self, name, content):
        s, b, _ = self.raw("POST", "/api/v1/templates", {"name": name, "content": content})
        self.assertEqual(s, 201, b)
        return json.loads(b)

    def test_create_answers_the_record_with_zero_times(self):
        content = "{{.title}} <b>&amp; {{if .x}}"  # not a valid template: stored anyway
        s, b, h = self.raw("POST", "/api/v1/templates", {"name": "t", "content": content})
        self.assertEqual((s, h["content-type"]), (201, JSON_CT))
        tid = json.loads(b)["id"]
        self.assertEqual(b, enc(template_json(tid, "t", content, ZERO_TIME, ZERO_TIME)))
        self.assertIn("\\u003cb\\u003e\\u0026amp;", b)
        self.assertEqual(mysql("SELECT name, content FROM template", db=self.db), [["t", content]])

    def test_binding_failures_answer_400(self):
        tid = self.create("keep", "c")["id"]
        for method, path in (("POST", "/api/v1/templates"), ("PUT", "/api/v1/templates/%d" % tid)):
            for body, message in BINDING_FAILURES:
                with self.subTest(method=method, body=body):
                    self.assertEqual(self.raw(method, path, body)[:2], (400, err_body(message)))
        self.assertEqual(mysql("SELECT name, content FROM template", db=self.db), [["keep", "c"]])

    def test_content_beyond_the_size_limit_is_refused(self):
        limit = 1 << 20  # the default
        tid = self.create("small", "c")["id"]
        too_large = (400, err_body("template content too large: at most %d bytes" % limit))
        cases = [
            ("POST", "/api/v1/templates", "x" * (limit + 1), too_large),
            ("PUT", "/api/v1/templates/%d" % tid, "y" * (limit + 1), too_large),
            ("PUT", "/api/v1/templates/%d" % tid, "z" * limit, (200, ok_body())),
        ]
        for method, path, content, want in cases:
            with self.subTest(method=method, size=len(content)):
                name = "big" if method == "POST" else "small"
                self.assertEqual(self.raw(method, path, {"name": name, "content": content})[:2], want)
        self.assertEqual(mysql("SELECT name, LENGTH(content) FROM template", db=self.db),
                         [["small", str(limit)]])

    def test_get_list_and_empty_list(self):
        self.assertEqual(self.raw("GET", "/api/v1/templates")[:2], (200, "null"))
        want = []
        for name, content in (("one", "a < b && c > d"), ("two", "line\nnext\u2029")):
            rec = self.create(name, content)
            c, u = times(self.db, "template", rec["id"])
            one = enc(template_json(rec["id"], name, content, c, u))
            self.assertEqual(self.raw("GET", "/api/v1/templates/%d" % rec["id"])[:2], (200, one))
            # The decoded text is what was stored.
            self.assertEqual(json.loads(one)["content"], content)
            want.append(one)
        self.assertEqual(self.raw("GET", "/api/v1/templates")[:2], (200, array(want)))

    def test_unknown_ids(self):
        tid = self.create("t", "c")["id"]
        for path in ("/api/v1/templates/%d" % (tid + 1), "/api/v1/templates/abc"):
            with self.subTest(path=path):
                self.assertEqual(self.raw("GET", path)[:2], (404, err_body("template not found")))
        for method, body in (("PUT", '{"name":"n","content":"c2"}'), ("DELETE", None)):
            with self.subTest(method=method):
                self.assertEqual(self.raw(method, "/api/v1/templates/abc", body)[:2], (200, ok_body()))
        self.assertEqual(mysql("SELECT name, content FROM template", db=self.db), [["t", "c"]])

    def test_update_replaces_both_fields_and_delete_removes(self):
        tid = self.create("t", "old")["id"]
        self.assertEqual(self.raw("PUT", "/api/v1/templates/%d" % tid, {"name": "t2", "content": "new"})[:2],
                         (200, ok_body()))
        self.assertEqual(mysql("SELECT name, content FROM template", db=self.db), [["t2", "new"]])
        self.assertEqual(self.raw("DELETE", "/api/v1/templates/%d" % tid)[:2], (200, ok_body()))
        self.assertEqual(self.raw("GET", "/api/v1/templates/%d" % tid)[:2], (404, err_body("template not found")))

    def test_store_failures_map_by_kind_of_endpoint(self):
        a = self.create("a", "c")
        self.create("b", "c")
        s, b, _ = self.raw("POST", "/api/v1/templates", {"name": "a", "content": "x"})
        self.assertEqual(s, 409)
        self.assertRegex(json.loads(b)["error"], r"^create template: .*Duplicate entry")
        s, b, _ = self.raw("PUT", "/api/v1/templates/%d" % a["id"], {"name": "b", "content": "x"})
        self.assertEqual(s, 500)
        self.assertRegex(json.loads(b)["error"], r"^update template %d: .*Duplicate entry" % a["id"])


class TemplateCacheTest(ServiceTest):
    """With Redis: a template update drops every cached rule match; channel lists stay."""
    REDIS_DB = 11

    def setUp(self):
        truncate_all(self.db)
        redis_cli("FLUSHDB", db=self.REDIS_DB)

    def test_update_clears_all_rule_matches(self):
        s, b, _ = self.req("POST", "/api/v1/templates", body={"name": "t", "content": "c"}, admin=True)
        tid = json.loads(b)["id"]
        keys = ["notify:rule:1:a", "notify:rule:2:b", "notify:channels:1", "ratelimit:1"]
        redis_set(self.REDIS_DB, *keys)
        self.req("POST", "/api/v1/templates", body={"name": "u", "content": "c"}, admin=True)
        self.req("DELETE", "/api/v1/templates/%d" % (tid + 1), admin=True)
        self.assertEqual(redis_keys(self.REDIS_DB), sorted(keys))
        s, b, _ = self.req("PUT", "/api/v1/templates/%d" % tid, body={"name": "t", "content": "d"}, admin=True)
        self.assertEqual((s, b), (200, ok_body()))
        self.assertEqual(redis_keys(self.REDIS_DB), ["notify:channels:1", "ratelimit:1"])


if __name__ == "__main__":
    unittest.main()
