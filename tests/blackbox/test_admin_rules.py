"""Rule administration over HTTP: names resolved to identifiers, conditions, channel links,
switches and cache invalidation."""
import json
import unittest

from harness import ServiceTest, mysql, redis_cli, truncate_all
from admin_util import (JSON_CT, ZERO_TIME, array, err_body, ok_body, redis_keys, redis_set,
                        required_line, rule_json, times)

SRC_LINE = required_line("createRuleReq", "SourceName")
EVENT_LINE = required_line("createRuleReq", "Event")
TMPL_LINE = required_line("createRuleReq", "TemplateName")

BINDING_FAILURES = [
    ("", "EOF"),
    ("{}", "\n".join([SRC_LINE, EVENT_LINE, TMPL_LINE])),
    ('{"source_name":"s","event":null,"template_name":""}', EVENT_LINE + "\n" + TMPL_LINE),
    ('{"event":"e","template_name":"t","channels":["nope"]}', SRC_LINE),
    ('{"source_name":"s","event":"e","template_name":"t","conditions":[{"field":"f","op":"eq","value":5}]}',
     "json: cannot unmarshal number into Go struct field Condition.conditions.value of type string"),
    ('{"source_name":"s","event":"e","template_name":"t","conditions":[{"field":"f","op":"eq","value":true}]}',
     "json: cannot unmarshal bool into Go struct field Condition.conditions.value of type string"),
    ('{"source_name":"s","event":"e","template_name":"t","channels":[1]}',
     "json: cannot unmarshal number into Go struct field createRuleReq.channels of type string"),
    ('{"source_name":"s","event":"e","template_name":"t","channels":"c"}',
     "json: cannot unmarshal string into Go struct field createRuleReq.channels of type []string"),
    ('{"source_name":"s","event":"e","template_name":"t","enabled":true}',
     "json: cannot unmarshal bool into Go struct field createRuleReq.enabled of type int64"),
    ('{"source_name":"s","event":"e","template_name":"t","conditions":{}}',
     "json: cannot unmarshal object into Go struct field createRuleReq.conditions of type []model.Condition"),
]


class RuleAdminTest(ServiceTest):
    ENV = {"TZ": "UTC"}

    def setUp(self):
        truncate_all(self.db)
        self.src = self.make("/api/v1/sources", {"name": "ci"})
        self.src2 = self.make("/api/v1/sources", {"name": "cd"})
        self.tmpl = self.make("/api/v1/templates", {"name": "t", "content": "{{.x}}"})
        self.tmpl2 = self.make("/api/v1/templates", {"name": "t2", "content": "{{.y}}"})
        self.ch = {n: self.make("/api/v1/channels", {"name": n, "type": "bark", "config": {}})
                   for n in ("a", "b", "c")}

    def raw(self, method, path, body=None):
        return self.req(method, path, body=body, admin=True)

    def make(self, path, body):
        s, b, _ = self.raw("POST", path, body)
        self.assertEqual(s, 201, b)
        return json.loads(b)["id"]

    def rule(self, **kw):
        body = {"source_name": "ci", "event": "build", "template_name": "t"}
        body.update(kw)
        return self.make("/api/v1/rules", body)

    def links(self, rid):
        return [(int(c), int(e)) for c, e in
                mysql("SELECT channel_id, enabled FROM rule_channel WHERE rule_id=%d ORDER BY id" % rid, db=self.db)]

    def row(self, rid):
        return mysql("SELECT source_id, event, template_id, IFNULL(conditions,'NULL'), enabled FROM rule WHERE id=%d"
                     % rid, db=self.db)

    def test_create_answers_the_rule_with_encoded_conditions_and_zero_times(self):
        body = {"source_name": "ci", "event": "build<&>", "template_name": "t", "channels": ["b", "a"],
                "conditions": [{"field": "status", "op": "eq", "value": "failed"},
                               {"op": "exists", "field": "branch", "value": ""},
                               {"Field": "n", "OP": "gt", "extra": 1, "value": None}]}
        s, b, h = self.raw("POST", "/api/v1/rules", body)
        self.assertEqual((s, h["content-type"]), (201, JSON_CT), b)
        rid = json.loads(b)["id"]
        conds = ('[{"field":"status","op":"eq","value":"failed"},{"field":"branch","op":"exists"},'
                 '{"field":"n","op":"gt"}]')
        self.assertEqual(b, rule_json(rid, self.src, "build<&>", self.tmpl, conds, 1, ZERO_TIME, ZERO_TIME))
        self.assertIn('"event":"build\\u003c\\u0026\\u003e"', b)
        self.assertEqual(self.row(rid), [[str(self.src), "build<&>", str(self.tmpl), conds, "1"]])
        self.assertEqual(self.links(rid), [(self.ch["b"], 1), (self.ch["a"], 1)])
        c, u = times(self.db, "rule", rid)
        want = rule_json(rid, self.src, "build<&>", self.tmpl, conds, 1, c, u)
        self.assertEqual(self.raw("GET", "/api/v1/rules/%d" % rid)[:2], (200, want))

    def test_create_defaults_and_empty_lists(self):
        cases = [
            # extra body members, expected enabled, expected links
            ({}, 1, []),
            ({"enabled": 0, "channels": None, "conditions": None}, 1, []),
            ({"enabled": 2, "channels": [], "conditions": []}, 2, []),
            ({"enabled": -1, "channels": ["c"]}, -1, ["c"]),
        ]
        for i, (extra, enabled, chans) in enumerate(cases):
            with self.subTest(extra=extra):
                s, b, _ = self.raw("POST", "/api/v1/rules",
                                   dict({"source_name": "ci", "event": "e%d" % i, "template_name": "t"}, **extra))
                self.assertEqual(s, 201, b)
                got = json.loads(b)
                self.assertEqual(got["enabled"], enabled)
                self.assertNotIn("conditions", got)
                self.assertEqual(self.row(got["id"])[0][3:], ["NULL", str(enabled)])
                self.assertEqual(self.links(got["id"]), [(self.ch[n], 1) for n in chans])

    def test_binding_failures_answer_400(self):
        rid = self.rule(channels=["a"])
        for method, path in (("POST", "/api/v1/rules"), ("PUT", "/api/v1/rules/%d" % rid)):
            for body, message in BINDING_FAILURES:
                with self.subTest(method=method, body=body):
                    self.assertEqual(self.raw(method, path, body)[:2], (400, err_body(message)))
        self.assertEqual(mysql("SELECT COUNT(*) FROM rule", db=self.db), [["1"]])

    def test_unknown_names_answer_400_in_check_order(self):
        no_rows = "sql: no rows in result set"
        cases = [
            # body members, create message, update message
            ({"source_name": "zz", "template_name": "zz", "channels": ["zz"]},
             "source not found: zz", "source not found"),
            ({"template_name": "zz<", "channels": ["zz"]}, "template not found: zz<", "template not found"),
            ({"channels": ["a", "zz", "yy"]}, "get channel by name zz: " + no_rows,
             "get channel by name zz: " + no_rows),
            # Names are exact.
            ({"source_name": "CI"}, "source not found: CI", "source not found"),
        ]
        rid = self.rule(channels=["a"])
        before = (self.row(rid), self.links(rid))
        for members, create_msg, update_msg in cases:
            body = dict({"source_name": "ci", "event": "other", "template_name": "t"}, **members)
            with self.subTest(body=body):
                self.assertEqual(self.raw("POST", "/api/v1/rules", body)[:2], (400, err_body(create_msg)))
                self.assertEqual(self.raw("PUT", "/api/v1/rules/%d" % rid, body)[:2], (400, err_body(update_msg)))
        self.assertEqual((self.row(rid), self.links(rid)), before)
        self.assertEqual(mysql("SELECT COUNT(*) FROM rule", db=self.db), [["1"]])

    def test_store_failures_create_409_update_500_and_nothing_changes(self):
        rid = self.rule(channels=["a"], conditions=[{"field": "f", "op": "eq", "value": "v"}])
        self.raw("PATCH", "/api/v1/rules/%d/channels/%d/disable" % (rid, self.ch["a"]))
        before = (self.row(rid), self.links(rid))
        # A channel named twice breaks the unique link; so does a second rule for one source and event.
        s, b, _ = self.raw("POST", "/api/v1/rules", {"source_name": "cd", "event": "x", "template_name": "t",
                                                     "channels": ["b", "b"]})
        self.assertEqual(s, 409)
        self.assertRegex(json.loads(b)["error"], r"^add rule_channel: .*Duplicate entry")
        s, b, _ = self.raw("POST", "/api/v1/rules", {"source_name": "ci", "event": "build", "template_name": "t"})
        self.assertEqual(s, 409)
        self.assertRegex(json.loads(b)["error"], r"^create rule: .*Duplicate entry")
        s, b, _ = self.raw("PUT", "/api/v1/rules/%d" % rid, {"source_name": "cd", "event": "x", "template_name": "t2",
                                                             "channels": ["c", "c"]})
        self.assertEqual(s, 500)
        self.assertRegex(json.loads(b)["error"], r"^add rule_channel: .*Duplicate entry")
        self.assertEqual((self.row(rid), self.links(rid)), before)
        self.assertEqual(mysql("SELECT COUNT(*) FROM rule", db=self.db), [["1"]])
        self.assertEqual(mysql("SELECT COUNT(*) FROM rule_channel", db=self.db), [["1"]])

    def test_update_overwrites_and_channel_lists_absent_versus_given(self):
        rid = self.rule(channels=["a", "b"], enabled=1, conditions=[{"field": "f", "op": "eq", "value": "v"}])
        self.assertEqual(self.raw("PATCH", "/api/v1/rules/%d/channels/%d/disable" % (rid, self.ch["a"]))[:2],
                         (200, ok_body()))
        kept = [(self.ch["a"], 0), (self.ch["b"], 1)]
        # No names (absent, null, []): the links and their switches stay.
        for extra in ({}, {"channels": None}, {"channels": []}):
            with self.subTest(extra=extra):
                body = dict({"source_name": "cd", "event": "deploy", "template_name": "t2"}, **extra)
                self.assertEqual(self.raw("PUT", "/api/v1/rules/%d" % rid, body)[:2], (200, ok_body()))
                # Without "enabled" the rule is switched off; without "conditions" they are gone.
                self.assertEqual(self.row(rid), [[str(self.src2), "deploy", str(self.tmpl2), "NULL", "0"]])
                self.assertEqual(self.links(rid), kept)
        # Names given: the links are replaced, each switched on, duplicates of a name re-looked-up.
        body = {"source_name": "ci", "event": "build", "template_name": "t", "channels": ["c", "a"], "enabled": 3,
                "conditions": [{"field": "x", "op": "ne"}]}
        self.assertEqual(self.raw("PUT", "/api/v1/rules/%d" % rid, body)[:2], (200, ok_body()))
        self.assertEqual(self.row(rid), [[str(self.src), "build", str(self.tmpl), '[{"field":"x","op":"ne"}]', "3"]])
        self.assertEqual(self.links(rid), [(self.ch["c"], 1), (self.ch["a"], 1)])
        c, u = times(self.db, "rule", rid)
        self.assertEqual(self.raw("GET", "/api/v1/rules/%d" % rid)[1],
                         rule_json(rid, self.src, "build", self.tmpl, '[{"field":"x","op":"ne"}]', 3, c, u))

    def test_switches(self):
        rid = self.rule(channels=["a", "b"])
        cases = [
            ("/api/v1/rules/%d/disable" % rid, "0", [(self.ch["a"], 1), (self.ch["b"], 1)]),
            ("/api/v1/rules/%d/enable" % rid, "1", [(self.ch["a"], 1), (self.ch["b"], 1)]),
            ("/api/v1/rules/%d/channels/%d/disable" % (rid, self.ch["b"]), "1", [(self.ch["a"], 1), (self.ch["b"], 0)]),
            # A channel the rule does not link, and unreadable identifiers: nothing changes.
            ("/api/v1/rules/%d/channels/%d/disable" % (rid, self.ch["c"]), "1", [(self.ch["a"], 1), (self.ch["b"], 0)]),
            ("/api/v1/rules/abc/disable", "1", [(self.ch["a"], 1), (self.ch["b"], 0)]),
            ("/api/v1/rules/%d/channels/x/disable" % rid, "1", [(self.ch["a"], 1), (self.ch["b"], 0)]),
            ("/api/v1/rules/%d/channels/%d/enable" % (rid, self.ch["b"]), "1", [(self.ch["a"], 1), (self.ch["b"], 1)]),
            ("/api/v1/rules/%d/channels/+%d/disable" % (rid, self.ch["a"]), "1", [(self.ch["a"], 0), (self.ch["b"], 1)]),
        ]
        for path, enabled, links in cases:
            with self.subTest(path=path):
                s, b, h = self.raw("PATCH", path)
                self.assertEqual((s, b, h["content-type"]), (200, ok_body(), JSON_CT))
                self.assertEqual(self.row(rid)[0][4], enabled)
                self.assertEqual(self.links(rid), links)

    def test_list_get_delete(self):
        self.assertEqual(self.raw("GET", "/api/v1/rules")[:2], (200, "null"))
        r1 = self.rule(conditions=[{"field": "f", "op": "eq", "value": "<v>"}])
        r2 = self.rule(event="deploy")
        want = []
        for rid, event, conds in ((r1, "build", '[{"field":"f","op":"eq","value":"\\u003cv\\u003e"}]'),
                                  (r2, "deploy", None)):
            c, u = times(self.db, "rule", rid)
            want.append(rule_json(rid, self.src, event, self.tmpl, conds, 1, c, u))
        self.assertEqual(self.raw("GET", "/api/v1/rules")[:2], (200, array(want)))
        for path in ("/api/v1/rules/%d" % (r2 + 10), "/api/v1/rules/abc"):
            with self.subTest(path=path):
                self.assertEqual(self.raw("GET", path)[:2], (404, err_body("rule not found")))
        self.assertEqual(self.raw("DELETE", "/api/v1/rules/abc")[:2], (200, ok_body()))
        self.assertEqual(self.raw("DELETE", "/api/v1/rules/%d" % r1)[:2], (200, ok_body()))
        self.assertEqual(self.raw("GET", "/api/v1/rules")[:2], (200, array(want[1:])))


class RuleCacheTest(ServiceTest):
    """With Redis: every change of a rule clears its own entries: the match under the source and
    event it had (and, for an update, the new ones) and its channel list; a creation clears
    nothing."""
    REDIS_DB = 13

    def setUp(self):
        truncate_all(self.db)
        redis_cli("FLUSHDB", db=self.REDIS_DB)

    def make(self, path, body):
        s, b, _ = self.req("POST", path, body=body, admin=True)
        self.assertEqual(s, 201, b)
        return json.loads(b)["id"]

    def test_each_change_clears_its_entries(self):
        s1 = self.make("/api/v1/sources", {"name": "s1"})
        s2 = self.make("/api/v1/sources", {"name": "s2"})
        self.make("/api/v1/templates", {"name": "t", "content": "c"})
        cid = self.make("/api/v1/channels", {"name": "a", "type": "bark", "config": {}})
        rid = self.make("/api/v1/rules", {"source_name": "s1", "event": "build", "template_name": "t",
                                          "channels": ["a"]})
        other = self.make("/api/v1/rules", {"source_name": "s2", "event": "other", "template_name": "t"})
        match, chans = "notify:rule:%d:build" % s1, "notify:channels:%d" % rid
        keys = [match, chans, "notify:rule:%d:deploy" % s2, "notify:rule:%d:other" % s2,
                "notify:channels:%d" % other]
        cases = [
            ("POST", "/api/v1/rules", {"source_name": "s2", "event": "new", "template_name": "t"}, []),
            ("PATCH", "/api/v1/rules/%d/disable" % rid, None, [match, chans]),
            ("PATCH", "/api/v1/rules/%d/enable" % rid, None, [match, chans]),
            ("PATCH", "/api/v1/rules/%d/channels/%d/disable" % (rid, cid), None, [chans]),
            ("PATCH", "/api/v1/rules/%d/channels/%d/enable" % (rid, cid), None, [chans]),
            # Moving the rule to s2/deploy clears the former s1/build as well as s2/deploy.
            ("PUT", "/api/v1/rules/%d" % rid, {"source_name": "s2", "event": "deploy", "template_name": "t",
                                               "enabled": 1},
             [match, chans, "notify:rule:%d:deploy" % s2]),
            ("DELETE", "/api/v1/rules/%d" % rid, None, ["notify:rule:%d:deploy" % s2, chans]),
        ]
        for method, path, body, cleared in cases:
            with self.subTest(method=method, path=path):
                redis_cli("FLUSHDB", db=self.REDIS_DB)
                redis_set(self.REDIS_DB, *keys)
                s, b, _ = self.req(method, path, body=body, admin=True)
                self.assertIn(s, (200, 201), b)
                self.assertEqual(redis_keys(self.REDIS_DB), sorted(set(keys) - set(cleared)))


if __name__ == "__main__":
    unittest.main()
