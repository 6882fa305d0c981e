#!/usr/bin/env bash
# The check-up over IPv6 and on an IPv6-only network: a dual-stack link where
# the server's name has an IPv6 address too, IPv6 dropped by a firewall while
# IPv4 passes, and a client without any IPv4 behind a NAT64 translator
# (tayga) and its DNS64 (unbound), where the translator's prefix is found and
# the check-up's own UDP and TCP probes reach the IPv4 server through it (also
# where the DNS names two prefixes).
#
# IPv6 addresses are documentation ones (2001:db8::/32) beside the lab's
# IPv4 ones. tayga will not translate the well-known prefix 64:ff9b::/96 to
# documentation IPv4 addresses (which are not global), so it runs on an
# internal prefix, and one nft rule in the translator's namespace maps
# 64:ff9b::/96 onto it: the client sees the well-known prefix, as on a
# carrier's network.
. "$(dirname "$0")/lib.sh"

lab_require nft dnsmasq tayga unbound
lab_up
S=$LAB_SERVER_IP
S6=2001:db8:1::2
C6=2001:db8:1::1
NAME=checkup.lab.test  # A and AAAA
NAME4=vpn4.lab.test    # A only: on the IPv6-only network, reached through the translator

ip -n "$LAB_SERVER" addr add "$S6/64" dev "$LAB_SERVER_IF" nodad &&
    ip -n "$LAB_CLIENT" addr add "$C6/64" dev "$LAB_CLIENT_IF" nodad ||
    lab_abort "cannot give the namespaces their IPv6 addresses"
lab_wait_for 5 "IPv6 on the link" ip netns exec "$LAB_CLIENT" ping -c 1 -W 1 "$S6"

# The lab's name server holds A records only, but for the dual-stack name;
# ipv4only.arpa has its two well-known addresses, which a DNS64 turns into
# the translator's prefix.
lab_start dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$S" --pid-file= --user=root \
    --host-record="$NAME,$S,$S6" --host-record="$NAME4,$S" \
    --host-record=ipv4only.arpa,192.0.0.170 --host-record=ipv4only.arpa,192.0.0.171 \
    --local=/lab.test/ --local=/ipv4only.arpa/ --log-queries --log-facility=-
lab_wait_server dnsmasq 10 dns 53 "$NAME"

# The responder on both families, without a rate limit (the check-up and its
# deep check send many requests in a row).
lab_start_responder --bind "$S6"
lab_start_chronyd

CONFIG=$LAB_TMP/ipv6.INI
lab_deep_settings "$CONFIG" enabled=1 echo_port=1194

# ipv6_checkup OUT NAME [NTPHOST]: a check-up with the deep check of the
# server by its name, from the client namespace ($LAB_CLIENT).
ipv6_checkup()
{
    lab_checkup "$1" --config "$CONFIG" --deep --server "$2" --server-ip "$S" \
        --ntp-host "${3:-$S}"
}

lab_case "dual stack: the server's IPv6 address from its name, IPv6 UDP and TCP pass"
out=$LAB_TMP/dual.json
ipv6_checkup "$out" "$NAME"
lab_expect "$out" line 1 "Success DNS Lookup ($NAME/$S)"
lab_expect_udp "$out" "$S" 1194 passed
lab_expect "$out" json-eq findings.ipv6.address "\"$S6\""
lab_expect "$out" json-eq findings.ipv6.udp true
lab_expect "$out" json-eq findings.ipv6.tcp true
lab_expect "$out" json-eq findings.ipv6.largest_udp_bytes 1452
lab_expect "$out" json-eq findings.ipv4 true
lab_expect "$out" json-eq findings.nat64 null
for id in ipv6_udp ipv6_tcp ipv6_udp_sizes; do lab_expect "$out" json-eq "deep[id=$id].state" 1; done
lab_expect "$out" json-absent "deep[id=nat64]"
lab_expect "$out" json-has addresses_ipv6 "^$(lab_re "$C6")\$"

lab_case "IPv6 dropped by the firewall while IPv4 passes: the summary says what it means"
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the case's rules"
table inet lab6 {
    chain input {
        type filter hook input priority 0; policy accept;
        meta nfproto ipv6 meta l4proto { udp, tcp } drop
    }
}
EOF
out=$LAB_TMP/v6-dropped.json
ipv6_checkup "$out" "$NAME"
lab_expect_udp "$out" "$S" 1194 passed
lab_expect_tcp "$out" "$S" 443 passed
lab_expect "$out" json-eq findings.ipv6.udp false
lab_expect "$out" json-eq findings.ipv6.tcp false
lab_expect "$out" json-eq findings.ipv6.largest_udp_bytes null
lab_expect "$out" json-eq "deep[id=ipv6_udp].cause" timeout
lab_expect "$out" json-eq "deep[id=ipv6_tcp].cause" timeout
lab_expect "$out" json-has summary "IPv6 to .* is blocked \\(UDP and TCP got no answer\\) while IPv4 gets through: a VPN client .* may stall"
lab_expect "$out" elapsed 30
lab_nft_clear

lab_case "IPv6 refused by the network (ICMPv6 administratively prohibited): the network's doing, not this PC's"
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the case's rules"
table inet lab6 {
    chain input {
        type filter hook input priority 0; policy accept;
        meta nfproto ipv6 meta l4proto { udp, tcp } reject with icmpv6 type admin-prohibited
    }
}
EOF
out=$LAB_TMP/v6-prohibited.json
ipv6_checkup "$out" "$NAME"
lab_expect "$out" json-eq findings.ipv6.udp false
lab_expect "$out" json-eq findings.ipv6.tcp false
lab_expect "$out" json-eq "deep[id=ipv6_udp].cause" prohibited
lab_expect "$out" json-eq "deep[id=ipv6_tcp].cause" prohibited
lab_expect "$out" json-has "deep[id=ipv6_tcp].text" ".*refused by the network \\(prohibited\\)"
lab_expect "$out" json-has summary "IPv6 to .* is blocked .* ask the network's provider to let IPv6 through\\."
lab_expect "$out" no-text "not sent from this PC"
lab_nft_clear

# A router with a smaller link behind it: the server namespace forwards to a
# far namespace over a 1400-byte link, and says "packet too big" for larger
# packets; the responder there has the far address.
FAR="vpnck-f-$LAB_ID"
FAR6=2001:db8:2::2
ip netns add "$FAR" && LAB_EXTRA_NS+=("$FAR") &&
    ip link add "vcfa$LAB_ID" type veth peer name "vcfb$LAB_ID" &&
    ip link set "vcfa$LAB_ID" netns "$LAB_SERVER" && ip link set "vcfb$LAB_ID" netns "$FAR" &&
    ip -n "$LAB_SERVER" link set "vcfa$LAB_ID" mtu 1400 up &&
    ip -n "$FAR" link set "vcfb$LAB_ID" mtu 1400 up && ip -n "$FAR" link set lo up &&
    ip -n "$LAB_SERVER" addr add 2001:db8:2::1/64 dev "vcfa$LAB_ID" nodad &&
    ip -n "$FAR" addr add "$FAR6/64" dev "vcfb$LAB_ID" nodad &&
    ip -n "$FAR" route add default via 2001:db8:2::1 &&
    ip netns exec "$LAB_SERVER" sysctl -qw net.ipv6.conf.all.forwarding=1 &&
    ip -n "$LAB_CLIENT" route add 2001:db8:2::/64 via "$S6" ||
    lab_abort "cannot set up the router to the far namespace"
lab_start far-responder ip netns exec "$FAR" "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" \
    --bind "$FAR6" --rate 0
lab_wait_for 10 "the far responder" ip netns exec "$LAB_CLIENT" ping -c 1 -W 1 "$FAR6"
lab_deep_settings "$LAB_TMP/far.INI" enabled=1 echo_port=1194 host6="$FAR6"

lab_case "a router says \"packet too big\": the path's IPv6 MTU is named, not a black hole"
out=$LAB_TMP/v6-ptb.json
lab_checkup "$out" --config "$LAB_TMP/far.INI" --deep --server "$NAME" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" json-eq findings.ipv6.udp true
lab_expect "$out" json-eq findings.ipv6.largest_udp_bytes 1280
lab_expect "$out" json-eq "deep[id=ipv6_udp_sizes].state" 1
lab_expect "$out" json-has "deep[id=ipv6_udp_sizes].text" ".*: 1280 bytes \\(path MTU 1400 bytes, as a router said\\)"
lab_expect "$out" json-has "deep[id=ipv6_udp_sizes].detail" ".*1400 bytes: too big for the path.*"

lab_case "the same router drops large packets without a word: a black hole, said as such"
ip netns exec "$LAB_SERVER" nft -f - <<EOF || lab_abort "nft does not take the case's rules"
table ip6 lab6 {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ip6 daddr $FAR6 meta length > 1300 drop
    }
}
EOF
ip -n "$LAB_SERVER" link set "vcfa$LAB_ID" mtu 1500 && ip -n "$FAR" link set "vcfb$LAB_ID" mtu 1500
ip netns exec "$LAB_CLIENT" ip -6 route flush cache 2>/dev/null
out=$LAB_TMP/v6-blackhole.json
lab_checkup "$out" --config "$LAB_TMP/far.INI" --deep --server "$NAME" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" json-eq findings.ipv6.largest_udp_bytes 1232
lab_expect "$out" json-eq "deep[id=ipv6_udp_sizes].state" 0
lab_expect "$out" json-eq "deep[id=ipv6_udp_sizes].cause" timeout
lab_expect "$out" json-has "deep[id=ipv6_udp_sizes].text" ".*larger ones were lost without a word.*"
lab_nft_clear
lab_stop far-responder

# --- an IPv6-only client behind NAT64 ----------------------------------------------
#
# lab_nat_up's NAT client loses its IPv4 and gets IPv6 only; the NAT
# namespace runs tayga (its IPv4 pool masqueraded as the NAT's outside
# address, as the NAT does already) and unbound as DNS64, which asks the
# lab's name server.
lab_nat_up
INNER="vcnm$LAB_ID"
INSIDE="vcnn$LAB_ID"
TUN="nat64$LAB_ID"
CLIENT6=2001:db8:64::2
ROUTER6=2001:db8:64::1
INTERNAL=2001:db8:46::/96 # tayga's own prefix; 64:ff9b::/96 is mapped onto it
POOL=192.0.2.128/25
ip -n "$LAB_NATCLIENT" route del default &&
    ip -n "$LAB_NATCLIENT" addr flush dev "$INNER" scope global &&
    ip -n "$LAB_NATCLIENT" addr add "$CLIENT6/64" dev "$INNER" nodad &&
    ip -n "$LAB_NATCLIENT" route add default via "$ROUTER6" &&
    ip -n "$LAB_NAT" addr add "$ROUTER6/64" dev "$INSIDE" nodad &&
    ip netns exec "$LAB_NAT" sysctl -qw net.ipv6.conf.all.forwarding=1 ||
    lab_abort "cannot make the NAT client IPv6-only"
printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$ROUTER6" \
    >"/etc/netns/$LAB_NATCLIENT/resolv.conf"

mkdir -p "$LAB_TMP/tayga"
cat >"$LAB_TMP/tayga.conf" <<EOF
tun-device $TUN
ipv4-addr 192.0.2.129
prefix $INTERNAL
dynamic-pool $POOL
data-dir $LAB_TMP/tayga
EOF
ip netns exec "$LAB_NAT" tayga -c "$LAB_TMP/tayga.conf" --mktun >"$LAB_TMP/tayga-mktun.log" 2>&1 &&
    ip -n "$LAB_NAT" link set "$TUN" up &&
    ip -n "$LAB_NAT" route add "$POOL" dev "$TUN" &&
    ip -n "$LAB_NAT" route add "$INTERNAL" dev "$TUN" ||
    lab_abort "cannot make tayga's tun device: $(cat "$LAB_TMP/tayga-mktun.log")"
ip netns exec "$LAB_NAT" tayga -c "$LAB_TMP/tayga.conf" -d >"$LAB_TMP/tayga.log" 2>&1 &
LAB_PIDS[tayga]=$!
ip netns exec "$LAB_NAT" nft -f - <<EOF || lab_abort "nft does not take the mapping onto tayga's prefix"
table ip6 nat64map {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        ip6 daddr 64:ff9b::/96 dnat ip6 prefix to ip6 daddr map { 64:ff9b::/96 : $INTERNAL }
    }
}
EOF

# unbound_conf ADDRESS MODULES [LINE...]: unbound answering on ADDRESS; with
# the dns64 module it makes up AAAA records under 64:ff9b::/96 for A-only
# names. Each LINE goes into its server section as it stands.
unbound_conf()
{
    local address=$1 modules=$2
    shift 2
    cat <<EOF
server:
    interface: $address
    port: 53
    access-control: 2001:db8:64::/64 allow
    do-daemonize: no
    username: ""
    chroot: ""
    directory: "$LAB_TMP"
    pidfile: ""
    use-syslog: no
    logfile: ""
    verbosity: 1
    module-config: "$modules"
    dns64-prefix: 64:ff9b::/96
    do-not-query-localhost: no
    # test. is one of unbound's built-in empty zones; the lab's names live there.
    local-zone: "test." nodefault
    domain-insecure: "lab.test."
    domain-insecure: "ipv4only.arpa."
$(printf '    %s\n' "$@")
remote-control:
    control-enable: no
forward-zone:
    name: "lab.test."
    forward-addr: $S
forward-zone:
    name: "ipv4only.arpa."
    forward-addr: $S
EOF
}
# A second one without DNS64, for a network with no translator; a third
# whose ipv4only.arpa names two prefixes, the well-known one and tayga's own
# (both lead to the translator), as a DNS64 of a network with two answers.
PLAIN6=2001:db8:64::53
TWO6=2001:db8:64::54
ip -n "$LAB_NAT" addr add "$PLAIN6/64" dev "$INSIDE" nodad &&
    ip -n "$LAB_NAT" addr add "$TWO6/64" dev "$INSIDE" nodad ||
    lab_abort "cannot give the other name servers their addresses"
for kind in dns64 plain two; do
    case $kind in
    dns64) unbound_conf "$ROUTER6" "dns64 iterator" ;;
    plain) unbound_conf "$PLAIN6" "iterator" ;;
    two) unbound_conf "$TWO6" "dns64 iterator" \
        'local-data: "ipv4only.arpa. 60 IN AAAA 64:ff9b::c000:aa"' \
        'local-data: "ipv4only.arpa. 60 IN AAAA 2001:db8:46::c000:ab"' ;;
    esac >"$LAB_TMP/unbound-$kind.conf"
    chmod 644 "$LAB_TMP/unbound-$kind.conf"
    ip netns exec "$LAB_NAT" unbound -d -c "$LAB_TMP/unbound-$kind.conf" \
        >"$LAB_TMP/unbound-$kind.log" 2>&1 &
    LAB_PIDS[unbound-$kind]=$!
done
lab_wait_for 10 "unbound to synthesize ipv4only.arpa" \
    sh -c "ip netns exec '$LAB_NATCLIENT' getent ahostsv6 ipv4only.arpa | grep -q '^64:ff9b::c000:aa'"
lab_wait_for 10 "TCP through the translator" \
    ip netns exec "$LAB_NATCLIENT" "$LAB_PYTHON" "$LAB_DIR/peer.py" 64:ff9b::c633:6402 tcp 443

lab_case "IPv6-only behind NAT64: the prefix found, the probes through the translator, the verdicts yes"
out=$LAB_TMP/nat64.json
LAB_CLIENT=$LAB_NATCLIENT ipv6_checkup "$out" "$NAME4"
lab_expect "$out" json-eq findings.ipv4 false
lab_expect "$out" json-eq findings.nat64.prefix '"64:ff9b::/96"'
lab_expect "$out" json-eq "deep[id=nat64].state" 1
lab_expect "$out" line 1 "Success DNS Lookup ($NAME4/$S)"
# The check-up's own UDP and TCP rows pass through the translator and keep
# naming the IPv4 address.
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" passed; done
for port in 80 443 1194; do lab_expect_tcp "$out" "$S" "$port" passed; done
lab_expect_verdicts "$out" yes yes yes
lab_expect "$out" line 1 "Server is reachable ($S)"
lab_expect "$out" line-re 1 "NTP port 123 with $(lab_re "$S") : .*"
# This PC has no IPv4 address: the web check's line names its IPv6 one.
lab_expect "$out" json-has "deep[id=public_address].detail" "This PC's addresses: $(lab_re "$CLIENT6")\\.$"
lab_expect "$out" no-text "This PC's addresses: none"

lab_case "IPv6-only behind NAT64: the time server by a name that has only an IPv4 address"
out=$LAB_TMP/nat64-ntp-name.json
LAB_CLIENT=$LAB_NATCLIENT ipv6_checkup "$out" "$NAME4" "$NAME4"
lab_expect "$out" line-re 1 "NTP port 123 with $(lab_re "$NAME4") : .*"
# The deep check's echoes too; the server's name has no IPv6 address of its
# own (the AAAA the DNS64 makes up is not one).
lab_expect "$out" json-eq "deep[id=loss].state" 1
lab_expect "$out" json-eq findings.ipv6 null
lab_expect "$out" json-has summary "IPv6-only: it reaches IPv4 servers through a NAT64 translator \\(prefix 64:ff9b::/96\\)"
# 1472 bytes of data make a 1520-byte IPv6 packet on the way to the translator.
lab_expect "$out" json-eq findings.largest_udp_bytes 1400
lab_expect "$out" json-has summary "20 bytes bigger than IPv4's"
lab_expect "$out" json-eq addresses_ipv6 "[\"$CLIENT6\"]"

lab_case "IPv6-only behind NAT64 whose DNS names two prefixes: both usable, the checks through one of them"
printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$TWO6" \
    >"/etc/netns/$LAB_NATCLIENT/resolv.conf"
lab_wait_for 10 "the name server with two prefixes" \
    sh -c "ip netns exec '$LAB_NATCLIENT' getent ahostsv6 ipv4only.arpa | grep -q '^2001:db8:46::c000:ab'"
out=$LAB_TMP/nat64-two.json
LAB_CLIENT=$LAB_NATCLIENT ipv6_checkup "$out" "$NAME4"
lab_expect "$out" json-eq findings.ipv4 false
lab_expect "$out" json-has findings.nat64.prefix '^(64:ff9b::|2001:db8:46::)/96$'
lab_expect "$out" json-has findings.nat64.prefixes '^64:ff9b::/96$'
lab_expect "$out" json-has findings.nat64.prefixes '^2001:db8:46::/96$'
lab_expect "$out" json-eq "deep[id=nat64].state" 1
lab_expect "$out" json-has "deep[id=nat64].text" "\\(prefix .*/96; its DNS names .*/96 as well\\)$"
for port in 80 1194 500 4500; do lab_expect_udp "$out" "$S" "$port" passed; done
for port in 80 443 1194; do lab_expect_tcp "$out" "$S" "$port" passed; done
lab_expect_verdicts "$out" yes yes yes
# The DNS64 makes up the name's IPv6 address under 64:ff9b::/96, whichever
# prefix the checks use: it is not the server's own.
lab_expect "$out" json-eq findings.ipv6 null
lab_expect "$out" no-text "no NAT64 translator"

lab_case "IPv6-only without a translator: the probes are not sent elsewhere, no verdict says yes"
printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$PLAIN6" \
    >"/etc/netns/$LAB_NATCLIENT/resolv.conf"
# (getent cannot ask it: without an IPv4 address, the C library asks for no
# A record at all.)
lab_wait_for 10 "the name server without DNS64" \
    grep -q "start of service" "$LAB_TMP/unbound-plain.log"
out=$LAB_TMP/no-nat64.json
LAB_CLIENT=$LAB_NATCLIENT ipv6_checkup "$out" "$NAME4"
lab_expect "$out" line 1 "Success DNS Lookup ($NAME4/$S)"
# The socket has no way to the IPv4 address: the run ends with that error,
# as on any PC without a route.
grep -q "Network is unreachable (#10051)" "$out.err" ||
    lab_fail "the error report does not name the missing route: $(cat "$out.err")"
lab_expect "$out" no-line-re "UDP Connection to .* \\(OpenVPN\\)\\. Pakettime.*"
lab_expect "$out" no-line-re "You are able to establish .*"
lab_expect_rc "$out" 1

lab_finish
