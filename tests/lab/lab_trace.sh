#!/usr/bin/env bash
# The path trace on a chain of namespaces, as a customer's packets travel:
#
#   PC ── home router ── ISP router ── transit ── server
#   192.0.2.2   .1 | 203.0.113.1   .2 | 203.0.113.5   .6 | 198.51.100.1   .7
#   2001:db8:1::2 ::1 | 2001:db8:a::1 ::2 | 2001:db8:b::1 ::2 | 2001:db8:2::1 ::7
#
# Filters that drop a VPN's own first packet by its content (the check-up's
# echo on the same port passes) at the home router and at the ISP router, a
# transit router that sends no ICMP at all, an ISP router that rate-limits
# its ICMP, TCP to one address dropped (traced by its connection attempts),
# a server that does not speak the protocol, and the IPv6 chain.
# Each case: the row and the finding name the right hop and the right side.
. "$(dirname "$0")/lib.sh"

lab_require nft wg
[ "$(id -u)" -eq 0 ] || lab_abort "the lab needs root (it makes network namespaces)"
[ -n "${VPNCHECKUP_BIN_DIR:-}" ] || lab_abort "VPNCHECKUP_BIN_DIR is not set (ctest sets it)"
trap lab_teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
LAB_TMP=$(mktemp -d /tmp/vpnck-lab.XXXXXX) || lab_abort "cannot make a temporary directory"
chmod 755 "$LAB_TMP"

HOME_NS="vpnck-h-$LAB_ID"
ISP_NS="vpnck-i-$LAB_ID"
TRANSIT_NS="vpnck-t-$LAB_ID"
LAB_SERVER_IP=198.51.100.7
S=$LAB_SERVER_IP
S6=2001:db8:2::7
V=198.51.100.8 # a second address of the server: the OpenVPN server's own
HOME_IP=192.0.2.1
ISP_IP=203.0.113.2
HOME_IP6=2001:db8:1::1

# chain: the five namespaces, four links, and the routes both ways.
chain()
{
    local ns
    for ns in "$LAB_CLIENT" "$HOME_NS" "$ISP_NS" "$TRANSIT_NS" "$LAB_SERVER"; do
        ip netns add "$ns" || lab_abort "cannot make the namespace $ns"
        [ "$ns" = "$LAB_CLIENT" ] || [ "$ns" = "$LAB_SERVER" ] || LAB_EXTRA_NS+=("$ns")
        ip -n "$ns" link set lo up
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0
    done
    # link A B A-ADDRESSES B-ADDRESSES N: a veth pair between namespaces A and B.
    link()
    {
        local a=$1 b=$2 n=$5 addr
        ip link add "vt${n}a$LAB_ID" netns "$a" type veth peer name "vt${n}b$LAB_ID" netns "$b" ||
            lab_abort "cannot make link $n"
        for addr in $3; do ip -n "$a" addr add "$addr" dev "vt${n}a$LAB_ID"; done
        for addr in $4; do ip -n "$b" addr add "$addr" dev "vt${n}b$LAB_ID"; done
        ip -n "$a" link set "vt${n}a$LAB_ID" up
        ip -n "$b" link set "vt${n}b$LAB_ID" up
    }
    link "$LAB_CLIENT" "$HOME_NS" "192.0.2.2/24 2001:db8:1::2/64" "192.0.2.1/24 2001:db8:1::1/64" 1
    link "$HOME_NS" "$ISP_NS" "203.0.113.1/30 2001:db8:a::1/64" "203.0.113.2/30 2001:db8:a::2/64" 2
    link "$ISP_NS" "$TRANSIT_NS" "203.0.113.5/30 2001:db8:b::1/64" "203.0.113.6/30 2001:db8:b::2/64" 3
    link "$TRANSIT_NS" "$LAB_SERVER" "198.51.100.1/24 2001:db8:2::1/64" \
        "198.51.100.7/24 198.51.100.8/24 2001:db8:2::7/64" 4
    for ns in "$HOME_NS" "$ISP_NS" "$TRANSIT_NS"; do
        ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    done
    ip -n "$LAB_CLIENT" route add default via 192.0.2.1 &&
        ip -n "$LAB_CLIENT" -6 route add default via 2001:db8:1::1 &&
        ip -n "$HOME_NS" route add default via 203.0.113.2 &&
        ip -n "$HOME_NS" -6 route add default via 2001:db8:a::2 &&
        ip -n "$ISP_NS" route add default via 203.0.113.6 &&
        ip -n "$ISP_NS" -6 route add default via 2001:db8:b::2 &&
        ip -n "$ISP_NS" route add 192.0.2.0/24 via 203.0.113.1 &&
        ip -n "$ISP_NS" -6 route add 2001:db8:1::/64 via 2001:db8:a::1 &&
        ip -n "$TRANSIT_NS" route add default via 203.0.113.5 &&
        ip -n "$TRANSIT_NS" -6 route add default via 2001:db8:b::1 &&
        ip -n "$LAB_SERVER" route add default via 198.51.100.1 &&
        ip -n "$LAB_SERVER" -6 route add default via 2001:db8:2::1 ||
        lab_abort "cannot route along the chain"
    mkdir -p "/etc/netns/$LAB_CLIENT"
    printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$S" >"/etc/netns/$LAB_CLIENT/resolv.conf"
    lab_wait_for 5 "the chain to carry IPv4" ip netns exec "$LAB_CLIENT" ping -c 1 -W 1 "$S"
    lab_wait_for 5 "the chain to carry IPv6" ip netns exec "$LAB_CLIENT" ping -c 1 -W 1 "$S6"
}
chain

# The check-up server's responder on both families; UDP 500, 4500 and 51820
# answer its echo, never a VPN's packet.
lab_start responder "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" --bind "$S" --rate 0 \
    --udp 80,500,1194,4500,51820 --tcp 80,443,1194
lab_wait_server responder 10 tcp 443
lab_start responder6 "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" --bind "$S6" --rate 0 \
    --udp 51820 --tcp 443

# router NS FAMILY HOOK BODY: the one firewall table of a router (replaced).
router()
{
    ip netns exec "$1" nft flush ruleset
    [ -z "$4" ] || lab_nft_table "$1" lab "$3" "$4"
}
clear_routers()
{
    local ns
    for ns in "$HOME_NS" "$ISP_NS" "$TRANSIT_NS"; do ip netns exec "$ns" nft flush ruleset; done
}

# The VPNs' first packets, by content: IKE_SA_INIT (exchange type 34 at
# byte 18 of IKE, after the non-ESP marker on 4500), OpenVPN's client reset
# (opcode 7, key 0), WireGuard's initiation (type 1).
DROP_IKE='        udp dport 500 @th,208,8 0x22 drop
        udp dport 4500 @th,240,8 0x22 drop'
DROP_OPENVPN='        udp dport 1194 @th,64,8 0x38 drop'
DROP_WIREGUARD='        udp dport 51820 @th,64,8 0x01 drop'

# deep OUT [KEY=VALUE...]: one check-up with the deep check from the PC.
deep()
{
    local out=$1
    shift
    lab_deep_settings "$out.ini" enabled=1 "host=$S" echo_port=1194 "$@"
    lab_checkup "$out" --config "$out.ini" --deep --server "$S" --server-ip "$S" --ntp-host "$S"
}

# trace OUT WAY STOPPED LAST-TTL LAST-HOP: the trace finding of WAY.
trace()
{
    local out=$1 way=$2
    lab_expect "$out" json-eq "findings.trace[way=$way].stopped_at" "$3"
    lab_expect "$out" json-eq "findings.trace[way=$way].last_ttl" "$4"
    lab_expect "$out" json-eq "findings.trace[way=$way].last_hop" "\"$5\""
}

# row OUT ID REGEX: the deep check's row ID failed, and REGEX finds in its text.
row()
{
    lab_expect "$1" json-eq "deep[id=$2].state" 0
    lab_expect "$1" json-has "deep[id=$2].text" "$3"
}

lab_case "the home router drops IKE; the transit router sends no ICMP"
router "$HOME_NS" inet forward "$DROP_IKE"
router "$TRANSIT_NS" inet output '        icmp type time-exceeded drop'
out=$LAB_TMP/home.json
deep "$out" "ipsec_host=$S"
trace "$out" ipsec_udp_500 this_network 1 "$HOME_IP"
trace "$out" ipsec_udp_4500 this_network 1 "$HOME_IP"
# The silent transit hop is shown as such, and the echo still goes on.
lab_expect "$out" json-eq "findings.trace[way=ipsec_udp_500].control_hops[2].address" null
lab_expect "$out" json-eq "findings.trace[way=ipsec_udp_500].control_last_ttl" 4
lab_expect "$out" json-eq "findings.trace[way=ipsec_udp_500].hops[0].address" "\"$HOME_IP\""
row "$out" trace_ipsec_udp_500 "^IKE on UDP 500 stops after hop 1 \\($HOME_IP\\); the check-up's echo goes on to hop 4 \\(the server\\): something on this network drops IPSec"
lab_expect "$out" json-eq "deep[id=trace_ipsec_udp_500].cause" stopped_this_network
lab_expect "$out" json-eq "ways[protocol=ipsec].stopped_at" this_network
lab_expect "$out" json-eq "ways[protocol=ipsec].outcome" blocked
lab_expect "$out" json-has answer.text "IPSec is dropped on this network"
# The whole trace stays within its bound, beside the rest of the check.
lab_expect "$out" elapsed 20

lab_case "the ISP router drops OpenVPN; OpenVPN over TCP is not traced past its connection"
clear_routers
router "$ISP_NS" inet forward "$DROP_OPENVPN"
out=$LAB_TMP/isp.json
deep "$out" "openvpn_host=$S" openvpn_udp=1194 openvpn_tcp=443
trace "$out" openvpn_udp_1194 on_the_way 2 "$ISP_IP"
row "$out" trace_openvpn_udp_1194 "^OpenVPN over UDP 1194 stops after hop 2 \\($ISP_IP\\); the check-up's echo goes on to hop 4 \\(the server\\): something on the way, past this network, drops OpenVPN"
lab_expect "$out" json-has "findings.trace[way=openvpn_tcp_443].reason" "its connection was made"
row "$out" trace_openvpn_tcp_443 "^Path trace of OpenVPN over TCP 443: not tried, its connection was made"
lab_expect "$out" json-eq "ways[port=1194].stopped_at" on_the_way

lab_case "the ISP router drops TCP to the OpenVPN server: its connection attempts are traced"
clear_routers
router "$ISP_NS" inet forward "        ip daddr $V tcp dport 443 drop"
out=$LAB_TMP/tcp.json
deep "$out" "openvpn_host=$V" openvpn_udp= openvpn_tcp=443
trace "$out" openvpn_tcp_443 on_the_way 2 "$ISP_IP"
row "$out" trace_openvpn_tcp_443 "^OpenVPN over TCP 443 stops after hop 2 \\($ISP_IP\\); the check-up's echo goes on to hop 4 \\(the check-up server\\): something on the way, past this network, drops OpenVPN"
lab_expect "$out" json-eq "findings.trace[way=openvpn_tcp_443].control_last_hop" "\"$S\""

lab_case "the ISP router rate-limits its ICMP: the home router's drop is still found"
clear_routers
router "$HOME_NS" inet forward "$DROP_IKE"
router "$ISP_NS" inet output '        icmp type time-exceeded limit rate over 1/second burst 1 packets drop'
out=$LAB_TMP/ratelimit.json
deep "$out" "ipsec_host=$S"
trace "$out" ipsec_udp_500 this_network 1 "$HOME_IP"
trace "$out" ipsec_udp_4500 this_network 1 "$HOME_IP"

lab_case "nothing drops IKE, and the server does not speak it"
clear_routers
out=$LAB_TMP/server.json
deep "$out" "ipsec_host=$S"
trace "$out" ipsec_udp_500 server 3 203.0.113.6
row "$out" trace_ipsec_udp_500 "^IKE on UDP 500 stops after hop 3 \\(203\\.0\\.113\\.6\\); the check-up's echo goes on to hop 4 \\(the server\\): it passes every router the echo passes, and the server does not answer it"
lab_expect "$out" json-eq "ways[protocol=ipsec].outcome" not_confirmed

lab_case "IPv6: the home router drops WireGuard"
clear_routers
router "$HOME_NS" inet forward "$DROP_WIREGUARD"
key=$(wg genkey)
printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = %s\nEndpoint = [%s]:51820\nAllowedIPs = 10.66.0.0/24\n' \
    "$key" "$(wg genkey | wg pubkey)" "$S6" >"$LAB_TMP/wg.conf"
chmod 644 "$LAB_TMP/wg.conf"
out=$LAB_TMP/ipv6.json
deep "$out" "host6=$S6" "wireguard_config=$LAB_TMP/wg.conf"
trace "$out" wireguard_udp_51820 this_network 1 "$HOME_IP6"
row "$out" trace_wireguard_udp_51820 "^WireGuard on UDP 51820 stops after hop 1 \\(2001:db8:1::1\\); the check-up's echo goes on to hop 4 \\(the server\\): something on this network drops WireGuard"
lab_expect "$out" json-eq "findings.trace[way=wireguard_udp_51820].control_last_hop" "\"$S6\""

lab_finish
