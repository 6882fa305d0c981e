#!/usr/bin/env bash
# The time server probe against a real chronyd serving its own clock.
. "$(dirname "$0")/lib.sh"

lab_up
lab_start_responder
S=$LAB_SERVER_IP

lab_case "chronyd serves local time: the row reads this clock's time"
lab_start_chronyd
out=$LAB_TMP/ntp.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line-re 1 "NTP port 123 with $(lab_re "$S") : .*[0-9].*"
lab_expect "$out" ntp-time "$S" 120
# The time takes part in no verdict.
lab_expect_verdicts "$out" yes yes yes

lab_case "chronyd serving, the CLI asks it by name through dnsmasq"
lab_start_dnsmasq
out=$LAB_TMP/ntp-name.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host checkup.lab.test
lab_expect "$out" ntp-time checkup.lab.test 120

lab_case "chronyd stopped: the probe fails within its bound"
lab_stop chronyd
out=$LAB_TMP/ntp-stopped.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line-re 0 "NTP port 123 with $(lab_re "$S")(:123)? failed\\.?"
lab_expect "$out" no-line-re "NTP port 123 with .* : .*"
lab_expect_verdicts "$out" yes yes yes
lab_expect "$out" elapsed 20

lab_case "UDP 123 dropped by the firewall: \"failed\" once the wait's bound is reached"
lab_start_chronyd
lab_nft "udp dport 123 drop"
out=$LAB_TMP/ntp-dropped.json
lab_checkup "$out" --server "$S" --server-ip "$S" --ntp-host "$S"
lab_expect "$out" line 0 "NTP port 123 with $S failed"
lab_expect "$out" elapsed 20
lab_nft_clear

lab_finish
