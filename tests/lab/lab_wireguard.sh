#!/usr/bin/env bash
# The deep check's WireGuard probe against a real WireGuard server
# (wireguard-go, userspace, in the server namespace): the handshake and 20
# pings through the tunnel; data messages dropped after the handshake;
# initiations dropped; a server that does not know our key; a preshared
# key; loss; two endpoints; a broken profile; the keys never in any output.
#
# The server listens on 198.51.100.2:51820 with the tunnel address
# 10.66.0.1; the profile's client is 10.66.0.2. The keys are the fixed pairs
# of tests/deep/wireguard/tst_noise.cpp, so the initiation that test pins can be
# shown to a real server here.
. "$(dirname "$0")/lib.sh"

lab_require wireguard-go wg nft faketime
lab_up
ip netns exec "$LAB_SERVER" test -c /dev/net/tun ||
    { echo "lab: SKIP: no /dev/net/tun for wireguard-go's tun device" >&2; exit 77; }
lab_start_responder
lab_start_dnsmasq
S=$LAB_SERVER_IP

CLIENT_KEY=yKGn0eDLb0otK4oebE4Lnzp9XC4fCpuMfW5fSjssHUA=
SERVER_KEY=YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGls=
PSK=Dx4tPEtaaXiHlqW0w9Lh8AESIzRFVmd4iZqrvM3e7/A=
# A client the server does not know.
STRANGER_KEY=$(wg genkey)
SERVER_PUB=$(echo "$SERVER_KEY" | wg pubkey)
CLIENT_PUB=$(echo "$CLIENT_KEY" | wg pubkey)

K=$LAB_TMP/keys
mkdir -p "$K"
echo "$SERVER_KEY" >"$K/server.key"
echo "$PSK" >"$K/psk"
chmod 600 "$K"/*

# wg_server: wireguard-go as wg0 in the server namespace, in the foreground.
wg_server()
{
    lab_start wireguard env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=verbose \
        wireguard-go -f wg0
    lab_wait_for 10 "wireguard-go's wg0" ip -n "$LAB_SERVER" link show wg0
    ip netns exec "$LAB_SERVER" wg set wg0 private-key "$K/server.key" listen-port 51820 &&
        ip -n "$LAB_SERVER" addr add 10.66.0.1/24 dev wg0 &&
        ip -n "$LAB_SERVER" link set wg0 up ||
        lab_abort "cannot set up wireguard-go's wg0"
}

# wg_peer [PSK-FILE]: the server knows the profile's client, with or without
# a preshared key.
wg_peer()
{
    ip netns exec "$LAB_SERVER" wg set wg0 peer "$CLIENT_PUB" remove 2>/dev/null
    if [ -n "${1:-}" ]; then
        ip netns exec "$LAB_SERVER" wg set wg0 peer "$CLIENT_PUB" allowed-ips 10.66.0.2/32 \
            preshared-key "$1"
    else
        ip netns exec "$LAB_SERVER" wg set wg0 peer "$CLIENT_PUB" allowed-ips 10.66.0.2/32
    fi || lab_abort "wg does not take the peer"
}

# profile FILE PRIVATE-KEY [PEER-LINES...]: a wg-quick profile; without peer
# lines one peer, the lab's server.
profile()
{
    local file=$1 key=$2 line
    shift 2
    {
        printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1, lab.test\n' "$key"
        if [ $# -eq 0 ]; then
            printf '\n[Peer]\nPublicKey = %s\nEndpoint = %s:51820\nAllowedIPs = 0.0.0.0/0\n' \
                "$SERVER_PUB" "$S"
        fi
        for line in "$@"; do echo "$line"; done
    } >"$file"
    chmod 600 "$file"
}

# deep OUT ARGS...: one check-up with the deep check; ARGS go to the CLI.
deep()
{
    local out=$1
    shift
    lab_deep_settings "$out.ini" "${DEEP_SETTINGS[@]}"
    lab_checkup "$out" --config "$out.ini" --deep --server "$S" --server-ip "$S" --ntp-host "$S" \
        --report "$out.rtf" "$@"
    # The keys never show: not on stdout, not on stderr, not in the report.
    local secret
    for secret in "$CLIENT_KEY" "$PSK" "$STRANGER_KEY" "$SERVER_KEY"; do
        lab_expect "$out" no-text "$secret"
        if grep -qF -- "$secret" "$out.err"; then lab_fail "a key on stderr"; fi
        if grep -qF -- "$secret" "$out.rtf"; then lab_fail "a key in the report"; fi
    done
}
DEEP_SETTINGS=()

wg_server
wg_peer

# --- cases ------------------------------------------------------------------------

lab_case "the initiation the codec test pins is taken by a real server"
# tests/deep/wireguard/tst_noise.cpp, fixedInitiationBytes: the client's key, the
# server's key, a fixed ephemeral key and timestamp; sender index 0x11223344.
INIT=0100000044332211f4b60c209785b3d1d48d2a1f9a0d49b00aeffde95c9c9e7c9e14091f84692b6a6de9bfefa60f55eb0cf2ca570fcd56d96b8ca1f917f0d2b3b8902c785964f7880a9f48482f590b1ae887bf44d2a09f583613df78efba43ee82bb685e6e7cdd8ab6fc36661d30436afc4ea1480aad157ddd585cef671bb5bff5d7165a00000000000000000000000000000000
resp=$(ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" - "$S" "$INIT" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.connect((sys.argv[1], 51820))
s.send(bytes.fromhex(sys.argv[2]))
try:
    print(s.recv(2048).hex())
except socket.timeout:
    print("")
EOF
)
case "$resp" in
02000000????????44332211*) lab_log "the real server's response: $resp" ;;
*) lab_fail "no handshake response to the pinned initiation (got '$resp')" ;;
esac
[ ${#resp} -eq 184 ] || lab_fail "the response has $((${#resp} / 2)) bytes, not 92"

lab_case "plain: the handshake and 20 pings through the tunnel"
profile "$LAB_TMP/plain.conf" "$CLIENT_KEY"
out=$LAB_TMP/plain.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq "deep[id=wireguard_handshake].state" 1
lab_expect "$out" json-eq "deep[id=wireguard_data].state" 1
lab_expect "$out" json-eq findings.wireguard.endpoint "$S:51820"
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq findings.wireguard.data_sent 20
lab_expect "$out" json-eq findings.wireguard.data_received 20
lab_expect "$out" json-eq findings.wireguard.loss_percent 0
lab_expect "$out" json-range findings.wireguard.handshake_ms 0 300
lab_expect "$out" json-range findings.wireguard.rtt_median_ms 0 50
lab_expect "$out" json-eq "findings.wireguard_endpoints[0].endpoint" "$S:51820"
lab_expect "$out" json-absent "findings.wireguard_endpoints[1]"
lab_expect "$out" json-has summary "WireGuard works here: the handshake with .* passed and all 20 pings through the tunnel came back.*"
grep -q "Summary: WireGuard works here" "$out.rtf" || lab_fail "the report has no WireGuard summary"
lab_expect "$out" json-eq "ways[protocol=wireguard].evidence" data
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" works
lab_expect "$out" json-eq "ways[protocol=wireguard].port" 51820
lab_log "plain: the run took $(cat "$out.time") s"

lab_case "this PC's clock two hours fast: the initiation carries the true time, the next check is not locked out"
# The server keeps the greatest timestamp per key: a stamp two hours ahead
# would silence this key (the customer's own tunnel too) for two hours.
lab_start_chronyd
out=$LAB_TMP/fastclock.json
FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME="+2h" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LD_PRELOAD=$(ls /usr/lib/*/faketime/libfaketime.so.1 | head -n 1) \
    deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq findings.wireguard.handshake true
out=$LAB_TMP/afterfast.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq findings.wireguard.data_received 20

lab_case "the profile from the settings file, the endpoint by name, wireguard_ping"
profile "$LAB_TMP/named.conf" "$CLIENT_KEY" "[Peer]" "PublicKey = $SERVER_PUB" \
    "Endpoint = checkup.lab.test:51820" "AllowedIPs = 10.66.0.0/24"
out=$LAB_TMP/named.json
DEEP_SETTINGS=("wireguard_config=$LAB_TMP/named.conf" "wireguard_ping=10.66.0.1")
deep "$out"
DEEP_SETTINGS=()
lab_expect "$out" json-eq findings.wireguard.endpoint "checkup.lab.test:51820"
lab_expect "$out" json-eq findings.wireguard.data_received 20

lab_case "the endpoint's name server never answers: the lookup is the cause, the handshake not measured"
# A resolver that waits longer than the deep check: the lookup is still
# open when the probe's time is up.
printf 'nameserver %s\noptions timeout:9 attempts:1\n' "$LAB_SERVER_IP" \
    >"/etc/netns/$LAB_CLIENT/resolv.conf"
lab_nft "udp dport 53 drop"
out=$LAB_TMP/nolookup.json
DEEP_SETTINGS=("wireguard_config=$LAB_TMP/named.conf")
deep "$out"
DEEP_SETTINGS=()
lab_nft_clear
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$LAB_SERVER_IP" \
    >"/etc/netns/$LAB_CLIENT/resolv.conf"
lab_expect "$out" json-eq findings.wireguard.handshake null
lab_expect "$out" json-eq "deep[id=wireguard_handshake].cause" lookup
lab_expect "$out" json-has "deep[id=wireguard_handshake].text" ".*the name server did not answer for its name"
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" not_measured
lab_expect "$out" no-text "packets are dropped"

lab_case "an IPv6 endpoint: spoken to over IPv6, named in brackets"
ip -n "$LAB_SERVER" addr add fd57::1/64 dev "$LAB_SERVER_IF" nodad &&
    ip -n "$LAB_CLIENT" addr add fd57::2/64 dev "$LAB_CLIENT_IF" nodad ||
    lab_abort "cannot give the lab's link IPv6 addresses"
profile "$LAB_TMP/six.conf" "$CLIENT_KEY" "[Peer]" "PublicKey = $SERVER_PUB" \
    "Endpoint = [fd57::1]:51820" "AllowedIPs = 10.66.0.0/24"
out=$LAB_TMP/six.json
deep "$out" --profile "$LAB_TMP/six.conf"
lab_expect "$out" json-eq findings.wireguard.endpoint "[fd57::1]:51820"
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq findings.wireguard.data_received 20
lab_expect "$out" json-eq "ways[protocol=wireguard].host" fd57::1
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" works

lab_case "data messages dropped after the handshake"
lab_nft "udp dport 51820 @th,64,8 0x04 drop"
out=$LAB_TMP/datadrop.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq "deep[id=wireguard_handshake].state" 1
lab_expect "$out" json-eq "deep[id=wireguard_data].state" 0
lab_expect "$out" json-eq "deep[id=wireguard_data].cause" timeout
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq findings.wireguard.data_sent 20
lab_expect "$out" json-eq findings.wireguard.data_received 0
lab_expect "$out" json-eq findings.wireguard.loss_percent 100
lab_expect "$out" json-eq findings.wireguard.rtt_median_ms null
lab_expect "$out" json-has summary "The WireGuard handshake with .* passed, but the tunnel carried nothing back.*may drop WireGuard's data, or the server's ping target does not answer.*"
# The handshake alone is no way in: the tunnel carried nothing back.
lab_expect "$out" json-eq "ways[protocol=wireguard].evidence" handshake
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" not_confirmed
lab_expect "$out" json-has answer.text "WireGuard: the handshake passed, but the tunnel carried nothing back"
lab_expect "$out" no-text "WireGuard gets through"

lab_nft_clear

lab_case "this PC refuses the data through the tunnel (EPERM): not sent, never the network's"
lab_nft_client "ip daddr $S udp dport 51820 @th,64,8 0x04 drop"
out=$LAB_TMP/dataeperm.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_nft_client_clear
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" not_sent
lab_expect "$out" json-has summary ".*this PC did not send the data through the tunnel.*"
lab_expect "$out" no-text "may drop WireGuard's data"

lab_case "a slow path (1.1 s round trip): the initiation is sent again, the answer to the later one is used"
# A relay on the client's own loopback holds every datagram 0.55 s each way:
# the first answer comes after the resend went out, and the server replaces
# the first session when the resend reaches it.
ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" "$LAB_DIR/delay_relay.py" 127.0.0.1 "$S" 550 \
    --udp 51820 >"$LAB_TMP/relay.log" 2>&1 &
LAB_PIDS[relay]=$!
sleep 0.5
profile "$LAB_TMP/slow.conf" "$CLIENT_KEY" "[Peer]" "PublicKey = $SERVER_PUB" \
    "Endpoint = 127.0.0.1:51820" "AllowedIPs = 10.66.0.1/32"
out=$LAB_TMP/slow.json
deep "$out" --profile "$LAB_TMP/slow.conf"
lab_stop relay
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-range findings.wireguard.data_received 10 20
lab_expect "$out" no-text "carried nothing back"

lab_case "initiations dropped: no handshake, within the bound"
lab_nft "udp dport 51820 @th,64,8 0x01 drop"
out=$LAB_TMP/initdrop.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq "deep[id=wireguard_handshake].state" 0
lab_expect "$out" json-eq "deep[id=wireguard_handshake].cause" timeout
lab_expect "$out" json-has "deep[id=wireguard_handshake].detail" "No answer within 2500 ms.*"
lab_expect "$out" json-eq findings.wireguard.handshake false
lab_expect "$out" json-eq findings.wireguard.data_sent 0
lab_expect "$out" json-eq findings.wireguard.loss_percent null
# No echo ran on UDP 51820: silence is said without blaming the network.
lab_expect "$out" json-has summary "The WireGuard server at .* did not answer the handshake\\. A WireGuard server is also silent to a key it does not know.*"
lab_expect "$out" no-text "filter WireGuard"
lab_nft_clear

lab_case "initiations dropped on a port where the check-up's echo passes"
# The echo ("PING?") to UDP 1194 passes; anything starting like an initiation
# is dropped there.
lab_nft "udp dport 1194 @th,64,8 0x01 drop"
profile "$LAB_TMP/port1194.conf" "$CLIENT_KEY" "[Peer]" "PublicKey = $SERVER_PUB" \
    "Endpoint = $S:1194" "AllowedIPs = 10.66.0.1/32"
out=$LAB_TMP/evidence.json
deep "$out" --profile "$LAB_TMP/port1194.conf"
lab_expect "$out" json-eq findings.wireguard.handshake false
lab_expect "$out" json-has summary ".*although UDP 1194 passed the check-up's echo in this run: this network may filter WireGuard's handshake.*"
lab_nft_clear

lab_case "a server that does not know the profile's key: silence, said without blame"
profile "$LAB_TMP/stranger.conf" "$STRANGER_KEY"
out=$LAB_TMP/stranger.json
deep "$out" --profile "$LAB_TMP/stranger.conf"
lab_expect "$out" json-eq findings.wireguard.handshake false
lab_expect "$out" json-eq "deep[id=wireguard_handshake].cause" timeout
lab_expect "$out" json-has summary ".*silent to a key it does not know.*"
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" not_confirmed
lab_expect "$out" no-text "filter WireGuard"
lab_expect "$out" json-has answer.text "WireGuard got no answer from its server, which is not confirmed"
lab_expect "$out" no-text "WireGuard is blocked"

lab_case "a preshared key"
wg_peer "$K/psk"
profile "$LAB_TMP/psk.conf" "$CLIENT_KEY" "[Peer]" "PublicKey = $SERVER_PUB" \
    "PresharedKey = $PSK" "Endpoint = $S:51820" "AllowedIPs = 10.66.0.0/24"
out=$LAB_TMP/psk.json
deep "$out" --profile "$LAB_TMP/psk.conf"
lab_expect "$out" json-eq findings.wireguard.handshake true
lab_expect "$out" json-eq findings.wireguard.data_received 20
# Without it the server answers, but its answer does not open.
out=$LAB_TMP/nopsk.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq findings.wireguard.handshake false
lab_expect "$out" json-eq "deep[id=wireguard_handshake].cause" bad_answer
lab_expect "$out" json-has "deep[id=wireguard_handshake].detail" ".*preshared key.*"
# The server's doing (or the profile's), never the network's.
lab_expect "$out" json-eq "ways[protocol=wireguard].outcome" refused_by_server
lab_expect "$out" json-has answer.text "does not open with the profile's keys"
lab_expect "$out" no-text "WireGuard is blocked"
wg_peer

lab_case "loss: a third of the data messages dropped at random"
lab_nft "udp dport 51820 @th,64,8 0x04 numgen random mod 3 == 0 drop"
out=$LAB_TMP/loss.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq findings.wireguard.handshake true
# 20 pings, each lost with 1/3: all or none back is less likely than 1 in 3000.
lab_expect "$out" json-range findings.wireguard.data_received 1 19
lab_expect "$out" json-range findings.wireguard.loss_percent 5 95
lab_expect "$out" json-has summary "WireGuard works here, with loss: .*"
lab_nft_clear

lab_case "two endpoints: each is tried"
profile "$LAB_TMP/two.conf" "$CLIENT_KEY" \
    "[Peer]" "PublicKey = $SERVER_PUB" "Endpoint = $S:51820" "AllowedIPs = 10.66.0.1/32" \
    "[Peer]" "PublicKey = $SERVER_PUB" "Endpoint = $S:51999" "AllowedIPs = 10.66.0.1/32"
out=$LAB_TMP/two.json
deep "$out" --profile "$LAB_TMP/two.conf"
lab_expect "$out" json-eq "deep[id=wireguard_handshake].state" 1
lab_expect "$out" json-eq "deep[id=wireguard_handshake_2].state" 0
lab_expect "$out" json-eq "deep[id=wireguard_handshake_2].cause" port_closed
lab_expect "$out" json-eq "deep[id=wireguard_data_2].state" 0
lab_expect "$out" json-eq findings.wireguard.endpoint "$S:51820"
lab_expect "$out" json-eq "findings.wireguard_endpoints[1].endpoint" "$S:51999"
lab_expect "$out" json-eq "findings.wireguard_endpoints[1].handshake" false

lab_case "everything dropped: the probe ends within the deep check's bound"
lab_nft "udp dport 51820 drop"
out=$LAB_TMP/silent.json
deep "$out" --profile "$LAB_TMP/plain.conf"
lab_expect "$out" json-eq findings.wireguard.handshake false
# Ended by its own clock, not by the deep check's budget.
lab_expect "$out" json-eq "deep[id=wireguard_handshake].cause" timeout
lab_expect "$out" no-text "before this was measured in full"
lab_nft_clear

lab_case "a broken profile: one error row naming the line, the rest goes on"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\n' \
    "$CLIENT_KEY" "$SERVER_PUB" "$S" >"$LAB_TMP/broken.conf"
out=$LAB_TMP/broken.json
deep "$out" --profile "$LAB_TMP/broken.conf"
lab_expect "$out" json-eq "deep[id=wireguard_profile].state" 0
lab_expect "$out" json-eq "deep[id=wireguard_profile].cause" error
lab_expect "$out" json-has "deep[id=wireguard_profile].detail" "broken\\.conf .*line 7: Endpoint is not host:port.*"
lab_expect "$out" json-eq findings.wireguard null
lab_expect "$out" json-eq "deep[id=loss].state" 1

lab_case "no profile: the WireGuard probe does not run"
out=$LAB_TMP/none.json
deep "$out"
lab_expect "$out" json-absent "deep[id=wireguard_handshake]"
lab_expect "$out" json-eq findings.wireguard null

lab_case "an OpenVPN profile goes to the OpenVPN check, not to WireGuard's"
printf 'client\ndev tun\nproto udp\nremote %s 1194\n' "$S" >"$LAB_TMP/client.ovpn"
chmod 644 "$LAB_TMP/client.ovpn"
out=$LAB_TMP/ovpn.json
deep "$out" --profile "$LAB_TMP/client.ovpn"
lab_expect "$out" json-eq findings.wireguard null
lab_expect "$out" json-absent "deep[id=wireguard_profile]"
lab_expect "$out" json-has "deep[id=openvpn_udp_1194].text" "OpenVPN handshake over UDP 1194 to $(lab_re "$S")"

lab_finish
