#!/usr/bin/env bash
# The unit tests of the pure parts, built for Windows, run under Wine:
#
#   tests/windows/wine-unit.sh [BUILD_DIR]
#
# BUILD_DIR is the folder `scripts/windows --tests` built into (default:
# build-windows/): its SDK (sdk/) and its CMake build (cmake/), where
# windows-tests.txt lists the test programs. Each runs on its own with the
# SDK's DLLs on Wine's PATH, the SDK's plugins and the "minimal" platform
# (the SDK has no "offscreen"); one line per test says PASS or FAIL, and a
# failing test's output follows it. Exits 1 when one failed.
#
# What runs of a test under Wine, where not all of it (the Linux build runs
# them all): tst_rtfwriter's reader cases convert the report with the Linux
# office suite, which a Windows program cannot start; tst_ike_probe's
# closedPorts needs the ICMP "port unreachable" reported on a UDP socket,
# which Wine 8 does not do (its SIO_UDP_CONNRESET is a stub: the probe
# sees a time-out there).
#
# Wine gets a prefix of its own in BUILD_DIR/wine (WINEPREFIX overrides it);
# its first start takes some 15 s. The tests send nothing to any network.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build-windows}

say() { echo "wine-unit: $*" >&2; }
abort() {
    echo "wine-unit: CANNOT RUN: $*" >&2
    exit 1
}
took() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", to - from }'; }

# The test functions run under Wine, for the tests not run whole.
declare -A only=(
    [tst_rtfwriter]="escapeText outputIsOneAsciiGroup"
    [tst_ike_probe]="gateway abortedWhileWaiting unresolvedGateway"
)

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || abort "wine64 is missing (scripts/install-deps windows installs it)"
[ -d "$dir" ] || abort "no folder $dir (run scripts/windows --tests first)"
dir=$(cd "$dir" && pwd)
list=$dir/cmake/windows-tests.txt
[ -f "$list" ] || abort "no $list (run scripts/windows --tests first)"
[ -d "$dir/sdk/bin" ] && [ -d "$dir/sdk/plugins" ] || abort "no SDK in $dir/sdk"

winpath() { echo "Z:${1//\//\\}"; }
export WINEPREFIX=${WINEPREFIX:-$dir/wine}
export WINEDEBUG=-all
# Qt's DLLs, OpenSSL's, libsodium's and the MinGW runtime, and Qt's plugins.
export WINEPATH
WINEPATH=$(winpath "$dir/sdk/bin")
export QT_PLUGIN_PATH
QT_PLUGIN_PATH=$(winpath "$dir/sdk/plugins")
export QT_QPA_PLATFORM=minimal
export QT_LOGGING_RULES='qt.qpa.*=false'
unset DISPLAY WAYLAND_DISPLAY
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start=$EPOCHREALTIME
mkdir -p "$WINEPREFIX"
"$wine" wineboot -i >/dev/null 2>&1 || abort "wineboot failed in $WINEPREFIX"
say "Wine ready in $(took "$start") ($WINEPREFIX)"

passed=0
failed=()
total_start=$EPOCHREALTIME
while IFS= read -r exe; do
    [ -n "$exe" ] || continue
    name=$(basename "$exe" .exe)
    if [ ! -f "$exe" ]; then
        failed+=("$name")
        echo "FAIL $name: $exe was not built"
        continue
    fi
    read -r -a functions <<<"${only[$name]:-}"
    start=$EPOCHREALTIME
    # The tests find their data by the source tree's path (/work/...), which
    # Wine reads on drive Z: as long as the current folder is there too. Qt
    # Test's log goes to a file: under Wine its standard output stays empty.
    rm -f "$tmp/log.txt"
    (cd "$(dirname "$exe")" && timeout 300 "$wine" "$exe" -o "$(winpath "$tmp/log.txt"),txt" \
        "${functions[@]}") >"$tmp/out.txt" 2>&1
    rc=$?
    cat "$tmp/log.txt" "$tmp/out.txt" 2>/dev/null | tr -d '\r' >"$tmp/$name.txt"
    counts=$(sed -n 's/^Totals: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped.*/\1 passed, \2 failed, \3 skipped/p' "$tmp/$name.txt")
    part=${only[$name]:+ (only ${only[$name]// /, })}
    if [ "$rc" -eq 0 ] && [ -n "$counts" ]; then
        passed=$((passed + 1))
        echo "PASS $name: $counts in $(took "$start")$part"
    else
        failed+=("$name")
        echo "FAIL $name: exit status $rc${counts:+, $counts} in $(took "$start")$part"
        sed 's/^/    /' "$tmp/$name.txt"
    fi
done <"$list"

say "$passed passed, ${#failed[@]} failed in $(took "$total_start")${failed[*]:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
