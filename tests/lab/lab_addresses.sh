#!/usr/bin/env bash
# What the check-up sees of the PC itself: the local addresses, set up on
# purpose in the client namespace, and a ping that nobody answers.
. "$(dirname "$0")/lib.sh"

lab_up
lab_start_responder
S=$LAB_SERVER_IP
C=$LAB_CLIENT
PAIR_A="vcka$LAB_ID"
PAIR_B="vckb$LAB_ID"

lab_case "IPv4 addresses of every interface that is up; loopback and IPv6 left out"
# A second address beside the lab's own, and a second interface pair with
# one address each; more loopback and an IPv6 address that must not show.
ip -n "$C" addr add 198.51.100.77/24 dev "$LAB_CLIENT_IF" &&
    ip -n "$C" link add "$PAIR_A" type veth peer name "$PAIR_B" &&
    ip -n "$C" addr add 203.0.113.10/24 dev "$PAIR_A" &&
    ip -n "$C" addr add 203.0.113.11/24 dev "$PAIR_B" &&
    ip -n "$C" link set "$PAIR_A" up &&
    ip -n "$C" link set "$PAIR_B" up &&
    ip -n "$C" addr add 127.0.0.9/8 dev lo &&
    ip -n "$C" addr add 2001:db8:1::1/64 dev "$LAB_CLIENT_IF" nodad &&
    ip -n "$C" addr add fd00:24::1/64 dev "$PAIR_A" nodad &&
    ip -n "$C" addr add fe80::24/64 dev "$PAIR_B" nodad ||
    lab_abort "cannot set up the client's addresses"
out=$LAB_TMP/addresses.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" addresses "$LAB_CLIENT_IP" 198.51.100.77 203.0.113.10 203.0.113.11
lab_expect_verdicts "$out" yes yes yes

lab_case "IPv6 addresses beside the row: global and unique-local ones; link-local and loopback left out"
# The veth pair has link-local addresses of its own beside fe80::24, and lo has ::1.
lab_expect "$out" json-has addresses_ipv6 '2001:db8:1::1'
lab_expect "$out" json-has addresses_ipv6 'fd00:24::1'
lab_expect "$out" json-absent 'addresses_ipv6[2]'

lab_case "no echo reply: the Trying to Ping row ends failed with the echo, NOT reachable follows it"
lab_nft "icmp type echo-request drop"
out=$LAB_TMP/noping.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" next 0 "Trying to Ping $S" 0 "Server is NOT reachable ($S)"
lab_expect "$out" no-line-re "Server is reachable.*"
# The run goes on to the probes and the verdicts.
lab_expect_udp "$out" "$S" 1194 passed
lab_expect_tcp "$out" "$S" 443 passed
lab_expect_verdicts "$out" yes yes yes
lab_nft_clear

lab_case "no IPv4 address but loopback: the row's literal alone, ending in its blank"
ip -n "$C" link del "$PAIR_A" &&
    ip -n "$C" addr flush dev "$LAB_CLIENT_IF" &&
    ip -n "$C" addr add 2001:db8:1::1/64 dev "$LAB_CLIENT_IF" nodad ||
    lab_abort "cannot take the client's IPv4 addresses away"
out=$LAB_TMP/none.json
# Nothing answers on the client's own loopback: the run only has to end.
lab_checkup "$out" --server 127.0.0.1 --server-ip 127.0.0.1 --ntp-host 127.0.0.1
lab_expect "$out" addresses
lab_expect "$out" line 1 "Network IP-Addresses on this computer "
lab_expect "$out" json-eq addresses_ipv6 '["2001:db8:1::1"]'

lab_finish
