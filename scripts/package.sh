#!/usr/bin/env bash
# Builds the Debian package from the checkout: builds the release tree that scripts/run.sh uses
# (scripts/build-release.sh) and packages it with cpack, which builds nothing itself. Prints
# the package's path, build-release/notifyd_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-release.sh
(cd build-release && cpack -G DEB >/dev/null)
ls build-release/notifyd_*_amd64.deb
