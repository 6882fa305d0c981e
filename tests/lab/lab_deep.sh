#!/usr/bin/env bash
# The deep check against the real responder, and why a probe failed, with
# real firewall rules (nftables, iptables-nft) and link MTUs in the lab:
# a port closed by ICMP, a refused and a dropped connection, a filter that
# resets a connection once it sees the request, packet loss, dropped IP
# fragments and a smaller MTU on the way.
. "$(dirname "$0")/lib.sh"

lab_up
lab_start_responder
S=$LAB_SERVER_IP
SRE=$(lab_re "$S")

CONFIG=$LAB_TMP/deep.INI
lab_deep_settings "$CONFIG" enabled=1 "host=$S" echo_port=1194

# deep_checkup OUT: a check-up with the deep check, from the client namespace.
deep_checkup()
{
    lab_checkup "$1" --config "$CONFIG" --deep --server "$S" --server-ip "$S" --ntp-host "$S"
}

# deep_nft BODY: replaces the server namespace's firewall with one table
# holding BODY (whole chains, so a case can hook where it needs to).
deep_nft()
{
    lab_require nft
    ip netns exec "$LAB_SERVER" nft flush ruleset
    ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the case's rules"
table inet labdeep {
$1
}
EOF
}

udp_row() { echo "results[text~UDP Connection to $SRE Port $1( .*)?]"; }
tcp_row() { echo "results[text~TCP Connection to $SRE Port $1( .*)?]"; }

lab_case "open network: every echo back, full size, fragments pass"
out=$LAB_TMP/open.json
deep_checkup "$out"
lab_expect_udp "$out" "$S" 1194 passed
for id in loss udp_sizes fragments; do lab_expect "$out" json-eq "deep[id=$id].state" 1; done
lab_expect "$out" json-range findings.loss_percent 0 5
lab_expect "$out" json-range findings.rtt_median_ms 0 100
lab_expect "$out" json-range findings.rtt_spread_ms 0 100
lab_expect "$out" json-eq findings.largest_udp_bytes 1472
lab_expect "$out" json-eq findings.fragments_pass true
lab_expect "$out" json-eq "$(udp_row 1194).cause" null

lab_case "UDP 1194 rejected with ICMP port unreachable: port closed"
deep_nft "    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 1194 reject with icmpx port-unreachable
    }"
out=$LAB_TMP/udp-closed.json
deep_checkup "$out"
lab_expect_udp "$out" "$S" 1194 failed
lab_expect "$out" json-eq "$(udp_row 1194).cause" port_closed
lab_expect "$out" json-eq "$(udp_row 500).cause" null
for id in loss udp_sizes fragments; do lab_expect "$out" json-eq "deep[id=$id].cause" port_closed; done
lab_expect "$out" json-eq findings.loss_percent null
lab_expect "$out" json-eq findings.largest_udp_bytes null
lab_expect "$out" json-eq findings.fragments_pass null
lab_nft_clear

lab_case "TCP 443 rejected with a reset: refused; dropped UDP 1194 and TCP 1194: time-outs"
deep_nft "    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 443 reject with tcp reset
        udp dport 1194 drop
        tcp dport 1194 drop
    }"
out=$LAB_TMP/refused-dropped.json
deep_checkup "$out"
lab_expect_tcp "$out" "$S" 443 failed
lab_expect "$out" json-eq "$(tcp_row 443).cause" refused
lab_expect "$out" json-eq "$(udp_row 1194).cause" timeout
lab_expect "$out" json-eq "$(tcp_row 1194).cause" timeout
lab_expect "$out" json-eq "$(tcp_row 80).cause" null
lab_expect "$out" json-eq "deep[id=loss].cause" timeout
lab_expect "$out" json-eq findings.loss_percent null
lab_expect "$out" json-eq findings.rtt_median_ms null
# Everything dropped, and still within its time.
lab_expect "$out" json-has "deep[id=loss].detail" "No answer within"
lab_nft_clear

lab_case "a filter resets the connection when it sees \"PING?\": reset after the request"
lab_require iptables-nft
# nft matches the payload's first five bytes; iptables' string match finds
# them anywhere in it. Both reset only once the request is on the wire.
deep_nft "    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 443 @ih,0,40 0x50494e473f reject with tcp reset
    }"
ip netns exec "$LAB_SERVER" iptables-nft -A INPUT -p tcp --dport 1194 -m string \
    --string 'PING?' --algo bm -j REJECT --reject-with tcp-reset ||
    lab_abort "iptables-nft does not take the string match"
out=$LAB_TMP/reset-after.json
deep_checkup "$out"
lab_expect_tcp "$out" "$S" 443 failed
lab_expect_tcp "$out" "$S" 1194 failed
lab_expect_tcp "$out" "$S" 80 passed
lab_expect "$out" json-eq "$(tcp_row 443).cause" reset_after_request
lab_expect "$out" json-eq "$(tcp_row 1194).cause" reset_after_request
lab_nft_clear

lab_case "30 % of the echoes dropped on the way in: loss about 30 %"
deep_nft "    chain input {
        type filter hook input priority 0; policy accept;
        udp dport 1194 numgen random mod 100 < 30 drop
    }"
out=$LAB_TMP/loss.json
deep_checkup "$out"
# 20 samples: 1 to 15 lost (measured here: 3 to 13 of 20 in 40 runs) leaves
# out only the all-or-nothing runs.
lab_expect "$out" json-range findings.loss_percent 5 75
lab_expect "$out" json-range findings.rtt_median_ms 0 100
lab_log "loss measured: $("$LAB_PYTHON" -c 'import json,sys; print(json.load(open(sys.argv[1]))["findings"]["loss_percent"])' "$out" 2>/dev/null) %"
lab_nft_clear

lab_case "IP fragments dropped before reassembly: 3000 bytes fail, 1472 pass"
# The input hook sees only reassembled datagrams: fragments are caught in
# prerouting, ahead of the kernel's defragmentation (priority -400).
deep_nft "    chain prerouting {
        type filter hook prerouting priority -450; policy accept;
        ip frag-off & 0x3fff != 0 drop
    }"
out=$LAB_TMP/fragments.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.largest_udp_bytes 1472
lab_expect "$out" json-eq findings.fragments_pass false
lab_expect "$out" json-eq "deep[id=udp_sizes].state" 1
lab_expect "$out" json-eq "deep[id=fragments].state" 0
lab_expect "$out" json-eq "deep[id=fragments].cause" timeout
lab_expect "$out" json-has summary "IKE fragmentation"
lab_nft_clear

lab_case "the server's link takes 1420 bytes: the largest answered size is 1280"
# Larger packets vanish on the way without a word, as behind a tunnel that
# does not send "fragmentation needed".
ip -n "$LAB_SERVER" link set dev "$LAB_SERVER_IF" mtu 1420
out=$LAB_TMP/path-mtu.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.largest_udp_bytes 1280
lab_expect "$out" json-eq "deep[id=udp_sizes].state" 0
lab_expect "$out" json-eq "deep[id=udp_sizes].cause" timeout
lab_expect "$out" json-has summary "MTU"
# The answer never offers a way whose full-size packets this path drops.
lab_expect "$out" json-eq answer.state warn
lab_expect "$out" json-has answer.text "use OpenVPN over TCP 443"
lab_expect "$out" json-has answer.text "larger packets than this network lets through"
lab_expect "$out" json-eq "ways[port=500].outcome" too_large
lab_expect "$out" json-eq "ways[port=1194].outcome" too_large
lab_expect "$out" no-text "use IPSec"
ip -n "$LAB_SERVER" link set dev "$LAB_SERVER_IF" mtu 1500

lab_case "this PC's own link takes 1300 bytes: larger sizes refused before sending"
ip -n "$LAB_CLIENT" link set dev "$LAB_CLIENT_IF" mtu 1300
out=$LAB_TMP/own-mtu.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.largest_udp_bytes 576
lab_expect "$out" json-eq "deep[id=udp_sizes].cause" too_large
lab_expect "$out" json-has "deep[id=udp_sizes].detail" "larger than this PC's own link"
ip -n "$LAB_CLIENT" link set dev "$LAB_CLIENT_IF" mtu 1500

lab_case "the route goes away in the middle of the deep check: it ends in time, no route"
# The deep probes' target is a second address of the server outside the
# lab's subnet, reached by a route of its own and handed to the responder;
# the check-up's own probes keep theirs. The route goes as soon as the first
# deep echo arrives, as when Wi-Fi drops or a kill switch changes the routes.
D=192.0.2.9
ip -n "$LAB_SERVER" addr add "$D/32" dev "$LAB_SERVER_IF"
ip -n "$LAB_CLIENT" route add "$D/32" dev "$LAB_CLIENT_IF"
deep_nft "
    chain pre {
        type nat hook prerouting priority -100; policy accept;
        ip daddr $D udp dport 1194 counter dnat ip to $S
    }"
lab_deep_settings "$LAB_TMP/route.INI" enabled=1 "host=$D" echo_port=1194
out=$LAB_TMP/route.json
lab_checkup "$out" --config "$LAB_TMP/route.INI" --deep --server "$S" --server-ip "$S" \
    --ntp-host "$S" &
checkup=$!
deadline=$((SECONDS + 60))
until ip netns exec "$LAB_SERVER" nft list chain inet labdeep pre | grep -q 'packets [1-9]'; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.05
done
ip -n "$LAB_CLIENT" route del "$D/32"
deleted=$(date +%s.%N)
wait "$checkup"
ended=$(date +%s.%N)
# The deep check is bounded at 5 s; the route went after it began.
awk -v a="$deleted" -v b="$ended" 'BEGIN { exit !(b - a < 7) }' ||
    lab_fail "the check-up took $(awk -v a="$deleted" -v b="$ended" 'BEGIN { print b - a }') s after the route went"
lab_expect "$out" json-eq "deep[id=loss].cause" unreachable
lab_expect "$out" json-eq findings.loss_percent null
lab_expect "$out" json-has "deep[id=udp_sizes].text" "Largest UDP packet"
deep_nft ""
ip -n "$LAB_SERVER" addr del "$D/32" dev "$LAB_SERVER_IF"

lab_finish
