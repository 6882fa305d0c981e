#!/usr/bin/env bash
# What stands between the PC and the check-up server, with real peers: the
# responder with HTTP and TLS on its TCP ports; a captive portal that takes
# over the client's TCP 80 (nft redirect to a small web server that sends
# every request to its login page), and one whose page never ends; a TLS
# interceptor on TCP 443 (openssl s_server with a certificate of its own
# authority); dnsmasq answering every name of the domain, and only the exact
# ones; and a client behind a NAT.
. "$(dirname "$0")/lib.sh"

lab_require openssl
lab_up
S=$LAB_SERVER_IP
NAME=checkup.lab.test

# The operator's authority and certificate, and an interceptor's.
pki()
{
    local dir=$LAB_TMP/pki name=$1 cn=$2 signer=$3
    mkdir -p "$dir"
    if [ "$signer" = self ]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
            -subj "/CN=$cn" -keyout "$dir/$name.key" -out "$dir/$name.crt" 2>/dev/null
    else
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$cn" \
            -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null &&
            openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$signer.crt" \
                -CAkey "$dir/$signer.key" -CAcreateserial -days 2 \
                -extfile <(printf 'subjectAltName=DNS:%s\n' "$cn") -out "$dir/$name.crt" 2>/dev/null
    fi || lab_abort "openssl cannot make the lab's certificate $name"
}
pki ca "Lab Operator CA" self
pki server "$NAME" ca
pki inspector "Lab Inspection CA" self
pki forged "$NAME" inspector
PKI=$LAB_TMP/pki
PIN="sha256//$(openssl x509 -in "$PKI/server.crt" -noout -pubkey | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -binary | base64)"

lab_start_responder --tls-cert "$PKI/server.crt" --tls-key "$PKI/server.key"
lab_start_dnsmasq

# deep_checkup OUT SETTINGS...: a check-up of the server by its name, with
# the deep check, from the client namespace.
deep_checkup()
{
    local out=$1
    shift
    lab_deep_settings "$LAB_TMP/portal.INI" enabled=1 "$@"
    lab_checkup "$out" --config "$LAB_TMP/portal.INI" --deep --server "$NAME" --server-ip "$S" \
        --ntp-host "$S"
}

# A web server in the server namespace on 8080 that plays a captive portal.
cat >"$LAB_TMP/portal.py" <<'PY'
import http.server, sys
mode = sys.argv[2]
class Portal(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if mode == "forbidden":
            self.send_response(403)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"forbidden")
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://portal.lab.test/login?from=wifi")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        # A page without end.
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"<p>welcome</p>" * 512)
        except OSError:
            pass
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], 8080), Portal).serve_forever()
PY

# redirect_nft PORT TO: the server namespace sends the client's TCP PORT to TO.
redirect_nft()
{
    ip netns exec "$LAB_SERVER" nft flush ruleset
    ip netns exec "$LAB_SERVER" nft -f - <<NFT || lab_abort "nft does not take the redirect"
table ip labportal {
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        iifname "$LAB_SERVER_IF" tcp dport $1 redirect to :$2
    }
}
NFT
}

lab_case "clean path: our answer on TCP 80, the operator's certificate on 443, exact names"
out=$LAB_TMP/clean.json
deep_checkup "$out" "tls_ca=$PKI/ca.crt"
lab_expect "$out" json-eq findings.portal.state '"none"'
lab_expect "$out" json-eq findings.portal.status 200
lab_expect "$out" json-eq findings.portal.location null
lab_expect "$out" json-eq findings.public_address "\"$LAB_CLIENT_IP\""
lab_expect "$out" json-eq findings.nat false
lab_expect "$out" json-eq findings.dns.wildcard false
lab_expect "$out" json-eq findings.dns.server_answers true
lab_expect "$out" json-eq findings.tls.state '"ok"'
lab_expect "$out" json-eq findings.tls.issuer '"CN=Lab Operator CA"'
for id in portal public_address dns tls; do lab_expect "$out" json-eq "deep[id=$id].state" 1; done

lab_case "tls=system: ok when this PC's store holds the operator's CA, untrusted when not"
mkdir -p "$PKI/store" "$PKI/empty"
cp "$PKI/ca.crt" "$PKI/store/" && openssl rehash "$PKI/store" 2>/dev/null ||
    lab_abort "openssl cannot hash the lab's trust store"
out=$LAB_TMP/system-trusted.json
SSL_CERT_DIR=$PKI/store deep_checkup "$out" tls=system
lab_expect "$out" json-eq findings.tls.state '"ok"'
lab_expect "$out" json-has "deep[id=tls].text" ".*a certificate this PC trusts came \\(issued by CN=Lab Operator CA\\)"
out=$LAB_TMP/system-untrusted.json
SSL_CERT_DIR=$PKI/empty SSL_CERT_FILE=$PKI/empty/none.pem deep_checkup "$out" tls=system
lab_expect "$out" json-eq findings.tls.state '"untrusted"'
lab_expect "$out" json-eq findings.tls.issuer '"CN=Lab Operator CA"'
lab_expect "$out" json-has summary "not trusted by this PC"

lab_case "TLS check not configured: not run, not failed"
out=$LAB_TMP/no-tls.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.tls null
lab_expect "$out" json-absent "deep[id=tls]"
lab_expect "$out" json-eq "deep[id=portal].state" 1

lab_case "captive portal takes over TCP 80: portal, with its login page"
lab_start portal "$LAB_PYTHON" "$LAB_TMP/portal.py" "$S" redirect
lab_wait_server portal 10 tcp 8080
redirect_nft 80 8080
out=$LAB_TMP/portal.json
deep_checkup "$out" "tls_pin=$PIN"
lab_expect "$out" json-eq findings.portal.state '"portal"'
lab_expect "$out" json-eq findings.portal.status 302
lab_expect "$out" json-eq findings.portal.location '"http://portal.lab.test/login?from=wifi"'
lab_expect "$out" json-eq findings.public_address null
lab_expect "$out" json-eq findings.dns.server_answers false
lab_expect "$out" json-eq findings.tls.state '"ok"'
lab_expect "$out" json-has summary "log in at http://portal\.lab\.test/login\?from=wifi"
# What answers TCP 80 is the portal: no way in through it, and the first step is to sign in.
lab_expect "$out" json-has answer.text "sign in first"
lab_expect "$out" no-text "use OpenVPN over TCP 80"
lab_nft_clear
lab_stop portal

lab_case "a portal whose page never ends: read up to the cap, reported"
lab_start portal "$LAB_PYTHON" "$LAB_TMP/portal.py" "$S" endless
lab_wait_server portal 10 tcp 8080
redirect_nft 80 8080
out=$LAB_TMP/endless.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.portal.state '"portal"'
lab_expect "$out" json-eq findings.portal.status 200
lab_expect "$out" json-has "deep[id=portal].detail" "reading stopped there"
lab_nft_clear
lab_stop portal

lab_case "TLS interceptor on TCP 443: intercepted, its issuer named"
lab_start inspector openssl s_server -accept "$S:8443" -cert "$PKI/forged.crt" \
    -key "$PKI/forged.key" -naccept 1000 -quiet
lab_wait_server inspector 10 tcp 8443
redirect_nft 443 8443
out=$LAB_TMP/intercepted.json
deep_checkup "$out" "tls_pin=$PIN"
lab_expect "$out" json-eq findings.tls.state '"intercepted"'
lab_expect "$out" json-eq findings.tls.issuer '"CN=Lab Inspection CA"'
lab_expect "$out" json-eq findings.tls.subject "\"CN=$NAME\""
lab_expect "$out" json-eq "deep[id=tls].state" 0
lab_expect "$out" json-has summary "intercepts TLS.*Lab Inspection CA"
lab_expect "$out" json-eq findings.portal.state '"none"'
# The ports stay open: the answer names them and asks for the VPN to pass unopened.
lab_expect "$out" json-eq answer.state warn
lab_expect "$out" json-has answer.text "open here"
lab_expect "$out" json-has answer.text "TLS inspecting firewall"
lab_nft_clear
lab_stop inspector

# A relay in front of a TLS 1.2 server with the operator's certificate: it
# passes the server's first flight (its hello and certificate) and then,
# once the client's key exchange comes, holds every byte of the server's
# ("hold", a path too slow for the check's time) or resets the client's
# connection ("reset").
cat >"$LAB_TMP/tlscut.py" <<'PY'
import socket, struct, sys, threading
listen, backend, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def serve(client):
    server = socket.create_connection((listen, backend))
    state = {"client_spoke_again": False}
    def upstream():
        # openssl s_server serves one connection at a time: the backend
        # connection ends with the client's, whatever way it ends.
        first = True
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    return
                if not first:
                    state["client_spoke_again"] = True
                    if mode == "reset":
                        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
                        client.close()
                        return
                first = False
                server.sendall(data)
        except OSError:
            pass
        finally:
            server.shutdown(socket.SHUT_RDWR)
    threading.Thread(target=upstream, daemon=True).start()
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            if not state["client_spoke_again"]:
                client.sendall(data)
    except OSError:
        pass
listener = socket.create_server((listen, 8443))
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
lab_start tls12 openssl s_server -accept "$S:9443" -cert "$PKI/server.crt" -key "$PKI/server.key" \
    -tls1_2 -naccept 1000 -quiet
lab_wait_server tls12 10 tcp 9443
redirect_nft 443 8443
for mode in hold reset; do
    lab_case "the server's own certificate, then the handshake $mode: not measured, never intercepted"
    lab_start tlscut "$LAB_PYTHON" "$LAB_TMP/tlscut.py" "$S" 9443 "$mode"
    lab_wait_server tlscut 10 tcp 8443
    out=$LAB_TMP/tls-$mode.json
    deep_checkup "$out" "tls_pin=$PIN"
    lab_expect "$out" json-eq findings.tls.state null
    lab_expect "$out" json-eq findings.tls.issuer '"CN=Lab Operator CA"'
    lab_expect "$out" json-has "deep[id=tls].text" ".*not measured, the handshake did not finish.*"
    if [ "$mode" = reset ]; then
        lab_expect "$out" json-eq "deep[id=tls].cause" reset_after_request
        lab_expect "$out" json-has "deep[id=tls].detail" ".*the connection was reset.*"
    else
        lab_expect "$out" json-eq "deep[id=tls].cause" no_reply
    fi
    lab_expect "$out" no-text "intercept"
    lab_expect "$out" no-text "closed the connection"
    lab_stop tlscut
done
lab_nft_clear
lab_stop tls12

# dnsmasq_with ARGS...: the lab's name server with these answers instead.
dnsmasq_with()
{
    lab_stop dnsmasq
    lab_start dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
        --bind-interfaces --listen-address="$S" --pid-file= --user=root "$@" --log-facility=-
    lab_wait_server dnsmasq 10 dns 53 "$NAME"
}

lab_case "a wildcard in the domain's own zone: said as the zone's, not the network's"
# Every name of lab.test answers; a name under example. does not.
dnsmasq_with --address=/lab.test/"$S" --address=/example/
out=$LAB_TMP/wildcard.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.dns.wildcard true
lab_expect "$out" json-eq findings.dns.rewrites false
lab_expect "$out" json-has findings.dns.addresses "^$(lab_re "$S")\$"
lab_expect "$out" json-eq "deep[id=dns].state" 1
lab_expect "$out" json-has "deep[id=dns].text" ".*a wildcard in its own zone.*"
lab_expect "$out" no-text "answers names that do not exist"

lab_case "a name server that answers every name there is: the network's"
dnsmasq_with --address=/#/"$S"
out=$LAB_TMP/rewrites.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.dns.wildcard true
lab_expect "$out" json-eq findings.dns.rewrites true
lab_expect "$out" json-eq "deep[id=dns].state" 0
lab_expect "$out" json-has summary "The name server of this network answers names that do not exist.*"
lab_stop dnsmasq
lab_start_dnsmasq

lab_case "something else answers port 80 with HTTP 403: not a portal"
lab_start portal "$LAB_PYTHON" "$LAB_TMP/portal.py" "$S" forbidden
lab_wait_server portal 10 tcp 8080
redirect_nft 80 8080
out=$LAB_TMP/forbidden.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.portal.state '"other"'
lab_expect "$out" json-eq findings.portal.status 403
lab_expect "$out" json-has "deep[id=portal].text" ".*something else answers port 80 \\(HTTP 403\\)"
lab_expect "$out" no-text "captive portal"
lab_expect "$out" no-text "sign in"
lab_nft_clear
lab_stop portal

lab_case "a proxy on TCP 80 that does not name itself (squid intercepting, no Via): told by the echo"
cat >"$LAB_TMP/squid-intercept.conf" <<EOC
http_port 127.0.0.1:3128
http_port $S:3129 intercept
visible_hostname lab-intercept
pid_filename $LAB_TMP/squid-intercept.pid
cache_log $LAB_TMP/squid-intercept.log
access_log none
cache_store_log none
coredump_dir $LAB_TMP
cache deny all
shutdown_lifetime 0 seconds
pinger_enable off
via off
reply_header_access X-Cache deny all
reply_header_access X-Cache-Lookup deny all
http_access allow all
EOC
touch "$LAB_TMP/squid-intercept.log"
chown proxy "$LAB_TMP/squid-intercept.log" 2>/dev/null
lab_start squid squid -N -f "$LAB_TMP/squid-intercept.conf"
# Waited for without a connection: squid stops accepting on an intercept
# port after one that did not come through the redirect.
lab_wait_for 20 "squid's intercept port" \
    ip netns exec "$LAB_SERVER" sh -c "ss -Htln 'sport = :3129' | grep -q ."
redirect_nft 80 3129
out=$LAB_TMP/intercept.json
deep_checkup "$out"
lab_expect "$out" json-eq findings.portal.state '"proxy"'
lab_expect "$out" json-eq findings.nat null
lab_expect "$out" json-has "deep[id=portal].detail" ".*echo on TCP port 80 got an HTTP answer.*"
lab_expect "$out" no-text "no captive portal or proxy in between"
lab_nft_clear
lab_stop squid

lab_case "a sign-in page whose name server sends every name to it, its own certificate on 443: the page's doing, not TLS interception"
PORTAL_IP=198.51.100.9
ip -n "$LAB_SERVER" addr add "$PORTAL_IP/32" dev "$LAB_SERVER_IF" ||
    lab_abort "cannot give the server namespace the portal's address"
pki portal "portal.lab.test" self
lab_start portal "$LAB_PYTHON" "$LAB_TMP/portal.py" "$S" redirect
lab_wait_server portal 10 tcp 8080
lab_start portaltls openssl s_server -accept "$S:8444" -cert "$PKI/portal.crt" \
    -key "$PKI/portal.key" -naccept 1000 -quiet
lab_wait_server portaltls 10 tcp 8444
ip netns exec "$LAB_SERVER" nft flush ruleset
ip netns exec "$LAB_SERVER" nft -f - <<NFT || lab_abort "nft does not take the portal's rules"
table ip labportal {
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        ip daddr $PORTAL_IP tcp dport 80 redirect to :8080
        ip daddr $PORTAL_IP tcp dport 443 redirect to :8444
    }
}
NFT
dnsmasq_with --address=/#/"$PORTAL_IP"
out=$LAB_TMP/portal-dns.json
deep_checkup "$out" "tls_pin=$PIN"
lab_expect "$out" json-eq findings.portal.state '"portal"'
lab_expect "$out" json-eq findings.dns.rewrites true
lab_expect "$out" json-eq findings.tls.state '"intercepted"'
lab_expect "$out" json-has answer.text ".*sign in.*"
lab_expect "$out" json-has summary "The certificate on TCP port 443 came from this network's sign-in page.*"
lab_expect "$out" no-text "TLS inspecting firewall"
lab_expect "$out" no-text "intercepts TLS"
lab_nft_clear
lab_stop portaltls
lab_stop portal
lab_stop dnsmasq
lab_start_dnsmasq
ip -n "$LAB_SERVER" addr del "$PORTAL_IP/32" dev "$LAB_SERVER_IF"

lab_case "through the proxy the check-up uses: our answer via the proxy, the proxy's address"
lab_start_tinyproxy
out=$LAB_TMP/proxy.json
lab_deep_settings "$LAB_TMP/portal.INI" enabled=1
lab_checkup "$out" --config "$LAB_TMP/portal.INI" --deep --server "$NAME" --server-ip "$S" \
    --ntp-host "$S" --proxy "$S" --proxy-port "$LAB_TINYPROXY_PORT"
lab_expect "$out" json-eq findings.portal.state '"proxy"'
lab_expect "$out" json-eq "deep[id=portal].state" 1
lab_expect "$out" json-has "deep[id=portal].detail" "Via: 1\\.1 .*tinyproxy"
lab_expect "$out" json-eq findings.public_address "\"$S\""
lab_expect "$out" json-eq findings.nat null
lab_stop tinyproxy

lab_case "behind a NAT: the public address is the NAT's outside address"
lab_nat_up
out=$LAB_TMP/nat.json
LAB_CLIENT=$LAB_NATCLIENT deep_checkup "$out"
lab_expect "$out" json-eq findings.public_address "\"$LAB_NAT_OUTSIDE_IP\""
lab_expect "$out" json-eq findings.nat true
lab_expect "$out" json-has "deep[id=public_address].text" "behind a NAT: this PC's own address is $(lab_re "$LAB_NATCLIENT_IP")"

lab_finish
