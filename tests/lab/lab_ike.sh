#!/usr/bin/env bash
# The deep check's IPsec probe against a real IKEv2 gateway (strongSwan's
# charon) in the server namespace: the plain path, a NAT in the way, UDP 500
# filtered, IP fragments dropped, a gateway that allows one group only (near,
# and 1.9 s away), the gateway's cookie, and no gateway at all.
. "$(dirname "$0")/lib.sh"

CHARON=/usr/lib/ipsec/charon
lab_require "$CHARON" swanctl nft

lab_up
lab_nat_up
S=$LAB_SERVER_IP
VICI="unix://$LAB_TMP/charon.vici"
# The responder serves the check-up's other echoes; UDP 500 and 4500 are the
# gateway's.
lab_start_responder --udp 80,1194 --tcp 80,443,1194

# config FILE IPSEC_HOST: the check-up and its deep check, against the lab's server.
config()
{
    lab_deep_settings "$1" enabled=1 "host=$S" echo_port=1194 "ipsec_host=$2"
}
CONFIG=$LAB_TMP/deep.INI
config "$CONFIG" "$S"

# charon_conf COOKIE_THRESHOLD_IP BLOCK_THRESHOLD: the daemon's settings ("-"
# keeps charon's own default). Its own control socket; no routes, no other
# plugins than a PSK gateway needs.
charon_conf()
{
    local limits=""
    [ "$1" = - ] || limits+="    cookie_threshold_ip = $1"$'\n'
    [ "$2" = - ] || limits+="    block_threshold = $2"$'\n'
    cat >"$LAB_TMP/strongswan.conf" <<EOF
charon {
    load = random nonce aes sha1 sha2 hmac kdf gmp openssl pem pkcs1 x509 pubkey kernel-netlink socket-default vici
    install_routes = no
    install_virtual_ip = no
$limits
    plugins {
        vici {
            socket = $VICI
        }
    }
    filelog {
        lab {
            path = $LAB_TMP/charon-file.log
            default = 1
            ike = 2
            net = 2
        }
    }
}
EOF
}

# gateway_conf PROPOSALS...: one IKEv2 connection with a pre-shared key, for
# any peer (or only for the peers in $GATEWAY_PEERS).
gateway_conf()
{
    local proposals
    proposals=$(
        IFS=,
        echo "$*"
    )
    cat >"$LAB_TMP/swanctl.conf" <<EOF
connections {
    lab {
        version = 2
        proposals = $proposals
        remote_addrs = ${GATEWAY_PEERS:-%any}
        local {
            auth = psk
            id = gateway.lab.test
        }
        remote {
            auth = psk
        }
        children {
            lab {
                local_ts = 0.0.0.0/0
            }
        }
    }
}
secrets {
    ike-lab {
        secret = lab-only-pre-shared-key
    }
}
EOF
    ip netns exec "$LAB_SERVER" swanctl --load-all --file "$LAB_TMP/swanctl.conf" \
        --uri "$VICI" >"$LAB_TMP/swanctl.log" 2>&1 ||
        lab_abort "swanctl does not load the lab's connection: $(cat "$LAB_TMP/swanctl.log")"
}

DEFAULT_PROPOSALS="aes128-aes256-sha256-sha384-modp2048-ecp256-ecp384 aes128gcm16-aes256gcm16-prfsha256-prfsha384-modp2048-ecp256-ecp384"

# start_charon COOKIE_THRESHOLD_IP BLOCK_THRESHOLD: charon in the foreground
# of the server namespace, with a /run of its own for its pid file, so other
# labs' daemons do not collide with it.
start_charon()
{
    charon_conf "$1" "$2"
    lab_start charon env STRONGSWAN_CONF="$LAB_TMP/strongswan.conf" \
        unshare --mount --propagation private \
        sh -c 'mount -t tmpfs -o size=1m lab-run /run && exec "$0"' "$CHARON"
    local deadline=$((SECONDS + 15))
    until ip netns exec "$LAB_SERVER" swanctl --stats --uri "$VICI" >/dev/null 2>&1; do
        if ! lab_running charon || [ "$SECONDS" -ge "$deadline" ]; then
            cat "$LAB_TMP/charon.log" "$LAB_TMP/charon-file.log" >&2 2>/dev/null
            lab_abort "charon did not come up (its log is above)"
        fi
        sleep 0.2
    done
    # shellcheck disable=SC2086
    gateway_conf $DEFAULT_PROPOSALS
}

# ike_check NAMESPACE OUT: a check-up with the deep check by vpncheckup-cli
# from a client namespace; JSON in OUT (validated), its wall time in OUT.time.
ike_check()
{
    local ns=$1 out=$2 start end rc
    start=$(date +%s.%N)
    ip netns exec "$ns" env LC_ALL=C LANG=C TZ=UTC QT_QPA_PLATFORM=offscreen \
        timeout -k 5 120 "$VPNCHECKUP_BIN_DIR/vpncheckup-cli" --json --config "$CONFIG" --deep \
        --app-name "$LAB_APP" --server "$S" --server-ip "$S" --ntp-host "$S" \
        >"$out" 2>"$out.err"
    rc=$?
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }' >"$out.time"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 1 ] || [ "$rc" -eq 3 ] ||
        lab_fail "vpncheckup-cli exited with $rc: $(head -c 2000 "$out.err")"
    if ! "$LAB_PYTHON" -c 'import json, sys; json.load(open(sys.argv[1]))' "$out" 2>/dev/null; then
        lab_fail "vpncheckup-cli gave no JSON document"
        LAB_NO_OUTPUT=1
    else
        LAB_NO_OUTPUT=0
        lab_validate "$out"
    fi
    if [ -n "${VPNCHECKUP_LAB_VERBOSE:-}" ]; then
        "$LAB_PYTHON" "$LAB_DIR/check.py" "$out" show >&2
        echo "    took $(cat "$out.time") s" >&2
    fi
}

# expect_row OUT ID STATE [REGEX]: the deep row ID has this state (and a
# whole text that REGEX matches).
expect_row()
{
    lab_expect "$1" json-eq "deep[id=$2].state" "$3"
    [ $# -lt 4 ] || lab_expect "$1" json-has "deep[id=$2].text" "^$4\$"
}

# server_nft RULES: the server namespace's firewall: RULES in a chain that
# sees packets before the kernel reassembles IP fragments. Besides, the
# check-up's own short echoes to UDP 500 and 4500 go to the responder, so the
# check-up does not wait for them; IKE messages are longer and reach charon.
server_nft()
{
    ip netns exec "$LAB_SERVER" nft flush ruleset
    ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the lab's rules"
table ip lab {
    chain prerouting {
        type filter hook prerouting priority -450; policy accept;
$1
    }
    chain echoes {
        type nat hook prerouting priority -100; policy accept;
        ip daddr $S udp dport { 500, 4500 } udp length < 64 dnat to $S:1194
    }
}
EOF
}

start_charon 1000 1000
server_nft ""

# VPNCHECKUP_IKE_CAPTURE=FILE: first records one exchange for the codec's
# fixture, through a relay on the client's loopback.
if [ -n "${VPNCHECKUP_IKE_CAPTURE:-}" ]; then
    ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" "$LAB_DIR/ike_capture.py" "$S" \
        "$VPNCHECKUP_IKE_CAPTURE" &
    capture=$!
    sleep 0.5
    config "$CONFIG" 127.0.0.1
    ike_check "$LAB_CLIENT" "$LAB_TMP/capture.json"
    wait "$capture" || lab_abort "no exchange captured"
    config "$CONFIG" "$S"
fi

lab_case "plain path: answers on 500 and 4500, no NAT, large messages pass"
out=$LAB_TMP/plain.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1 "IKE on UDP 500: the IPSec gateway $(lab_re "$S") answers \\(.*group 14.*\\)"
expect_row "$out" ike_udp4500 1 "IKE on UDP 4500 \\(NAT traversal\\): the IPSec gateway .* answers .*"
expect_row "$out" ike_nat 1 "NAT detection: no NAT between this PC and the IPSec gateway"
expect_row "$out" ike_large 1 "Large IKE message \\(3000 bytes, in IP fragments\\) on UDP (500|4500 \\(NAT traversal\\)): answered"
lab_expect "$out" json-eq findings.ike '{"udp500": true, "udp4500": true, "nat": false, "gateway_behind_nat": false, "large_message": true, "ike_fragmentation": true, "group": 14}'
lab_expect "$out" json-has summary "^IPSec: the gateway answers on UDP 500 and 4500; no NAT is in the way; large IKE messages pass\\.$"
lab_expect "$out" json-eq "ways[port=500].outcome" works
lab_expect "$out" json-eq "ways[port=4500].outcome" works
lab_expect "$out" json-eq "ways[port=500].evidence" handshake

lab_case "a NAT between client and gateway: detected, IPSec will use 4500"
out=$LAB_TMP/nat.json
ike_check "$LAB_NATCLIENT" "$out"
expect_row "$out" ike_udp500 1
expect_row "$out" ike_udp4500 1
expect_row "$out" ike_nat 1 "NAT detection: a NAT is between this PC and the IPSec gateway; IPSec will use UDP 4500 \\(NAT traversal\\)"
lab_expect "$out" json-has "deep[id=ike_nat].detail" "on UDP 500\\)"
lab_expect "$out" json-eq findings.ike.nat true
lab_expect "$out" json-eq findings.ike.gateway_behind_nat false
lab_expect "$out" json-eq findings.ike.large_message true
lab_expect "$out" json-has summary "a NAT is in the way, so IPSec will use UDP 4500"

lab_case "IKE on UDP 500 dropped, 4500 passes: the large message goes to 4500"
server_nft "udp dport 500 udp length >= 64 drop"
out=$LAB_TMP/drop500.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 0
lab_expect "$out" json-eq "deep[id=ike_udp500].cause" timeout
expect_row "$out" ike_udp4500 1
expect_row "$out" ike_large 1 "Large IKE message \\(3000 bytes, in IP fragments\\) on UDP 4500 \\(NAT traversal\\): answered"
lab_expect "$out" json-eq findings.ike '{"udp500": false, "udp4500": true, "nat": false, "gateway_behind_nat": false, "large_message": true, "ike_fragmentation": true, "group": 14}'
lab_expect "$out" json-has summary "answers on UDP 4500 only; UDP 500 gets no answer"
# The same gateway answered on 4500: the silence on 500 is the path's.
lab_expect "$out" json-eq "ways[port=500].outcome" blocked
lab_expect "$out" json-eq "ways[port=4500].outcome" works

lab_case "IP fragments dropped before reassembly: large messages get no answer"
server_nft "ip frag-off & 0x3fff != 0 drop"
out=$LAB_TMP/nofrag.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1
expect_row "$out" ike_udp4500 1
expect_row "$out" ike_large 0 "Large IKE message \\(3000 bytes, in IP fragments\\) on UDP (500|4500 \\(NAT traversal\\)): no answer, the IP fragments are lost on the way"
lab_expect "$out" json-eq "deep[id=ike_large].cause" timeout
lab_expect "$out" json-eq findings.ike.large_message false
lab_expect "$out" json-eq findings.ike.ike_fragmentation true
lab_expect "$out" json-eq "ways[port=500].outcome" too_large
lab_expect "$out" json-has summary "large IKE messages are dropped on the way: turn on IKE fragmentation in the client \\(the gateway supports it\\), or use a pre-shared key\\.$"
server_nft ""

lab_case "a gateway that allows group 19 only: one retry with that group"
gateway_conf aes128-sha256-ecp256 aes128gcm16-prfsha256-ecp256
out=$LAB_TMP/group19.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1 ".*answers \\(.*group 19 \\(ECP 256\\)\\)"
expect_row "$out" ike_udp4500 1 ".*answers \\(.*group 19 \\(ECP 256\\)\\)"
lab_expect "$out" json-has "deep[id=ike_udp500].detail" "after the gateway asked for group 19"
lab_expect "$out" json-eq findings.ike.group 19
lab_expect "$out" json-eq findings.ike.large_message true

lab_case "a gateway whose algorithms the check does not offer: NO_PROPOSAL_CHOSEN still proves it"
gateway_conf 3des-sha1-modp1024
out=$LAB_TMP/noproposal.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1 ".*an IPSec gateway answers at .*, but refuses the check's offer \\(NO_PROPOSAL_CHOSEN.*\\)"
lab_expect "$out" json-eq findings.ike '{"udp500": true, "udp4500": true, "nat": null, "gateway_behind_nat": null, "large_message": true, "ike_fragmentation": null, "group": null}'
lab_expect "$out" json-has summary "refused this offer \\(NO_PROPOSAL_CHOSEN\\): the path is open"
lab_expect "$out" json-eq "ways[port=500].outcome" works
# shellcheck disable=SC2086
gateway_conf $DEFAULT_PROPOSALS

lab_case "IKE dropped on 500 and 4500 while the short echoes pass: not confirmed, a filter by content or no gateway"
server_nft "udp dport { 500, 4500 } udp length >= 64 drop"
out=$LAB_TMP/silent.json
ike_check "$LAB_CLIENT" "$out"
lab_expect "$out" json-eq "deep[id=ike_udp500].cause" timeout
lab_expect "$out" json-eq "deep[id=ike_udp4500].cause" timeout
lab_expect "$out" json-absent "deep[id=ike_nat]"
lab_expect "$out" json-absent "deep[id=ike_large]"
lab_expect "$out" json-eq findings.ike '{"udp500": false, "udp4500": false, "nat": null, "gateway_behind_nat": null, "large_message": null, "ike_fragmentation": null, "group": null}'
lab_expect "$out" json-has summary "no IPSec gateway answers at $(lab_re "$S") on UDP 500 or 4500, although the check-up's echo on UDP 500 passed: the network may filter IKE by its content"
# An echo that passed to the gateway's address shows the ports open, not
# that IKE is filtered: a host that speaks no IKE is silent as well.
lab_expect "$out" json-eq "ways[port=500].outcome" not_confirmed
lab_expect "$out" json-eq "ways[port=4500].outcome" not_confirmed
lab_expect "$out" json-has answer.text "IPSec got no answer from its server, which is not confirmed"
lab_expect "$out" json-eq answer.state warn
server_nft ""

lab_case "a gateway 1.9 s away that takes one group: its answer after the resend counts on UDP 500"
gateway_conf aes128-sha256-ecp256 aes128gcm16-prfsha256-ecp256
# 0.95 s each way: the group question comes back after the request has gone
# out twice, and the retry's answer (3.8 s) just before the probe's last
# moment; whichever of them ends the exchange, UDP 500 has the gateway's answer.
ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" "$LAB_DIR/delay_relay.py" 127.0.0.1 "$S" 950 \
    --udp 500,4500 >"$LAB_TMP/relay.log" 2>&1 &
LAB_PIDS[relay]=$!
sleep 0.5
config "$CONFIG" 127.0.0.1
out=$LAB_TMP/slower.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1 "IKE on UDP 500: the IPSec gateway 127\\.0\\.0\\.1 answers \\(.*group 19 \\(ECP 256\\)\\)"
lab_expect "$out" json-has "deep[id=ike_udp500].detail" "group 19 \\(ECP 256\\)"
lab_expect "$out" json-eq findings.ike.udp500 true
# The deep check's way to the gateway (the check-up's own echo to UDP 500 is
# another way: it went to the server's address).
way500="ways[text~The IPSec gateway 127\\.0\\.0\\.1 on UDP 500 .*]"
lab_expect "$out" json-eq "$way500.evidence" handshake
lab_expect "$out" json-eq "$way500.outcome" works
lab_expect "$out" no-text "UDP 500 gets no answer"
lab_expect "$out" no-text "the IP fragments are lost"
lab_stop relay
config "$CONFIG" "$S"
# shellcheck disable=SC2086
gateway_conf $DEFAULT_PROPOSALS

lab_case "the gateway demands a cookie: one resend with it"
lab_stop charon
start_charon 1 1000
# The first check-up leaves half-open connections behind (as a real one
# does); from then on the gateway wants a cookie from this address.
ike_check "$LAB_CLIENT" "$LAB_TMP/cookie-first.json"
out=$LAB_TMP/cookie.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1
expect_row "$out" ike_udp4500 1
lab_expect "$out" json-has "deep[id=ike_udp500].detail" "after resending with the gateway's cookie"
lab_expect "$out" json-has "deep[id=ike_udp4500].detail" "after resending with the gateway's cookie"
lab_expect "$out" json-eq findings.ike.group 14

lab_case "a gateway with a connection for another peer only: NO_PROPOSAL_CHOSEN, no algorithm blamed"
GATEWAY_PEERS=192.0.2.99
# shellcheck disable=SC2086
gateway_conf $DEFAULT_PROPOSALS
unset GATEWAY_PEERS
out=$LAB_TMP/otherpeer.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1 ".*refuses the check's offer \\(NO_PROPOSAL_CHOSEN: it may need other algorithms, IKEv1, or a connection set up for this client\\)"
lab_expect "$out" json-eq findings.ike.udp500 true
lab_expect "$out" no-text "allows none of"
# shellcheck disable=SC2086
gateway_conf $DEFAULT_PROPOSALS

lab_case "a slow gateway (0.7 s each way) that takes one group: large messages never judged lost"
gateway_conf aes128-sha256-ecp256 aes128gcm16-prfsha256-ecp256
# A relay on the client's own loopback holds every datagram 0.7 s each way.
ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" "$LAB_DIR/delay_relay.py" 127.0.0.1 "$S" 700 \
    --udp 500,4500 >"$LAB_TMP/relay.log" 2>&1 &
LAB_PIDS[relay]=$!
sleep 0.5
config "$CONFIG" 127.0.0.1
out=$LAB_TMP/slow.json
ike_check "$LAB_CLIENT" "$out"
expect_row "$out" ike_udp500 1
lab_expect "$out" no-text '"large_message": false'
lab_expect "$out" no-text "the IP fragments are lost"
lab_stop relay
config "$CONFIG" "$S"
# shellcheck disable=SC2086
gateway_conf $DEFAULT_PROPOSALS

lab_case "three check-ups in a row against the gateway's default limits: 500 and 4500 every time"
lab_stop charon
start_charon - -
for run in 1 2 3; do
    out=$LAB_TMP/repeat$run.json
    ike_check "$LAB_CLIENT" "$out"
    lab_expect "$out" json-eq findings.ike.udp500 true
    lab_expect "$out" json-eq findings.ike.udp4500 true
done

lab_case "no gateway: the ports are closed"
lab_stop charon
out=$LAB_TMP/closed.json
ike_check "$LAB_CLIENT" "$out"
lab_expect "$out" json-eq "deep[id=ike_udp500].cause" port_closed
lab_expect "$out" json-eq "deep[id=ike_udp4500].cause" port_closed
lab_expect "$out" json-eq findings.ike.udp500 false
lab_expect "$out" json-has summary "no IPSec gateway answers .* \\(the ports are closed there\\)"

lab_finish
