#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs the service on port 8080: installs missing packages,
# builds a release binary, starts a project-local MariaDB and Redis (profile "dev", data in
# .data/dev) with the schema, and serves with config/config.yaml. Ctrl-C stops the service;
# `scripts/servers.sh stop` stops the local servers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-release.sh
scripts/servers.sh start dev >/dev/null
# The administrator key: taken from ADMIN_KEY, else generated once and kept in .data/dev.
if [ -z "${ADMIN_KEY:-}" ]; then
  keyfile=.data/dev/admin_key
  [ -s "$keyfile" ] || (umask 077; head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$keyfile")
  ADMIN_KEY=$(cat "$keyfile")
  echo "administrator key (from $keyfile): $ADMIN_KEY" >&2
fi
export ADMIN_KEY
# A development server answers this machine only (BIND= empty: every interface).
export BIND=${BIND-127.0.0.1}
exec build-release/notifyd
