#!/usr/bin/env bash
# The Windows CLI under Wine, held against the Linux CLI on the same machine:
#
#   tests/windows/wine-smoke.sh [WINDOWS_FOLDER [LINUX_BUILD]]
#
# WINDOWS_FOLDER is the portable folder scripts/windows lays out (default: the
# one in build-windows/), LINUX_BUILD the Linux build with vpncheckup-cli and
# vpncheckup-responder (default: build/). Cases:
#
#   help      vpncheckup-cli.exe --help and --version print what the Linux CLI
#             prints;
#   checkup   a whole check-up with the deep check, as JSON, against a
#             responder (and, as root, a time server) this script starts on
#             a loopback address of its own: the same rows, states, causes,
#             verdicts, deep lines and answer as the Linux CLI's, packet
#             times aside.
#
# Not compared: a check-up of an address where nothing listens. Wine 8 has
# SIO_UDP_CONNRESET as a stub and posts no FD_CONNECT for a refused
# connection, so the echo rows and the NTP row end in a time-out there where
# Linux says "port closed" or "refused"; only a Windows PC can say what
# Windows itself does.
#
# Wine gets a prefix of its own in build-windows/wine (WINEPREFIX overrides
# it); its first start takes some 15 s. Traffic stays on 127.0.0.0/8.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win=${1:-$(ls -1d "$root"/build-windows/vpncheckup-*-windows-x64 2>/dev/null | sort -V | tail -n 1)}
linux=${2:-$root/build}
addr=127.0.16.1

failures=0
say() { echo "wine-smoke: $*" >&2; }
abort() {
    echo "wine-smoke: CANNOT RUN: $*" >&2
    exit 1
}
fail() {
    failures=$((failures + 1))
    echo "FAIL [$case]: $*" >&2
}
took() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", to - from }'; }

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || abort "wine64 is missing (scripts/install-deps windows installs it)"
[ -n "$win" ] && [ -f "$win/vpncheckup-cli.exe" ] ||
    abort "no vpncheckup-cli.exe in '${win}' (run scripts/windows first)"
for program in vpncheckup-cli vpncheckup-responder; do
    [ -x "$linux/$program" ] || abort "no $program in $linux (run scripts/build first)"
done
command -v python3 >/dev/null || abort "python3 is missing"

export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wine}
export WINEDEBUG=-all
# The Windows programs must not reach for a display.
unset DISPLAY WAYLAND_DISPLAY
tmp=$(mktemp -d)
responder_pid=
chronyd_pid=
cleanup() {
    for pid in "$responder_pid" "$chronyd_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        fi
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A Windows program's output, with Windows' line ends made Unix ones and
# Wine's own notes on standard error left out.
run_exe() {
    local exe=$1
    shift
    (cd "$win" && timeout 300 "$wine" "./$exe" "$@") 2>"$tmp/wine.err" | tr -d '\r'
    return "${PIPESTATUS[0]}"
}
winpath() { echo "Z:${1//\//\\}"; }

start=$EPOCHREALTIME
mkdir -p "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1 || abort "wineboot failed in $WINEPREFIX"
say "Wine ready in $(took "$start") ($WINEPREFIX)"

case=help
start=$EPOCHREALTIME
for args in --help --version; do
    "$linux/vpncheckup-cli" "$args" >"$tmp/linux.txt" 2>&1
    linux_rc=$?
    run_exe vpncheckup-cli.exe "$args" >"$tmp/windows.txt"
    windows_rc=$?
    [ "$linux_rc" -eq "$windows_rc" ] ||
        fail "$args: exit status $windows_rc under Wine, $linux_rc on Linux"
    if ! diff -u "$tmp/linux.txt" "$tmp/windows.txt" >"$tmp/diff.txt"; then
        fail "$args prints otherwise than on Linux:"
        sed 's/^/    /' "$tmp/diff.txt" >&2
    fi
done
say "help: $(took "$start")"

case=checkup
start=$EPOCHREALTIME
"$linux/vpncheckup-responder" --bind "$addr" >"$tmp/responder.log" 2>&1 &
responder_pid=$!
for _ in $(seq 50); do
    grep -q 'answering on' "$tmp/responder.log" && break
    kill -0 "$responder_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q 'answering on' "$tmp/responder.log" ||
    abort "the responder did not start on $addr: $(cat "$tmp/responder.log")"
# The time server as scripts/run starts it: this machine's clock, asking no
# one, setting nothing, on $addr only. Without root or chronyd the NTP row
# fails alike on both sides, and the comparison still holds.
if [ "$(id -u)" -eq 0 ] && command -v chronyd >/dev/null; then
    cat >"$tmp/chrony.conf" <<CONF
local stratum 10
allow 127.0.0.0/8
bindaddress $addr
port 123
cmdport 0
bindcmdaddress /
pidfile $tmp/chronyd.pid
driftfile $tmp/chrony.drift
CONF
    chronyd -x -d -f "$tmp/chrony.conf" 2>"$tmp/chronyd.log" &
    chronyd_pid=$!
    for _ in $(seq 50); do
        ss -Hlun 'sport = :123' 2>/dev/null | grep -qF "$addr:123" && break
        kill -0 "$chronyd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$chronyd_pid" 2>/dev/null || {
        say "chronyd did not start; the NTP row fails on both sides"
        chronyd_pid=
    }
else
    say "no time server (needs root and chronyd); the NTP row fails on both sides"
fi
cat >"$tmp/smoke.INI" <<INI
[GENERAL]
vservername=$addr
vservername_ip=$addr
ApplicationName=Smoke VPN
ntphost=$addr
INI
"$linux/vpncheckup-cli" --config "$tmp/smoke.INI" --deep --json >"$tmp/linux.json" 2>"$tmp/linux.err"
linux_rc=$?
say "checkup: Linux CLI in $(took "$start")"
start=$EPOCHREALTIME
run_exe vpncheckup-cli.exe --config "$(winpath "$tmp/smoke.INI")" --deep --json \
    >"$tmp/windows.json"
windows_rc=$?
say "checkup: Windows CLI under Wine in $(took "$start")"
[ "$linux_rc" -eq "$windows_rc" ] ||
    fail "exit status $windows_rc under Wine, $linux_rc on Linux"
# Everything but what differs by nature (see compare.py): the moment, the
# system, the settings file's path, packet times, the time server's time.
if ! python3 "$root/tests/windows/compare.py" "$tmp/linux.json" "$tmp/windows.json" \
    >"$tmp/diff.txt" 2>&1; then
    fail "the JSON differs from the Linux CLI's (packet times aside):"
    sed 's/^/    /' "$tmp/diff.txt" >&2
    sed 's/^/    wine: /' "$tmp/wine.err" >&2
fi

if [ "$failures" -ne 0 ]; then
    say "$failures failure(s)"
    exit 1
fi
say "the Windows CLI under Wine prints what the Linux CLI prints"
exit 0
