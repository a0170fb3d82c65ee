#!/usr/bin/env bash
# Load comparison of GET /health: the service's HTTP front (bench target http_health_server)
# against nginx answering the same 15-byte JSON, both on loopback, measured with wrk one after
# the other in one run. Prints both request rates, their ratio and the health server's
# resident memory after start-up.
#
#   bench/http_health.sh            # build dir build-bench, 64 connections, 2 threads, 10 s
#   BUILD=dir DURATION=5s CONNS=64 THREADS=2 bench/http_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
SERVER_PORT=${SERVER_PORT:-18080}
NGINX_PORT=18081

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" http_health_server >/dev/null

tmp=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# wrk's "Requests/sec:" figure.
rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$1/health" | tee "$tmp/wrk-$1.txt" |
    awk '/^Requests\/sec:/ {print $2}'
}

"$BUILD/bench/http_health_server" "$SERVER_PORT" >"$tmp/server.log" 2>&1 &
server_pid=$!
wait_port "$SERVER_PORT"
sleep 0.2
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
body=$(exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT"; printf 'GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3; cat <&3 | tail -c 15)

cat >"$tmp/nginx.conf" <<EOF
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}';
    }
  }
}
EOF
nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$NGINX_PORT"

ours=$(rate "$SERVER_PORT")
theirs=$(rate "$NGINX_PORT")

echo "GET /health, wrk -t$THREADS -c$CONNS -d$DURATION (keep-alive), loopback, $(nproc) cores"
echo "health server answer: $body"
printf '%-28s %12s req/s\n' "http_health_server" "$ours" "nginx (2 workers)" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio server/nginx:          %.2f (target >= 0.80)\n", a / b }'
echo "health server RSS after start-up: $((rss_kb / 1024)) MiB ($rss_kb kB)"
grep -h -E 'Latency|Socket errors|Non-2xx' "$tmp"/wrk-*.txt | sed 's/^/  /' || true
