#!/usr/bin/env bash
# Installs the Debian packages the project needs (scripts/packages.txt). Idempotent: does
# nothing when everything is present, runs `apt-get update` once when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(grep -v '^\s*#' scripts/packages.txt | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Package post-install scripts must not start system-wide servers: we run our own.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
