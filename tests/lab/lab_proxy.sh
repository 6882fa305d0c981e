#!/usr/bin/env bash
# Check-ups through real HTTP proxies: squid with each of its login schemes,
# and tinyproxy. The responder stands behind them as the check-up server.
. "$(dirname "$0")/lib.sh"

lab_up
lab_start_responder
S=$LAB_SERVER_IP

# proxy_checkup OUT PORT PASSWORD [USER]: a check-up through the proxy at
# the server's address; the password goes by environment, never argument.
proxy_checkup()
{
    local out=$1 port=$2 password=$3 user=${4:-$LAB_PROXY_USER}
    VPNCHECKUP_PROXY_PASSWORD=$password \
        lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S" \
        --proxy "$S" --proxy-port "$port" --proxy-user "$user"
    # A proxy check-up runs none of the direct probes.
    lab_expect "$out" no-line-re "UDP Connection.*"
    lab_expect "$out" no-line-re "TCP Connection to [0-9.]+ Port [0-9]+( \\(.*)?"
}

lab_start_squid basic

lab_case "squid, Basic login, right password: 443 through, 80 and 1194 forbidden"
out=$LAB_TMP/basic.json
proxy_checkup "$out" "$LAB_SQUID_PORT" "$LAB_PROXY_PASSWORD"
lab_expect_proxy "$out" "$S" 1194 failed "Forbidden - 403"
lab_expect_proxy "$out" "$S" 80 failed "Forbidden - 403"
lab_expect_proxy "$out" "$S" 443 passed
lab_expect_verdicts "$out" yes no yes
lab_expect_openvpn_ports "$out" ""
lab_expect_service_ports "$out" "TCP(443) via Proxy"

lab_case "squid, Basic login, wrong password: 407 for every port"
out=$LAB_TMP/basic-wrong.json
proxy_checkup "$out" "$LAB_SQUID_PORT" "not-$LAB_PROXY_PASSWORD"
for port in 1194 80 443; do
    lab_expect_proxy "$out" "$S" "$port" failed "Proxy Authentication Required - 407"
done
lab_expect_verdicts "$out" no no no

lab_case "squid, Basic login, no password: the first 407 stands"
out=$LAB_TMP/basic-none.json
proxy_checkup "$out" "$LAB_SQUID_PORT" ""
lab_expect_proxy "$out" "$S" 443 failed "Proxy Authentication Required - 407"
lab_expect_verdicts "$out" no no no
lab_stop squid

lab_start_squid digest

lab_case "squid, Digest login: 443 through"
out=$LAB_TMP/digest.json
proxy_checkup "$out" "$LAB_SQUID_PORT" "$LAB_PROXY_PASSWORD"
lab_expect_proxy "$out" "$S" 443 passed
lab_expect_proxy "$out" "$S" 80 failed "Forbidden - 403"
lab_expect_verdicts "$out" yes no yes

lab_case "squid, Digest login, wrong password: 407"
out=$LAB_TMP/digest-wrong.json
proxy_checkup "$out" "$LAB_SQUID_PORT" "not-$LAB_PROXY_PASSWORD"
lab_expect_proxy "$out" "$S" 443 failed "Proxy Authentication Required - 407"
lab_expect_verdicts "$out" no no no
lab_stop squid

lab_start_squid ntlm

lab_case "squid, NTLM login (fake helper): the exchange completes, 443 through"
out=$LAB_TMP/ntlm.json
proxy_checkup "$out" "$LAB_SQUID_PORT" "$LAB_PROXY_PASSWORD" "LAB\\$LAB_PROXY_USER"
lab_expect_proxy "$out" "$S" 443 passed
lab_expect_proxy "$out" "$S" 1194 failed "Forbidden - 403"
lab_expect_verdicts "$out" yes no yes
lab_stop squid

lab_start_tinyproxy

lab_case "tinyproxy tunnelling to 443 and 1194"
out=$LAB_TMP/tinyproxy.json
proxy_checkup "$out" "$LAB_TINYPROXY_PORT" ""
lab_expect_proxy "$out" "$S" 1194 passed
lab_expect_proxy "$out" "$S" 443 passed
lab_expect "$out" line-re 0 "TCP Connection to $(lab_re "$S") Port 80 via Proxy\\. \\(.* - 403\\)"
lab_expect_verdicts "$out" yes no yes
lab_expect_service_ports "$out" "TCP(1194) via Proxy, TCP(443) via Proxy "

lab_case "proxy given as name:port, the port field empty"
out=$LAB_TMP/tinyproxy-colon.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S" \
    --proxy "$S:$LAB_TINYPROXY_PORT"
lab_expect_proxy "$out" "$S" 443 passed
lab_stop tinyproxy

lab_case "nothing listens on the proxy port: connection refused"
out=$LAB_TMP/refused.json
proxy_checkup "$out" "$LAB_TINYPROXY_PORT" ""
lab_expect_proxy "$out" "$S" 443 failed "Connection refused (Error #10061) - 404"
lab_expect_verdicts "$out" no no no

lab_finish
