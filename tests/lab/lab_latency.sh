#!/usr/bin/env bash
# Packet times over a real delay of 40 ms in each direction between the
# namespaces, so one round trip takes 80 ms.
#
# The delay comes from tc netem where the kernel has it. Where it does not
# (gVisor, some containers), delay_relay.py gives the same delay in user
# space: it listens on the seven check-up ports at the server's address and
# forwards to the responder on the server namespace's loopback, holding each
# datagram and each piece of a stream 40 ms on the way in and 40 ms on the way
# out. VPNCHECKUP_LAB_DELAY=relay picks the relay even where netem works.
. "$(dirname "$0")/lib.sh"

DELAY_MS=40
UDP_PORTS=80,1194,500,4500
TCP_PORTS=80,443,1194
# The relay is Python on a shared machine: scheduling adds a few ms on top of
# what netem would, and the bound allows for it.
MAX_MS_NETEM=95
MAX_MS_RELAY=110

lab_up
S=$LAB_SERVER_IP

netem_add()
{
    local ns=$1 dev=$2
    command -v tc >/dev/null 2>&1 || {
        echo "tc is not installed" >"$LAB_TMP/tc.err"
        return 1
    }
    ip netns exec "$ns" tc qdisc add dev "$dev" root netem delay "${DELAY_MS}ms" \
        2>"$LAB_TMP/tc.err"
}

mechanism=relay
if [ "${VPNCHECKUP_LAB_DELAY:-}" != relay ]; then
    if netem_add "$LAB_CLIENT" "$LAB_CLIENT_IF"; then
        if netem_add "$LAB_SERVER" "$LAB_SERVER_IF"; then
            mechanism=netem
        else
            ip netns exec "$LAB_CLIENT" tc qdisc del dev "$LAB_CLIENT_IF" root 2>/dev/null
        fi
    fi
fi

if [ "$mechanism" = netem ]; then
    lab_log "delay: tc netem, ${DELAY_MS} ms on each end of the veth pair"
    max_ms=$MAX_MS_NETEM
    lab_start_responder
else
    if [ "${VPNCHECKUP_LAB_DELAY:-}" = relay ]; then
        lab_log "delay: user-space relay (asked for by VPNCHECKUP_LAB_DELAY)"
    else
        lab_log "delay: user-space relay (tc netem is unavailable: $(tr '\n' ' ' <"$LAB_TMP/tc.err"))"
    fi
    max_ms=$MAX_MS_RELAY
    [ -x "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" ] ||
        lab_abort "no vpncheckup-responder in $VPNCHECKUP_BIN_DIR (build it first)"
    # The responder answers only on the server namespace's loopback; the
    # client reaches it through the relay alone.
    lab_start responder "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" --bind 127.0.0.1 --rate 0
    lab_wait_for 10 "the responder on the server's loopback" \
        ip netns exec "$LAB_SERVER" "$LAB_PYTHON" "$LAB_DIR/peer.py" 127.0.0.1 tcp 443
    lab_wait_for 5 "the responder's UDP ports on the server's loopback" \
        ip netns exec "$LAB_SERVER" "$LAB_PYTHON" "$LAB_DIR/peer.py" 127.0.0.1 echo-udp 1194
    lab_start relay "$LAB_PYTHON" "$LAB_DIR/delay_relay.py" "$S" 127.0.0.1 "$DELAY_MS" \
        --udp "$UDP_PORTS" --tcp "$TCP_PORTS"
    lab_wait_server relay 10 tcp 443
    lab_wait_for 5 "the relay's UDP ports" lab_peer echo-udp 1194
    lab_running responder || lab_abort "the responder ended at start-up: $(cat "$LAB_TMP/responder.log")"
fi

lab_case "40 ms each way ($mechanism): every passed probe reads 80 to $max_ms ms"
out=$LAB_TMP/latency.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
"$LAB_PYTHON" "$LAB_DIR/check.py" "$out" show 2>/dev/null | grep -o 'Pakettime = [0-9]* ms' |
    tr '\n' ' ' | sed 's/^/lab: packet times: /;s/ $/\n/' >&2
lab_expect "$out" line 1 "Server is reachable ($S)"
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" passed; done
for port in 80 443 1194; do lab_expect_tcp "$out" "$S" "$port" passed; done
lab_expect "$out" pakettime 80 "$max_ms" 7
lab_expect_verdicts "$out" yes yes yes

lab_finish
