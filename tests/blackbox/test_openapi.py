"""api/openapi.yaml held against the running service: every documented operation is called, and
each real answer must be a documented status whose body validates against the documented
schema (python3-jsonschema, JSON Schema 2020-12 as OpenAPI 3.1 uses it). The document is read
from the service itself, so serving it is checked too."""
import json
import os
import re
import sys
import time
import unittest

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import CONFIG_TEMPLATE, SOURCE_DIR, ServiceTest  # noqa: E402

METHODS = ("get", "put", "post", "delete", "patch")


class OpenAPIDocument(ServiceTest):
    REDIS_DB = 11
    ENV = {"RATE_LIMIT": "3"}
    CONFIG = CONFIG_TEMPLATE.replace("server:\n", "server:\n  console: 1\n", 1)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recv = Receiver()
        s, body, h = cls.svc.request("GET", "/api/v1/openapi.json")
        assert s == 200, (s, body)
        cls.doc = json.loads(body)
        cls.called = set()

    @classmethod
    def tearDownClass(cls):
        cls.recv.close()
        super().tearDownClass()

    def operation(self, template, method):
        op = self.doc["paths"].get(template, {}).get(method.lower())
        self.assertIsNotNone(op, "%s %s is not documented" % (method, template))
        return op

    def resolve(self, obj):
        while "$ref" in obj:
            node = self.doc
            for part in obj["$ref"].lstrip("#/").split("/"):
                node = node[part]
            obj = node
        return obj

    def call(self, method, template, path=None, body=None, status=None, key=None, admin=True,
             raw=None, headers=None):
        """Calls the service and checks the answer against the document; returns the parsed
        body (or the text of a non-JSON answer)."""
        path = path or template
        op = self.operation(template, method)
        self.called.add((template, method.lower()))
        s, text, h = self.svc.request(method, path, body=raw if raw is not None else body,
                                      admin=admin and key is None, key=key, headers=headers)
        if status is not None:
            self.assertEqual(s, status, "%s %s: %s" % (method, path, text))
        response = op["responses"].get(str(s))
        self.assertIsNotNone(response, "%s %s answered undocumented %d: %s" % (method, path, s, text))
        response = self.resolve(response)
        ctype = h.get("content-type", "").split(";")[0].strip()
        content = response.get("content", {})
        self.assertIn(ctype, content, "%s %s %d: content type %r not documented" % (method, path, s, ctype))
        if ctype != "application/json":
            return text
        value = json.loads(text)
        schema = content[ctype]["schema"]
        try:
            jsonschema.Draft202012Validator(
                schema, resolver=jsonschema.RefResolver("", self.doc)).validate(value)
        except jsonschema.ValidationError as e:
            self.fail("%s %s %d: %s\n%s" % (method, path, s, e.message, text))
        return value

    def test_channel_config_schemas_are_the_kinds(self):
        """Each kind the service lists has a configuration schema with exactly its fields, and
        the request's config names no other kind."""
        s, body, _ = self.svc.request("GET", "/api/v1/channel-types", admin=True)
        self.assertEqual(s, 200, body)
        kinds = json.loads(body)
        schemas = self.doc["components"]["schemas"]
        types = {"text": {"type": "string"}, "url": {"type": "string", "format": "uri"},
                 "texts": {"type": "array", "items": {"type": "string"}}, "bool": {"type": "boolean"},
                 "int": {"type": "integer"},
                 "headers": {"type": "object", "additionalProperties": {"type": "string"}},
                 "buttons": {"type": "array", "items": {"$ref": "#/components/schemas/ChannelButton"}}}
        for kind in kinds:
            name = "ChannelConfig" + kind["name"].capitalize()
            with self.subTest(kind=kind["name"]):
                self.assertIn(name, schemas)
                schema = schemas[name]
                self.assertEqual(list(schema["properties"]), [f["name"] for f in kind["fields"]])
                self.assertEqual(schema.get("required", []), [f["name"] for f in kind["fields"] if f["required"]])
                for f in kind["fields"]:
                    prop = schema["properties"][f["name"]]
                    self.assertEqual({k: v for k, v in prop.items() if k in ("type", "format", "items",
                                                                          "additionalProperties")},
                                     types[f["type"]], f["name"])
                    self.assertEqual(prop.get("enum"), f.get("choices"), f["name"])
                    if "default" in f:
                        self.assertEqual(json.dumps(prop.get("default")).strip('"'), f["default"], f["name"])
                    else:
                        self.assertNotIn("default", prop, f["name"])
        refs = [alt["$ref"].rsplit("/", 1)[1]
                for alt in schemas["ChannelRequest"]["properties"]["config"]["anyOf"] if "$ref" in alt]
        self.assertEqual(refs, ["ChannelConfig" + k["name"].capitalize() for k in kinds])
        self.assertEqual(sorted(n for n in schemas if n.startswith("ChannelConfig")), sorted(refs))

    def test_every_operation_answers_as_documented(self):
        self.assertEqual(self.doc["openapi"], "3.1.0")
        s, yaml_text, h = self.svc.request("GET", "/api/v1/openapi.yaml")
        with open(os.path.join(SOURCE_DIR, "api", "openapi.yaml")) as f:
            self.assertEqual(yaml_text, f.read())
        self.called.add(("/api/v1/openapi.json", "get"))
        self.call("GET", "/api/v1/openapi.yaml", status=200)

        self.call("GET", "/health", status=200)
        self.call("GET", "/ready", status=200)
        self.call("GET", "/ui", status=200)
        self.call("GET", "/metrics", status=200)

        # Empty lists are null.
        for template in ("/api/v1/sources", "/api/v1/templates", "/api/v1/channels", "/api/v1/rules"):
            self.assertIsNone(self.call("GET", template, status=200))
            self.call("GET", template, status=401, admin=False)

        # Sources.
        src = self.call("POST", "/api/v1/sources", body={"name": "ci"}, status=201)
        regex = self.call("POST", "/api/v1/sources", body={"name": "re", "parse_mode": "regex",
                                                            "parse_pattern": "(?P<event>\\w+)"}, status=201)
        self.call("POST", "/api/v1/sources", body={"name": "ci"}, status=409)
        self.call("POST", "/api/v1/sources", raw="", status=400)
        self.call("GET", "/api/v1/sources", status=200)
        one = "/api/v1/sources/{id}"
        self.call("GET", one, "/api/v1/sources/%d" % src["id"], status=200)
        self.call("GET", one, "/api/v1/sources/abc", status=404)
        self.call("PUT", one, "/api/v1/sources/%d" % regex["id"],
                  body={"name": "re", "parse_mode": "regex", "parse_pattern": "(?P<event>\\w+)", "status": 1},
                  status=200)
        self.call("PUT", one, "/api/v1/sources/%d" % src["id"], body={"status": "x"}, status=400)
        rotated = self.call("POST", "/api/v1/sources/{id}/rotate-key",
                            "/api/v1/sources/%d/rotate-key" % src["id"], status=200)
        self.call("POST", "/api/v1/sources/{id}/rotate-key", "/api/v1/sources/999999/rotate-key",
                  status=404)
        key = rotated["api_key"]

        # Templates.
        tmpl = self.call("POST", "/api/v1/templates", body={"name": "t", "content": "{{.status}} <b>"},
                         status=201)
        self.call("POST", "/api/v1/templates", body={"name": "broken", "content": "{{.missing}}"}, status=201)
        self.call("POST", "/api/v1/templates", body={"name": "t"}, status=400)
        self.call("GET", "/api/v1/templates", status=200)
        one = "/api/v1/templates/{id}"
        self.call("GET", one, "/api/v1/templates/%d" % tmpl["id"], status=200)
        self.call("GET", one, "/api/v1/templates/0", status=404)
        self.call("PUT", one, "/api/v1/templates/%d" % tmpl["id"],
                  body={"name": "t", "content": "{{.status}} <b>"}, status=200)
        preview = "/api/v1/templates/preview"
        self.call("POST", preview, body={"content": "{{.a}}", "data": {"a": 1}}, status=200)
        self.call("POST", preview, body={"content": "{{.a"}, status=422)
        self.call("POST", preview, body={"data": {}}, status=400)

        # Channels.
        ch = self.call("POST", "/api/v1/channels",
                       body={"name": "push", "type": "bark", "config": {"url": self.recv.url("/push")}},
                       status=201)
        self.recv.set("/down", 500)
        down = self.call("POST", "/api/v1/channels",
                         body={"name": "down", "type": "bark", "config": {"url": self.recv.url("/down")}},
                         status=201)
        self.call("POST", "/api/v1/channels", body={"name": "x", "type": "bark"}, status=400)
        self.call("GET", "/api/v1/channel-types", status=200)
        self.call("GET", "/api/v1/channel-types", status=401, admin=False)
        self.call("GET", "/api/v1/channels", status=200)
        one = "/api/v1/channels/{id}"
        self.call("GET", one, "/api/v1/channels/%d" % ch["id"], status=200)
        self.call("GET", one, "/api/v1/channels/0", status=404)
        self.call("PUT", one, "/api/v1/channels/%d" % ch["id"],
                  body={"name": "push", "type": "bark", "config": {"url": self.recv.url("/push")}, "status": 1},
                  status=200)
        test = "/api/v1/channels/{id}/test"
        self.call("POST", test, "/api/v1/channels/%d/test" % ch["id"], status=200)
        self.call("POST", test, "/api/v1/channels/%d/test" % down["id"], status=502)
        self.call("POST", test, "/api/v1/channels/0/test", status=404)
        self.call("POST", test, "/api/v1/channels/%d/test" % ch["id"], body={"title": 1}, status=400)

        # Rules.
        rule_body = {"source_name": "ci", "event": "build", "template_name": "t", "channels": ["push"],
                     "conditions": [{"field": "status", "op": "ne", "value": "skip"}]}
        rule = self.call("POST", "/api/v1/rules", body=rule_body, status=201)
        self.call("POST", "/api/v1/rules", body={"source_name": "ci", "event": "broken",
                                                 "template_name": "broken"}, status=201)
        self.call("POST", "/api/v1/rules", body=dict(rule_body, source_name="nope"), status=400)
        self.call("GET", "/api/v1/rules", status=200)
        one = "/api/v1/rules/{id}"
        self.call("GET", one, "/api/v1/rules/%d" % rule["id"], status=200)
        self.call("GET", one, "/api/v1/rules/0", status=404)
        self.call("PUT", one, "/api/v1/rules/%d" % rule["id"], body=dict(rule_body, enabled=1), status=200)
        for action in ("disable", "enable"):
            self.call("PATCH", "/api/v1/rules/{id}/" + action, "/api/v1/rules/%d/%s" % (rule["id"], action),
                      status=200)
            self.call("PATCH", "/api/v1/rules/{id}/channels/{channel_id}/" + action,
                      "/api/v1/rules/%d/channels/%d/%s" % (rule["id"], ch["id"], action), status=200)

        # Notifications of every outcome, a dry run, and the rate limit.
        notify = "/api/v1/notify"
        self.call("POST", notify, body={"event": "build", "status": "ok"}, key=key, status=200)
        self.call("POST", notify, body={"event": "build", "status": "skip"}, key=key, status=200)
        self.call("POST", notify, body={"event": "other"}, key=key, status=200)
        time.sleep(1.1)
        self.call("POST", notify, "/api/v1/notify?dry_run=true", body={"event": "build", "status": "ok"},
                  key=key, status=200)
        time.sleep(1.1)
        self.call("POST", notify, body={"event": "broken"}, key=key, status=422)
        self.call("POST", notify, raw="not json", key=key, status=422)
        self.call("POST", notify, body={"event": "x"}, admin=False, status=401)
        self.call("POST", notify, body={"event": "x"}, key="wrong", status=401)
        self.call("POST", notify, raw="x" * (10 * 1024 * 1024 + 1), key=key, status=413)
        time.sleep(1.1)
        statuses = [self.svc.request("POST", notify, body={"event": "other"}, key=key)[0] for _ in range(4)]
        self.assertEqual(statuses[-1], 429, statuses)
        self.call("POST", notify, body={"event": "other"}, key=key, status=429)

        # Message log.
        deadline = time.time() + 10
        while not self.call("GET", "/api/v1/message-logs", status=200)["data"] and time.time() < deadline:
            time.sleep(0.1)
        page = self.call("GET", "/api/v1/message-logs", "/api/v1/message-logs?source=ci&page=1&page_size=5",
                         status=200)
        self.assertTrue(page["data"], page)
        self.call("GET", "/api/v1/message-logs", "/api/v1/message-logs?page=x", status=400)
        self.call("GET", "/api/v1/message-logs",
                  "/api/v1/message-logs?before_id=%d&page_size=2" % page["data"][0]["id"], status=200)
        one = "/api/v1/message-logs/{id}"
        self.call("GET", one, "/api/v1/message-logs/%d" % page["data"][0]["id"], status=200)
        self.call("GET", one, "/api/v1/message-logs/0", status=404)
        resend = "/api/v1/message-logs/{id}/resend"
        resent = self.call("POST", resend, "/api/v1/message-logs/%d/resend" % page["data"][0]["id"],
                           status=202)
        self.assertEqual(resent["resent_from"], page["data"][0]["id"])
        self.call("POST", resend, "/api/v1/message-logs/0/resend", status=404)
        self.call("POST", "/api/v1/message-logs/resend", body={"status": "sent", "limit": 1}, status=202)
        self.call("POST", "/api/v1/message-logs/resend", body={}, status=400)

        # Administrator keys and the audit trail.
        viewer = self.call("POST", "/api/v1/admin-keys", body={"name": "ro", "role": "viewer"}, status=201)
        self.call("POST", "/api/v1/admin-keys", body={"name": "x", "role": "root"}, status=400)
        self.call("POST", "/api/v1/admin-keys", body={"name": "ro", "role": "viewer"}, status=409)
        self.call("GET", "/api/v1/admin-keys", status=200)
        self.call("GET", "/api/v1/admin-keys", key=viewer["key"], status=403)
        self.call("GET", "/api/v1/audit", "/api/v1/audit?object_type=source&page_size=5", status=200)
        self.call("GET", "/api/v1/audit", "/api/v1/audit?since=yesterday", status=400)
        self.call("DELETE", "/api/v1/admin-keys/{id}", "/api/v1/admin-keys/%d" % viewer["id"], status=200)
        self.call("DELETE", "/api/v1/admin-keys/{id}", "/api/v1/admin-keys/%d" % viewer["id"], status=404)

        # Silences, and a notification one mutes.
        silences = "/api/v1/silences"
        silence = self.call("POST", silences, body={"event": "build", "conditions": [
            {"field": "status", "op": "eq", "value": "muted"}], "ends_at": "2100-01-01T00:00:00Z"},
                            status=201)
        self.call("POST", silences, body={"ends_at": "2100-01-01T00:00:00Z"}, status=400)
        self.call("GET", silences, "/api/v1/silences?page=1&page_size=5", status=200)
        self.call("GET", silences, "/api/v1/silences?page=x", status=400)
        one = "/api/v1/silences/{id}"
        self.call("GET", one, "/api/v1/silences/%d" % silence["id"], status=200)
        self.call("GET", one, "/api/v1/silences/0", status=404)
        time.sleep(1.1)
        self.assertEqual(self.call("POST", notify, body={"event": "build", "status": "muted"}, key=key,
                                   status=200), {"matched": True, "silenced": True})
        self.call("POST", notify, "/api/v1/notify?dry_run=true", body={"event": "build", "status": "muted"},
                  key=key, status=200)
        self.call("DELETE", one, "/api/v1/silences/%d" % silence["id"], status=200)
        self.call("DELETE", one, "/api/v1/silences/0", status=404)

        # Deletions last.
        self.call("DELETE", "/api/v1/rules/{id}", "/api/v1/rules/%d" % rule["id"], status=200)
        self.call("DELETE", "/api/v1/channels/{id}", "/api/v1/channels/%d" % down["id"], status=200)
        self.call("DELETE", "/api/v1/templates/{id}", "/api/v1/templates/0", status=200)
        self.call("DELETE", "/api/v1/sources/{id}", "/api/v1/sources/%d" % regex["id"], status=200)

        documented = {(p, m) for p, item in self.doc["paths"].items() for m in item if m in METHODS}
        self.assertEqual(documented - self.called, set(), "documented but never called")

    def test_document_names_every_route_parameter(self):
        for template, item in self.doc["paths"].items():
            names = set(re.findall(r"{(\w+)}", template))
            for method in METHODS:
                if method not in item:
                    continue
                params = [self.resolve(p) for p in item.get("parameters", []) + item[method].get("parameters", [])]
                self.assertEqual({p["name"] for p in params if p["in"] == "path"}, names, template)
                self.assertTrue(item[method].get("operationId"), template)


if __name__ == "__main__":
    unittest.main()
