"""Administrator keys with roles: each role against each kind of endpoint, revocation seen at
once by every instance, and keys kept out of the answers and the log."""
import json
import unittest

from harness import ADMIN_KEY, Service, ServiceTest, truncate_all
from admin_util import err_body

FORBIDDEN = err_body("forbidden")
UNAUTHORIZED = err_body("unauthorized")

# method, path, body, the lowest role allowed
ENDPOINTS = [
    ("GET", "/api/v1/sources", None, "viewer"),
    ("GET", "/api/v1/rules/0", None, "viewer"),
    ("GET", "/api/v1/message-logs", None, "viewer"),
    ("GET", "/api/v1/audit", None, "viewer"),
    ("POST", "/api/v1/templates", {"name": "t-%s", "content": "x"}, "editor"),
    ("PUT", "/api/v1/channels/0", {"name": "c", "type": "bark", "config": {}}, "editor"),
    ("DELETE", "/api/v1/sources/0", None, "editor"),
    ("PATCH", "/api/v1/rules/0/enable", None, "editor"),
    ("POST", "/api/v1/templates/preview", {"content": "x"}, "editor"),
    ("POST", "/api/v1/message-logs/resend", {"status": "failed"}, "editor"),
    ("GET", "/api/v1/admin-keys", None, "admin"),
    ("POST", "/api/v1/admin-keys", {"name": "k-%s", "role": "viewer"}, "admin"),
    ("DELETE", "/api/v1/admin-keys/0", None, "admin"),
]
RANK = {"viewer": 0, "editor": 1, "admin": 2}


class RolesTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        truncate_all(cls.db)
        cls.keys = {}
        for role in RANK:
            s, b, _ = cls.svc.request("POST", "/api/v1/admin-keys", admin=True,
                                      body={"name": "the-" + role, "role": role})
            assert s == 201, (s, b)
            cls.keys[role] = json.loads(b)

    def test_each_role_against_each_kind_of_endpoint(self):
        keys = dict((role, k["key"]) for role, k in self.keys.items())
        keys["config"] = ADMIN_KEY
        for who, key in keys.items():
            rank = RANK.get(who, 2)
            for method, path, body, lowest in ENDPOINTS:
                if isinstance(body, dict):
                    body = {k: (v % who if isinstance(v, str) and "%s" in v else v) for k, v in body.items()}
                with self.subTest(who=who, method=method, path=path):
                    s, b, _ = self.req(method, path, body=body, key=key)
                    if rank >= RANK[lowest]:
                        self.assertNotIn(s, (401, 403), b)
                    else:
                        self.assertEqual((s, b), (403, FORBIDDEN))

    def test_keys_are_shown_once_and_never_logged(self):
        k = self.keys["editor"]
        self.assertRegex(k["key"], r"^ak-[0-9a-f]{64}$")
        self.assertEqual((k["name"], k["role"]), ("the-editor", "editor"))
        s, b, _ = self.req("GET", "/api/v1/admin-keys", admin=True)
        self.assertEqual(s, 200)
        listed = json.loads(b)
        self.assertTrue(all("key" not in r for r in listed))
        self.assertLessEqual({"the-viewer", "the-editor", "the-admin"}, {r["name"] for r in listed})
        for role in RANK:
            self.assertNotIn(self.keys[role]["key"], b)
            self.assertFalse(any(self.keys[role]["key"] in line for line in self.svc.lines))

    def test_refusals(self):
        cases = [
            ({"name": "r1", "role": "root"}, 400, err_body("role must be admin, editor or viewer")),
            ({"name": "r2", "role": "Admin"}, 400, err_body("role must be admin, editor or viewer")),
            ({"name": "the-admin", "role": "admin"}, 409, None),
        ]
        for body, status, want in cases:
            with self.subTest(body=body):
                s, b, _ = self.req("POST", "/api/v1/admin-keys", body=body, admin=True)
                self.assertEqual(s, status, b)
                if want is not None:
                    self.assertEqual(b, want)
        for key in ("ak-" + "0" * 64, self.keys["admin"]["key"].upper(), ""):
            with self.subTest(key=key):
                s, b, _ = self.req("GET", "/api/v1/sources", key=key)
                self.assertEqual((s, b), (401, UNAUTHORIZED))
        s, b, _ = self.req("DELETE", "/api/v1/admin-keys/999999", admin=True)
        self.assertEqual((s, b), (404, err_body("admin key not found")))

    def test_a_deleted_key_is_refused_at_once_by_every_instance(self):
        s, b, _ = self.req("POST", "/api/v1/admin-keys", body={"name": "short-lived", "role": "editor"}, admin=True)
        k = json.loads(b)
        other = Service(self.db)
        self.addCleanup(other.stop)
        other.wait_ready()
        for svc in (self.svc, other):
            self.assertEqual(svc.request("GET", "/api/v1/sources", key=k["key"])[0], 200)
        # Deleted through one instance, refused by both on the next request.
        s, b, _ = self.req("DELETE", "/api/v1/admin-keys/%d" % k["id"], admin=True)
        self.assertEqual(s, 200, b)
        for svc in (other, self.svc):
            s, b, _ = svc.request("GET", "/api/v1/sources", key=k["key"])
            self.assertEqual((s, b), (401, UNAUTHORIZED))


if __name__ == "__main__":
    unittest.main()
