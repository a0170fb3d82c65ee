#!/usr/bin/env bash
# Builds the Debian package from a release build tree, installs it into a throw-away root with
# dpkg (maintainer scripts run against that root), and checks the files, the system user, the
# permissions of the configuration and the systemd unit. Usage: check_deb.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/notifyd_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no notifyd_<version>_amd64.deb in $(ls "$work/out")"

# Dependencies come from the shared libraries the binary links.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmariadb3 libhiredis libcurl4 libssl3 libyaml-cpp libre2 libsystemd0 systemd; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/notifyd/config.yaml ] || fail "conffiles: $(cat "$work/control/conffiles")"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-script-chrootless --force-depends --no-triggers \
  --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

for f in usr/bin/notifyd usr/share/notifyd/schema.sql usr/share/notifyd/config.yaml \
         usr/share/doc/notifyd/README.md lib/systemd/system/notifyd.service \
         usr/lib/sysusers.d/notifyd.conf etc/notifyd/config.yaml; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ -x "$root/usr/bin/notifyd" ] || fail "notifyd is not executable"

user=$(grep '^notifyd:' "$root/etc/passwd") || fail "no notifyd user"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ "$uid" -lt 1000 ] || fail "notifyd is not a system user: $user"
[ "$shell" = /usr/sbin/nologin ] || fail "notifyd has a login shell: $user"
group_gid=$(awk -F: '$1 == "notifyd" { print $3 }' "$root/etc/group")
[ "$group_gid" = "$gid" ] || fail "no notifyd group"
perm=$(stat -c '%a %u:%g' "$root/etc/notifyd/config.yaml")
[ "$perm" = "640 0:$gid" ] || fail "config.yaml is $perm, want 640 0:$gid"

# The unit as systemd reads it, with the binary where the unit expects it; the targets it
# refers to come from the machine's own systemd.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
systemd-analyze verify --root="$root" /lib/systemd/system/notifyd.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify reported problems"; }
grep -q '^Type=notify$' "$root/lib/systemd/system/notifyd.service" || fail "unit is not Type=notify"
# The hardening keeps systemd's exposure score low (1.4 of 10 when written; fails above 2.0).
systemd-analyze security --root="$root" --offline=yes --threshold=20 \
  /lib/systemd/system/notifyd.service >"$work/security.log" 2>&1 ||
  { tail -3 "$work/security.log"; fail "systemd-analyze security: exposure above 2.0"; }

# The installed binary runs and carries its schema.
"$root/usr/bin/notifyd" --print-schema | cmp -s - "$root/usr/share/notifyd/schema.sql" ||
  fail "--print-schema differs from the installed schema.sql"
echo "ok: $(basename "$deb")"
