#!/usr/bin/env bash
# The deep check's OpenVPN probe with the customer's own credentials, against
# real OpenVPN 2.6 servers that want both a client certificate and a user
# name and password: the whole connection (TLS with the client's certificate,
# the password, PUSH_REPLY, echoes through the tunnel), with AES-256-GCM and
# CHACHA20-POLY1305, compression stubs pushed, a wrong password, a certificate
# from another CA, the tunnel's data dropped after the handshake, a server at
# its max-clients; the credentials in every form a profile gives them (inline,
# files, pkcs12, --auth-user-pass); a profile without credentials stops at the
# certificate as before. The password and the private key never show.
#
# The servers sit on 198.51.100.3 (the responder keeps 198.51.100.2), one
# "mode server" instance per case, each on its own port and tunnel subnet
# 10.71.N.0/24 with its own tun device vcdtN in the server namespace:
#   N=1 udp      UDP 1194, the password checked deferred, with a reason on refusal
#   N=2 tcp      TCP 443, the password checked at once, no reason on refusal
#   N=3 chacha   UDP 1195, data-ciphers CHACHA20-POLY1305 only
#   N=4 maxcl    UDP 1196, max-clients 1, held by OpenVPN's own client
#   N=5 compress UDP 1197, pushes "compress" (the stub: framing byte 0xfb)
#   N=6 complzo  UDP 1198, pushes "comp-lzo no" (framing byte 0xfa)
# OpenVPN's own client first proves each server from the client namespace,
# and shows each case's condition (the reason it is refused with, the data it
# cannot get through). The check-ups that log in run when vpncheckup-cli
# knows --auth-user-pass; an older one still runs all the rest.
. "$(dirname "$0")/lib.sh"

lab_require openvpn openssl nft
lab_up
ip netns exec "$LAB_SERVER" test -c /dev/net/tun ||
    { echo "lab: SKIP: no /dev/net/tun for OpenVPN's tun devices" >&2; exit 77; }
lab_start_responder
S=$LAB_SERVER_IP
V=198.51.100.3
ip -n "$LAB_SERVER" addr add "$V/24" dev "$LAB_SERVER_IF" ||
    lab_abort "cannot give the server namespace the address $V"

# --- keys, certificates and the account, made for this run ---------------------

K=$LAB_TMP/keys
mkdir -p "$K"
(
    cd "$K" &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout ca.key -out ca.crt -days 1 -subj /CN=lab-ca &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout other-ca.key -out other-ca.crt -days 1 -subj /CN=somebody-else &&
        for who in server:ca:serverAuth client:ca:clientAuth stranger:other-ca:clientAuth; do
            IFS=: read -r name ca eku <<<"$who"
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout "$name.key" -out "$name.csr" -subj "/CN=lab-$name" &&
                printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n' \
                    "$eku" >"$name.ext" &&
                openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" \
                    -CAcreateserial -out "$name.crt" -days 1 -extfile "$name.ext" || exit 1
        done &&
        # Without a password: OpenVPN's client tries the empty one first.
        openssl pkcs12 -export -in client.crt -inkey client.key -certfile ca.crt \
            -out client.p12 -passout pass:
) >"$LAB_TMP/keys.log" 2>&1 || { cat "$LAB_TMP/keys.log" >&2; lab_abort "cannot make the lab's keys"; }
chmod 644 "$K"/*

OVPN_USER=lab-customer
OVPN_PASSWORD="Lab-Pw-$(openssl rand -hex 8)"
printf '%s\n%s\n' "$OVPN_USER" "$OVPN_PASSWORD" >"$K/good.up"
printf '%s\n%s\n' "$OVPN_USER" "not-$OVPN_PASSWORD" >"$K/bad.up"
chmod 600 "$K"/*.up

# The servers' check of the account (auth-user-pass-verify via-file: the last
# argument names a file of two lines, the user name and the password). With
# "deferred" first it answers the way plugins and deferred scripts do: through
# $auth_control_file, with its reason in $auth_failed_reason_file.
cat >"$LAB_TMP/verify.sh" <<EOF
#!/bin/bash
{ read -r user; read -r pass; } <"\${!#}"
ok=0
[ "\$user" = '$OVPN_USER' ] && [ "\$pass" = '$OVPN_PASSWORD' ] && ok=1
if [ "\$1" = deferred ]; then
    [ \$ok = 1 ] || printf 'wrong username or password' >"\$auth_failed_reason_file"
    printf '%s' \$ok >"\$auth_control_file"
    exit 2
fi
[ \$ok = 1 ]
EOF
chmod 700 "$LAB_TMP/verify.sh"

# --- the servers -------------------------------------------------------------------

# server NAME N PROTO PORT CHECK EXTRA...: one OpenVPN server on $V with the
# tunnel 10.71.N.0/24 on the tun device vcdtN; CHECK is "now" or "deferred".
SERVERS=()
server()
{
    local name=$1 n=$2 proto=$3 port=$4 check=$5
    shift 5
    mkdir -p "$LAB_TMP/tmp-$name"
    cat >"$LAB_TMP/$name.conf" <<EOF
dev vcdt$n
dev-type tun
proto $proto
local $V
port $port
server 10.71.$n.0 255.255.255.0
topology subnet
ca $K/ca.crt
cert $K/server.crt
key $K/server.key
dh none
verify-client-cert require
script-security 2
auth-user-pass-verify "$LAB_TMP/verify.sh $check" via-file
tmp-dir $LAB_TMP/tmp-$name
verb 4
EOF
    # A UDP server tells its clients when it goes; over TCP the close says it.
    [ "${proto#udp}" != "$proto" ] && echo "explicit-exit-notify 1" >>"$LAB_TMP/$name.conf"
    local line
    for line in "$@"; do echo "$line" >>"$LAB_TMP/$name.conf"; done
    lab_start "$name" openvpn --config "$LAB_TMP/$name.conf"
    SERVERS+=("$name")
}

server udp 1 udp4 1194 deferred
server tcp 2 tcp4-server 443 now
server chacha 3 udp4 1195 now "data-ciphers CHACHA20-POLY1305"
server maxcl 4 udp4 1196 now "max-clients 1"
# The stubs need no allow-compression: 2.6 allows them by default.
server compress 5 udp4 1197 now "compress" "push \"compress\""
server complzo 6 udp4 1198 now "comp-lzo no" "push \"comp-lzo no\""
for name in "${SERVERS[@]}"; do
    lab_wait_started "$name" "Initialization Sequence Completed"
done

# server_mark NAME...: server_saw NAME looks only at what the log gains from here.
declare -A SERVER_MARK=()
server_mark()
{
    local name
    for name in "$@"; do SERVER_MARK[$name]=$(stat -c %s "$LAB_TMP/$name.log"); done
}

# server_saw NAME REGEX: since its mark, the server logged a line that REGEX finds.
server_saw()
{
    tail -c +$((${SERVER_MARK[$1]:-0} + 1)) "$LAB_TMP/$1.log" | grep -qE -- "$2" ||
        lab_fail "server $1 did not log /$2/"
}

# server_saw_not NAME REGEX: since its mark, the server logged no such line.
server_saw_not()
{
    ! tail -c +$((${SERVER_MARK[$1]:-0} + 1)) "$LAB_TMP/$1.log" | grep -qE -- "$2" ||
        lab_fail "server $1 logged /$2/"
}

# --- the provider's profiles ---------------------------------------------------------

# profile FILE FORM REMOTE...: a client profile of <connection> blocks, one
# for each REMOTE ("PORT PROTO"), with the credentials in FORM:
#   inline    <ca>, <cert>, <key> inline; a bare auth-user-pass (the password
#             comes from --auth-user-pass)
#   files     ca, cert and key files; auth-user-pass with its file
#   pkcs12    one pkcs12 file (the CA with it); auth-user-pass with its file
#   stranger  inline, the client certificate of another CA
#   none      only the CA: nothing to log in with
profile()
{
    local file=$1 form=$2 remote
    shift 2
    {
        printf 'client\ndev tun\nnobind\nremote-cert-tls server\nverb 3\n'
        for remote in "$@"; do printf '<connection>\nremote %s %s\n</connection>\n' "$V" "$remote"; done
        case $form in
        inline | stranger | none)
            printf '<ca>\n'; cat "$K/ca.crt"; printf '</ca>\n'
            ;;
        esac
        case $form in
        inline)
            printf '<cert>\n'; cat "$K/client.crt"; printf '</cert>\n'
            printf '<key>\n'; cat "$K/client.key"; printf '</key>\nauth-user-pass\n'
            ;;
        stranger)
            printf '<cert>\n'; cat "$K/stranger.crt"; printf '</cert>\n'
            printf '<key>\n'; cat "$K/stranger.key"; printf '</key>\nauth-user-pass\n'
            ;;
        files)
            printf 'ca %s\ncert %s\nkey %s\nauth-user-pass %s\n' "$K/ca.crt" "$K/client.crt" \
                "$K/client.key" "$K/good.up"
            ;;
        pkcs12) printf 'pkcs12 %s\nauth-user-pass %s\n' "$K/client.p12" "$K/good.up" ;;
        none) ;;
        *) lab_abort "no profile form $form" ;;
        esac
    } >"$file"
    chmod 600 "$file"
}

# --- OpenVPN's own client --------------------------------------------------------------

# real_client NAME N PROFILE [ARG...]: OpenVPN's client in the client
# namespace on the tun device vcdcN, in the background, its log in
# $LAB_TMP/NAME.log; the profile's first connection.
real_client()
{
    local name=$1 n=$2 file=$3
    shift 3
    ip netns exec "${REAL_CLIENT_NS:-$LAB_CLIENT}" openvpn --config "$file" --dev "vcdc$n" \
        --dev-type tun --connect-retry-max 1 "$@" >"$LAB_TMP/$name.log" 2>&1 &
    LAB_PIDS[$name]=$!
}

# real_client_up NAME SECONDS: waits until the client says it is connected.
real_client_up()
{
    local name=$1 deadline=$((SECONDS + $2))
    until grep -qF "Initialization Sequence Completed" "$LAB_TMP/$name.log" 2>/dev/null; do
        lab_running "$name" || return 1
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# tunnel_ping N: the server's end of the tunnel 10.71.N.0/24 answers through it.
tunnel_ping()
{
    ip netns exec "$LAB_CLIENT" ping -c 2 -W 2 "10.71.$1.1" >/dev/null 2>&1
}

# --- one check-up -------------------------------------------------------------------

# cli OUT PROFILE [ARG...]: one check-up with the deep check and this
# profile; the report in OUT.rtf.
cli()
{
    local out=$1 file=$2
    shift 2
    lab_deep_settings "$out.ini"
    lab_checkup "$out" --config "$out.ini" --deep --server "$S" --server-ip "$S" --ntp-host "$S" \
        --report "$out.rtf" --profile "$file" "$@"
}

# secrets_absent OUT: neither the password nor any line of a private key
# shows on stdout (the JSON), stderr or in the report.
secrets_absent()
{
    local out=$1 secret
    local -a secrets=("$OVPN_PASSWORD")
    mapfile -t -O 1 secrets < <(grep -vh -e '^-----' "$K/client.key" "$K/stranger.key")
    for secret in "${secrets[@]}"; do
        [ -n "$secret" ] || continue
        lab_expect "$out" no-text "$secret"
        if grep -qF -- "$secret" "$out.err"; then lab_fail "a secret on stderr"; fi
        if [ -f "$out.rtf" ] && grep -qF -- "$secret" "$out.rtf"; then
            lab_fail "a secret in the report"
        fi
    done
}

# row OUT PROTO PORT: the path of the finding for this way.
row() { echo "findings.openvpn[port=$3]"; }
# way OUT PROTO PORT: the path of the way.
way() { echo "ways[text~.*$(lab_re "$V") on ${2^^} $3.*]"; }

# connected OUT PROTO PORT CIPHER: the whole connection on this way: the
# login passed, echoes came back through the tunnel with CIPHER.
connected()
{
    local out=$1 proto=$2 port=$3 cipher=$4 r
    r=$(row "$@")
    lab_expect "$out" json-eq "deep[id=openvpn_${proto}_$port].state" 1
    lab_expect "$out" json-eq "$r.auth" ok
    lab_expect "$out" json-eq "$r.auth_reason" null
    lab_expect "$out" json-eq "$r.cipher" "$cipher"
    lab_expect "$out" json-range "$r.data_sent" 1 1000
    lab_expect "$out" json-range "$r.data_received" 1 1000
    lab_expect "$out" json-range "$r.loss_percent" 0 100
    lab_expect "$out" json-range "$r.rtt_median_ms" 0 2000
    lab_expect "$out" json-range "$r.tls_ms" 0 10000
    lab_expect "$out" json-range "$r.data_ms" 0 10000
    lab_expect "$out" json-eq "$(way "$@").evidence" data
    lab_expect "$out" json-eq "$(way "$@").outcome" works
}

# --- cases --------------------------------------------------------------------------

# The probe logs in only where vpncheckup-cli takes the password; until then
# each case below still proves its servers with OpenVPN's own client.
if "$VPNCHECKUP_BIN_DIR/vpncheckup-cli" --help 2>&1 | grep -q -- --auth-user-pass; then
    LOGS_IN=1
else
    LOGS_IN=0
    lab_log "SKIP: this vpncheckup-cli has no --auth-user-pass: the check-ups that log in wait for it"
fi
logs_in() { [ "$LOGS_IN" = 1 ]; }

lab_case "real client reaches the server: OpenVPN's own client connects and pings through each"
for entry in udp:1:"1194 udp":inline tcp:2:"443 tcp":inline chacha:3:"1195 udp":files \
    maxcl:4:"1196 udp":inline compress:5:"1197 udp":pkcs12 complzo:6:"1198 udp":pkcs12; do
    IFS=: read -r name n remote form <<<"$entry"
    profile "$LAB_TMP/real-$name.ovpn" "$form" "$remote"
    # The max-clients server's client stays, for the case below, on another
    # machine (here: the server's namespace): a tunnel up on the PC that runs
    # the check keeps the check from logging in at all.
    ns=$LAB_CLIENT
    [ "$name" = maxcl ] && ns=$LAB_SERVER
    REAL_CLIENT_NS=$ns real_client "real-$name" "$n" "$LAB_TMP/real-$name.ovpn" \
        --auth-user-pass "$K/good.up"
    if ! real_client_up "real-$name" 20; then
        lab_fail "OpenVPN's client did not connect to $name: $(tail -5 "$LAB_TMP/real-$name.log")"
    elif [ "$name" != maxcl ] && ! tunnel_ping "$n"; then
        lab_fail "no echo from 10.71.$n.1 through OpenVPN's client's tunnel to $name"
    fi
    [ "$name" = maxcl ] || lab_stop "real-$name"
done
grep -q "PUSH_REPLY,compress," "$LAB_TMP/real-compress.log" ||
    lab_fail "the compress server pushed no compress"
grep -q "PUSH_REPLY,comp-lzo no," "$LAB_TMP/real-complzo.log" ||
    lab_fail "the comp-lzo server pushed no comp-lzo no"

profile "$LAB_TMP/inline.ovpn" inline "1194 udp" "443 tcp"

if logs_in; then
    lab_case "the right certificate and password, UDP 1194 and TCP 443: echoes through the tunnel"
    out=$LAB_TMP/right.json
    cli "$out" "$LAB_TMP/inline.ovpn" --auth-user-pass "$K/good.up"
    connected "$out" udp 1194 AES-256-GCM
    connected "$out" tcp 443 AES-256-GCM
    secrets_absent "$out"
    lab_log "the whole connection on UDP and TCP: the run took $(cat "$out.time") s"

    lab_case "CHACHA20-POLY1305 only; cert, key and password from files the profile names"
    profile "$LAB_TMP/files.ovpn" files "1195 udp"
    out=$LAB_TMP/chacha.json
    cli "$out" "$LAB_TMP/files.ovpn"
    connected "$out" udp 1195 CHACHA20-POLY1305
    secrets_absent "$out"

    lab_case "compression stubs pushed (compress, comp-lzo no); the credentials from a pkcs12 file"
    profile "$LAB_TMP/pkcs12.ovpn" pkcs12 "1197 udp" "1198 udp"
    out=$LAB_TMP/compress.json
    cli "$out" "$LAB_TMP/pkcs12.ovpn"
    connected "$out" udp 1197 AES-256-GCM
    connected "$out" udp 1198 AES-256-GCM
    secrets_absent "$out"
fi

lab_case "a wrong password: refused by the server, with its reason where it gives one; never blocked"
# OpenVPN's own client hears the deferred check's reason on UDP, and
# AUTH_FAILED alone from the check at once on TCP.
for entry in udp:"AUTH_FAILED,wrong username or password" tcp:"AUTH_FAILED\$"; do
    name=${entry%%:*}
    real_client "wrong-$name" 7 "$LAB_TMP/real-$name.ovpn" --auth-user-pass "$K/bad.up"
    # It gives up by itself on AUTH_FAILED.
    for _ in $(seq 50); do lab_running "wrong-$name" || break; sleep 0.2; done
    grep -q "AUTH: Received control message: ${entry#*:}" "$LAB_TMP/wrong-$name.log" ||
        lab_fail "OpenVPN's client was not refused as expected by $name: $(tail -3 "$LAB_TMP/wrong-$name.log")"
    lab_stop "wrong-$name"
done
if logs_in; then
    out=$LAB_TMP/wrong.json
    server_mark udp tcp
    cli "$out" "$LAB_TMP/inline.ovpn" --auth-user-pass "$K/bad.up"
    for port in udp:1194 tcp:443; do
        proto=${port%%:*} port=${port#*:}
        r=$(row "$out" "$proto" "$port")
        # The certificate came: its row passes; the login's fails.
        lab_expect "$out" json-eq "deep[id=openvpn_${proto}_$port].state" 1
        lab_expect "$out" json-eq "deep[id=openvpn_${proto}_${port}_data].state" 0
        lab_expect "$out" json-eq "deep[id=openvpn_${proto}_${port}_data].cause" auth_failed
        lab_expect "$out" json-eq "$(way "$out" "$proto" "$port").outcome" refused_by_server
        lab_expect "$out" json-eq "$r.auth" refused
        lab_expect "$out" json-eq "$r.data_received" 0
        lab_expect "$out" json-ne "$r.filtered" true
        # The network carried the whole TLS exchange: the account is the problem.
        lab_expect "$out" json-eq "$(way "$out" "$proto" "$port").evidence" handshake
        lab_expect "$out" json-ne "$(way "$out" "$proto" "$port").outcome" blocked
    done
    lab_expect "$out" json-eq "$(row "$out" udp 1194).auth_reason" "wrong username or password"
    # A password checked at once is refused with AUTH_FAILED alone.
    lab_expect "$out" json-eq "$(row "$out" tcp 443).auth_reason" null
    lab_expect "$out" json-has summary "(?i)password|user ?name|log ?in|credentials|account"
    server_saw udp "AUTH_FAILED,wrong username or password"
    server_saw tcp "SENT CONTROL .*'AUTH_FAILED'"
    secrets_absent "$out"
fi

lab_case "a client certificate from another CA: the server refuses it without a word; the check knows first"
# The server drops the session after the client's certificate: no alert, no
# acknowledgement over UDP; over TCP it closes the connection. OpenVPN's own
# client gives up after its hand-window. The check holds the certificate
# against the provider's CA itself and sends it nowhere.
for entry in udp:"1194 udp" tcp:"443 tcp"; do
    name=${entry%%:*}
    profile "$LAB_TMP/stranger-$name.ovpn" stranger "${entry#*:}"
    server_mark "$name"
    real_client "stranger-$name" 8 "$LAB_TMP/stranger-$name.ovpn" --auth-user-pass "$K/good.up" \
        --hand-window 4
    for _ in $(seq 50); do lab_running "stranger-$name" || break; sleep 0.2; done
    lab_stop "stranger-$name"
    grep -q "Initialization Sequence Completed" "$LAB_TMP/stranger-$name.log" &&
        lab_fail "OpenVPN's client got in to $name with the other CA's certificate"
    server_saw "$name" "VERIFY ERROR: .*CN=lab-stranger"
done
if logs_in; then
    out=$LAB_TMP/stranger.json
    profile "$LAB_TMP/stranger.ovpn" stranger "1194 udp" "443 tcp"
    server_mark udp tcp
    cli "$out" "$LAB_TMP/stranger.ovpn" --auth-user-pass "$K/good.up"
    for port in udp:1194 tcp:443; do
        proto=${port%%:*} port=${port#*:}
        r=$(row "$out" "$proto" "$port")
        lab_expect "$out" json-eq "deep[id=openvpn_${proto}_$port].state" 1
        lab_expect "$out" json-eq "deep[id=openvpn_${proto}_${port}_data].cause" not_tested
        lab_expect "$out" json-eq "$r.auth" not_tried
        lab_expect "$out" json-eq "$r.data_sent" 0
        lab_expect "$out" json-ne "$r.filtered" true
        lab_expect "$out" json-ne "$(way "$out" "$proto" "$port").outcome" blocked
    done
    lab_expect "$out" json-has summary "client certificate is not one the provider's CA vouches for"
    for name in udp tcp; do
        server_saw_not "$name" "VERIFY ERROR"
    done
    secrets_absent "$out"
fi

lab_case "the tunnel's data dropped after the handshake (UDP payloads starting 0x48 to the server)"
lab_nft "ip daddr $V udp dport 1194 @th,64,8 0x48 drop"
# OpenVPN's own client: connected, and nothing through the tunnel.
real_client real-dropped 1 "$LAB_TMP/real-udp.ovpn" --auth-user-pass "$K/good.up"
if ! real_client_up real-dropped 20; then
    lab_fail "OpenVPN's client did not connect with its data dropped"
elif tunnel_ping 1; then
    lab_fail "an echo came through although the data is dropped"
fi
lab_stop real-dropped
if logs_in; then
    out=$LAB_TMP/dropped.json
    cli "$out" "$LAB_TMP/real-udp.ovpn" --auth-user-pass "$K/good.up"
    r=$(row "$out" udp 1194)
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1194].state" 1
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1194_data].state" 0
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1194_data].cause" data_dropped
    lab_expect "$out" json-eq "$(way "$out" udp 1194).outcome" data_dropped
    lab_expect "$out" json-has summary "TLS passes, data dropped"
    lab_expect "$out" json-eq "$r.auth" ok
    lab_expect "$out" json-eq "$r.cipher" AES-256-GCM
    lab_expect "$out" json-range "$r.data_sent" 1 1000
    lab_expect "$out" json-eq "$r.data_received" 0
    lab_expect "$out" json-eq "$r.loss_percent" 100
    lab_expect "$out" json-eq "$r.rtt_median_ms" null
    lab_expect "$out" json-eq "$(way "$out" udp 1194).evidence" handshake
    lab_expect "$out" json-ne "$(way "$out" udp 1194).outcome" works
    secrets_absent "$out"
fi
lab_nft_clear

lab_case "max-clients 1, held by another client: the server's own limit, never the network's"
lab_running real-maxcl || lab_fail "the first client of the max-clients server is gone"
if logs_in; then
    out=$LAB_TMP/maxcl.json
    server_mark maxcl
    cli "$out" "$LAB_TMP/real-maxcl.ovpn" --auth-user-pass "$K/good.up"
    r=$(row "$out" udp 1196)
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1196].state" 0
    lab_expect "$out" json-eq "$r.answered" true
    lab_expect "$out" json-eq "$r.data_received" 0
    lab_expect "$out" json-ne "$r.filtered" true
    lab_expect "$out" json-ne "$(way "$out" udp 1196).outcome" blocked
    lab_expect "$out" json-has summary "its own limit"
    lab_expect "$out" no-text "filters OpenVPN"
    server_saw maxcl "would exceed maximum number of clients \\(1\\)"
    lab_running real-maxcl || lab_fail "the check-up threw the first client out"
    secrets_absent "$out"
fi
lab_stop real-maxcl

lab_case "a VPN tunnel up on this PC: no second login that could end the customer's own"
real_client real-own 3 "$LAB_TMP/real-chacha.ovpn" --auth-user-pass "$K/good.up"
real_client_up real-own 20 || lab_fail "OpenVPN's client did not connect to chacha"
if logs_in; then
    out=$LAB_TMP/own.json
    server_mark udp
    cli "$out" "$LAB_TMP/inline.ovpn" --auth-user-pass "$K/good.up"
    r=$(row "$out" udp 1194)
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1194].state" 1
    lab_expect "$out" json-eq "deep[id=openvpn_udp_1194_data].cause" not_tested
    lab_expect "$out" json-eq "$r.auth" not_tried
    lab_expect "$out" json-has summary "a VPN tunnel is up on this PC \\(vcdc3\\)"
    server_saw_not udp "PUSH_REPLY"
    secrets_absent "$out"
fi
lab_running real-own || lab_fail "the check-up threw this PC's own tunnel out"
lab_stop real-own

lab_case "a profile without credentials: the handshake stops at the certificate, as it always did"
profile "$LAB_TMP/none.ovpn" none "1194 udp" "443 tcp"
out=$LAB_TMP/none.json
cli "$out" "$LAB_TMP/none.ovpn"
for port in udp:1194 tcp:443; do
    proto=${port%%:*} port=${port#*:}
    r=$(row "$out" "$proto" "$port")
    lab_expect "$out" json-eq "deep[id=openvpn_${proto}_$port].state" 1
    lab_expect "$out" json-has "deep[id=openvpn_${proto}_$port].text" \
        "^OpenVPN handshake over ${proto^^} $port to $(lab_re "$V"): the server answered in [0-9]+ ms, its certificate came through TLS in [0-9]+ ms \\(certificate ok: the provider's CA signed it\\)\$"
    for kv in host="\"$V\"" answered=true tls=true certificate='"ok"' filtered=false; do
        lab_expect "$out" json-eq "$r.${kv%%=*}" "${kv#*=}"
    done
    if logs_in; then
        for kv in auth='"not_tried"' auth_reason=null cipher=null data_sent=0 data_received=0; do
            lab_expect "$out" json-eq "$r.${kv%%=*}" "${kv#*=}"
        done
    fi
    lab_expect "$out" json-eq "$(way "$out" "$proto" "$port").evidence" handshake
    lab_expect "$out" json-eq "$(way "$out" "$proto" "$port").outcome" works
done
lab_expect "$out" json-has summary "^OpenVPN works here: the OpenVPN server at $(lab_re "$V") answered on UDP 1194 and TCP 443\\.\$"
secrets_absent "$out"

lab_finish
