#!/usr/bin/env bash
# Builds the Debian package from the checkout: installs missing build packages, configures and
# builds the release tree that scripts/run.sh uses (build-release: only the service, no tests),
# and packages it with cpack, which builds nothing itself. Prints the package's path,
# build-release/notifyd_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOTIFY_BENCH=OFF \
  -DNOTIFY_TESTS=OFF >/dev/null
ninja -C build-release notifyd
(cd build-release && cpack -G DEB >/dev/null)
ls build-release/notifyd_*_amd64.deb
