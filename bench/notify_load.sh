#!/usr/bin/env bash
# Load test of POST /api/v1/notify with the real service binary, without and with Redis, and the
# database floor beside it.
#
# Sets up through the administration API one source (json mode), one template, one bark channel
# pointing at a local nginx that answers 200, and one rule; drives the notify route with wrk
# (POST with the source's bearer key and a JSON body); reports requests/s, p50/p99 latency and
# the service's peak RSS (VmHWM). The floor runs the statements one notification costs the
# database (source by API-key digest, rule by source and event, template by id, message-log
# insert) straight at MariaDB with mysqlslap at the same concurrency, and the ratio is printed.
# Beside each run: the service's CPU time per request (user + system time of the process from
# /proc/<pid>/stat, from the load's start until its background work is done, divided by the
# requests answered), its thread count at rest after start-up and again after the load, and the
# load average, since the machine may be shared.
#
# PERF_RECORD=DIR also records a call-graph profile of each run's load (perf record -g -p) into
# DIR/notifyd-<run>.data and writes the top of `perf report --no-children` beside it.
#
# Builds nothing: uses $NOTIFYD, else build-release/notifyd, else build/notifyd.
#   bench/notify_load.sh
#   DURATION=15s CONNS=64 THREADS=2 PROFILE=test bench/notify_load.sh
#   RECORD_OUTCOME=true bench/notify_load.sh    (delivery.record_outcome on)
#   CACHE_TEMPLATE_TEXT=false bench/notify_load.sh  (template read on every notification)
#   PER_DESTINATION_LIMIT=0 bench/notify_load.sh   (deliveries to the one nginx not capped; the
#                                                  shipped configuration caps them at 32)
#   PERF_RECORD=/tmp/prof bench/notify_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-15s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
PROFILE=${PROFILE:-test}
DB_NAME=${DB_NAME:-bench_notify}
REDIS_DB=${REDIS_DB:-9}
SLAP_SETS=${SLAP_SETS:-400} # statement sets (notifications) per mysqlslap client
PERF_RECORD=${PERF_RECORD:-}
PY=/usr/bin/python3
ADMIN_KEY=bench-admin-key

BIN=${NOTIFYD:-}
if [ -z "$BIN" ]; then
  for b in build-release/notifyd build/notifyd; do
    if [ -x "$b" ]; then BIN=$b; break; fi
  done
fi
[ -n "$BIN" ] && [ -x "$BIN" ] || { echo "no notifyd binary (build-release/ or build/)" >&2; exit 1; }
BIN=$(realpath "$BIN")

for tool in wrk nginx mysqlslap mariadb redis-cli curl; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

eval "$(scripts/servers.sh start "$PROFILE")"
MH=$NOTIFY_TEST_MYSQL_HOST MP=$NOTIFY_TEST_MYSQL_PORT
MU=$NOTIFY_TEST_MYSQL_USER MW=$NOTIFY_TEST_MYSQL_PASSWORD
RH=$NOTIFY_TEST_REDIS_HOST RP=$NOTIFY_TEST_REDIS_PORT

tmp=$(mktemp -d)
svc_pid=
nginx_pid=
perf_pid=
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  stop_pid "$svc_pid"
  stop_pid "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

sql() { mariadb --no-defaults -h "$MH" -P "$MP" -u "$MU" -p"$MW" --batch --skip-column-names "$@"; }

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# User + system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
TICKS=$(getconf CLK_TCK)

json_field() { "$PY" -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# --- the webhook receiver: nginx answering 200 to every POST ---------------------------------
# Its keep-alive settings are nginx's defaults (keepalive_requests 1000, keepalive_timeout 75s),
# as a receiver commonly runs; its error log is reported at the end.
NGINX_PORT=$(free_port)
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200; }
  }
}
EOF
nginx -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$NGINX_PORT"

mkdir -p "$tmp/run/config"
cat >"$tmp/run/config/config.yaml" <<'EOF'
server:
  port: ${PORT}
  admin_key: ${ADMIN_KEY}
database:
  host: ${DB_HOST}
  port: ${DB_PORT}
  user: ${DB_USER}
  password: ${DB_PASSWORD}
  database: ${DB_NAME}
redis:
  host: ${REDIS_HOST:-}
  port: ${REDIS_PORT:-6379}
  password: ""
  db: ${REDIS_DB:-0}
cache:
  template_text: ${CACHE_TEMPLATE_TEXT:-true}
smtp:
  host: localhost
  port: 2525
  from: notify@localhost
rate_limit:
  default: 1000000000
delivery:
  record_outcome: ${RECORD_OUTCOME:-false}
  per_destination_limit: ${PER_DESTINATION_LIMIT:-32}
EOF

BODY='{"event":"deploy","status":"ok","repo":{"name":"api"},"count":3}'

# Starts the service (Redis host given or empty; $2 names the run) on a fresh database with the
# fixture set up.
start_service() {
  local redis_host=$1
  sql -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
  sql -D "$DB_NAME" <db/schema.sql
  [ -n "$redis_host" ] && redis-cli -h "$RH" -p "$RP" -n "$REDIS_DB" FLUSHDB >/dev/null
  SVC_PORT=$(free_port)
  (cd "$tmp/run" && exec env PORT="$SVC_PORT" ADMIN_KEY="$ADMIN_KEY" DB_HOST="$MH" DB_PORT="$MP" \
    DB_USER="$MU" DB_PASSWORD="$MW" DB_NAME="$DB_NAME" REDIS_HOST="$redis_host" \
    REDIS_PORT="$RP" REDIS_DB="$REDIS_DB" "$BIN" >"$tmp/notifyd-$2.log" 2>&1) &
  svc_pid=$!
  wait_port "$SVC_PORT"
  local base="http://127.0.0.1:$SVC_PORT/api/v1" auth="Authorization: Bearer $ADMIN_KEY"
  API_KEY=$(curl -sf -H "$auth" -d '{"name":"bench","parse_mode":"json"}' "$base/sources" |
    json_field api_key)
  curl -sf -H "$auth" -d '{"name":"bench-tpl","content":"Build {{.status}} for {{.repo.name}} ({{.count}})"}' \
    "$base/templates" >/dev/null
  curl -sf -H "$auth" -d "{\"name\":\"bench-bark\",\"type\":\"bark\",\"config\":{\"url\":\"http://127.0.0.1:$NGINX_PORT/push/bench\"}}" \
    "$base/channels" >/dev/null
  curl -sf -H "$auth" -d '{"source_name":"bench","event":"deploy","template_name":"bench-tpl","channels":["bench-bark"]}' \
    "$base/rules" >/dev/null
  local answer
  answer=$(curl -sf -H "Authorization: Bearer $API_KEY" -d "$BODY" "$base/notify")
  case "$answer" in
    *'"accepted":true'*) ;;
    *) echo "notify set-up failed: $answer" >&2; exit 1 ;;
  esac
  cat >"$tmp/notify.lua" <<EOF
wrk.method = "POST"
wrk.body = '$BODY'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $API_KEY"
EOF
}

stop_service() {
  stop_pid "$svc_pid"
  svc_pid=
}

# Runs wrk against the notify route; prints
# "rps p50 p99 non2xx hwm_kb cpu_ms_per_request threads_before threads_after loadavg1".
load() {
  local out="$tmp/wrk-$1.txt"
  local threads0 cpu0 cpu1 threads1
  sleep 1 # at rest: start-up and the set-up requests are over
  threads0=$(threads_of "$svc_pid")
  if [ -n "$PERF_RECORD" ]; then
    mkdir -p "$PERF_RECORD"
    perf record -q -g -p "$svc_pid" -o "$PERF_RECORD/notifyd-$1.data" >"$PERF_RECORD/record-$1.log" 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  cpu0=$(cpu_ticks "$svc_pid")
  local t0
  t0=$(date +%s.%N)
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$tmp/notify.lua" \
    "http://127.0.0.1:$SVC_PORT/api/v1/notify" >"$out"
  local rps p50 p99 non2xx hwm
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$svc_pid/status")
  # Background work (deliveries, message-log rows) outlives the answers: wait until the row
  # count stops growing, then report how much of it was done.
  local total rows last=-1
  total=$(awk '/requests in/ {print $1}' "$out")
  for _ in $(seq 60); do
    rows=$(sql -D "$DB_NAME" -e "SELECT COUNT(*) FROM message_log")
    [ "$rows" = "$last" ] && break
    last=$rows
    sleep 0.5
  done
  # Deliveries may lag behind the answers: wait until they stop, then rate them end to end (from
  # the load's start to the last delivery), which is what the service sustains.
  local sent last_sent=-1
  for _ in $(seq 120); do
    sent=$(grep -c -e '"msg":"sent"' -e '"msg":"send failed"' "$tmp/notifyd-$1.log" || true)
    [ "$sent" = "$last_sent" ] && break
    last_sent=$sent
    sleep 0.5
  done
  cpu1=$(cpu_ticks "$svc_pid")
  local delivered t_last
  delivered=$(grep -c '"msg":"sent"' "$tmp/notifyd-$1.log" || true)
  t_last=$(grep '"msg":"sent"' "$tmp/notifyd-$1.log" | tail -1 | sed -n 's/^{"time":"\([^"]*\)".*/\1/p')
  t_last=$(date -d "$t_last" +%s.%N)
  awk -v n="$delivered" -v a="$t0" -v b="$t_last" -v r="$1" 'BEGIN {
    printf "%s: %d delivered, the last %.1f s after the load began: %.0f deliveries/s end to end\n",
      r, n, b - a, n / (b - a) }' >>"$tmp/backlog.txt"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" && wait "$perf_pid" || true
    perf_pid=
    perf report -i "$PERF_RECORD/notifyd-$1.data" --no-children --percent-limit 0.7 --stdio \
      -g none 2>/dev/null | grep -v -e '^$' -e '^#' | cut -c1-160 | head -40 >"$PERF_RECORD/top-$1.txt" || true
  fi
  sleep 12 # idle again: grown pools have shrunk (threads idle for 10 s end)
  threads1=$(threads_of "$svc_pid")
  local failed
  failed=$(grep -c '"msg":"send failed"' "$tmp/notifyd-$1.log" || true)
  echo "$1: $total answered, $rows message-log rows, $failed failed deliveries" >>"$tmp/backlog.txt"
  if [ "$failed" != 0 ]; then
    grep -m1 '"msg":"send failed"' "$tmp/notifyd-$1.log" | cut -c1-300 | sed "s/^/$1: first failure: /" >>"$tmp/backlog.txt"
    grep '"msg":"send failed"' "$tmp/notifyd-$1.log" | sed -n 's/.*"error":"\([^"]*\)".*/\1/p' |
      sort | uniq -c | sort -rn | head -5 | sed "s/^/$1: failures by error: /" >>"$tmp/backlog.txt"
  fi
  local loadavg cpu_ms
  loadavg=$(load_avg)
  echo "$1: load average during the run $loadavg" >>"$tmp/backlog.txt"
  cpu_ms=$(awk -v d="$((cpu1 - cpu0))" -v t="$TICKS" -v n="$total" 'BEGIN { printf "%.3f", d * 1000 / t / n }')
  echo "$rps $p50 $p99 ${non2xx:-0} $hwm $cpu_ms $threads0 $threads1"
}

# The database statements of one notification, at the same concurrency, with mysqlslap.
# Prints notifications (statement sets) per second.
floor() {
  local digest source_id rule_id template_id channel_id stmts
  digest=$(sql -D "$DB_NAME" -e "SELECT api_key FROM source WHERE name='bench'")
  source_id=$(sql -D "$DB_NAME" -e "SELECT id FROM source WHERE name='bench'")
  read -r rule_id template_id < <(sql -D "$DB_NAME" -e "SELECT id, template_id FROM rule WHERE source_id=$source_id")
  channel_id=$(sql -D "$DB_NAME" -e "SELECT id FROM channel WHERE name='bench-bark'")
  cat >"$tmp/floor.sql" <<EOF
SELECT * FROM source WHERE api_key = '$digest' AND status = 1;
SELECT id, source_id, event, template_id, conditions, enabled, created_at, updated_at FROM rule WHERE source_id = $source_id AND event = 'deploy' AND enabled = 1;
SELECT * FROM template WHERE id = $template_id;
INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count) VALUES ($rule_id, $channel_id, 'bench', 'deploy', '{"count":3,"repo":{"name":"api"},"status":"ok"}', 'Build ok for api (3)', 'pending', 0);
EOF
  stmts=4
  local out secs
  out=$(mysqlslap --no-defaults -h "$MH" -P "$MP" -u "$MU" -p"$MW" --create-schema="$DB_NAME" \
    --no-drop --delimiter=";" --query="$tmp/floor.sql" --concurrency="$CONNS" --iterations=1 \
    --number-of-queries=$((SLAP_SETS * stmts * CONNS)) 2>&1)
  echo "$out" >"$tmp/mysqlslap.txt"
  secs=$(awk '/Average number of seconds to run all queries/ {print $9}' <<<"$out")
  awk -v s="$secs" -v n="$((SLAP_SETS * CONNS))" 'BEGIN { printf "%.0f %s\n", n / s, s }'
}

echo "POST /api/v1/notify, wrk -t$THREADS -c$CONNS -d$DURATION --latency, loopback, $(nproc) cores"
echo "binary: $BIN; one bark channel (nginx on :$NGINX_PORT answering 200)"

start_service "" none
read -r rps0 p500 p990 bad0 hwm0 cpu0 th00 th01 < <(load none)
read -r floor_rps floor_secs < <(floor)
stop_service

start_service "$RH" redis
read -r rps1 p501 p991 bad1 hwm1 cpu1 th10 th11 < <(load redis)
stop_service

printf '%-26s %10s %10s %10s %10s %12s %12s %16s\n' "" "req/s" "p50" "p99" "non-2xx" "peak RSS" \
  "CPU/request" "threads at rest"
printf '%-26s %10s %10s %10s %10s %8s MiB %9s ms %16s\n' "notifyd without Redis" "$rps0" "$p500" \
  "$p990" "$bad0" "$((hwm0 / 1024))" "$cpu0" "$th00 -> $th01"
printf '%-26s %10s %10s %10s %10s %8s MiB %9s ms %16s\n' "notifyd with Redis" "$rps1" "$p501" \
  "$p991" "$bad1" "$((hwm1 / 1024))" "$cpu1" "$th10 -> $th11"
printf '%-26s %10s   (%s statement sets per client, %s s)\n' "database floor (mysqlslap)" "$floor_rps" "$SLAP_SETS" "$floor_secs"
awk -v a="$rps0" -v b="$rps1" -v f="$floor_rps" 'BEGIN {
  printf "ratio to floor: without Redis %.2f, with Redis %.2f\n", a / f, b / f }'
echo "floor statements: source by api_key digest, rule by source+event, template by id, message_log insert"
echo "CPU/request: the service's user+system time from load start until its deliveries were done, per answer"
echo "threads at rest: after start-up -> after the load (its background work done, 12 s idle)"
sed 's/^/after the load, /' "$tmp/backlog.txt"
echo "nginx error log: $(wc -l <"$tmp/nginx-error.log") lines"
cut -c1-200 "$tmp/nginx-error.log" | sed 's/^[0-9\/]* [0-9:]* //' | sort | uniq -c | sort -rn | head -3
