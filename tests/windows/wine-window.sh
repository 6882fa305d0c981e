#!/usr/bin/env bash
# The window program under Wine on a virtual display, and a screenshot of it:
#
#   tests/windows/wine-window.sh [WINDOWS_FOLDER [PNG]]
#
# WINDOWS_FOLDER is the portable folder scripts/windows lays out (default: the
# one in build-windows/); the screenshot goes to PNG (default:
# build-windows/window.png). vpncheckup.exe starts with the folder's sample
# settings on an Xvfb display of its own, and the whole screen is taken once
# its main window shows (xwd, netpbm's converters). Checked here: the
# program starts and stays up, Wine maps a window with the program's title,
# and the screenshot is not one plain colour (scripts/test runs it so).
# Whether the window looks right takes a person's eye on the PNG, which stays
# in build-windows/. Nothing is sent anywhere: no check-up is started.
#
# Wine gets a prefix of its own, build-windows/wine-window (WINEPREFIX
# overrides it): its desktop belongs to the display it was started with, so
# its wineserver starts with this display and ends with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win=${1:-$(ls -1d "$root"/build-windows/vpncheckup-*-windows-x64 2>/dev/null | sort -V | tail -n 1)}
png=${2:-$root/build-windows/window.png}

say() { echo "wine-window: $*" >&2; }
die() {
    echo "wine-window: $*" >&2
    exit 1
}

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || die "wine64 is missing (scripts/install-deps windows installs it)"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in Xvfb xwd xwdtopnm pnmtopng pngtopnm ppmhist xwininfo; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps windows installs it)"
done
[ -n "$win" ] && [ -f "$win/vpncheckup.exe" ] ||
    die "no vpncheckup.exe in '${win}' (run scripts/windows first)"
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wine-window}
export WINEDEBUG=-all
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

tmp=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
    for pid in "$app_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    # Whatever Wine still runs in this prefix.
    [ -z "$xvfb_pid" ] || "$wineserver" -k 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to a pipe.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 number <&3 || die "Xvfb did not start: $(cat "$tmp/xvfb.log")"
exec 3>&-
export DISPLAY=:$number
say "Xvfb on $DISPLAY"

# A wineserver of this prefix left from a run cut short would hold a
# desktop on a display that is gone.
"$wineserver" -k 2>/dev/null || true
mkdir -p "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1 || die "wineboot failed in $WINEPREFIX"

(cd "$win" && exec "$wine" ./vpncheckup.exe) >"$tmp/app.log" 2>&1 &
app_pid=$!

# The main window: a top-level window titled with the program's version
# ("<name> V1.2.3"), not Wine's helper windows of the same program.
version=$(sed -n 's/^project(vpncheckup VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
title=
for _ in $(seq 120); do
    kill -0 "$app_pid" 2>/dev/null || die "vpncheckup.exe ended at start: $(tail -n 20 "$tmp/app.log")"
    title=$(xwininfo -root -tree 2>/dev/null | grep -o "\"[^\"]* V$version\"" | head -n 1 || true)
    [ -n "$title" ] && break
    sleep 0.5
done
[ -n "$title" ] || die "no window of vpncheckup.exe showed within 60 s: $(tail -n 20 "$tmp/app.log")"
say "window $title is up"
# Let it draw its contents.
sleep 3
kill -0 "$app_pid" 2>/dev/null || die "vpncheckup.exe ended after showing its window"

mkdir -p "$(dirname "$png")"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$png"
colours=$(pngtopnm "$png" | ppmhist -noheader 2>/dev/null | wc -l)
[ "$colours" -gt 1 ] || die "the screenshot is one plain colour"
say "screenshot in $png ($colours colours)"
