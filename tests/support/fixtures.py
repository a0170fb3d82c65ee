"""Local stand-ins for the outside services the notification service talks to (standard library
only): an HTTP receiver for the webhook channels, a throw-away test CA made with the openssl CLI,
the scriptable SMTP server of smtp_server.py run as a child process, a private redis-server and a
private MariaDB server.

Everything binds 127.0.0.1 and is stopped by its own object (by PID for child processes).
"""
import base64
import http.server
import json
import os
import random
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))


class Received:
    """One request as the receiver saw it."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path and query exactly as sent
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body  # bytes
        self.at = time.time()

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Received(%s %s %r)" % (self.method, self.target, self.body[:200])


class Receiver:
    """HTTP/1.1 server on a thread that records every request and answers with a status chosen
    per path (default 200), optionally after a delay and with a body of its own (default
    {"errcode":0}); script() gives a path a series of statuses, or (status, body) pairs, for its
    next requests."""

    def __init__(self):
        self.requests = []
        self.behaviour = {}  # path -> (status, delay seconds)
        self.scripts = {}  # path -> statuses for the next requests, first first
        self._cond = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return out
                        out += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def _serve(self):
                body = self._read_body()
                rec = Received(self.command, self.path, list(self.headers.items()), body)
                status, delay, payload = outer.behaviour.get(rec.path, (200, 0, None))
                with outer._cond:
                    if outer.scripts.get(rec.path):
                        status = outer.scripts[rec.path].pop(0)
                if isinstance(status, tuple):
                    status, payload = status
                payload = b'{"errcode":0}' if payload is None else payload.encode()
                if delay:
                    time.sleep(delay)
                with outer._cond:
                    outer.requests.append(rec)
                    outer._cond.notify_all()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_POST = do_GET = do_PUT = _serve

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 256

            def handle_error(self, request, client_address):
                # A sender that went away (a killed service) is no fault of the receiver's.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self._srv = Server(("127.0.0.1", 0), Handler)
        self.port = self._srv.server_address[1]
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def set(self, path, status=200, delay=0, body=None):
        self.behaviour[path] = (status, delay, body)

    def script(self, path, statuses):
        """The next requests to path get these statuses (or (status, body) pairs) in turn, then
        set()'s (default 200)."""
        with self._cond:
            self.scripts[path] = list(statuses)

    def on(self, path):
        return [r for r in list(self.requests) if r.path == path]

    def wait(self, path, count, timeout=15.0):
        """Waits until `count` requests reached `path`; returns them (fewer on time-out)."""
        deadline = time.time() + timeout
        with self._cond:
            while len(self.on(path)) < count and time.time() < deadline:
                self._cond.wait(max(0.0, min(0.2, deadline - time.time())))
        return self.on(path)

    def close(self):
        self._srv.shutdown()
        self._srv.server_close()


def run_openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


class TestCA:
    """A CA and a server certificate for localhost / 127.0.0.1, made with the openssl CLI."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="notify-bb-pki-")
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self.ca = os.path.join(d, "ca.pem")
        self.cert = os.path.join(d, "server.pem")
        self.key = os.path.join(d, "server.key")
        run_openssl("req", "-x509", *ec, "-keyout", os.path.join(d, "ca.key"), "-out", self.ca,
                    "-days", "2", "-subj", "/CN=notify black-box CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run_openssl("req", *ec, "-keyout", self.key, "-out", os.path.join(d, "server.csr"),
                    "-subj", "/CN=localhost")
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        run_openssl("x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", self.ca,
                    "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2",
                    "-out", self.cert, "-extfile", os.path.join(d, "ext.cnf"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def port_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class SmtpServer:
    """tests/support/smtp_server.py as a child process; sessions() reads its transcript."""

    def __init__(self, ca=None, starttls=False, implicit_tls=False, port=0, extra=()):
        self.dir = tempfile.mkdtemp(prefix="notify-bb-smtp-")
        self.transcript = os.path.join(self.dir, "transcript.jsonl")
        argv = [sys.executable, os.path.join(SUPPORT_DIR, "smtp_server.py"), "--transcript",
                self.transcript, "--port", str(port)]
        if ca is not None:
            argv += ["--cert", ca.cert, "--key", ca.key]
        if starttls:
            argv.append("--starttls")
        if implicit_tls:
            argv.append("--implicit-tls")
        argv += list(extra)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("smtp server did not start")
        self.port = int(line)

    def sessions(self):
        try:
            with open(self.transcript) as f:
                out = []
                for line in f:
                    if not line.endswith("\n"):
                        break  # the server is still writing this session
                    s = json.loads(line)
                    s["first"] = base64.b64decode(s["first"])
                    s["data"] = base64.b64decode(s["data"])
                    out.append(s)
                return out
        except FileNotFoundError:
            return []

    def wait_sessions(self, count, timeout=15.0):
        deadline = time.time() + timeout
        while len(self.sessions()) < count and time.time() < deadline:
            time.sleep(0.05)
        return self.sessions()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    """A port nothing listens on, below the ephemeral range: a port the kernel picks for bind(0)
    is one any outgoing connection may take before the server that is to listen on it binds."""
    low, high = 10000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(100):
        port = random.randrange(low, high)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class PrivateRedis:
    """A redis-server of its own on a fixed loopback port, so that a test may stop and restart it
    without disturbing the shared one."""

    def __init__(self, port=None, extra=(), sentinel_conf=None, start=True):
        """extra: further redis-server arguments (e.g. ("--replicaof", "127.0.0.1", "6379"));
        sentinel_conf: run as a sentinel with this configuration text."""
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="notify-bb-redis-")
        self.proc = None
        self.extra = list(extra)
        self.sentinel_conf = sentinel_conf
        if start:
            self.start()

    def start(self):
        argv = ["redis-server"]
        if self.sentinel_conf is not None:
            conf = os.path.join(self.dir, "sentinel.conf")
            with open(conf, "w") as f:
                f.write(self.sentinel_conf)
            argv += [conf, "--sentinel"]
        else:
            argv += ["--save", "", "--appendonly", "no"]
        self.proc = subprocess.Popen(
            argv + ["--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
                    "--daemonize", "no"] + self.extra,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if self.cli("PING") == "PONG":
                    return
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.05)
        raise RuntimeError("private redis-server did not start on %d" % self.port)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def cli(self, *args, db=None):
        cmd = ["redis-cli", "-h", "127.0.0.1", "-p", str(self.port)]
        if db is not None:
            cmd += ["-n", str(db)]
        out = subprocess.run(cmd + [str(a) for a in args], capture_output=True, check=True,
                             timeout=10)
        return out.stdout.decode().strip()

    def commandstats(self):
        """{command: calls} from INFO commandstats."""
        out = {}
        for line in self.cli("INFO", "commandstats").splitlines():
            if line.startswith("cmdstat_"):
                name, _, rest = line[len("cmdstat_"):].partition(":")
                fields = dict(kv.split("=", 1) for kv in rest.split(","))
                out[name] = int(fields["calls"])
        return out

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class PrivateMariaDb:
    """A mariadbd of its own (a fresh data directory, a free loopback port, grant tables skipped so
    that any user and password get in), so that a test may stop or freeze it without disturbing
    the shared one. database: created empty, with `schema` (SQL text) run in it."""

    def __init__(self, database="notify", schema=None):
        self.dir = tempfile.mkdtemp(prefix="notify-bb-mariadb-")
        self.port = free_port()
        self.proc = None
        install = ["mariadb-install-db", "--no-defaults", "--datadir=" + self.dir + "/data",
                   "--auth-root-authentication-method=normal", "--skip-test-db",
                   "--user=" + pwd.getpwuid(os.geteuid()).pw_name]
        # On a loaded machine the bootstrap server now and then fails to come up: one more try.
        for attempt in range(2):
            shutil.rmtree(self.dir + "/data", ignore_errors=True)
            done = subprocess.run(install, capture_output=True, timeout=120)
            if done.returncode == 0:
                break
        else:
            raise RuntimeError("mariadb-install-db failed: %s" % done.stdout.decode()[-2000:])
        args = ["mariadbd", "--no-defaults", "--datadir=" + self.dir + "/data",
                "--socket=" + self.dir + "/sock", "--port=%d" % self.port,
                "--bind-address=127.0.0.1", "--skip-grant-tables", "--skip-name-resolve",
                "--innodb-buffer-pool-size=16M", "--log-error=" + self.dir + "/err.log",
                "--pid-file=" + self.dir + "/pid", "--character-set-server=utf8mb4",
                "--collation-server=utf8mb4_bin"]
        if os.geteuid() == 0:
            args.append("--user=root")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            try:
                self.sql("SELECT 1")
                break
            except subprocess.CalledProcessError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.close()
                    raise RuntimeError("private mariadbd did not start on %d" % self.port)
                time.sleep(0.1)
        self.sql("CREATE DATABASE `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" % database)
        if schema:
            self.sql(schema, database)

    def sql(self, text, database=None):
        cmd = ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.port), "-uroot",
               "--batch", "--skip-column-names"]
        if database:
            cmd += ["-D", database]
        return subprocess.run(cmd, input=text.encode(), capture_output=True, check=True,
                              timeout=30).stdout.decode()

    def freeze(self):
        """SIGSTOP: the server keeps its connections but answers nothing."""
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.thaw()
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)
