#!/usr/bin/env bash
# The Windows CLI under Wine and the Linux CLI side by side in the lab's
# client namespace, against the same real servers in the server namespace
# (tests/lab/lib.sh: 198.51.100.1 and .2 on a veth pair): the responder, a
# time server (chronyd), OpenVPN 2.6 servers on 198.51.100.3 (UDP 1194 and
# TCP 443, plain and tls-crypt) and a WireGuard server (wireguard-go). Each
# case is one check-up with the deep check by each CLI, one after the other;
# their JSON must be the same (compare.py: rows, states, causes, verdicts,
# deep lines, findings, answer; packet times aside), the Windows CLI's must
# hold to the schema too, and both must exit alike.
#
#   tests/windows/wine-lab.sh [WINDOWS_FOLDER [LINUX_BUILD]]
#
# WINDOWS_FOLDER is the portable folder scripts/windows lays out (default: the
# one in build-windows/), LINUX_BUILD the Linux build with vpncheckup-cli and
# vpncheckup-responder (default: $VPNCHECKUP_BIN_DIR, else build/). Needs
# root (namespaces), wine64 and the lab's servers (scripts/install-deps test
# windows).
#
# Wine makes its sockets in its wineserver, so the wineserver of this lab's
# own prefix (build-windows/wine-lab, kept between runs; WINE_LAB_PREFIX
# overrides it) is started inside the client namespace and ends with it.
#
# Left out, because Wine 8 differs there from Windows and from Linux: a UDP
# port closed with ICMP "port unreachable" and a TCP connection refused with
# a reset. Wine's SIO_UDP_CONNRESET is a stub and it posts no FD_CONNECT for
# a refused connection, so both end in a time-out under Wine where Linux
# (and Windows) say "port closed" and "refused". So is a TCP connection
# reset once it carries the request: under Wine the receive after that
# reset reads as the server's close (seen here: "closed" where Linux says
# "reset_after_request"). Dropped packets and dropped fragments give the
# same on both and are compared. The path trace is not measured on Windows
# (its rows say so), so it is left out of the comparison where a way is
# traced on Linux.
. "$(dirname "$0")/../lab/lib.sh"
root=$(cd "$LAB_DIR/../.." && pwd)
WIN=${1:-$(ls -1d "$root"/build-windows/vpncheckup-*-windows-x64 2>/dev/null | sort -V | tail -n 1)}
export VPNCHECKUP_BIN_DIR=${2:-${VPNCHECKUP_BIN_DIR:-$root/build}}

WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || lab_abort "wine64 is missing (scripts/install-deps windows installs it)"
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || [ ! -x /usr/lib/wine/wineserver ] || WINESERVER=/usr/lib/wine/wineserver
[ -n "$WINESERVER" ] || lab_abort "wineserver is missing (scripts/install-deps windows installs it)"
[ -n "$WIN" ] && [ -f "$WIN/vpncheckup-cli.exe" ] ||
    lab_abort "no vpncheckup-cli.exe in '${WIN}' (run scripts/windows first)"
WIN=$(cd "$WIN" && pwd)
lab_require openvpn openssl wireguard-go wg nft chronyd
export WINEPREFIX=${WINE_LAB_PREFIX:-$root/build-windows/wine-lab}
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

winpath() { echo "Z:${1//\//\\}"; }

lab_up
ip netns exec "$LAB_SERVER" test -c /dev/net/tun ||
    { echo "lab: SKIP: no /dev/net/tun for the servers' tun devices" >&2; exit 77; }

# --- Wine, inside the client namespace -------------------------------------------
# A wineserver of this prefix outside the namespace (a run that was cut
# short) would make the sockets in the host's network: it goes first.
"$WINESERVER" -k 2>/dev/null
start=$EPOCHREALTIME
mkdir -p "$WINEPREFIX"
ip netns exec "$LAB_CLIENT" "$WINE" wineboot -i >/dev/null 2>&1 ||
    lab_abort "wineboot failed in $WINEPREFIX"
lab_log "Wine ready in the client namespace in $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s ($WINEPREFIX)"

# --- the servers ---------------------------------------------------------------
lab_start_responder
lab_start_chronyd
S=$LAB_SERVER_IP
V=198.51.100.3
ip -n "$LAB_SERVER" addr add "$V/24" dev "$LAB_SERVER_IF" ||
    lab_abort "cannot give the server namespace the address $V"

K=$LAB_TMP/keys
mkdir -p "$K"
(
    lab_server_pki "$K" &&
        cd "$K" &&
        openvpn --genkey secret tc.key
) >"$LAB_TMP/keys.log" 2>&1 || { cat "$LAB_TMP/keys.log" >&2; lab_abort "cannot make the lab's keys"; }
chmod 644 "$K"/*

# ovpn NAME PROTO PORT NET EXTRA...: one OpenVPN server on $V, as lab_openvpn.sh has them.
OVPN_NAMES=()
ovpn()
{
    local name=$1 proto=$2 port=$3 net=$4 line
    shift 4
    printf '%s\n' "dev tun" "proto $proto" "local $V" "port $port" \
        "server 10.$net.0.0 255.255.255.0" "topology subnet" "ca $K/ca.crt" \
        "cert $K/server.crt" "key $K/server.key" "dh none" "verb 3" "$@" >"$LAB_TMP/$name.conf"
    lab_start "$name" openvpn --config "$LAB_TMP/$name.conf"
    OVPN_NAMES+=("$name")
}
ovpn plain-udp1194 udp4 1194 81
ovpn plain-tcp443 tcp4-server 443 83
ovpn crypt-udp udp4 1197 87 "tls-crypt $K/tc.key"
for name in "${OVPN_NAMES[@]}"; do lab_wait_started "$name" "Initialization Sequence Completed"; done

# WireGuard's control socket (/var/run/wireguard/NAME.sock) is the host's,
# shared by every namespace: an interface name of this run's own, so labs
# side by side never meet there.
WG_IF=wgw$LAB_ID
# WireGuard as lab_wireguard.sh has it: wireguard-go's $WG_IF at 10.66.0.1 on
# $S:51820, the client a key made for this run.
CLIENT_KEY=$(wg genkey)
SERVER_KEY=$(wg genkey)
echo "$SERVER_KEY" >"$K/wg-server.key"
chmod 600 "$K/wg-server.key"
lab_start wireguard env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$WG_IF"
lab_wait_for 10 "wireguard-go's $WG_IF" ip -n "$LAB_SERVER" link show "$WG_IF"
ip netns exec "$LAB_SERVER" wg set "$WG_IF" private-key "$K/wg-server.key" listen-port 51820 &&
    ip netns exec "$LAB_SERVER" wg set "$WG_IF" peer "$(echo "$CLIENT_KEY" | wg pubkey)" \
        allowed-ips 10.66.0.2/32 &&
    ip -n "$LAB_SERVER" addr add 10.66.0.1/24 dev "$WG_IF" &&
    ip -n "$LAB_SERVER" link set "$WG_IF" up ||
    lab_abort "cannot set up wireguard-go's $WG_IF"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = %s\nEndpoint = %s:51820\nAllowedIPs = 0.0.0.0/0\n' \
    "$CLIENT_KEY" "$(echo "$SERVER_KEY" | wg pubkey)" "$S" >"$K/wg.conf"
chmod 600 "$K/wg.conf"

# --- the check-ups ----------------------------------------------------------------

# win_checkup OUT ARGS...: as lab_checkup, by vpncheckup-cli.exe under Wine;
# ARGS with paths in Windows' form.
win_checkup()
{
    local out=$1 rc
    shift
    (cd "$WIN" && ip netns exec "$LAB_CLIENT" timeout -k 5 180 "$WINE" ./vpncheckup-cli.exe \
        --json --app-name "$LAB_APP" "$@") 2>"$out.err" | tr -d '\r' >"$out"
    rc=${PIPESTATUS[0]}
    echo "$rc" >"$out.rc"
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        lab_fail "the Windows check-up did not end within 180 s"
    elif ! "$LAB_PYTHON" -c 'import json, sys; json.load(open(sys.argv[1]))' "$out" 2>/dev/null; then
        lab_fail "vpncheckup-cli.exe gave no JSON document (exit status $rc); its stderr: $(head -c 2000 "$out.err")"
        LAB_NO_OUTPUT=1
    else
        lab_validate "$out"
    fi
}

# both NAME [KEY=VALUE...]: one check-up with the deep check by each CLI,
# with these [DEEPCHECK] settings (a value that is a path of $LAB_TMP goes
# to the Windows CLI in Windows' form), held against each other.
both()
{
    local name=$1 line key value
    shift
    local linux=$LAB_TMP/$name.linux.json windows=$LAB_TMP/$name.windows.json
    lab_deep_settings "$LAB_TMP/$name.linux.ini" "$@"
    local lines=()
    for line in "$@"; do
        key=${line%%=*} value=${line#*=}
        [[ $value == "$LAB_TMP"/* ]] && value=$(winpath "$value")
        lines+=("$key=$value")
    done
    lab_deep_settings "$LAB_TMP/$name.windows.ini" "${lines[@]}"
    local start=$EPOCHREALTIME
    lab_checkup "$linux" --config "$LAB_TMP/$name.linux.ini" --deep
    local middle=$EPOCHREALTIME
    win_checkup "$windows" --config "$(winpath "$LAB_TMP/$name.windows.ini")" --deep
    lab_log "$name: Linux CLI $(awk -v a="$start" -v b="$middle" 'BEGIN { printf "%.1f", b - a }') s, Windows CLI under Wine $(awk -v a="$middle" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
    [ "$LAB_NO_OUTPUT" -eq 0 ] || return 0
    [ "$(cat "$linux.rc")" = "$(cat "$windows.rc")" ] ||
        lab_fail "exit status $(cat "$windows.rc") under Wine, $(cat "$linux.rc") on Linux"
    if ! "$LAB_PYTHON" "$root/tests/windows/compare.py" ${COMPARE_FLAGS:-} "$linux" "$windows" \
        "$LAB_TMP=$(winpath "$LAB_TMP")" >"$LAB_TMP/$name.diff" 2>&1; then
        lab_fail "the JSON differs from the Linux CLI's (packet times aside):"
        sed 's/^/    /' "$LAB_TMP/$name.diff" >&2
    fi
    # The keys never show, on either side.
    local secret
    for secret in "$CLIENT_KEY" "$(grep -m1 -x '[0-9a-f]\{32\}' "$K/tc.key")"; do
        grep -qF -- "$secret" "$linux" "$linux.err" "$windows" "$windows.err" &&
            lab_fail "a key in a CLI's output"
    done
    return 0
}

# The tls-crypt key and the WireGuard profile are the customer's secrets,
# read from files the settings name.
OPENVPN=("openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp=443")

lab_case "open network: the responder, the time server, OpenVPN on UDP 1194 and TCP 443, WireGuard"
both open "${OPENVPN[@]}" "wireguard_config=$K/wg.conf"
lab_expect "$LAB_TMP/open.windows.json" json-eq "deep[id=openvpn_udp_1194].state" 1
lab_expect "$LAB_TMP/open.windows.json" json-eq "deep[id=openvpn_tcp_443].state" 1
lab_expect "$LAB_TMP/open.windows.json" json-eq findings.wireguard.data_received 20
lab_expect "$LAB_TMP/open.windows.json" json-eq findings.fragments_pass true

lab_case "OpenVPN with tls-crypt"
both tlscrypt "openvpn_host=$V" "openvpn_tls_crypt=$K/tc.key" "openvpn_udp=1197" "openvpn_tcp="
lab_expect "$LAB_TMP/tlscrypt.windows.json" json-eq "deep[id=openvpn_udp_1197].state" 1

lab_case "UDP 1194 and TCP 1194 dropped: time-outs"
lab_nft "udp dport 1194 drop
        tcp dport 1194 drop"
both dropped
for proto in UDP TCP; do
    lab_expect "$LAB_TMP/dropped.windows.json" json-eq \
        "results[text~$proto Connection to $(lab_re "$S") Port 1194( .*)?].cause" timeout
done
lab_nft_clear

lab_case "OpenVPN's first packet dropped by its content: the path trace is not measured on Windows"
lab_nft "udp dport 1194 @th,64,8 0x38 drop"
COMPARE_FLAGS=--without-trace both silent "${OPENVPN[@]}"
lab_expect "$LAB_TMP/silent.windows.json" json-has "deep[id=trace_openvpn_udp_1194].text" \
    "^Path trace of OpenVPN over UDP 1194: not measured on this system, "
lab_expect "$LAB_TMP/silent.windows.json" json-eq "findings.trace[way=openvpn_udp_1194].hops" "[]"
lab_expect "$LAB_TMP/silent.linux.json" json-has "deep[id=trace_openvpn_udp_1194].text" \
    "^OpenVPN over UDP 1194 got no answer from any hop"
lab_nft_clear

lab_case "IP fragments dropped before reassembly: 3000 bytes fail, 1472 pass"
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the fragment rule"
table inet labfrag {
    chain prerouting {
        type filter hook prerouting priority -450; policy accept;
        ip frag-off & 0x3fff != 0 drop
    }
}
EOF
both fragments
lab_expect "$LAB_TMP/fragments.windows.json" json-eq findings.largest_udp_bytes 1472
lab_expect "$LAB_TMP/fragments.windows.json" json-eq findings.fragments_pass false
lab_nft_clear

lab_case "WireGuard data dropped after the handshake"
lab_nft "udp dport 51820 @th,64,8 0x04 drop"
both wgdata "wireguard_config=$K/wg.conf"
lab_expect "$LAB_TMP/wgdata.windows.json" json-eq findings.wireguard.handshake true
lab_expect "$LAB_TMP/wgdata.windows.json" json-eq findings.wireguard.data_received 0
lab_nft_clear

lab_finish
