#!/usr/bin/env bash
# Load comparison of GET /health: the service's HTTP front (bench target http_health_server)
# against nginx answering the same 15-byte JSON, both on loopback, measured with wrk in one
# run. The measuring time is cut into rounds that alternate between the two servers, so that
# other load on the machine weighs on both alike. Prints both request rates (total requests
# over total time), their ratio and the health server's resident memory after start-up.
#
#   bench/http_health.sh            # build dir build-bench, 64 connections, 2 threads,
#                                   # 10 s per server in 5 rounds of 2 s
#   BUILD=dir ROUNDS=5 ROUND_SECONDS=2 CONNS=64 THREADS=2 bench/http_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
ROUNDS=${ROUNDS:-5}
ROUND_SECONDS=${ROUND_SECONDS:-2}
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

# One wrk round against a port; appends "<requests> <seconds>" to $tmp/count-<port>.
round() {
  wrk -t"$THREADS" -c"$CONNS" -d"${ROUND_SECONDS}s" "http://127.0.0.1:$1/health" >"$tmp/wrk.txt"
  cat "$tmp/wrk.txt" >>"$tmp/wrk-$1.txt"
  awk '/requests in/ { t = $4; sub(/s,?$/, "", t); print $1, t }' "$tmp/wrk.txt" >>"$tmp/count-$1"
}

# Total requests over total seconds.
rate() { awk '{ n += $1; t += $2 } END { printf "%.0f", n / t }' "$tmp/count-$1"; }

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

for _ in $(seq "$ROUNDS"); do
  round "$SERVER_PORT"
  round "$NGINX_PORT"
done
ours=$(rate "$SERVER_PORT")
theirs=$(rate "$NGINX_PORT")

echo "GET /health, wrk -t$THREADS -c$CONNS (keep-alive), $ROUNDS alternating rounds of" \
  "${ROUND_SECONDS}s per server, loopback, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
echo "health server answer: $body"
printf '%-28s %12s req/s\n' "http_health_server" "$ours" "nginx (2 workers)" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio server/nginx:          %.2f (target >= 0.80)\n", a / b }'
echo "health server RSS after start-up: $((rss_kb / 1024)) MiB ($rss_kb kB)"
echo "rounds (requests/seconds): server: $(awk '{printf "%d/%s ", $1, $2}' "$tmp/count-$SERVER_PORT")"
echo "                            nginx:  $(awk '{printf "%d/%s ", $1, $2}' "$tmp/count-$NGINX_PORT")"
for port in "$SERVER_PORT" "$NGINX_PORT"; do
  if grep -q -E 'Socket errors|Non-2xx' "$tmp/wrk-$port.txt"; then
    echo "errors on port $port:"
    grep -E 'Socket errors|Non-2xx' "$tmp/wrk-$port.txt" | sed 's/^/  /'
  fi
done
