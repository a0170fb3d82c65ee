#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs every test: installs missing packages, builds the
# release tree and an AddressSanitizer+UBSan tree, starts private MariaDB and Redis
# (profile "test"), runs CTest in both trees (unit tests only under the sanitizers), stops the
# servers it started and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DNOTIFY_SANITIZE=ON -DNOTIFY_BENCH=OFF

# Redocly's CLI (test openapi_lint), pinned, under the build tree; npm from Debian when the
# machine has none.
redocly_version=1.34.20
if ! command -v npm >/dev/null; then
  sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if ! grep -qs "\"version\": \"$redocly_version\"" build/tools/node_modules/@redocly/cli/package.json; then
  # A second try from an empty folder: an interrupted or raced install leaves a tree npm
  # cannot resume.
  npm install --prefix build/tools --no-audit --no-fund --loglevel=error "@redocly/cli@$redocly_version" >/dev/null ||
    { rm -rf build/tools && npm install --prefix build/tools --no-audit --no-fund --loglevel=error \
      "@redocly/cli@$redocly_version" >/dev/null; }
fi

started=0
if ! scripts/servers.sh status test | grep -q 'mariadb up' || ! scripts/servers.sh status test | grep -q 'redis up'; then
  started=1
fi
eval "$(scripts/servers.sh start test)"
cleanup() { [ "$started" = 1 ] && scripts/servers.sh stop test || true; }
trap cleanup EXIT

status=0
ctest --test-dir build --output-on-failure -j2 --timeout 600 || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j2 --timeout 900 || status=1
exit $status
