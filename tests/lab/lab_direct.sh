#!/usr/bin/env bash
# Direct check-ups against the real responder, with the lab's name server and
# a real firewall (nftables) in the server namespace.
. "$(dirname "$0")/lib.sh"

lab_up
lab_start_dnsmasq
lab_start_responder
S=$LAB_SERVER_IP
# Where a lookup falls back to when the case wants the fallback to show: an
# address of the lab's net that nothing answers on.
NOWHERE=198.51.100.3

lab_case "name served by dnsmasq, responder on all seven ports"
out=$LAB_TMP/all.json
lab_checkup "$out" --server checkup.lab.test --server-ip "$NOWHERE" --ntp-host "$S"
lab_expect "$out" line 1 "Success DNS Lookup (checkup.lab.test/$S)"
lab_expect "$out" line 1 "Trying to Ping $S"
lab_expect "$out" line 1 "Server is reachable ($S)"
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" passed; done
for port in 80 443 1194; do lab_expect_tcp "$out" "$S" "$port" passed; done
lab_expect_verdicts "$out" yes yes yes
lab_expect_openvpn_ports "$out" "UDP(80), UDP(1194)"
lab_expect_service_ports "$out" "TCP(80), TCP(443), TCP(1194)"
lab_expect "$out" no-line-re ".*$(lab_re "$NOWHERE").*"
lab_expect "$out" line-re 1 "Network IP-Addresses on this computer .*$(lab_re "$LAB_CLIENT_IP").*"

lab_case "name unknown to dnsmasq: failure line, then the fallback address"
out=$LAB_TMP/unknown.json
lab_checkup "$out" --server missing.lab.test --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line-re 0 "Failure DNS Lookup for missing\\.lab\\.test\\. \\(Error=[0-9]+\\)"
lab_expect "$out" no-line-re "Success DNS Lookup.*"
lab_expect "$out" line 1 "Server is reachable ($S)"
lab_expect_udp "$out" "$S" 1194 passed
lab_expect_tcp "$out" "$S" 443 passed
lab_expect_verdicts "$out" yes yes yes
# The fallback is a real address: its ports count, and the answer names the lookup.
lab_expect "$out" json-eq answer.state warn
lab_expect "$out" json-has answer.text "Name lookups fail on this network"
lab_expect "$out" json-eq 'ways[port=443].outcome' port_open

lab_case "nftables drops UDP 4500: IPSec no, OpenVPN yes"
lab_nft "udp dport 4500 drop"
out=$LAB_TMP/drop4500.json
lab_checkup "$out" --server checkup.lab.test --server-ip "$NOWHERE" --ntp-host "$S"
lab_expect_udp "$out" "$S" 500 passed
lab_expect_udp "$out" "$S" 4500 failed
lab_expect_udp "$out" "$S" 1194 passed
lab_expect_verdicts "$out" yes no yes
lab_expect_openvpn_ports "$out" "UDP(80), UDP(1194)"
lab_nft_clear

lab_case "nftables resets TCP 443 and drops all UDP: service yes through TCP 80 and 1194"
lab_nft "meta l4proto udp drop
tcp dport 443 reject with tcp reset"
out=$LAB_TMP/tcponly.json
# A dotted server name: the dropped UDP would take the name server along.
lab_checkup "$out" --server "$S" --server-ip "$NOWHERE" --ntp-host "$S"
lab_expect "$out" line 1 "Success DNS Lookup ($S/$S)"
lab_expect "$out" line 1 "Server is reachable ($S)"
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" failed; done
lab_expect_tcp "$out" "$S" 80 passed
lab_expect_tcp "$out" "$S" 443 failed
lab_expect_tcp "$out" "$S" 1194 passed
lab_expect_verdicts "$out" yes no yes
lab_expect_openvpn_ports "$out" ""
lab_expect_service_ports "$out" "TCP(80), TCP(1194)"
lab_nft_clear

lab_finish
