"""Sets up sources, templates, channels and rules through the administration API of a running
service (a harness.Service), failing loudly when the service refuses."""
import json
import urllib.parse


class AdminError(AssertionError):
    pass


class Admin:
    def __init__(self, svc):
        self.svc = svc

    def call(self, method, path, body=None, expect=None):
        status, text, _ = self.svc.request(method, path, body=body, admin=True)
        if expect is not None and status != expect:
            raise AdminError("%s %s %r: want %d, got %d %s" % (method, path, body, expect, status,
                                                               text))
        return json.loads(text) if text else None

    def source(self, name, parse_mode="json", parse_pattern=None, status=None):
        body = {"name": name, "parse_mode": parse_mode}
        if parse_pattern is not None:
            body["parse_pattern"] = parse_pattern
        if status is not None:
            body["status"] = status
        return self.call("POST", "/api/v1/sources", body, 201)

    def update_source(self, sid, body):
        return self.call("PUT", "/api/v1/sources/%d" % sid, body, 200)

    def template(self, name, content):
        return self.call("POST", "/api/v1/templates", {"name": name, "content": content}, 201)

    def update_template(self, tid, name, content):
        return self.call("PUT", "/api/v1/templates/%d" % tid, {"name": name, "content": content},
                         200)

    def delete_template(self, tid):
        return self.call("DELETE", "/api/v1/templates/%d" % tid, None, 200)

    def channel(self, name, type_, config):
        return self.call("POST", "/api/v1/channels", {"name": name, "type": type_,
                                                       "config": config}, 201)

    def rule(self, source_name, event, template_name, channels=(), conditions=None):
        body = {"source_name": source_name, "event": event, "template_name": template_name,
                "channels": list(channels)}
        if conditions is not None:
            body["conditions"] = conditions
        return self.call("POST", "/api/v1/rules", body, 201)

    def message_logs(self, **query):
        q = urllib.parse.urlencode(query)
        status, text, _ = self.svc.request("GET", "/api/v1/message-logs?" + q, admin=True)
        if status != 200:
            raise AdminError("message-logs: %d %s" % (status, text))
        return text, json.loads(text)
