#!/usr/bin/env python3
"""Records one IKE_SA_INIT exchange with the lab's gateway for the codec's
fixture (tests/deep/data): relays the first request that arrives on
127.0.0.1:500 to GATEWAY:500 from a socket of its own, hands the answer back,
and writes both messages with the addresses the gateway saw.

    ike_capture.py GATEWAY OUTFILE
"""

import socket
import sys

gateway = (sys.argv[1], 500)
listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listener.bind(("127.0.0.1", 500))
listener.settimeout(20)
request, client = listener.recvfrom(65536)
upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
upstream.connect(gateway)
upstream.settimeout(5)
upstream.send(request)
response = upstream.recv(65536)
listener.sendto(response, client)
me = upstream.getsockname()
with open(sys.argv[2], "w", encoding="ascii") as f:
    f.write("# One IKE_SA_INIT of the IPsec probe and the answer of strongSwan 5.9.8\n"
            "# (Debian 12), captured by tests/lab/lab_ike.sh with VPNCHECKUP_IKE_CAPTURE.\n"
            f"client = {me[0]}:{me[1]}\ngateway = {gateway[0]}:{gateway[1]}\n"
            f"request = {request.hex()}\nresponse = {response.hex()}\n")
