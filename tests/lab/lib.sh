# shellcheck shell=bash
# Shared fixture of the lab tests: sourced by every tests/lab/lab_*.sh.
#
# A lab is two network namespaces joined by a veth pair: the client (where
# vpncheckup-cli runs) at 198.51.100.1 and the server (where the real servers
# run) at 198.51.100.2. Neither namespace has any other route, so nothing a
# case does can reach beyond the pair. Every name carries this run's id, so a
# crashed run never collides with the next one, and the EXIT trap takes
# everything down again on every way out.
#
# Each case records its failures with lab_fail, naming itself; lab_finish
# turns them into the script's exit status.

set -uo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_ID="$$"
LAB_CLIENT="vpnck-c-$LAB_ID"
LAB_SERVER="vpnck-s-$LAB_ID"
LAB_CLIENT_IF="vckc$LAB_ID"
LAB_SERVER_IF="vcks$LAB_ID"
LAB_CLIENT_IP=198.51.100.1
LAB_SERVER_IP=198.51.100.2
LAB_APP="Lab VPN"
LAB_TMP=""
LAB_FAILURES=0
LAB_CASES=0
LAB_CASE=""
LAB_NO_OUTPUT=0
LAB_VALIDATED=0 # JSON documents that held to the schema
declare -A LAB_PIDS=()
# Namespaces a lab adds beyond the two (lab_nat_up); taken down with them.
LAB_EXTRA_NS=()

if [ -x /usr/bin/python3 ]; then LAB_PYTHON=/usr/bin/python3; else LAB_PYTHON=python3; fi

lab_log() { echo "lab: $*" >&2; }

# Stops the script at once: the lab itself could not be made. This is a
# failure, never a silent pass.
lab_abort()
{
    echo "lab: CANNOT RUN: $1" >&2
    exit "${2:-1}"
}

# --- cases and assertions -----------------------------------------------------

lab_case()
{
    LAB_CASE="$1"
    LAB_CASES=$((LAB_CASES + 1))
    LAB_NO_OUTPUT=0
    echo "=== case: $LAB_CASE" >&2
}

lab_fail()
{
    LAB_FAILURES=$((LAB_FAILURES + 1))
    echo "FAIL [$LAB_CASE]: $*" >&2
}

# lab_expect JSONFILE CHECK ARGS...: one assertion on the CLI's JSON output
# (see check.py for the checks); a failure names the current case.
lab_expect()
{
    local file=$1
    shift
    local message
    # A check-up that gave no output has failed its case once already.
    [ "$LAB_NO_OUTPUT" -eq 0 ] || return 1
    if ! message=$("$LAB_PYTHON" "$LAB_DIR/check.py" "$file" "$@" 2>&1); then
        lab_fail "$message"
        return 1
    fi
    return 0
}

lab_finish()
{
    if [ "$LAB_FAILURES" -ne 0 ]; then
        echo "lab: $LAB_FAILURES assertion(s) failed in $LAB_CASES case(s)" >&2
        exit 1
    fi
    echo "lab: all $LAB_CASES case(s) passed; $LAB_VALIDATED JSON document(s) held to the schema" >&2
    exit 0
}

# --- the lab itself -----------------------------------------------------------

lab_require()
{
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 ||
            [ -x "$tool" ] ||
            lab_abort "the program '$tool' is missing (scripts/install-deps installs it)"
    done
}

lab_teardown()
{
    local rc=$?
    trap - EXIT INT TERM
    local name
    for name in "${!LAB_PIDS[@]}"; do
        lab_stop "$name" >/dev/null 2>&1
    done
    # Whatever a server left behind in the namespaces (helpers, workers) ends
    # with them: a deleted namespace would not stop its processes.
    local ns pid
    for ns in "$LAB_SERVER" "$LAB_CLIENT" "${LAB_EXTRA_NS[@]}"; do
        if ip netns list 2>/dev/null | grep -qw -- "$ns"; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -TERM "$pid" 2>/dev/null
            done
            for _ in $(seq 20); do
                [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
                sleep 0.1
            done
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null
            done
            ip netns delete "$ns" 2>/dev/null
        fi
        rm -rf "/etc/netns/$ns"
    done
    if [ -n "$LAB_TMP" ] && [ -d "$LAB_TMP" ]; then
        if [ "$rc" -ne 0 ] && [ -n "${VPNCHECKUP_LAB_KEEP:-}" ]; then
            lab_log "logs kept in $LAB_TMP"
        else
            rm -rf "$LAB_TMP"
        fi
    fi
    exit "$rc"
}

# lab_up: makes the two namespaces and the veth pair between them.
lab_up()
{
    [ "$(id -u)" -eq 0 ] || lab_abort "the lab needs root (it makes network namespaces)"
    [ -n "${VPNCHECKUP_BIN_DIR:-}" ] || lab_abort "VPNCHECKUP_BIN_DIR is not set (ctest sets it)"
    [ -x "$VPNCHECKUP_BIN_DIR/vpncheckup-cli" ] ||
        lab_abort "no vpncheckup-cli in $VPNCHECKUP_BIN_DIR (build it first)"
    lab_require ip "$LAB_PYTHON"
    # Every document the CLI gives is validated against the schema it ships.
    "$LAB_PYTHON" -c 'import jsonschema' 2>/dev/null ||
        lab_abort "python3-jsonschema is missing (scripts/install-deps installs it)"

    trap lab_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    LAB_TMP=$(mktemp -d /tmp/vpnck-lab.XXXXXX) || lab_abort "cannot make a temporary directory"
    # The servers drop their root rights; they must still read their settings.
    chmod 755 "$LAB_TMP"

    ip netns add "$LAB_CLIENT" 2>"$LAB_TMP/netns.err" ||
        lab_abort "cannot make a network namespace: $(cat "$LAB_TMP/netns.err")"
    ip netns add "$LAB_SERVER" 2>"$LAB_TMP/netns.err" ||
        lab_abort "cannot make a network namespace: $(cat "$LAB_TMP/netns.err")"
    ip link add "$LAB_CLIENT_IF" type veth peer name "$LAB_SERVER_IF" 2>"$LAB_TMP/netns.err" ||
        lab_abort "cannot make a veth pair: $(cat "$LAB_TMP/netns.err")"
    ip link set "$LAB_CLIENT_IF" netns "$LAB_CLIENT" &&
        ip link set "$LAB_SERVER_IF" netns "$LAB_SERVER" &&
        ip -n "$LAB_CLIENT" addr add "$LAB_CLIENT_IP/24" dev "$LAB_CLIENT_IF" &&
        ip -n "$LAB_SERVER" addr add "$LAB_SERVER_IP/24" dev "$LAB_SERVER_IF" &&
        ip -n "$LAB_CLIENT" link set lo up &&
        ip -n "$LAB_SERVER" link set lo up &&
        ip -n "$LAB_CLIENT" link set "$LAB_CLIENT_IF" up &&
        ip -n "$LAB_SERVER" link set "$LAB_SERVER_IF" up ||
        lab_abort "cannot set up the veth pair between the namespaces"

    # Both namespaces ask the lab's own name server, never the host's.
    local ns
    for ns in "$LAB_CLIENT" "$LAB_SERVER"; do
        mkdir -p "/etc/netns/$ns"
        printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$LAB_SERVER_IP" \
            >"/etc/netns/$ns/resolv.conf"
    done
    ip netns exec "$LAB_CLIENT" grep -q "$LAB_SERVER_IP" /etc/resolv.conf ||
        lab_abort "the client namespace does not see its own resolv.conf"

    lab_wait_for 5 "the veth pair to carry traffic" \
        ip netns exec "$LAB_CLIENT" ping -c 1 -W 1 "$LAB_SERVER_IP"
}

# --- a NAT in front of a second client ------------------------------------------

LAB_NAT="vpnck-n-$LAB_ID"
LAB_NATCLIENT="vpnck-m-$LAB_ID"
LAB_NATCLIENT_IP=203.0.113.2
LAB_NAT_INSIDE_IP=203.0.113.1
LAB_NAT_OUTSIDE_IP=198.51.100.3

# lab_nat_up: a third and fourth namespace beside the two of lab_up. The NAT
# client (203.0.113.2) reaches the server only through the NAT namespace,
# which masquerades it as 198.51.100.3, the way a home router does. The
# server reaches 198.51.100.3 by a host route over a second link of its own,
# so the first client's link stays as it is.
lab_nat_up()
{
    lab_require nft
    local inner="vcnm$LAB_ID" inside="vcnn$LAB_ID" outside="vcno$LAB_ID" server="vcns$LAB_ID"
    local ns dev
    ip netns add "$LAB_NAT" 2>"$LAB_TMP/netns.err" ||
        lab_abort "cannot make a network namespace: $(cat "$LAB_TMP/netns.err")"
    LAB_EXTRA_NS+=("$LAB_NAT")
    ip netns add "$LAB_NATCLIENT" 2>"$LAB_TMP/netns.err" ||
        lab_abort "cannot make a network namespace: $(cat "$LAB_TMP/netns.err")"
    LAB_EXTRA_NS+=("$LAB_NATCLIENT")
    ip link add "$inner" type veth peer name "$inside" &&
        ip link add "$outside" type veth peer name "$server" &&
        ip link set "$inner" netns "$LAB_NATCLIENT" &&
        ip link set "$inside" netns "$LAB_NAT" &&
        ip link set "$outside" netns "$LAB_NAT" &&
        ip link set "$server" netns "$LAB_SERVER" &&
        ip -n "$LAB_NATCLIENT" addr add "$LAB_NATCLIENT_IP/24" dev "$inner" &&
        ip -n "$LAB_NAT" addr add "$LAB_NAT_INSIDE_IP/24" dev "$inside" &&
        ip -n "$LAB_NAT" addr add "$LAB_NAT_OUTSIDE_IP/32" dev "$outside" ||
        lab_abort "cannot make the NAT's links"
    for ns_dev in "$LAB_NATCLIENT:lo" "$LAB_NATCLIENT:$inner" "$LAB_NAT:lo" \
        "$LAB_NAT:$inside" "$LAB_NAT:$outside" "$LAB_SERVER:$server"; do
        ns=${ns_dev%%:*}
        dev=${ns_dev#*:}
        ip -n "$ns" link set "$dev" up || lab_abort "cannot bring up $dev"
    done
    ip -n "$LAB_NATCLIENT" route add default via "$LAB_NAT_INSIDE_IP" &&
        ip -n "$LAB_NAT" route add "$LAB_SERVER_IP/32" dev "$outside" &&
        ip -n "$LAB_SERVER" route add "$LAB_NAT_OUTSIDE_IP/32" dev "$server" &&
        ip netns exec "$LAB_NAT" sysctl -qw net.ipv4.ip_forward=1 ||
        lab_abort "cannot route through the NAT namespace"
    # It asks the lab's name server too, never the host's.
    mkdir -p "/etc/netns/$LAB_NATCLIENT"
    printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$LAB_SERVER_IP" \
        >"/etc/netns/$LAB_NATCLIENT/resolv.conf"
    ip netns exec "$LAB_NAT" nft -f - <<EOF || lab_abort "nft does not take the NAT's rules"
table ip labnat {
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "$outside" masquerade
    }
}
EOF
    lab_wait_for 5 "the NAT to carry traffic" \
        ip netns exec "$LAB_NATCLIENT" ping -c 1 -W 1 "$LAB_SERVER_IP"
}

# lab_server_pki DIR: a CA made for this run (ca.key, ca.crt) and a server
# certificate it signed for serverAuth (server.key, server.crt), in DIR.
lab_server_pki()
{
    (
        cd "$1" &&
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout ca.key -out ca.crt -days 1 -subj /CN=lab-ca &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout server.key -out server.csr -subj /CN=lab-openvpn &&
            printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' >ext &&
            openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
                -out server.crt -days 1 -extfile ext
    )
}

# lab_deep_settings FILE [LINE...]: a settings file for a check-up of the
# lab's server whose [DEEPCHECK] section holds the LINEs (key=value).
lab_deep_settings()
{
    local file=$1 line
    shift
    {
        printf '[GENERAL]\nvservername=%s\nvservername_ip=%s\nApplicationName=%s\nntphost=%s\n\n' \
            "$LAB_SERVER_IP" "$LAB_SERVER_IP" "$LAB_APP" "$LAB_SERVER_IP"
        echo "[DEEPCHECK]"
        for line in "$@"; do echo "$line"; done
    } >"$file"
    # Readable for servers and programs that dropped their root rights.
    chmod 644 "$file"
}

# --- servers ------------------------------------------------------------------

# lab_start NAME COMMAND...: runs a server in the server namespace, in the
# foreground of its own process, its output in $LAB_TMP/NAME.log.
lab_start()
{
    local name=$1
    shift
    ip netns exec "$LAB_SERVER" "$@" >"$LAB_TMP/$name.log" 2>&1 &
    LAB_PIDS[$name]=$!
}

# lab_stop NAME: ends a server started by lab_start and waits (bounded) until
# it is gone.
lab_stop()
{
    local name=$1
    local pid=${LAB_PIDS[$name]:-}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset "LAB_PIDS[$name]"
    return 0
}

lab_running()
{
    local pid=${LAB_PIDS[$1]:-}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# lab_wait_for SECONDS WHAT COMMAND...: retries COMMAND until it succeeds, for
# at most SECONDS; gives up with lab_abort.
lab_wait_for()
{
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        [ "$SECONDS" -ge "$deadline" ] && lab_abort "gave up waiting for $what after ${seconds}s"
        sleep 0.2
    done
}

# lab_wait_started NAME TEXT: waits up to 20 s until the server NAME (started
# by lab_start, its log in $LAB_TMP/NAME.log) logs TEXT; aborts the lab with
# its log when it ends first, or when the time runs out.
lab_wait_started()
{
    local name=$1 text=$2 deadline=$((SECONDS + 20))
    until grep -qF "$text" "$LAB_TMP/$name.log" 2>/dev/null; do
        if ! lab_running "$name"; then
            cat "$LAB_TMP/$name.log" >&2
            lab_abort "$name ended at start-up (its log is above)"
        fi
        [ "$SECONDS" -lt "$deadline" ] || lab_abort "$name did not start in 20 s"
        sleep 0.2
    done
}

# lab_peer KIND PORT [NAME]: one exchange from the client namespace with a
# server of the lab (see peer.py); succeeds when the server answered.
lab_peer()
{
    ip netns exec "$LAB_CLIENT" "$LAB_PYTHON" "$LAB_DIR/peer.py" "$LAB_SERVER_IP" "$@"
}

# lab_wait_server NAME SECONDS KIND PORT...: waits until a started server
# answers; a server that died meanwhile ends the wait at once, with its log.
lab_wait_server()
{
    local name=$1 seconds=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    while :; do
        lab_peer "$@" >/dev/null 2>&1 && return 0
        if ! lab_running "$name"; then
            cat "$LAB_TMP/$name.log" >&2
            lab_abort "$name ended at start-up (its log is above)"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            cat "$LAB_TMP/$name.log" >&2
            lab_abort "$name did not answer within ${seconds}s (its log is above)"
        fi
        sleep 0.2
    done
}

# lab_start_dnsmasq [ARG...]: the lab's name server; further arguments go to
# dnsmasq (--host-record=NAME,ADDRESS once for each address of a name with
# several; it turns their order at each query).
lab_start_dnsmasq()
{
    lab_require dnsmasq
    lab_start dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
        --bind-interfaces --listen-address="$LAB_SERVER_IP" --pid-file= --user=root \
        --address=/checkup.lab.test/"$LAB_SERVER_IP" --local=/lab.test/ \
        --log-queries --log-facility=- "$@"
    lab_wait_server dnsmasq 10 dns 53 checkup.lab.test
}

lab_start_responder()
{
    [ -x "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" ] ||
        lab_abort "no vpncheckup-responder in $VPNCHECKUP_BIN_DIR (build it first)"
    # The check-up sends seven requests in a row; no rate limit may hide one.
    # Extra arguments (e.g. --udp 80,1194) go to the responder.
    lab_start responder "$VPNCHECKUP_BIN_DIR/vpncheckup-responder" --bind "$LAB_SERVER_IP" \
        --rate 0 "$@"
    lab_wait_server responder 10 tcp 443
    lab_wait_for 5 "the responder's UDP ports" lab_peer echo-udp 1194
}

lab_start_chronyd()
{
    lab_require chronyd
    cat >"$LAB_TMP/chrony.conf" <<EOF
# The lab's time server: serves its own clock, asks no one, changes nothing.
local stratum 8
allow 198.51.100.0/24
port 123
bindaddress $LAB_SERVER_IP
cmdport 0
# no command socket in the host's /run/chrony: labs side by side, and the
# machine's own chronyd, each keep theirs
bindcmdaddress /
pidfile $LAB_TMP/chronyd.pid
EOF
    lab_start chronyd chronyd -f "$LAB_TMP/chrony.conf" -x -d
    lab_wait_server chronyd 15 ntp 123
}

# lab_nft RULES: replaces the server namespace's firewall with one input
# chain holding RULES (one rule a line).
lab_nft()
{
    lab_require nft
    ip netns exec "$LAB_SERVER" nft flush ruleset
    lab_nft_table "$LAB_SERVER" lab input "$1"
}

lab_nft_clear()
{
    ip netns exec "$LAB_SERVER" nft flush ruleset
}

# lab_nft_client BODY: rules on this PC's own way out (the client namespace's
# output hook); a packet they drop is refused to the program that sent it
# (EPERM), as a firewall on the PC does. lab_nft_client_clear removes them.
lab_nft_client()
{
    lab_nft_table "$LAB_CLIENT" labclient output "$1"
}

# lab_nft_table NS TABLE HOOK BODY: a table in NS whose one filter chain on
# HOOK holds BODY.
lab_nft_table()
{
    lab_require nft
    ip netns exec "$1" nft -f - <<EOF || lab_abort "nft does not take the lab's rules"
table inet $2 {
    chain $3 {
        type filter hook $3 priority 0; policy accept;
$4
    }
}
EOF
}

lab_nft_client_clear()
{
    ip netns exec "$LAB_CLIENT" nft delete table inet labclient
}

# --- the check-up ---------------------------------------------------------------

# lab_checkup OUT ARGS...: one whole check-up by vpncheckup-cli in the client
# namespace; its JSON in OUT, its stderr in OUT.err, its wall time in
# seconds in OUT.time. The CLI runs in the C locale and UTC, so dates read the
# same everywhere. A check-up that does not end in 120 s is killed. Its JSON
# must hold to the schema that ships with the program (check.py valid).
lab_checkup()
{
    local out=$1
    shift
    local start end rc
    start=$(date +%s.%N)
    ip netns exec "$LAB_CLIENT" env LC_ALL=C LANG=C TZ=UTC QT_QPA_PLATFORM=offscreen \
        timeout -k 5 120 "$VPNCHECKUP_BIN_DIR/vpncheckup-cli" --json --app-name "$LAB_APP" "$@" \
        >"$out" 2>"$out.err"
    rc=$?
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }' >"$out.time"
    echo "$rc" >"$out.rc"
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        lab_fail "the check-up did not end within 120 s"
    elif [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ] && [ "$rc" -ne 3 ]; then
        lab_fail "vpncheckup-cli exited with $rc: $(cat "$out.err")"
    fi
    if ! "$LAB_PYTHON" -c 'import json, sys; json.load(open(sys.argv[1]))' "$out" 2>/dev/null; then
        lab_fail "vpncheckup-cli gave no JSON document; its stderr: $(head -c 2000 "$out.err")"
        LAB_NO_OUTPUT=1
    else
        # The exit status is the answer's: 0 pass, 1 fail, 3 warn.
        local state want
        state=$("$LAB_PYTHON" -c 'import json, sys; print(json.load(open(sys.argv[1]))["answer"]["state"])' "$out" 2>/dev/null)
        case $state in pass) want=0 ;; fail) want=1 ;; warn) want=3 ;; *) want=none ;; esac
        [ "$rc" = "$want" ] || lab_fail "vpncheckup-cli exited with $rc, its answer is '$state'"
        lab_validate "$out"
    fi
    if [ -n "${VPNCHECKUP_LAB_VERBOSE:-}" ]; then
        "$LAB_PYTHON" "$LAB_DIR/check.py" "$out" show >&2
    fi
    return 0
}

# lab_validate OUT: the check-up's JSON holds to the schema that ships with
# the program (check.py valid); counted for lab_finish.
lab_validate()
{
    local problem
    if problem=$("$LAB_PYTHON" "$LAB_DIR/check.py" "$1" valid 2>&1); then
        LAB_VALIDATED=$((LAB_VALIDATED + 1))
    else
        lab_fail "$problem"
    fi
}

# --- the check-up's lines, as the cases expect them ----------------------------------

lab_re() { printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g'; }

# lab_expect_rc OUT CODE: the CLI's exit status.
lab_expect_rc()
{
    local rc
    [ "$LAB_NO_OUTPUT" -eq 0 ] || return 1
    rc=$(cat "$1.rc" 2>/dev/null)
    [ "$rc" = "$2" ] || lab_fail "vpncheckup-cli exited with ${rc:-nothing}, expected $2"
}

# lab_expect_udp OUT ADDR PORT passed|failed
lab_expect_udp()
{
    local out=$1 addr=$2 port=$3 kind=OpenVPN
    [ "$port" = 500 ] || [ "$port" = 4500 ] && kind=IPSec
    if [ "$4" = passed ]; then
        lab_expect "$out" line-re 1 \
            "UDP Connection to $(lab_re "$addr") Port $port \\($kind\\)\\. Pakettime = [0-9]+ ms"
    elif [ "$port" = 80 ]; then
        lab_expect "$out" line 0 "UDP Connection to Port 80"
    else
        lab_expect "$out" line 0 "UDP Connection to $addr Port $port"
    fi
}

# lab_expect_tcp OUT ADDR PORT passed|failed
lab_expect_tcp()
{
    local out=$1 addr=$2 port=$3
    if [ "$4" = passed ]; then
        lab_expect "$out" line-re 1 \
            "TCP Connection to $(lab_re "$addr") Port $port \\($(lab_re "$LAB_APP")\\)\\. Pakettime = [0-9]+ ms"
    else
        lab_expect "$out" line 0 "TCP Connection to $addr Port $port"
    fi
}

# lab_expect_proxy OUT ADDR PORT passed | OUT ADDR PORT failed "REASON - CODE"
lab_expect_proxy()
{
    local out=$1 addr=$2 port=$3
    if [ "$4" = passed ]; then
        lab_expect "$out" line-re 1 \
            "TCP Connection to $(lab_re "$addr") Port $port via Proxy \\($(lab_re "$LAB_APP")\\)\\. Pakettime = [0-9]+ ms"
    else
        lab_expect "$out" line 0 "TCP Connection to $addr Port $port via Proxy. ($5)"
    fi
}

# lab_expect_verdicts OUT yes|no yes|no yes|no: OpenVPN, IPSec, the service.
lab_expect_verdicts()
{
    local out=$1
    lab_expect "$out" verdict 0 OpenVPN "$2"
    lab_expect "$out" verdict 1 IPSec "$3"
    lab_expect "$out" verdict 2 "$LAB_APP" "$4"
    if [ "$2" = no ]; then
        lab_expect "$out" line 0 "You are NOT able to establish a OpenVPN connection. Make sure one of the port should be OK in that checkup."
    fi
    if [ "$3" = yes ]; then
        lab_expect "$out" line 1 "You are able to establish a IPSec connection. For IPSec you need the ports UDP(500) and UDP(4500)"
    else
        lab_expect "$out" line 0 "You are NOT able to establish a IPSec connection. Make sure the ports UDP(500) and UDP(4500) should be OK in that checkup."
    fi
    if [ "$4" = no ]; then
        lab_expect "$out" line 0 "You are NOT able to establish a $LAB_APP connection. Make sure one of the port should be OK in that checkup."
    fi
    # The exit status follows the answer, which lab_checkup holds it to.
}

# lab_expect_openvpn_ports OUT LIST / lab_expect_service_ports OUT LIST: the
# port lists of passed verdicts, exactly (the OpenVPN list may be empty).
lab_expect_openvpn_ports()
{
    lab_expect "$1" line 1 "You are able to establish a OpenVPN connection through the checked ports $2"
}

lab_expect_service_ports()
{
    lab_expect "$1" line 1 "You are able to establish a $LAB_APP connection through the checked ports $2"
}

# --- proxies ---------------------------------------------------------------------

LAB_PROXY_USER=labuser
LAB_PROXY_PASSWORD=lab-Secret-7
LAB_SQUID_PORT=3128
LAB_TINYPROXY_PORT=8888

# lab_start_squid basic|digest|ntlm: squid that lets only an authenticated
# user through, and only CONNECT to 443. Authentication comes first, so a
# wrong password gives 407 for every port, a right one 403 for all but 443.
lab_start_squid()
{
    lab_require squid
    local scheme=$1 auth
    case "$scheme" in
    basic)
        [ -x /usr/lib/squid/basic_ncsa_auth ] || lab_abort "squid's basic_ncsa_auth is missing"
        if command -v htpasswd >/dev/null 2>&1; then
            printf '%s' "$LAB_PROXY_PASSWORD" |
                htpasswd -i -c "$LAB_TMP/squid.passwd" "$LAB_PROXY_USER" 2>/dev/null
        else
            printf '%s:%s\n' "$LAB_PROXY_USER" \
                "$(printf '%s' "$LAB_PROXY_PASSWORD" | openssl passwd -apr1 -stdin)" \
                >"$LAB_TMP/squid.passwd"
        fi || lab_abort "cannot write squid's password file"
        auth="auth_param basic program /usr/lib/squid/basic_ncsa_auth $LAB_TMP/squid.passwd
auth_param basic children 2 startup=1
auth_param basic realm lab proxy"
        ;;
    digest)
        [ -x /usr/lib/squid/digest_file_auth ] || lab_abort "squid's digest_file_auth is missing"
        printf '%s:%s\n' "$LAB_PROXY_USER" "$LAB_PROXY_PASSWORD" >"$LAB_TMP/squid.digest"
        auth="auth_param digest program /usr/lib/squid/digest_file_auth $LAB_TMP/squid.digest
auth_param digest children 2 startup=1
auth_param digest realm lab proxy"
        ;;
    ntlm)
        [ -x /usr/lib/squid/ntlm_fake_auth ] || lab_abort "squid's ntlm_fake_auth is missing"
        auth="auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2 startup=1"
        ;;
    *) lab_abort "no squid scheme $scheme" ;;
    esac
    chmod 644 "$LAB_TMP"/squid.* 2>/dev/null
    cat >"$LAB_TMP/squid.conf" <<EOC
http_port $LAB_SERVER_IP:$LAB_SQUID_PORT
visible_hostname lab-proxy
pid_filename $LAB_TMP/squid.pid
cache_log $LAB_TMP/squid-cache.log
access_log stdio:$LAB_TMP/squid-access.log
cache_store_log none
coredump_dir $LAB_TMP
cache deny all
cache_mem 8 MB
shutdown_lifetime 0 seconds
pinger_enable off
dns_nameservers $LAB_SERVER_IP
$auth
acl authed proxy_auth REQUIRED
acl tls_port port 443
acl CONNECT method CONNECT
http_access deny !authed
http_access deny CONNECT !tls_port
http_access allow authed
http_access deny all
EOC
    touch "$LAB_TMP/squid-cache.log" "$LAB_TMP/squid-access.log"
    chown proxy "$LAB_TMP/squid-cache.log" "$LAB_TMP/squid-access.log" 2>/dev/null
    lab_start squid squid -N -f "$LAB_TMP/squid.conf"
    lab_wait_server squid 20 tcp "$LAB_SQUID_PORT"
}

# lab_start_tinyproxy: tinyproxy that tunnels to 443 and 1194 only.
lab_start_tinyproxy()
{
    lab_require tinyproxy
    cat >"$LAB_TMP/tinyproxy.conf" <<EOC
User nobody
Group nogroup
Port $LAB_TINYPROXY_PORT
Listen $LAB_SERVER_IP
Timeout 30
MaxClients 20
Allow 198.51.100.0/24
ConnectPort 443
ConnectPort 1194
PidFile "$LAB_TMP/tinyproxy.pid"
LogLevel Info
EOC
    lab_start tinyproxy tinyproxy -d -c "$LAB_TMP/tinyproxy.conf"
    lab_wait_server tinyproxy 10 tcp "$LAB_TINYPROXY_PORT"
}
