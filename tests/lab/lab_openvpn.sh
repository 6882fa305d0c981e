#!/usr/bin/env bash
# The deep check's OpenVPN handshake against real OpenVPN 2.6 servers: plain,
# tls-auth (SHA1, SHA256, SHA384, SHA512), tls-crypt and tls-crypt-v2, right
# and wrong keys, keys of the wrong kind, the provider's .ovpn profile (with
# --profile and profile=, named in place of a key file, two remotes of which
# one is dead, remotes in <connection> blocks), the TLS exchange
# up to the server's certificate (TLS 1.2 and 1.3, the provider's CA or
# another), and a network that filters OpenVPN by content while the echo
# passes, or lets its first packet through and cuts its TLS exchange (which a
# server at its limit of new sessions looks like too).
#
# The responder (the check-up server's echo) holds the usual ports on
# 198.51.100.2; the OpenVPN servers sit on a second address of the server
# namespace, 198.51.100.3, one "mode server" instance per protocol and port
# (each answers every probe at once). For the "same address" layout, nft
# hands UDP datagrams to 198.51.100.2:1194 that start like an OpenVPN reset
# (0x38) to the OpenVPN server, and the rest ("PING?") to the responder.
# The name multi.lab.test has two addresses: 198.51.100.5, where nothing
# listens, and 198.51.100.9, with OpenVPN on UDP 1194 and TCP 443. The name
# server turns their order at each query; the client's resolver sorts the
# address nearer its own (the longest matching prefix) first, so every
# client tries 198.51.100.5 first.
# Each case is one check-up by vpncheckup-cli --deep --json from the client
# namespace, so the echoes the handshake is compared with are the check-up's.
. "$(dirname "$0")/lib.sh"

lab_require openvpn openssl nft
lab_up
lab_start_responder
S=$LAB_SERVER_IP
V=198.51.100.3
W1=198.51.100.5
W2=198.51.100.9
for address in "$V" "$W1" "$W2"; do
    ip -n "$LAB_SERVER" addr add "$address/24" dev "$LAB_SERVER_IF" ||
        lab_abort "cannot give the server namespace the address $address"
done
lab_start_dnsmasq --host-record=multi.lab.test,"$W1" --host-record=multi.lab.test,"$W2"
ip netns exec "$LAB_SERVER" test -c /dev/net/tun ||
    { echo "lab: SKIP: no /dev/net/tun for OpenVPN's tun device" >&2; exit 77; }

# --- keys and certificates, made for this run ---------------------------------

K=$LAB_TMP/keys
mkdir -p "$K"
(
    lab_server_pki "$K" &&
        cd "$K" &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout other-ca.key -out other-ca.crt -days 1 -subj /CN=somebody-else &&
        openvpn --genkey secret ta.key &&
        openvpn --genkey secret other.key &&
        openvpn --genkey tls-crypt-v2-server v2server.key &&
        openvpn --tls-crypt-v2 v2server.key --genkey tls-crypt-v2-client v2client.key
) >"$LAB_TMP/keys.log" 2>&1 || { cat "$LAB_TMP/keys.log" >&2; lab_abort "cannot make the lab's keys"; }
chmod 644 "$K"/*

# [OVPN_LOCAL=ADDRESS] ovpn NAME PROTO PORT NET EXTRA...: one OpenVPN server
# on $V (or ADDRESS).
OVPN_NAMES=()
ovpn()
{
    local name=$1 proto=$2 port=$3 net=$4
    shift 4
    cat >"$LAB_TMP/$name.conf" <<EOF
dev tun
proto $proto
local ${OVPN_LOCAL:-$V}
port $port
server 10.$net.0.0 255.255.255.0
topology subnet
ca $K/ca.crt
cert $K/server.crt
key $K/server.key
dh none
verb 3
EOF
    local line
    for line in "$@"; do echo "$line" >>"$LAB_TMP/$name.conf"; done
    lab_start "$name" openvpn --config "$LAB_TMP/$name.conf"
    OVPN_NAMES+=("$name")
}

ovpn plain-udp1194 udp4 1194 81
ovpn plain-tcp1194 tcp4-server 1194 82
ovpn plain-tcp443 tcp4-server 443 83
ovpn auth1-udp udp4 1195 84 "tls-auth $K/ta.key 0"
ovpn auth1-tcp tcp4-server 1195 85 "tls-auth $K/ta.key 0"
ovpn auth256-udp udp4 1196 86 "tls-auth $K/ta.key 0" "auth SHA256"
ovpn crypt-udp udp4 1197 87 "tls-crypt $K/ta.key"
ovpn crypt-tcp tcp4-server 1197 88 "tls-crypt $K/ta.key"
ovpn tls12-udp udp4 1199 89 "tls-version-max 1.2"
ovpn tls13-udp udp4 1200 90 "tls-version-min 1.3"
ovpn v2-udp udp4 2194 91 "tls-crypt-v2 $K/v2server.key"
ovpn v2-tcp tcp4-server 2194 92 "tls-crypt-v2 $K/v2server.key"
ovpn auth512-udp udp4 2195 93 "tls-auth $K/ta.key 0" "auth SHA512"
ovpn auth384-udp udp4 2196 94 "tls-auth $K/ta.key 0" "auth SHA384"
# At most one new session a minute: a second check-up soon after meets the
# server's own limit.
ovpn freq-udp udp4 1201 95 "connect-freq 1 60"
# The second address of multi.lab.test.
OVPN_LOCAL=$W2 ovpn multi-udp udp4 1194 96
OVPN_LOCAL=$W2 ovpn multi-tcp tcp4-server 443 97
# A peer-to-peer server serves one session at a time: while it holds one, a
# new client's reset first gets an acknowledgement, its answer about 2 s later.
cat >"$LAB_TMP/p2p.conf" <<EOF
dev null
proto udp4
local $V
port 1198
tls-server
ca $K/ca.crt
cert $K/server.crt
key $K/server.key
dh none
verb 3
EOF
lab_start p2p-udp openvpn --config "$LAB_TMP/p2p.conf"
OVPN_NAMES+=(p2p-udp)
for name in "${OVPN_NAMES[@]}"; do
    # A peer-to-peer server completes its start only with a peer; bound is ready.
    ready="Initialization Sequence Completed"
    [ "$name" = p2p-udp ] && ready="link local (bound)"
    lab_wait_started "$name" "$ready"
done

# --- one deep check ----------------------------------------------------------------

# deep OUT [KEY=VALUE...]: one check-up with the deep check, with these
# [DEEPCHECK] settings; the JSON in OUT, its wall time in OUT.time.
deep()
{
    local out=$1
    shift
    lab_deep_settings "$out.ini" "$@"
    lab_checkup "$out" --config "$out.ini" --deep --server "$S" --server-ip "$S" --ntp-host "$S"
}

# openvpn_rows OUT STATE ROW-ID...: these OpenVPN rows have this state.
openvpn_rows()
{
    local out=$1 state=$2
    shift 2
    local id
    for id in "$@"; do lab_expect "$out" json-eq "deep[id=$id].state" "$state"; done
}

# lab_nft_ovpn RULES: the server namespace's firewall: the lab's input chain
# with RULES, and the hand-over of OpenVPN's first packets on $S:1194 to $V.
lab_nft_ovpn()
{
    ip netns exec "$LAB_SERVER" nft flush ruleset
    ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the lab's rules"
table ip labnat {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        ip daddr $S udp dport 1194 @th,64,8 0x38 dnat to $V
        ip daddr $S udp dport 11940 dnat to $V:1194
    }
}
table inet lab {
    chain input {
        type filter hook input priority 0; policy accept;
$1
    }
}
EOF
}

# --- cases --------------------------------------------------------------------------

lab_case "plain handshake on UDP 1194, TCP 1194 and TCP 443, the provider's CA given"
out=$LAB_TMP/plain.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt"
openvpn_rows "$out" 1 openvpn_udp_1194 openvpn_tcp_1194 openvpn_tcp_443
lab_expect "$out" json-sub findings.openvpn \
    "[{\"proto\":\"udp\",\"port\":1194,\"host\":\"$V\",\"answered\":true,\"tls\":true,\"certificate\":\"ok\",\"filtered\":false},{\"proto\":\"tcp\",\"port\":1194,\"host\":\"$V\",\"answered\":true,\"tls\":true,\"certificate\":\"ok\",\"filtered\":false},{\"proto\":\"tcp\",\"port\":443,\"host\":\"$V\",\"answered\":true,\"tls\":true,\"certificate\":\"ok\",\"filtered\":false}]"
lab_expect "$out" json-has "deep[id=openvpn_udp_1194].detail" 'subject "CN=lab-openvpn"'
lab_expect "$out" json-has summary "OpenVPN works here: the OpenVPN server at $(lab_re "$V") answered on UDP 1194, TCP 1194 and TCP 443\\."
# The way's verdict: its own handshake reached the certificate.
for way in "UDP 1194" "TCP 1194" "TCP 443"; do
    lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on $way.*].outcome" works
    lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on $way.*].evidence" handshake
done
lab_log "answered by the real server: the run took $(cat "$out.time") s"

# case NAME SETTINGS... -- EXPECT(1|0) ROW-IDS...
for row in \
    "tls-auth SHA1, key direction 1|1|openvpn_tls_auth=$K/ta.key|openvpn_key_direction=1|openvpn_auth=SHA1|openvpn_udp=1195|openvpn_tcp=1195" \
    "tls-auth SHA1, wrong direction|0|openvpn_tls_auth=$K/ta.key|openvpn_key_direction=0|openvpn_auth=SHA1|openvpn_udp=1195|openvpn_tcp=1195" \
    "tls-auth SHA1, wrong key|0|openvpn_tls_auth=$K/other.key|openvpn_key_direction=1|openvpn_auth=SHA1|openvpn_udp=1195|openvpn_tcp=1195" \
    "tls-auth SHA256, key direction 1|1|openvpn_tls_auth=$K/ta.key|openvpn_key_direction=1|openvpn_auth=SHA256|openvpn_udp=1196|openvpn_tcp=" \
    "tls-auth SHA256, wrong key|0|openvpn_tls_auth=$K/other.key|openvpn_key_direction=1|openvpn_auth=SHA256|openvpn_udp=1196|openvpn_tcp=" \
    "tls-auth SHA256 server, SHA1 client|0|openvpn_tls_auth=$K/ta.key|openvpn_key_direction=1|openvpn_auth=SHA1|openvpn_udp=1196|openvpn_tcp=" \
    "tls-crypt|1|openvpn_tls_crypt=$K/ta.key|openvpn_udp=1197|openvpn_tcp=1197" \
    "tls-crypt, wrong key|0|openvpn_tls_crypt=$K/other.key|openvpn_udp=1197|openvpn_tcp=1197" \
    "tls-auth server, no key set|0|openvpn_udp=1195|openvpn_tcp=1195"; do
    IFS='|' read -r -a f <<<"$row"
    name=${f[0]} want=${f[1]}
    lab_case "$name"
    out=$LAB_TMP/case$LAB_CASES.json
    deep "$out" "openvpn_host=$V" "${f[@]:2}"
    ids=()
    for kv in "${f[@]:2}"; do
        case "$kv" in
        openvpn_udp=?*) ids+=("openvpn_udp_${kv#*=}") ;;
        openvpn_tcp=?*) ids+=("openvpn_tcp_${kv#*=}") ;;
        esac
    done
    openvpn_rows "$out" "$want" "${ids[@]}"
    if [ "$want" = 1 ]; then
        # Sealed the same way, the TLS exchange reaches the certificate.
        for id in "${ids[@]}"; do
            lab_expect "$out" json-has "deep[id=$id].text" "certificate unchecked"
        done
        lab_expect "$out" json-eq "findings.openvpn[0].tls" true
    fi
    if [ "$want" = 0 ]; then
        # Silence on UDP, a close without a byte on TCP: "no answer", never a
        # wrong answer; the detail points at the key.
        for id in "${ids[@]}"; do
            case "$id" in
            openvpn_udp_*) lab_expect "$out" json-eq "deep[id=$id].cause" timeout ;;
            openvpn_tcp_*) lab_expect "$out" json-eq "deep[id=$id].cause" closed ;;
            esac
            lab_expect "$out" json-has "deep[id=$id].detail" "wrong key|openvpn_tls_auth or openvpn_tls_crypt"
        done
    fi
    # The key never shows.
    lab_expect "$out" no-text "$(grep -m1 -x '[0-9a-f]\{32\}' "$K/ta.key")"
done

lab_case "peer-to-peer server busy with another session"
out=$LAB_TMP/p2p-first.json
deep "$out" "openvpn_host=$V" "openvpn_udp=1198" "openvpn_tcp="
openvpn_rows "$out" 1 openvpn_udp_1198
# What the busy server does depends on the age of the session it holds (seen
# here: an answer at once; an acknowledgement, the answer 1 s later; an
# acknowledgement, the answer 5 s later): the probe takes the answer, or says
# the server has our packet. Never "no answer" with a hint at keys, never a
# wrong answer.
out=$LAB_TMP/p2p-busy.json
deep "$out" "openvpn_host=$V" "openvpn_udp=1198" "openvpn_tcp="
lab_expect "$out" json-has "deep[id=openvpn_udp_1198].text" "the server answered|acknowledged, not answered in time"
lab_expect "$out" no-text "openvpn_tls_auth"
lab_expect "$out" no-text "bad_answer"
lab_expect "$out" no-text "a wrong key"
lab_log "busy peer-to-peer server: the run took $(cat "$out.time") s"

lab_case "the server's own limit of new sessions (connect-freq), hit by a second run: never the network's"
out=$LAB_TMP/freq-first.json
deep "$out" "openvpn_host=$V" "openvpn_udp=1201" "openvpn_tcp=443"
openvpn_rows "$out" 1 openvpn_udp_1201 openvpn_tcp_443
out=$LAB_TMP/freq-second.json
deep "$out" "openvpn_host=$V" "openvpn_udp=1201" "openvpn_tcp=443"
# The limit answers the reset and drops the session: never the network's.
lab_expect "$out" json-eq "findings.openvpn[0].filtered" null
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1201.*].outcome" not_confirmed
lab_expect "$out" json-has summary "or the server refused a new session \\(its own limit of new connections\\)"
lab_expect "$out" json-has answer.text "a server refusing new sessions \\(its own limit\\)"
lab_expect "$out" json-has answer.text "use OpenVPN over TCP 443 now"
lab_expect "$out" no-text "blocked"
lab_expect "$out" no-text "network lets OpenVPN"

lab_case "content filter drops OpenVPN's first packet, \"PING?\" passes; OpenVPN on the check-up server's address"
# First without the filter: the hand-over itself works.
lab_nft_ovpn ""
out=$LAB_TMP/handover.json
deep "$out" "openvpn_host=$S" "openvpn_udp=1194" "openvpn_tcp="
openvpn_rows "$out" 1 openvpn_udp_1194
# After the hand-over the datagram is addressed to $V:1194 whichever port it
# came to: the filter matches the port it was sent to, and the first byte.
lab_nft_ovpn "meta l4proto udp ct original proto-dst 1194 @th,64,8 0x38 drop"
out=$LAB_TMP/filtered-same.json
# UDP 11940 reaches the same OpenVPN server unfiltered: the address speaks
# OpenVPN, so the silence on 1194 is the filter's.
deep "$out" "openvpn_host=$S" "openvpn_udp=1194,11940" "openvpn_tcp="
lab_peer echo-udp 1194 >/dev/null || lab_fail "the echo on UDP 1194 does not pass the filter"
openvpn_rows "$out" 0 openvpn_udp_1194
lab_expect "$out" json-sub findings.openvpn "[{\"proto\":\"udp\",\"port\":1194,\"host\":\"$S\",\"answered\":false,\"tls\":null,\"certificate\":null,\"filtered\":true},{\"proto\":\"udp\",\"port\":11940,\"host\":\"$S\",\"answered\":true,\"tls\":true,\"certificate\":\"unchecked\",\"filtered\":false}]"
lab_expect "$out" json-has summary "This network filters OpenVPN on UDP 1194: the check-up's echo passed there, and the same OpenVPN server answered the handshake on UDP 11940, but not there\\."

lab_case "the same filter; OpenVPN on another address than the check-up server: not proven"
lab_nft "udp dport 1194 @th,64,8 0x38 drop"
out=$LAB_TMP/filtered-other.json
deep "$out" "openvpn_host=$V" "openvpn_udp=1194" "openvpn_tcp=443"
openvpn_rows "$out" 0 openvpn_udp_1194
openvpn_rows "$out" 1 openvpn_tcp_443
# The echo passed at the check-up server, not at the OpenVPN server: its
# port there may be dropped by that host itself. Not confirmed, never "filters".
lab_expect "$out" json-eq "findings.openvpn[0].filtered" null
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" not_confirmed
lab_expect "$out" no-text "This network filters OpenVPN"
lab_expect "$out" json-has summary "OpenVPN over UDP got no answer here while TCP 443 did: use OpenVPN over TCP 443\\."
lab_expect "$out" json-has answer.text "use OpenVPN over TCP 443 now"
lab_expect "$out" json-has answer.text "which is not confirmed to be this network's doing"

lab_case "UDP dropped, TCP 443 open: use TCP 443"
lab_nft "ip daddr $V meta l4proto udp drop"
out=$LAB_TMP/tcp443.json
deep "$out" "openvpn_host=$V"
openvpn_rows "$out" 0 openvpn_udp_1194
openvpn_rows "$out" 1 openvpn_tcp_1194 openvpn_tcp_443
lab_expect "$out" json-has summary "OpenVPN over UDP got no answer here while TCP 443 did: use OpenVPN over TCP 443\\."

lab_case "everything to the OpenVPN server dropped: the probe ends by itself"
lab_nft "ip daddr $V drop"
out=$LAB_TMP/silent.json
deep "$out" "openvpn_host=$V"
openvpn_rows "$out" 0 openvpn_udp_1194 openvpn_tcp_1194 openvpn_tcp_443
lab_expect "$out" json-eq "deep[id=openvpn_udp_1194].cause" timeout
lab_expect "$out" json-eq "deep[id=openvpn_tcp_443].cause" timeout
lab_expect "$out" json-has summary ".*name its key file in the settings.*"
lab_log "all silent: the run took $(cat "$out.time") s"
lab_nft_clear

lab_case "a CA that did not sign the server: certificate mismatch"
out=$LAB_TMP/mismatch.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/other-ca.crt" "openvpn_udp=1194" "openvpn_tcp=443"
openvpn_rows "$out" 1 openvpn_udp_1194 openvpn_tcp_443
lab_expect "$out" json-eq "findings.openvpn[0].certificate" mismatch
lab_expect "$out" json-eq "findings.openvpn[1].certificate" mismatch
lab_expect "$out" json-has "deep[id=openvpn_udp_1194].detail" "the provider's CA did not sign it"
lab_expect "$out" json-has summary "is not the provider's"
# A certificate that is not the provider's: the server's doing, never a way in.
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" refused_by_server
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].cause" certificate_mismatch
lab_expect "$out" no-text "OpenVPN works here"
# The headline follows: never a pass, never OpenVPN offered as a way in.
lab_expect "$out" json-has answer.state "^(warn|fail)$"
lab_expect "$out" json-has answer.text "sent a certificate that is not the provider's"
lab_expect "$out" no-text "will work here"
lab_expect "$out" no-text "use OpenVPN"

for row in "TLS 1.2 only|1199|TLSv1.2" "TLS 1.3|1200|TLSv1.3"; do
    IFS='|' read -r name port version <<<"$row"
    lab_case "$name server: the certificate comes, checked"
    out=$LAB_TMP/tls$port.json
    deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=$port" "openvpn_tcp="
    openvpn_rows "$out" 1 "openvpn_udp_$port"
    lab_expect "$out" json-eq "findings.openvpn[0].certificate" ok
    lab_expect "$out" json-has "deep[id=openvpn_udp_$port].detail" "$version"
done

lab_case "the client's first TLS packet lost once on UDP: sent again, the server takes it"
# The first P_CONTROL_V1 of each client port is dropped, and the port noted:
# the resent one passes, and the server's check of a new session takes it
# (it still acknowledges the server's reset).
ip netns exec "$LAB_SERVER" nft flush ruleset
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the lab's rules"
table inet lab {
    set seen { type inet_service; }
    chain input {
        type filter hook input priority 0; policy accept;
        ip daddr $V udp dport 1194 @th,64,8 0x20 udp sport @seen accept
        ip daddr $V udp dport 1194 @th,64,8 0x20 add @seen { udp sport } drop
    }
}
EOF
out=$LAB_TMP/tlslost.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp="
openvpn_rows "$out" 1 openvpn_udp_1194
lab_expect "$out" json-eq "findings.openvpn[0].certificate" ok
lab_expect "$out" json-has "deep[id=openvpn_udp_1194].text" "its certificate came through TLS in [1-9][0-9]{3} ms"
lab_nft_clear

lab_case "the network drops the client's first P_CONTROL_V1, the reset passes: the TLS exchange is cut"
# 0x20: P_CONTROL_V1 with key id 0, the first byte of a UDP payload, and the
# first after the 2-byte length on TCP.
lab_nft "ip daddr $V udp dport 1194 @th,64,8 0x20 drop
ip daddr $V tcp dport 1194 @ih,16,8 0x20 drop"
out=$LAB_TMP/tlscut.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt"
openvpn_rows "$out" 0 openvpn_udp_1194 openvpn_tcp_1194
openvpn_rows "$out" 1 openvpn_tcp_443
for i in 0 1; do
    lab_expect "$out" json-eq "findings.openvpn[$i].answered" true
    lab_expect "$out" json-eq "findings.openvpn[$i].tls" false
    lab_expect "$out" json-eq "findings.openvpn[$i].certificate" null
    # A server at its limit of new sessions does the same (the connect-freq
    # case): an answered reset, then silence, proves no filter.
    lab_expect "$out" json-eq "findings.openvpn[$i].filtered" null
done
lab_expect "$out" json-eq "findings.openvpn[2].tls" true
lab_expect "$out" json-has summary "On UDP 1194 and TCP 1194 the OpenVPN server at $(lab_re "$V") answered our first packet, but nothing came back for the TLS packets that followed: the network may cut"
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" not_confirmed
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on TCP 1194.*].outcome" not_confirmed
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on TCP 443.*].outcome" works
lab_expect "$out" no-text "OpenVPN works here"
lab_expect "$out" json-has answer.text "The VPN works here with OpenVPN over TCP 443: use OpenVPN over TCP 443 now"
lab_expect "$out" json-has answer.text "the server answered the first packet, then nothing came back, which is not confirmed"
lab_log "TLS cut: the run took $(cat "$out.time") s"
lab_nft_clear

lab_case "a relay passes the reset and the server's first TLS packet, then drops: no way in, nothing proven"
# The server's side of the flow: its reset and one packet more leave, nothing after.
ip netns exec "$LAB_SERVER" sysctl -qw net.netfilter.nf_conntrack_acct=1
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the relay's rule"
table inet labrelay {
    chain output {
        type filter hook output priority 0; policy accept;
        ip saddr $V udp sport 1194 ct reply packets > 2 drop
    }
}
EOF
out=$LAB_TMP/relay.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp=443"
ip netns exec "$LAB_SERVER" nft delete table inet labrelay
lab_expect "$out" json-eq "findings.openvpn[0].answered" true
lab_expect "$out" json-eq "findings.openvpn[0].certificate" null
lab_expect "$out" json-eq "findings.openvpn[0].filtered" null
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" not_confirmed
lab_expect "$out" no-text "OpenVPN works here"
lab_expect "$out" json-has answer.text "use OpenVPN over TCP 443 now"
lab_expect "$out" json-has answer.text "OpenVPN over UDP 1194: the server answered the first packet, then nothing came back"

lab_case "the port closes after the reset was answered (port unreachable, a TCP reset): answered, then ended"
lab_nft "ip daddr $V udp dport 1194 @th,64,8 0x20 reject
ip daddr $V tcp dport 1194 @ih,16,8 0x20 reject with tcp reset"
out=$LAB_TMP/closed-after.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp=1194"
for i in 0 1; do
    lab_expect "$out" json-eq "findings.openvpn[$i].answered" true
    lab_expect "$out" json-eq "findings.openvpn[$i].tls" false
done
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" not_confirmed
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on TCP 1194.*].evidence" answered
lab_expect "$out" no-text "The deep check ended before"
lab_expect "$out" no-text "did not finish before the deep check ended"
lab_nft_clear

lab_case "this PC's own filter refuses OpenVPN's TLS packets (EPERM): not sent, never a way in"
lab_nft_client "ip daddr $V udp dport 1194 @th,64,8 0x20 drop"
out=$LAB_TMP/eperm.json
deep "$out" "openvpn_host=$V" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp="
lab_nft_client_clear
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" not_sent
lab_expect "$out" json-has answer.text "refused to send OpenVPN over UDP 1194"
lab_expect "$out" no-text "OpenVPN works here"
lab_expect "$out" no-text "OpenVPN over UDP 1194 is blocked"

lab_case "a key file that is not a key: one error row, the rest goes on"
printf 'not a key\n' >"$LAB_TMP/broken.key"
out=$LAB_TMP/badkey.json
deep "$out" "openvpn_host=$V" "openvpn_tls_auth=$LAB_TMP/broken.key"
lab_expect "$out" json-eq "deep[id=openvpn_key].state" 0
lab_expect "$out" json-eq "deep[id=openvpn_key].cause" error
lab_expect "$out" json-eq findings.openvpn null

lab_case "no OpenVPN server set: the handshake is not tried, nothing red, nothing filtered"
# The check-up server's responder holds its echo ports: nothing there speaks
# OpenVPN, and that proves nothing about the network.
out=$LAB_TMP/unset.json
deep "$out"
lab_expect "$out" json-eq findings.openvpn null
lab_expect "$out" json-absent "deep[id=openvpn_udp_1194]"
lab_expect "$out" no-text '"filtered": true'

lab_case "a digest the check cannot sign with: an error row naming it, no network finding"
out=$LAB_TMP/baddigest.json
deep "$out" "openvpn_host=$V" "openvpn_tls_auth=$K/ta.key" "openvpn_auth=SHA3-999"
lab_expect "$out" json-eq "deep[id=settings].state" 0
lab_expect "$out" json-has "deep[id=settings].text" "openvpn_auth \"SHA3-999\""
lab_expect "$out" json-eq "deep[id=openvpn_settings].cause" error
lab_expect "$out" json-eq findings.openvpn null
lab_expect "$out" no-text "filters OpenVPN"

# --- tls-crypt-v2, larger tls-auth digests, the provider's profile -------------------

# secrets_absent OUT: no line of any key file shows on stdout, stderr or in
# the report (a line of each key, base64 or hex, stands for the whole key).
secrets_absent()
{
    local out=$1 file line
    for file in ta.key v2client.key v2server.key; do
        line=$(grep -v -e '^#' -e '^-----' "$K/$file" | sed -n 2p)
        [ -n "$line" ] || lab_abort "no key line in $file"
        lab_expect "$out" no-text "$line"
        if grep -qF -- "$line" "$out.err"; then lab_fail "a line of $file on stderr"; fi
        if [ -f "$out.rtf" ] && grep -qF -- "$line" "$out.rtf"; then
            lab_fail "a line of $file in the report"
        fi
    done
}

# deep_profile OUT PROFILE [KEY=VALUE...]: one check-up with --profile.
deep_profile()
{
    local out=$1 profile=$2
    shift 2
    lab_deep_settings "$out.ini" "$@"
    lab_checkup "$out" --config "$out.ini" --deep --server "$S" --server-ip "$S" --ntp-host "$S" \
        --report "$out.rtf" --profile "$profile"
}

lab_case "tls-crypt-v2 with the client's key, UDP and TCP"
out=$LAB_TMP/v2.json
deep "$out" "openvpn_host=$V" "openvpn_tls_crypt_v2=$K/v2client.key" "openvpn_udp=2194" \
    "openvpn_tcp=2194"
openvpn_rows "$out" 1 openvpn_udp_2194 openvpn_tcp_2194
lab_expect "$out" json-has "deep[id=openvpn_udp_2194].text" "tls-crypt-v2"
lab_expect "$out" json-eq "findings.openvpn[0].tls" true
lab_expect "$out" json-eq "findings.openvpn[1].tls" true
secrets_absent "$out"

lab_case "tls-crypt-v2 with another server's client key: silence, no answer taken"
out=$LAB_TMP/v2-other.json
# A client key the server did not wrap: it drops the reset without a word.
openvpn --genkey tls-crypt-v2-server "$LAB_TMP/v2other-server.key" >/dev/null 2>&1 &&
    openvpn --tls-crypt-v2 "$LAB_TMP/v2other-server.key" --genkey tls-crypt-v2-client \
        "$LAB_TMP/v2other-client.key" >/dev/null 2>&1 && chmod 644 "$LAB_TMP"/v2other-* ||
    lab_abort "cannot make a second tls-crypt-v2 key"
deep "$out" "openvpn_host=$V" "openvpn_tls_crypt_v2=$LAB_TMP/v2other-client.key" \
    "openvpn_udp=2194" "openvpn_tcp="
openvpn_rows "$out" 0 openvpn_udp_2194
lab_expect "$out" json-eq "deep[id=openvpn_udp_2194].cause" timeout

for row in "SHA512|2195|1" "SHA384|2196|1" "SHA256|2195|0"; do
    IFS='|' read -r digest port want <<<"$row"
    lab_case "tls-auth with auth $digest against the server on UDP $port"
    out=$LAB_TMP/auth$digest-$port.json
    deep "$out" "openvpn_host=$V" "openvpn_tls_auth=$K/ta.key" "openvpn_key_direction=1" \
        "openvpn_auth=$digest" "openvpn_udp=$port" "openvpn_tcp="
    openvpn_rows "$out" "$want" "openvpn_udp_$port"
    secrets_absent "$out"
done

lab_case "a tls-crypt-v2 server key where the client's key belongs: a settings error row"
out=$LAB_TMP/v2server-given.json
deep "$out" "openvpn_host=$V" "openvpn_tls_crypt_v2=$K/v2server.key" "openvpn_udp=2194" \
    "openvpn_tcp="
lab_expect "$out" json-eq "deep[id=settings].state" 0
lab_expect "$out" json-has "deep[id=settings].text" "openvpn_tls_crypt_v2"
lab_expect "$out" json-has "deep[id=settings].detail" "tls-crypt-v2 server key.*client's own key"
lab_expect "$out" json-eq "deep[id=openvpn_settings].cause" error
lab_expect "$out" json-eq findings.openvpn null
lab_expect "$out" no-text "filters OpenVPN"
secrets_absent "$out"

lab_case "a tls-crypt-v2 client key given as openvpn_tls_crypt: a settings error row"
out=$LAB_TMP/v2client-as-crypt.json
deep "$out" "openvpn_host=$V" "openvpn_tls_crypt=$K/v2client.key" "openvpn_udp=2194" "openvpn_tcp="
lab_expect "$out" json-has "deep[id=settings].detail" "tls-crypt-v2 client key.*openvpn_tls_crypt_v2"
lab_expect "$out" json-eq findings.openvpn null
secrets_absent "$out"

# A provider's profile: inline CA and tls-auth key, key-direction and auth
# only here; a line the check cannot honour; the tunnel's own options.
provider="$LAB_TMP/provider.ovpn"
{
    printf 'client\ndev tun\nproto udp\nremote %s 1196\nnobind\npersist-key\npersist-tun\n' "$V"
    printf 'verb 3\ncipher AES-256-GCM\nremote-cert-tls server\nkey-direction 1\nauth SHA256\n'
    printf 'tls-cipher TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384\n'
    printf '<ca>\n'; cat "$K/ca.crt"; printf '</ca>\n'
    printf '<tls-auth>\n'; cat "$K/ta.key"; printf '</tls-auth>\n'
} >"$provider"
chmod 644 "$provider"

lab_case "the provider's .ovpn given with --profile: its server, key and digest"
out=$LAB_TMP/profile.json
deep_profile "$out" "$provider"
openvpn_rows "$out" 1 openvpn_udp_1196
lab_expect "$out" json-has "deep[id=openvpn_udp_1196].text" "\(tls-auth\) over UDP 1196 to $(lab_re "$V")"
lab_expect "$out" json-eq "findings.openvpn[0].tls" true
lab_expect "$out" json-eq "findings.openvpn[0].certificate" ok
lab_expect "$out" json-eq "deep[id=openvpn_profile_note].state" 3
lab_expect "$out" json-has "deep[id=openvpn_profile_note].text" "line 13 \(tls-cipher\)"
lab_expect "$out" json-absent "deep[id=openvpn_tcp_443]"
lab_expect "$out" no-text "nobind"
secrets_absent "$out"

lab_case "the same profile with a CA that did not sign the server: certificate mismatch"
stranger="$LAB_TMP/stranger-ca.ovpn"
sed -e '/^<ca>$/,/^<\/ca>$/d' "$provider" >"$stranger"
{ printf '<ca>\n'; cat "$K/other-ca.crt"; printf '</ca>\n'; } >>"$stranger"
chmod 644 "$stranger"
out=$LAB_TMP/profile-stranger.json
deep_profile "$out" "$stranger"
lab_expect "$out" json-eq "findings.openvpn[0].tls" true
lab_expect "$out" json-eq "findings.openvpn[0].certificate" mismatch
lab_expect "$out" json-has summary "is not the provider's"
lab_expect "$out" no-text "OpenVPN works here"
secrets_absent "$out"

lab_case "the same profile from [DEEPCHECK] profile=; a key there overrides the profile's"
out=$LAB_TMP/profile-ini.json
deep "$out" "profile=$provider" "openvpn_auth=SHA1"
# The server signs with SHA256: the settings' SHA1 wins, and gets silence.
openvpn_rows "$out" 0 openvpn_udp_1196
lab_expect "$out" json-eq "deep[id=openvpn_udp_1196].cause" timeout
out=$LAB_TMP/profile-ini-ok.json
deep "$out" "profile=$provider"
openvpn_rows "$out" 1 openvpn_udp_1196

lab_case "the provider's profile named as openvpn_tls_auth: its key, with its own key-direction and auth"
# The settings name the server; the profile gives the key, and with it its
# key-direction 1 and SHA256, which the server's tls-auth needs.
out=$LAB_TMP/profile-as-key.json
deep "$out" "openvpn_host=$V" "openvpn_tls_auth=$provider" "openvpn_udp=1196" "openvpn_tcp="
openvpn_rows "$out" 1 openvpn_udp_1196
lab_expect "$out" json-has "deep[id=openvpn_udp_1196].text" "\(tls-auth\) over UDP 1196"
lab_expect "$out" json-eq "findings.openvpn[0].tls" true
secrets_absent "$out"

lab_case "a profile with two remotes, one dead: the live one answers, the dead one is not blamed on the network"
twice="$LAB_TMP/two-remotes.ovpn"
printf 'client\ndev tun\nremote %s 1194 udp\nremote 198.51.100.99 1194 udp\n' "$V" >"$twice"
chmod 644 "$twice"
out=$LAB_TMP/two-remotes.json
deep_profile "$out" "$twice"
lab_peer echo-udp 1194 >/dev/null || lab_fail "the echo on UDP 1194 does not pass"
openvpn_rows "$out" 1 openvpn_udp_1194
openvpn_rows "$out" 0 openvpn_udp_1194_2
lab_expect "$out" json-has "deep[id=openvpn_udp_1194_2].text" "to 198\.51\.100\.99"
lab_expect "$out" json-eq "findings.openvpn[0].answered" true
lab_expect "$out" json-eq "findings.openvpn[1].answered" false
lab_expect "$out" json-eq "findings.openvpn[1].filtered" null
lab_expect "$out" no-text "filters OpenVPN"
lab_expect "$out" json-has summary "OpenVPN works here: the OpenVPN server at $(lab_re "$V") answered on UDP 1194\."
lab_expect "$out" json-has summary "The OpenVPN server at 198\.51\.100\.99 did not answer on UDP 1194\."
# A dead server's silence proves nothing about the network.
lab_expect "$out" json-eq "ways[text~.*198\.51\.100\.99 on UDP 1194.*].outcome" not_confirmed
lab_expect "$out" json-eq "ways[text~.*$(lab_re "$V") on UDP 1194.*].outcome" works
lab_expect "$out" no-text "name its key file"

lab_case "a profile of <connection> blocks, each remote with its own proto and port"
blocks="$LAB_TMP/connections.ovpn"
{
    printf 'client\ndev tun\nproto udp\nremote-cert-tls server\n'
    printf '<connection>\nremote %s 1194\nexplicit-exit-notify 2\n</connection>\n' "$V"
    printf '<connection>\nremote %s 443 tcp-client\nconnect-timeout 10\n</connection>\n' "$V"
    printf '<ca>\n'; cat "$K/ca.crt"; printf '</ca>\n'
} >"$blocks"
chmod 644 "$blocks"
out=$LAB_TMP/connections.json
deep_profile "$out" "$blocks"
openvpn_rows "$out" 1 openvpn_udp_1194 openvpn_tcp_443
lab_expect "$out" json-absent "deep[id=openvpn_tcp_1194]"
lab_expect "$out" json-absent "deep[id=openvpn_profile_note]"
lab_expect "$out" json-eq "findings.openvpn[1].certificate" ok
lab_expect "$out" json-has summary "OpenVPN works here: the OpenVPN server at $(lab_re "$V") answered on UDP 1194 and TCP 443\\."
lab_expect "$out" no-text "names no server"

# multi_expect OUT PROTO PORT ID CAUSE: on PROTO PORT the first address of
# multi.lab.test (row ID) ended with CAUSE and gave way to the second, which
# answered (row ID_2), and the summary says so.
multi_expect()
{
    local out=$1 proto=$2 port=$3 id=$4 cause=$5 label
    label="$(echo "$proto" | tr a-z A-Z) $port"
    openvpn_rows "$out" 0 "$id"
    openvpn_rows "$out" 1 "${id}_2"
    lab_expect "$out" json-has "deep[id=$id].text" "over $label to $(lab_re "$W1"):"
    lab_expect "$out" json-eq "deep[id=$id].cause" "$cause"
    lab_expect "$out" json-has "deep[id=$id].detail" "The check went on to the next address of multi\\.lab\\.test, $(lab_re "$W2"), as an OpenVPN client does\\."
    lab_expect "$out" json-has "deep[id=${id}_2].text" "over $label to $(lab_re "$W2"): the server answered"
    lab_expect "$out" json-has summary "On $label the addresses of multi\\.lab\\.test were tried one after another, as an OpenVPN client tries them: $(lab_re "$W1") did not answer, then $(lab_re "$W2") answered\\."
    lab_expect "$out" json-eq "ways[text~.*$(lab_re "$W2") on $label.*].outcome" works
    lab_expect "$out" json-eq "ways[text~.*$(lab_re "$W1") on $label.*].evidence" none
}

lab_case "a name with two addresses, nothing listens at the first: tried address by address, the summary names the one that answered"
out=$LAB_TMP/multi.json
deep "$out" "openvpn_host=multi.lab.test" "openvpn_ca=$K/ca.crt" "openvpn_udp=1194" "openvpn_tcp=443"
# ICMP port unreachable and a TCP reset: the next address at once.
multi_expect "$out" udp 1194 openvpn_udp_1194 port_closed
multi_expect "$out" tcp 443 openvpn_tcp_443 refused
lab_expect "$out" json-eq "findings.openvpn[1].certificate" ok
lab_expect "$out" json-has summary "OpenVPN works here: the OpenVPN server at $(lab_re "$W2") answered on UDP 1194 and TCP 443\\."
lab_expect "$out" json-has answer.text "OpenVPN over UDP 1194 and OpenVPN over TCP 443 get through"
lab_expect "$out" no-text "blocked"
lab_expect "$out" no-text "filters OpenVPN"

lab_case "the same name from a profile, its first address dropped: the next is tried after its wait"
# The profile's first server is another, so the probe looks the name up itself.
lab_nft "ip daddr $W1 drop"
named="$LAB_TMP/multi.ovpn"
printf 'client\ndev tun\n<connection>\nremote %s 1194 tcp\n</connection>\n<connection>\nremote multi.lab.test 1194 udp\n</connection>\n' "$V" >"$named"
chmod 644 "$named"
out=$LAB_TMP/multi-dropped.json
deep_profile "$out" "$named"
lab_nft_clear
openvpn_rows "$out" 1 openvpn_tcp_1194
multi_expect "$out" udp 1194 openvpn_udp_1194 timeout
lab_expect "$out" json-has "deep[id=openvpn_udp_1194].detail" "No answer within 2 s"
# The second address's time is its own, from its own first packet.
lab_expect "$out" json-has "deep[id=openvpn_udp_1194_2].text" "the server answered in [0-9]{1,3} ms"
lab_expect "$out" no-text "blocked"
lab_expect "$out" no-text "filters OpenVPN"
lab_log "a name's first address dropped: the run took $(cat "$out.time") s"

lab_finish
