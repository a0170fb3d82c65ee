#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback, for the cluster tests and for trying the
# service against one.
#   scripts/galera.sh start|stop|status
#   scripts/galera.sh kill N        SIGKILL of node N (1-3)
#   scripts/galera.sh start-node N  starts node N again; it rejoins the running cluster (after a
#                                   kill with a state transfer from another node)
# Node N listens for SQL on 127.0.0.1:$((base+N)) (base NOTIFY_GALERA_BASE, default 24300),
# for replication on base+10+N, IST base+20+N, SST base+30+N; data in .data/galera/nodeN.
# The first start creates the cluster with the database "notify" (user notify / password notify)
# from db/schema.sql and prints NOTIFY_GALERA_HOSTS (the "host:port" list of the three).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
action=${1:-start}
base=${NOTIFY_GALERA_BASE:-24300}
dir=$root/.data/galera
provider=/usr/lib/galera/libgalera_smm.so
# As root the nodes run as the mysql user: a state transfer's rsync daemon started by root
# would write as nobody and fail.
user=$(id -un)
if [ "$(id -u)" -eq 0 ] && id mysql >/dev/null 2>&1; then user=mysql; fi

sql_port() { echo $((base + $1)); }
cluster_address() {
  echo "gcomm://127.0.0.1:$((base + 11)),127.0.0.1:$((base + 12)),127.0.0.1:$((base + 13))"
}
cli() { mariadb --no-defaults --protocol=socket --socket="$dir/node$1/mysqld.sock" -uroot "${@:2}"; }
up() { cli "$1" -N -e "SHOW STATUS LIKE 'wsrep_local_state'" 2>/dev/null | grep -q $'\t4$'; }
pid_of() { cat "$dir/node$1/mysqld.pid" 2>/dev/null || true; }

start_node() {
  local n=$1 extra=${2:-}
  local d=$dir/node$n
  if [ -n "$(pid_of "$n")" ] && kill -0 "$(pid_of "$n")" 2>/dev/null && up "$n"; then return 0; fi
  if [ ! -d "$d/data/mysql" ]; then
    mkdir -p "$d/data"
    mariadb-install-db --no-defaults --datadir="$d/data" --user="$user" \
      --auth-root-authentication-method=socket --skip-test-db >"$d/install.log" 2>&1
  fi
  chown -R "$user" "$d"
  rm -f "$d/mysqld.sock"
  # shellcheck disable=SC2086
  nohup mariadbd --no-defaults --datadir="$d/data" --socket="$d/mysqld.sock" \
    --port="$(sql_port "$n")" --bind-address=127.0.0.1 --user="$user" \
    --pid-file="$d/mysqld.pid" --log-error="$d/mysqld.err" --skip-name-resolve \
    --innodb-buffer-pool-size=32M --max-connections=300 --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_bin --binlog-format=ROW --default-storage-engine=InnoDB \
    --innodb-autoinc-lock-mode=2 --wsrep-on=ON --wsrep-provider=$provider \
    --wsrep-cluster-name=notify --wsrep-cluster-address="$(cluster_address)" \
    --wsrep-node-name="node$n" --wsrep-node-address="127.0.0.1:$((base + 10 + n))" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$((base + 10 + n));ist.recv_addr=127.0.0.1:$((base + 20 + n));gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT5S;evs.install_timeout=PT5S" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$((base + 30 + n))" \
    $extra >/dev/null 2>&1 &
  for _ in $(seq 1 240); do
    up "$n" && return 0
    sleep 0.25
  done
  echo "Galera node $n did not reach the synced state; see $d/mysqld.err" >&2
  exit 1
}

kill_node() {
  local pid
  pid=$(pid_of "$1")
  [ -n "$pid" ] || return 0
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$dir/node$1/mysqld.pid"
}

stop_node() {
  local pid
  pid=$(pid_of "$1")
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/node$1/mysqld.pid"
}

case "$action" in
  start)
    for p in $((base + 1)) $((base + 2)) $((base + 3)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && [ -z "$(pid_of $((p - base)))" ]; then
        echo "port $p is in use by another process; move the cluster with NOTIFY_GALERA_BASE" >&2
        exit 1
      fi
    done
    fresh=0
    [ -d "$dir/node1/data/mysql" ] || fresh=1
    # A cluster whose nodes all stopped is started again from node 1.
    if [ "$fresh" = 0 ] && [ -f "$dir/node1/data/grastate.dat" ]; then
      sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node1/data/grastate.dat"
    fi
    start_node 1 --wsrep-new-cluster
    if [ "$fresh" = 1 ]; then
      cli 1 <scripts/local-db.sql
      cli 1 notify <db/schema.sql
      # The other nodes start from a copy of the first one's stopped state: they then join
      # without a state transfer.
      stop_node 1
      for n in 2 3; do
        rm -rf "$dir/node$n"
        mkdir -p "$dir/node$n"
        cp -a "$dir/node1/data" "$dir/node$n/data"
        rm -f "$dir/node$n/data/gvwstate.dat" "$dir/node$n/data/galera.cache"
      done
      sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node1/data/grastate.dat"
      start_node 1 --wsrep-new-cluster
    fi
    start_node 2
    start_node 3
    echo "export NOTIFY_GALERA_HOSTS=127.0.0.1:$((base + 1)),127.0.0.1:$((base + 2)),127.0.0.1:$((base + 3))"
    ;;
  stop)
    # The last node to stop is the one that may bootstrap the cluster again.
    stop_node 3
    stop_node 2
    stop_node 1
    ;;
  kill) kill_node "$2" ;;
  start-node) start_node "$2" ;;
  status)
    for n in 1 2 3; do
      if up "$n"; then echo "node $n synced on $(sql_port "$n")"; else echo "node $n down"; fi
    done
    ;;
  *) echo "usage: $0 start|stop|status|kill N|start-node N" >&2; exit 2 ;;
esac
