#!/usr/bin/env bash
# Packet times over a real delay: tc netem holds every packet 40 ms in each
# direction between the namespaces, so one round trip takes 80 ms.
. "$(dirname "$0")/lib.sh"

lab_up
lab_require tc
# A kernel without the netem queue cannot give this case: say so and fail
# with 77, which CTest can be told to count as skipped.
ip netns exec "$LAB_CLIENT" tc qdisc add dev "$LAB_CLIENT_IF" root netem delay 40ms \
    2>"$LAB_TMP/tc.err" ||
    lab_abort "tc netem does not work on this kernel: $(cat "$LAB_TMP/tc.err")" 77
ip netns exec "$LAB_SERVER" tc qdisc add dev "$LAB_SERVER_IF" root netem delay 40ms \
    2>"$LAB_TMP/tc.err" ||
    lab_abort "tc netem does not work on this kernel: $(cat "$LAB_TMP/tc.err")" 77
lab_start_responder
S=$LAB_SERVER_IP

lab_case "40 ms each way: every passed probe reads 80 to 95 ms"
out=$LAB_TMP/latency.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line 1 "Server is reachable ($S)"
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" passed; done
for port in 80 443 1194; do lab_expect_tcp "$out" "$S" "$port" passed; done
lab_expect "$out" pakettime 80 95 7
lab_expect_verdicts "$out" yes yes yes

lab_finish
