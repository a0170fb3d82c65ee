#!/usr/bin/env bash
# Installs the Debian packages the project needs: scripts/packages.txt (building and running
# the service), and with --test also scripts/packages-test.txt (tests, benchmarks, fuzzers).
# Idempotent: does nothing when everything is present, runs `apt-get update` once when
# something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=(scripts/packages.txt)
[ "${1:-}" = --test ] && lists+=(scripts/packages-test.txt)
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Package post-install scripts must not start system-wide servers (we run our own, and a
# machine without an init system would fail the install): deny them for the duration.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
