#!/usr/bin/env bash
# Starts or stops a project-local MariaDB and Redis on loopback.
#   scripts/servers.sh start|stop|status [profile]
# profile "dev" (default): MariaDB 127.0.0.1:13306, Redis 127.0.0.1:16379, data in .data/dev
# profile "test":          MariaDB 127.0.0.1:23306, Redis 127.0.0.1:26379, data in .data/test
# NOTIFY_SERVERS_MYSQL_PORT / NOTIFY_SERVERS_REDIS_PORT move a profile's ports (for several
# checkouts testing side by side on one machine).
# The database "notify" (user notify / password notify) is created from db/schema.sql on first
# start. Prints the settings as NOTIFY_* environment assignments on start.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
action=${1:-start}
profile=${2:-dev}
case "$profile" in
  dev) mport=13306; rport=16379 ;;
  test) mport=23306; rport=26379 ;;
  *) echo "unknown profile $profile" >&2; exit 2 ;;
esac
mport=${NOTIFY_SERVERS_MYSQL_PORT:-$mport}
rport=${NOTIFY_SERVERS_REDIS_PORT:-$rport}
dir=$root/.data/$profile
mdata=$dir/mysql
sock=$dir/mysqld.sock
mpid=$dir/mysqld.pid
rpid=$dir/redis.pid

mysql_cli() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"; }

mysql_up() { mysql_cli -e 'SELECT 1' >/dev/null 2>&1; }

# A port another checkout's (or anyone's) server holds would make the tests talk to that server
# and its stop/start do nothing here: refuse instead.
require_free_port() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "port $1 is in use by another process; stop it or move this checkout's servers" \
      "with NOTIFY_SERVERS_MYSQL_PORT / NOTIFY_SERVERS_REDIS_PORT" >&2
    exit 1
  fi
}

start_mysql() {
  mkdir -p "$dir"
  if [ -f "$mpid" ] && kill -0 "$(cat "$mpid")" 2>/dev/null && mysql_up; then return 0; fi
  local fresh=0
  if [ ! -d "$mdata/mysql" ]; then
    fresh=1
    mkdir -p "$mdata"
    mariadb-install-db --no-defaults --datadir="$mdata" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  fi
  require_free_port "$mport"
  # A server that stops or starts must never leave a stale socket behind.
  rm -f "$sock"
  nohup mariadbd --no-defaults --datadir="$mdata" --socket="$sock" --port="$mport" \
    --bind-address=127.0.0.1 --user="$(id -un)" --pid-file="$mpid" \
    --log-error="$dir/mysqld.err" --skip-name-resolve --innodb-buffer-pool-size=64M \
    --max-connections=500 --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
    >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    mysql_up && break
    sleep 0.25
  done
  mysql_up || { echo "MariaDB did not start; see $dir/mysqld.err" >&2; exit 1; }
  if [ "$fresh" = 1 ] || ! mysql_cli -e 'USE notify' 2>/dev/null; then
    mysql_cli <scripts/local-db.sql
    mysql_cli notify <db/schema.sql
  fi
}

start_redis() {
  mkdir -p "$dir"
  if [ -f "$rpid" ] && kill -0 "$(cat "$rpid")" 2>/dev/null; then return 0; fi
  require_free_port "$rport"
  redis-server --port "$rport" --bind 127.0.0.1 --daemonize yes --pidfile "$rpid" \
    --dir "$dir" --save '' --appendonly no --logfile "$dir/redis.log" >/dev/null
  for _ in $(seq 1 40); do
    redis-cli -p "$rport" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Redis did not start; see $dir/redis.log" >&2
  exit 1
}

stop_pidfile() {
  local f=$1
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$f"
}

case "$action" in
  start)
    start_mysql
    start_redis
    cat <<ENV
export NOTIFY_TEST_MYSQL_HOST=127.0.0.1 NOTIFY_TEST_MYSQL_PORT=$mport NOTIFY_TEST_MYSQL_USER=notify NOTIFY_TEST_MYSQL_PASSWORD=notify NOTIFY_TEST_MYSQL_DB=notify NOTIFY_TEST_MYSQL_SOCKET=$sock
export NOTIFY_TEST_REDIS_HOST=127.0.0.1 NOTIFY_TEST_REDIS_PORT=$rport
ENV
    ;;
  stop)
    stop_pidfile "$rpid"
    stop_pidfile "$mpid"
    ;;
  stop-mysql) stop_pidfile "$mpid" ;;
  start-mysql) start_mysql ;;
  stop-redis) stop_pidfile "$rpid" ;;
  start-redis) start_redis ;;
  status)
    mysql_up && echo "mariadb up on $mport" || echo "mariadb down"
    redis-cli -p "$rport" ping >/dev/null 2>&1 && echo "redis up on $rport" || echo "redis down"
    ;;
  *) echo "usage: $0 start|stop|status|start-mysql|stop-mysql|start-redis|stop-redis [dev|test]" >&2; exit 2 ;;
esac
