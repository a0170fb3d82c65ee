"""Helpers shared by the administration API suites: expected JSON texts built byte for byte,
times read back from the database, and direct looks at the rows and the cache."""
import hashlib
import re

from harness import mysql, redis_cli
from wire import enc

ZERO_TIME = "0001-01-01T00:00:00Z"
API_KEY_RE = re.compile(r"^[a-z]{2}-[0-9a-f]{64}$")
JSON_CT = "application/json; charset=utf-8"


def ok_body():
    return '{"ok":true}'


def err_body(message):
    return enc({"error": message})


def required_line(record, field):
    return ("Key: '%s.%s' Error:Field validation for '%s' failed on the 'required' tag"
            % (record, field, field))


def _rfc3339_utc(text):
    """'2024-01-02T03:04:05.120000' -> '2024-01-02T03:04:05.12Z' (the service runs in UTC)."""
    base, _, frac = text.partition(".")
    frac = frac.rstrip("0")
    return base + ("." + frac if frac else "") + "Z"


def times(db, table, row_id, columns=("created_at", "updated_at")):
    cols = ", ".join("DATE_FORMAT(%s, '%%Y-%%m-%%dT%%H:%%i:%%s.%%f')" % c for c in columns)
    rows = mysql("SELECT %s FROM `%s` WHERE id = %d" % (cols, table, row_id), db=db)
    return [_rfc3339_utc(t) for t in rows[0]]


def digest(api_key):
    return hashlib.sha256(api_key.encode()).hexdigest()


def source_json(id, name, parse_mode, status, created, updated, api_key="", parse_pattern=""):
    d = {"id": id, "name": name}
    if api_key:
        d["api_key"] = api_key
    d["parse_mode"] = parse_mode
    if parse_pattern:
        d["parse_pattern"] = parse_pattern
    d.update(status=status, created_at=created, updated_at=updated)
    return d


def template_json(id, name, content, created, updated):
    return {"id": id, "name": name, "content": content, "created_at": created, "updated_at": updated}


class Raw:
    """A raw JSON text embedded as it stands (already compact and escaped)."""

    def __init__(self, text):
        self.text = text


def enc_with_raw(d):
    """enc() for a flat dict whose values may be Raw texts."""
    parts = []
    for k, v in d.items():
        parts.append(enc(k) + ":" + (v.text if isinstance(v, Raw) else enc(v)))
    return "{" + ",".join(parts) + "}"


def channel_json(id, name, type, config_text, status, created, updated):
    return enc_with_raw({"id": id, "name": name, "type": type, "config": Raw(config_text),
                         "status": status, "created_at": created, "updated_at": updated})


def rule_json(id, source_id, event, template_id, conditions_text, enabled, created, updated):
    d = {"id": id, "source_id": source_id, "event": event, "template_id": template_id}
    if conditions_text is not None:
        d["conditions"] = Raw(conditions_text)
    d.update(enabled=enabled, created_at=created, updated_at=updated)
    return enc_with_raw(d)


def array(items):
    """A JSON array of already encoded members; null when there are none."""
    return "[" + ",".join(items) + "]" if items else "null"


def scalar(db, sql):
    rows = mysql(sql, db=db)
    return rows[0][0] if rows else None


def redis_keys(db, pattern="*"):
    out = redis_cli("KEYS", pattern, db=db)
    return sorted(k for k in out.splitlines() if k)


def redis_set(db, *keys):
    for k in keys:
        redis_cli("SET", k, "x", "EX", "300", db=db)
