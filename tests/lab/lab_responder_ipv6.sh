#!/usr/bin/env bash
# The responder on both families, as clients on a real link see it: every
# address of the server answers from itself, the probe answer names an IPv6
# client as seen, and the limits hold per IPv6 address and per /64.
. "$(dirname "$0")/lib.sh"

lab_up
S=$LAB_SERVER
C=$LAB_CLIENT
# Two /64s on the link, the server with an address in each; the client with
# five addresses in the first and one in the second.
ip -n "$S" addr add 2001:db8:24::2/64 dev "$LAB_SERVER_IF" nodad &&
    ip -n "$S" addr add 2001:db8:25::2/64 dev "$LAB_SERVER_IF" nodad &&
    for host in 10 11 12 13 14; do
        ip -n "$C" addr add "2001:db8:24::$host/64" dev "$LAB_CLIENT_IF" nodad || exit 1
    done &&
    ip -n "$C" addr add 2001:db8:25::10/64 dev "$LAB_CLIENT_IF" nodad ||
    lab_abort "cannot give the namespaces their IPv6 addresses"
lab_wait_for 5 "IPv6 on the link" ip netns exec "$C" ping -c 1 -W 1 2001:db8:25::2

ask() { ip netns exec "$C" "$LAB_PYTHON" "$LAB_DIR/responder6.py" "$@"; }
# expect WHAT GOT WANT
expect()
{
    [ "$2" = "$3" ] || lab_fail "$1: got $2, expected $3"
}
start()
{
    lab_stop responder
    lab_start responder "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" --udp 4500 --tcp 4500 "$@"
    lab_wait_for 5 "the responder" grep -q "answering on" "$LAB_TMP/responder.log"
}

lab_case "without --bind: every address of both families answers, each from itself"
start --rate 0
expect "UDP to the first IPv6 address" "$(ask udp 2001:db8:24::2 4500 2001:db8:24::10 1)" \
    '{"answers": 1}'
# The second address: an answer from the first would be dropped by the client.
expect "UDP to the second IPv6 address" "$(ask udp 2001:db8:25::2 4500 2001:db8:24::10 1)" \
    '{"answers": 1}'
expect "UDP over IPv4" "$(ask udp "$LAB_SERVER_IP" 4500 "$LAB_CLIENT_IP" 1)" '{"answers": 1}'
expect "TCP over IPv6" "$(ask tcp 2001:db8:25::2 4500 2001:db8:25::10 1)" '{"answered": 1}'
grep -q "answering on 0.0.0.0 and \[::\]: UDP 4500; TCP 4500" "$LAB_TMP/responder.log" ||
    lab_fail "start line: $(cat "$LAB_TMP/responder.log")"

lab_case "the probe answer names an IPv6 client as seen"
expect "probe" "$(ask probe 2001:db8:24::2 4500 2001:db8:24::13 |
    "$LAB_PYTHON" -c 'import json,sys; print(json.load(sys.stdin)["address"])')" \
    "2001:db8:24::13"

lab_case "UDP limit: per address, and a /64 gets four addresses' worth"
start --rate 0.01 --burst 2
total=0
for host in 10 11 12 13 14; do
    n=$(ask udp 2001:db8:24::2 4500 "2001:db8:24::$host" 3 |
        "$LAB_PYTHON" -c 'import json,sys; print(json.load(sys.stdin)["answers"])')
    total=$((total + n))
    [ "$host" = 10 ] && expect "one address" "$n" 2
done
expect "five addresses of one /64" "$total" 8
expect "an address of the other /64" "$(ask udp 2001:db8:24::2 4500 2001:db8:25::10 3)" \
    '{"answers": 2}'
expect "IPv4 beside it" "$(ask udp "$LAB_SERVER_IP" 4500 "$LAB_CLIENT_IP" 3)" '{"answers": 2}'
sleep 0.2
grep -q "rate limit: 2001:db8:24::/64 asks more than 0.04 times a second" \
    "$LAB_TMP/responder.log" || lab_fail "no rate-limit line for the /64: $(cat "$LAB_TMP/responder.log")"

lab_case "TCP limit: per address, and a /64 gets four addresses' worth"
start --max-conn-per-source 1
expect "two at once from one address" "$(ask tcp 2001:db8:24::2 4500 2001:db8:24::10 2)" \
    '{"answered": 1}'
# Held open together: four addresses of one /64 fill it; a fifth is refused.
ip netns exec "$C" "$LAB_PYTHON" - 2001:db8:24::2 4500 <<'PY' >"$LAB_TMP/tcp64.json"
import json, socket, sys, time
server, port = sys.argv[1], int(sys.argv[2])
held = []
for source in ["2001:db8:24::%d" % h for h in (10, 11, 12, 13, 14)] + ["2001:db8:25::10"]:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(3)
    s.connect((server, port))
    held.append((source, s))
time.sleep(0.3)
answered = []
for source, s in held:
    try:
        s.sendall(b"PING?\r\n")
        if s.recv(100) == b"PONG!\r\n":
            answered.append(source)
    except OSError:
        pass
print(json.dumps(answered))
PY
expect "six addresses, five in one /64" "$(cat "$LAB_TMP/tcp64.json")" \
    '["2001:db8:24::10", "2001:db8:24::11", "2001:db8:24::12", "2001:db8:24::13", "2001:db8:25::10"]'
grep -q "refused a TCP connection from 2001:db8:24::14: its /64 has the most connections" \
    "$LAB_TMP/responder.log" || lab_fail "no refusal line for the /64: $(cat "$LAB_TMP/responder.log")"

lab_finish
