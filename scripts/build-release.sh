#!/usr/bin/env bash
# Installs missing build packages and builds the release tree build-release: only the
# service, no tests, benchmarks or the packages they need. Used by scripts/run.sh and
# scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOTIFY_BENCH=OFF \
  -DNOTIFY_TESTS=OFF >/dev/null
ninja -C build-release notifyd
