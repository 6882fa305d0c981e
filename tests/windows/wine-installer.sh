#!/usr/bin/env bash
# The Windows installer under Wine:
#
#   tests/windows/wine-installer.sh [SETUP_EXE]
#
# SETUP_EXE is the installer scripts/windows makes (default: the newest in
# build-windows/). In a Wine prefix of its own: a silent install puts the
# programs, their DLLs and plugins and the settings file into Program Files,
# the Start menu entry for every user and the entry in Windows' list of
# programs; the CLI runs from there; an update keeps the settings file as the
# provider left it; a silent uninstall removes all it installed and leaves a
# file of the customer's own (and so the folder) where it was.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup=${1:-$(ls -1 "$root"/build-windows/vpncheckup-*-windows-x64-setup.exe 2>/dev/null | sort -V | tail -n 1)}
failures=0
say() { echo "wine-installer: $*" >&2; }
abort() {
    echo "wine-installer: CANNOT RUN: $*" >&2
    exit 1
}
fail() {
    failures=$((failures + 1))
    echo "FAIL: $*" >&2
}

[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null ||
    abort "wine64 is missing (scripts/install-deps windows installs it)"
[ -n "$setup" ] && [ -f "$setup" ] || abort "no installer '${setup}' (run scripts/windows with NSIS)"
export PATH=/usr/lib/wine:$PATH WINEDEBUG=-all
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/vpnck-wine-installer.XXXXXX)
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
start=$EPOCHREALTIME
wine64 wineboot -i >/dev/null 2>&1 || abort "wineboot failed"
dir="$WINEPREFIX/drive_c/Program Files/vpncheckup"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\vpncheckup'
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/vpncheckup.lnk"

wine64 "$setup" /S
wineserver -w
for file in vpncheckup.exe vpncheckup-cli.exe vpncheckup.INI uninstall.exe Qt6Core.dll \
    libssl-3-x64.dll platforms/qwindows.dll tls/qopensslbackend.dll; do
    [ -f "$dir/$file" ] || fail "install: no $file in Program Files\\vpncheckup"
done
[ -f "$link" ] || fail "install: no Start menu entry for every user"
wine64 reg query "$key" /v UninstallString >/dev/null 2>&1 || fail "install: not in the list of programs"
version=$(wine64 'C:\Program Files\vpncheckup\vpncheckup-cli.exe' --version 2>/dev/null | tr -d '\r')
case $version in vpncheckup-cli\ [0-9]*) ;; *) fail "the installed CLI says '$version'" ;; esac

echo "; the provider's own line" >>"$dir/vpncheckup.INI"
echo "a report of the customer's" >"$dir/report.rtf"
wine64 "$setup" /S
wineserver -w
grep -q "the provider's own line" "$dir/vpncheckup.INI" || fail "update: the settings file was replaced"

wine64 'C:\Program Files\vpncheckup\uninstall.exe' /S
wineserver -w
# The uninstaller runs from a copy of itself, which may still be ending.
for _ in $(seq 50); do [ -f "$dir/vpncheckup.exe" ] || break; sleep 0.1; done
left=$(cd "$dir" 2>/dev/null && find . -type f | sort | tr '\n' ' ')
[ "$left" = "./report.rtf " ] || fail "uninstall: left '$left', expected only the customer's report.rtf"
[ ! -e "$link" ] || fail "uninstall: the Start menu entry is still there"
! wine64 reg query "$key" >/dev/null 2>&1 || fail "uninstall: still in the list of programs"

say "$(basename "$setup"): $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", b - a }')"
if [ "$failures" -ne 0 ]; then
    echo "wine-installer: $failures check(s) failed" >&2
    exit 1
fi
echo "wine-installer: install, update and uninstall as expected" >&2
