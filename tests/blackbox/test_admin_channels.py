"""Channel administration over HTTP: the configuration travels as raw JSON."""
import json
import unittest

from harness import ServiceTest, config_with, mysql, redis_cli, truncate_all
from admin_util import (JSON_CT, ZERO_TIME, array, channel_json, err_body, ok_body, redis_keys,
                        redis_set, required_line, times)

NAME_LINE = required_line("createChannelReq", "Name")
TYPE_LINE = required_line("createChannelReq", "Type")
CONFIG_LINE = required_line("createChannelReq", "Config")

BINDING_FAILURES = [
    ("", "EOF"),
    ("{}", "\n".join([NAME_LINE, TYPE_LINE, CONFIG_LINE])),
    ("null", "\n".join([NAME_LINE, TYPE_LINE, CONFIG_LINE])),
    ('{"name":"c","type":"bark"}', CONFIG_LINE),
    ('{"type":"","config":{}}', NAME_LINE + "\n" + TYPE_LINE),
    ('{"name":"c","config":null}', TYPE_LINE),
    ('{"name":"c","type":"bark","config":{"url":}}', "invalid character '}' looking for beginning of value"),
    ('{"name":"c","type":"bark","config":{},"status":"1"}',
     "json: cannot unmarshal string into Go struct field createChannelReq.status of type int64"),
    ('{"name":1,"type":"bark","config":{}}',
     "json: cannot unmarshal number into Go struct field createChannelReq.name of type string"),
]


class ChannelAdminTest(ServiceTest):
    ENV = {"TZ": "UTC"}

    def setUp(self):
        truncate_all(self.db)

    def raw(self, method, path, body=None):
        return self.req(method, path, body=body, admin=True)

    def test_create_keeps_any_config_value_compacted(self):
        cases = [
            # config as sent, config as answered and stored
            ('{ "url" : "http://h/a?b=1&c=<2>" ,\n "n": [1, 2.50, 1e3] }',
             '{"url":"http://h/a?b=1\\u0026c=\\u003c2\\u003e","n":[1,2.50,1e3]}'),
            ("null", "null"),
            ('"a string"', '"a string"'),
            ("42", "42"),
            ("[ true , false ]", "[true,false]"),
            ('{"s":"\\u2028 \u2029"}', '{"s":"\\u2028 \\u2029"}'),
        ]
        for i, (sent, want) in enumerate(cases):
            with self.subTest(config=sent):
                body = '{"name":"c%d","type":"bark","config":%s}' % (i, sent)
                s, b, h = self.raw("POST", "/api/v1/channels", body)
                self.assertEqual((s, h["content-type"]), (201, JSON_CT), b)
                cid = json.loads(b)["id"]
                self.assertEqual(b, channel_json(cid, "c%d" % i, "bark", want, 1, ZERO_TIME, ZERO_TIME))
                self.assertEqual(mysql("SELECT config FROM channel WHERE id=%d" % cid, db=self.db), [[want]])
                c, u = times(self.db, "channel", cid)
                self.assertEqual(self.raw("GET", "/api/v1/channels/%d" % cid)[:2],
                                 (200, channel_json(cid, "c%d" % i, "bark", want, 1, c, u)))

    def test_create_status_default_and_unknown_type(self):
        for body, status in (('{"name":"a","type":"pager","config":{},"status":0}', 1),
                             ('{"name":"b","type":"bark","config":{},"status":2}', 2),
                             ('{"NAME":"c","Type":"wecom","CONFIG":{}}', 1)):
            with self.subTest(body=body):
                s, b, _ = self.raw("POST", "/api/v1/channels", body)
                self.assertEqual(s, 201, b)
                self.assertEqual(json.loads(b)["status"], status)

    def test_binding_failures_answer_400(self):
        s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"keep","type":"bark","config":{}}')
        cid = json.loads(b)["id"]
        for method, path in (("POST", "/api/v1/channels"), ("PUT", "/api/v1/channels/%d" % cid)):
            for body, message in BINDING_FAILURES:
                with self.subTest(method=method, body=body):
                    self.assertEqual(self.raw(method, path, body)[:2], (400, err_body(message)))
        self.assertEqual(mysql("SELECT name, type, config, status FROM channel", db=self.db),
                         [["keep", "bark", "{}", "1"]])

    def test_update_overwrites_without_defaults(self):
        s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"a","type":"bark","config":{"x":1}}')
        cid = json.loads(b)["id"]
        s, b, _ = self.raw("PUT", "/api/v1/channels/%d" % cid, '{"name":"a2","type":"email","config":[ 1 ]}')
        self.assertEqual((s, b), (200, ok_body()))
        self.assertEqual(mysql("SELECT name, type, config, status FROM channel", db=self.db),
                         [["a2", "email", "[1]", "0"]])

    def test_list_get_delete_and_unknown_ids(self):
        self.assertEqual(self.raw("GET", "/api/v1/channels")[:2], (200, "null"))
        want = []
        for name in ("a", "b"):
            s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"%s","type":"bark","config":{"k":"%s"}}' % (name, name))
            cid = json.loads(b)["id"]
            c, u = times(self.db, "channel", cid)
            want.append(channel_json(cid, name, "bark", '{"k":"%s"}' % name, 1, c, u))
        self.assertEqual(self.raw("GET", "/api/v1/channels")[:2], (200, array(want)))
        first = json.loads(want[0])["id"]
        for path in ("/api/v1/channels/%d" % (first + 100), "/api/v1/channels/x1"):
            with self.subTest(path=path):
                self.assertEqual(self.raw("GET", path)[:2], (404, err_body("channel not found")))
        self.assertEqual(self.raw("PUT", "/api/v1/channels/x1", '{"name":"z","type":"t","config":1}')[:2],
                         (200, ok_body()))
        self.assertEqual(self.raw("DELETE", "/api/v1/channels/x1")[:2], (200, ok_body()))
        self.assertEqual(self.raw("DELETE", "/api/v1/channels/%d" % first)[:2], (200, ok_body()))
        self.assertEqual(self.raw("GET", "/api/v1/channels")[:2], (200, array(want[1:])))

    def test_stored_config_that_is_not_json_gives_an_empty_success_answer(self):
        s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"a","type":"bark","config":{}}')
        cid = json.loads(b)["id"]
        mysql("UPDATE channel SET config='{broken' WHERE id=%d" % cid, db=self.db)
        for path in ("/api/v1/channels/%d" % cid, "/api/v1/channels"):
            with self.subTest(path=path):
                s, b, h = self.raw("GET", path)
                self.assertEqual((s, b, h["content-type"]), (200, "", JSON_CT))

    def test_store_failures_map_by_kind_of_endpoint(self):
        ids = []
        for name in ("a", "b"):
            s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"%s","type":"bark","config":{}}' % name)
            ids.append(json.loads(b)["id"])
        s, b, _ = self.raw("POST", "/api/v1/channels", '{"name":"a","type":"bark","config":{}}')
        self.assertEqual(s, 409)
        self.assertRegex(json.loads(b)["error"], r"^create channel: .*Duplicate entry")
        s, b, _ = self.raw("PUT", "/api/v1/channels/%d" % ids[0], '{"name":"b","type":"bark","config":{}}')
        self.assertEqual(s, 500)
        self.assertRegex(json.loads(b)["error"], r"^update channel %d: .*Duplicate entry" % ids[0])


class ChannelCheckTest(ServiceTest):
    """With server.check_channel_config a channel's configuration must fit its kind."""
    CONFIG = config_with("  check_channel_config: 1\n")

    def setUp(self):
        truncate_all(self.db)

    def test_create_and_update_name_the_field_at_fault(self):
        cases = [
            # type, config, answer status, error ("" on success)
            ("dingtalk", '{"webhook":"https://oapi.dingtalk.com/robot/send?access_token=x"}', 400,
             "config.webhook_url: required"),
            ("dingtalk", '{"webhook_url":"https://oapi.dingtalk.com/robot/send?access_token=x"}', 201, ""),
            ("wecom", '{"webhook_url":"https://qyapi.weixin.qq.com/x","msgtype":"news"}', 400,
             "config.msgtype: must be one of text, markdown"),
            ("email", '{"to":"ops@example.com"}', 400, "config.to: must be a list of strings"),
            ("telegram", '{"bot_token":"1:a","chat_id":"42"}', 201, ""),
            ("bark", "null", 400, "config: must be an object"),
            ("pager", "{}", 400, "type: unknown channel type: pager"),
        ]
        for i, (kind, config, status, error) in enumerate(cases):
            with self.subTest(kind=kind, config=config):
                body = '{"name":"c%d","type":"%s","config":%s}' % (i, kind, config)
                s, b, _ = self.req("POST", "/api/v1/channels", body=body, admin=True)
                self.assertEqual(s, status, b)
                if error:
                    self.assertEqual(b, err_body(error))
        s, b, _ = self.req("POST", "/api/v1/channels", admin=True,
                           body='{"name":"ok","type":"slack","config":{"webhook_url":"https://hooks.slack.com/x"}}')
        cid = json.loads(b)["id"]
        s, b, _ = self.req("PUT", "/api/v1/channels/%d" % cid, admin=True,
                           body='{"name":"ok","type":"slack","config":{"webhook_url":"hooks.slack.com"}}')
        self.assertEqual((s, b), (400, err_body("config.webhook_url: must be an http or https URL")))

    def test_channel_types_lists_every_kind_with_its_fields(self):
        s, b, _ = self.req("GET", "/api/v1/channel-types", admin=True)
        self.assertEqual(s, 200, b)
        kinds = {k["name"]: k for k in json.loads(b)}
        self.assertEqual(list(kinds), ["dingtalk", "wecom", "bark", "email", "webhook", "feishu", "slack",
                                       "teams", "discord", "telegram", "ntfy", "gotify"])
        self.assertEqual(kinds["wecom"]["fields"][0],
                         {"name": "webhook_url", "type": "url", "required": True, "secret": False})
        self.assertEqual(kinds["telegram"]["fields"][0],
                         {"name": "bot_token", "type": "text", "required": True, "secret": True})
        self.assertEqual((kinds["discord"]["size_limit"], kinds["discord"]["size_unit"]), (2000, "characters"))
        self.assertEqual(self.req("GET", "/api/v1/channel-types")[0], 401)


class ChannelCacheTest(ServiceTest):
    """A channel update or delete clears every cached channel list (nothing maps a channel to
    the lists holding it) and no rule match; a creation clears nothing."""
    REDIS_DB = 12

    def setUp(self):
        truncate_all(self.db)
        redis_cli("FLUSHDB", db=self.REDIS_DB)

    def test_update_and_delete_clear_the_channel_lists(self):
        keys = ["notify:channels:1", "notify:channels:2", "notify:rule:1:e"]
        redis_set(self.REDIS_DB, *keys)
        s, b, _ = self.req("POST", "/api/v1/channels", body='{"name":"a","type":"bark","config":{}}', admin=True)
        cid = json.loads(b)["id"]
        self.assertEqual(redis_keys(self.REDIS_DB), keys)
        for method, body in (("PUT", '{"name":"a","type":"wecom","config":{}}'), ("DELETE", None)):
            with self.subTest(method):
                redis_set(self.REDIS_DB, *keys)
                self.assertEqual(self.req(method, "/api/v1/channels/%d" % cid, body=body, admin=True)[0],
                                 200)
                self.assertEqual(redis_keys(self.REDIS_DB), ["notify:rule:1:e"])


if __name__ == "__main__":
    unittest.main()
