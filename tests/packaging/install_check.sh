#!/usr/bin/env bash
# The packages as a user gets them: builds both .deb files from the build
# tree (default build/) and lints them. With --install it then installs them
# with apt, checks the installed desktop entry, metainfo, manual pages and
# service unit, runs a check-up with the installed CLI against the installed
# responder on a loopback address, purges both and checks that nothing of ours
# is left: that part changes the machine while it runs, so it is done only
# when asked for, and needs root. Traffic stays on 127.0.0.0/8.
#
#   tests/packaging/install_check.sh [--install] [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
install=0
if [ "${1:-}" = --install ]; then
    install=1
    shift
fi
build=${1:-$root/build}
packages=(vpncheckup vpncheckup-responder)
# An address of its own, so that tests binding 127.0.0.1 meanwhile do not clash.
addr=127.0.15.1

say() { echo "packages: $*"; }
fail() { echo "packages: FAILED: $*" >&2; exit 1; }
started=$(date +%s.%N)
stage_start=$started
stage() {
    local now
    now=$(date +%s.%N)
    awk -v a="$stage_start" -v b="$now" -v what="$1" \
        'BEGIN { printf "packages: [%5.1f s] %s\n", b - a, what }'
    stage_start=$now
}

if [ $install -eq 1 ]; then
    [ "$(id -u)" -eq 0 ] || fail "installing the packages needs root"
    for p in "${packages[@]}"; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
            fail "$p is installed on this machine already; purge it first (apt-get purge $p)"
        fi
    done
fi

tmp=$(mktemp -d)
responder_pid=
# Set once apt may have installed ours: only then does the way out purge them
# (packages someone installed before are refused above, never touched).
installing=0
cleanup() {
    if [ -n "$responder_pid" ]; then
        kill -TERM "$responder_pid" 2>/dev/null || true
        wait "$responder_pid" 2>/dev/null || true
    fi
    if [ $installing -eq 1 ]; then
        for p in "${packages[@]}"; do
            if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
                DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$p" >/dev/null 2>&1 || true
            fi
        done
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

VPNCHECKUP_BUILD_DIR=$build "$root/scripts/package" "$tmp/dist" >"$tmp/package.log" 2>&1 ||
    { cat "$tmp/package.log"; fail "scripts/package"; }
debs=("$tmp"/dist/vpncheckup_*.deb "$tmp"/dist/vpncheckup-responder_*.deb)
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "scripts/package left no $(basename "$deb")"
done
stage "built ${debs[*]##*/}"

# Errors fail; the warnings left are printed (see the README for why each is there).
lintian --fail-on error --allow-root --tag-display-limit 0 "${debs[@]}" ||
    fail "lintian found errors"
stage "lintian"
if [ $install -eq 0 ]; then
    say "not installed: tests/packaging/install_check.sh --install (scripts/test --packages) does that"
    exit 0
fi

# What of ours the machine holds before: after the purge it must hold the same.
ours() {
    find /usr /etc /lib /var/lib/systemd /var/lib/dpkg/info -name '*vpncheckup*' 2>/dev/null |
        sort
}
ours >"$tmp/before"

export DEBIAN_FRONTEND=noninteractive
installing=1
apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "apt-get install"; }
stage "installed with apt-get"

app=/usr/share/applications/org.vpncheckup.vpncheckup.desktop
desktop-file-validate "$app" || fail "desktop-file-validate $app"
appstreamcli validate --no-net --pedantic /usr/share/metainfo/org.vpncheckup.vpncheckup.metainfo.xml ||
    fail "appstreamcli validate"
[ -f /usr/share/icons/hicolor/scalable/apps/org.vpncheckup.vpncheckup.svg ] || fail "no icon"
[ -f /usr/share/doc/vpncheckup/examples/vpncheckup.INI ] || fail "no sample settings file"
[ -f /usr/share/doc/vpncheckup/vpncheckup-cli.schema.json ] || fail "no JSON Schema of the CLI"
for page in vpncheckup vpncheckup-cli vpncheckup-responder; do
    out=$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null) || fail "man $page"
    [ -z "$out" ] || fail "man --warnings $page: $out"
done
unit=/lib/systemd/system/vpncheckup-responder.service
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=yes --threshold=20 "$unit" | tail -n 1 ||
    fail "the unit's exposure is above 2.0"
stage "desktop entry, metainfo, manual pages, unit"

v=$(vpncheckup-cli --version)
[ "$v" = "vpncheckup-cli 1.0.8" ] || fail "vpncheckup-cli --version said: $v"
say "$v"

# A check-up with the installed programs. The settings come from the user's
# configuration folder: nothing lies beside /usr/bin/vpncheckup.
/usr/sbin/vpncheckup-responder --bind "$addr" --quiet &
responder_pid=$!
mkdir -p "$tmp/config/vpncheckup"
cat >"$tmp/config/vpncheckup/vpncheckup.INI" <<INI
[GENERAL]
vservername=$addr
vservername_ip=$addr
ApplicationName=Packaged VPN
INI
sleep 0.3
rc=0
XDG_CONFIG_HOME=$tmp/config vpncheckup-cli --ntp-host "$addr" >"$tmp/checkup.txt" 2>&1 || rc=$?
cat "$tmp/checkup.txt"
[ "$rc" -eq 0 ] || fail "the check-up with the installed programs gave status $rc"
grep -qx 'VERDICT Packaged VPN: yes' "$tmp/checkup.txt" ||
    fail "the settings in \$XDG_CONFIG_HOME/vpncheckup/ were not read"
kill -TERM "$responder_pid"
wait "$responder_pid" || fail "the responder did not end cleanly on SIGTERM"
responder_pid=
stage "check-up against the installed responder on $addr"

# An operator who enabled the service: purge must take the links away too.
systemctl enable vpncheckup-responder.service >/dev/null 2>&1 || true
link=/etc/systemd/system/multi-user.target.wants/vpncheckup-responder.service
if [ -L "$link" ]; then
    say "enabled the service as an operator would: $link"
else
    say "systemctl could not enable the service here; purge is checked without its links"
fi
apt-get purge -y -qq "${packages[@]}" >"$tmp/purge.log" 2>&1 ||
    { cat "$tmp/purge.log"; fail "apt-get purge"; }
ours >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after"; then
    fail "files of ours are left after the purge"
fi
for deb in "${debs[@]}"; do
    while read -r path; do
        path=${path#.}
        [ -z "$path" ] || [ -d "$path" ] || [ ! -e "$path" ] || fail "$path is left after the purge"
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
done
stage "purged: nothing of ours left"
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "packages: %.1f s in all\n", b - a }'
