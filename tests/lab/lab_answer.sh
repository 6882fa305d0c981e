#!/usr/bin/env bash
# The one answer against real peers: a clean path, UDP dropped with TCP 443
# open, everything dropped, a clock moved by two hours, and a name that does
# not resolve with this PC's own address as the fallback.
. "$(dirname "$0")/lib.sh"

lab_require faketime
lab_up
lab_start_responder
lab_start_chronyd
S=$LAB_SERVER_IP

lab_case "clean path, echoes only: pass, the ports are open and no handshake is claimed"
out=$LAB_TMP/clean.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect_verdicts "$out" yes yes yes
lab_expect "$out" json-eq answer.state pass
lab_expect "$out" json-has answer.text "^The ports the VPN uses are open here: .*The VPN's own handshake was not tried"
lab_expect "$out" json-eq 'ways[port=1194].outcome' port_open
lab_expect "$out" json-eq warnings '[]'

lab_case "UDP dropped, TCP 443 open: warn, use OpenVPN over TCP 443"
lab_nft "udp dport != 123 drop
tcp dport { 80, 1194 } drop"
out=$LAB_TMP/tcp443.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect_verdicts "$out" yes no yes
lab_expect "$out" json-eq answer.state warn
lab_expect "$out" json-has answer.text "use OpenVPN over TCP 443"
lab_nft_clear

lab_case "everything dropped: fail"
lab_nft "meta l4proto { udp, tcp } drop"
out=$LAB_TMP/none.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect_verdicts "$out" no no no
lab_expect "$out" json-eq answer.state fail
lab_expect "$out" json-has answer.text "^Nothing .* offers gets through"
lab_expect "$out" json-has answer.text "answered none of its echoes"
lab_nft_clear

lab_case "this PC's clock two hours fast: a failed clock line, the answer warns"
out=$LAB_TMP/clock.json
# Only the wall clock moves; timers run on the real monotonic clock. In the
# sanitizer build the preloaded clock comes before ASan's runtime, which ASan
# accepts when told so.
FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME="+2h" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LD_PRELOAD=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1) \
    lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line 0 "This PC's clock is 2 h fast: VPN logins will fail until it is set right"
lab_expect "$out" json-eq answer.state warn
lab_expect "$out" json-has answer.text "This PC's clock is 2 h fast"

lab_case "the name does not resolve, the fallback is this PC: no way is judged, the answer says so"
out=$LAB_TMP/nolookup.json
lab_checkup "$out" --server no-such-name.invalid --server-ip 127.0.0.1 --ntp-host "$S"
lab_expect "$out" json-eq answer.state fail
lab_expect "$out" json-has answer.text "Name lookups fail on this network"
lab_expect "$out" json-has answer.text "could not be checked"
lab_expect "$out" json-eq 'ways[port=443].outcome' not_measured
lab_expect "$out" json-eq 'ways[port=443].cause' own_address

lab_finish
