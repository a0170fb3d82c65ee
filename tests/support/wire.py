"""Expected byte forms of what the service writes: its JSON encoding, the signed DingTalk URL and
the e-mail message as it crosses the SMTP DATA phase."""
import base64
import hashlib
import hmac
import json
import urllib.parse


def enc(value):
    """Compact JSON the way the service encodes it: members in the given order, <, > and &
    escaped as \\u003c, \\u003e, \\u0026, U+2028/U+2029 escaped, everything else literal.
    Only for texts, integers, booleans, None, lists and dicts (never floats)."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def ordered(line):
    """A JSON text parsed with every object as its list of (key, value) pairs, in the order
    written (for log lines, whose key order is part of the format)."""
    return json.loads(line, object_pairs_hook=lambda pairs: pairs)


def dingtalk_sign(timestamp, secret):
    mac = hmac.new(secret.encode(), ("%d\n%s" % (timestamp, secret)).encode(), hashlib.sha256)
    return urllib.parse.quote(base64.b64encode(mac.digest()).decode(), safe="-._~")


def build_email(sender, to, subject, body):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" % (sender, ", ".join(to), subject)
            + body).encode()


def smtp_data(message):
    """The DATA bytes a server receives for `message` before the terminating ".\\r\\n": bare LF
    sent as CR LF, a leading "." doubled, CR LF added when the message does not end with one."""
    out = bytearray()
    line_start = True
    prev_cr = False
    for b in message:
        if line_start and b == ord("."):
            out += b"."
        line_start = False
        if b == ord("\n"):
            if not prev_cr:
                out += b"\r"
            line_start = True
        prev_cr = b == ord("\r")
        out.append(b)
    if not line_start:
        out += b"\r\n" if not prev_cr else b"\n"
    return bytes(out)
