#!/usr/bin/python3
"""Scriptable SMTP server for the e-mail sender's tests (standard library only).

Prints the port it listens on as the first line of standard output, then serves until it is
terminated. Every session is appended to the transcript file as one JSON line when it ends:
  {"first": "<first client bytes, base64>", "lines": ["EHLO localhost", ...],
   "tls": <true when the session ended under TLS>, "data": "<DATA bytes as received, base64>"}
"""
import argparse
import base64
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--bind", default="127.0.0.1")
ap.add_argument("--port", type=int, default=0, help="0: any free port")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--implicit-tls", action="store_true")
ap.add_argument("--starttls", action="store_true", help="advertise STARTTLS")
ap.add_argument("--no-8bitmime", action="store_true")
ap.add_argument("--smtputf8", action="store_true")
ap.add_argument("--greeting", default="220 test.local ESMTP ready")
ap.add_argument("--silent", action="store_true", help="accept and never answer")
ap.add_argument("--silent-after", default="", help="stop answering from this command on")
ap.add_argument("--ehlo-reply", default="")
ap.add_argument("--starttls-reply", default="220 2.0.0 ready to start TLS")
ap.add_argument("--auth-reply", default="235 2.7.0 authenticated")
ap.add_argument("--mail-reply", default="250 2.1.0 ok")
ap.add_argument("--refuse-rcpt", action="append", default=[])
ap.add_argument("--data-reply", default="354 go ahead")
ap.add_argument("--final-reply", default="250 2.0.0 queued")
ap.add_argument("--final-reply-once", default="",
                help="the answer to the first message's end of data; later ones get --final-reply")
ap.add_argument("--transcript", required=True)
args = ap.parse_args()

lock = threading.Lock()


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


class Session(socketserver.BaseRequestHandler):
    def setup(self):
        self.buf = b""
        self.lines = []
        self.data = b""
        self.first = b""
        self.tls = False

    def recv_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            if not self.first:
                self.first = chunk[:16]
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def handle(self):
        self.sock = self.request
        try:
            self.converse()
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            # One unbuffered write per session, so a reader never meets half a line it
            # could take for a whole one.
            with lock, open(args.transcript, "ab", buffering=0) as f:
                f.write((json.dumps({
                    "first": base64.b64encode(self.first).decode(),
                    "lines": self.lines,
                    "tls": self.tls,
                    "data": base64.b64encode(self.data).decode(),
                }) + "\n").encode())

    def hold(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def ehlo_lines(self):
        ext = []
        if not args.no_8bitmime:
            ext.append("8BITMIME")
        if args.smtputf8:
            ext.append("SMTPUTF8")
        if args.starttls and not self.tls:
            ext.append("STARTTLS")
        ext.append("AUTH PLAIN")
        out = ["test.local greets localhost"] + ext
        return "\r\n".join(
            ("250 " if i == len(out) - 1 else "250-") + s for i, s in enumerate(out))

    def converse(self):
        if args.implicit_tls:
            first = self.sock.recv(1, socket.MSG_PEEK)
            self.first = first
            self.sock = context().wrap_socket(self.sock, server_side=True)
            self.tls = True
        if args.silent:
            self.hold()
            return
        self.send(args.greeting)
        if not args.greeting.startswith("220"):
            self.hold()
            return
        while True:
            raw = self.recv_line()
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            verb = line.split(" ", 1)[0].split(":", 1)[0].upper()
            if args.silent_after and verb == args.silent_after:
                self.hold()
                return
            if verb == "EHLO":
                self.sock.sendall((args.ehlo_reply or self.ehlo_lines()).encode() + b"\r\n")
            elif verb == "HELO":
                self.send("250 test.local")
            elif verb == "STARTTLS":
                self.send(args.starttls_reply)
                if args.starttls_reply.startswith("220"):
                    self.sock = context().wrap_socket(self.sock, server_side=True)
                    self.tls = True
            elif verb == "AUTH":
                self.send(args.auth_reply)
            elif verb == "MAIL":
                self.send(args.mail_reply)
            elif verb == "RCPT":
                addr = line[line.find("<") + 1:line.rfind(">")]
                if addr in args.refuse_rcpt:
                    self.send("550 5.1.1 <%s>: no such user" % addr)
                else:
                    self.send("250 2.1.5 ok")
            elif verb == "DATA":
                self.send(args.data_reply)
                if not args.data_reply.startswith("354"):
                    continue
                while True:
                    raw = self.recv_line()
                    if raw == b".\r\n":
                        break
                    self.data += raw
                with ONCE_LOCK:
                    once, ONCE[0] = ONCE[0], ""
                self.send(once or args.final_reply)
            elif verb == "QUIT":
                self.send("221 2.0.0 bye")
                return
            elif verb == "*":
                self.send("501 5.7.0 authentication cancelled")
            else:
                self.send("502 5.5.2 unknown command")


ONCE = [args.final_reply_once]
ONCE_LOCK = threading.Lock()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


srv = Server((args.bind, args.port), Session)
print(srv.server_address[1], flush=True)
srv.serve_forever()
