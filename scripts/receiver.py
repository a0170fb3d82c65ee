#!/usr/bin/env python3
"""A webhook receiver to try channels with: prints every request it gets (method, path, body)
and answers 200 {"code":200,"message":"success"}. Standard library only.

    scripts/receiver.py [PORT]      (default 9000, on 127.0.0.1; Ctrl-C stops it)
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        print(f"{self.command} {self.path} {body.decode('utf-8', 'replace')}", flush=True)
        answer = b'{"code":200,"message":"success"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT = do_GET = _answer

    def log_message(self, format, *args):
        pass  # the request itself is printed instead


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 9000
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"listening on http://127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
