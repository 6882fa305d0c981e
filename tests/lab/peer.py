#!/usr/bin/env python3
"""One exchange with a server of the lab, from the client namespace.

    peer.py ADDR dns PORT NAME     an A query; succeeds on an answer with an address
    peer.py ADDR tcp PORT          a TCP connection is accepted
    peer.py ADDR echo-udp PORT     "PING?" over UDP gets a reply holding "PONG!"
    peer.py ADDR ntp PORT          an SNTP request gets an answer the check-up
                                   would take (leap indicator not 3, stratum 1..15)

Exit status 0 when the server answered as expected, 1 otherwise. The lab uses
it to wait until a server it started is ready, so that no case races it.
"""

import socket
import struct
import sys

TIMEOUT = 1.0


def dns(addr, port, name):
    query = struct.pack(">HHHHHH", 0x4C41, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        query += bytes([len(label)]) + label.encode("ascii")
    query += b"\x00" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        s.sendto(query, (addr, port))
        reply, _ = s.recvfrom(512)
    ident, flags, _, answers = struct.unpack(">HHHH", reply[:8])
    return ident == 0x4C41 and (flags & 0x000F) == 0 and answers > 0


def tcp(addr, port):
    with socket.create_connection((addr, port), timeout=TIMEOUT):
        return True


def echo_udp(addr, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        s.sendto(b"PING?\r\n", (addr, port))
        reply, _ = s.recvfrom(1024)
    return b"PONG!" in reply


def ntp(addr, port):
    request = bytes([0x1B]) + bytes(47)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        s.sendto(request, (addr, port))
        reply, _ = s.recvfrom(512)
    if len(reply) < 48:
        return False
    leap = reply[0] >> 6
    stratum = reply[1]
    return leap != 3 and 1 <= stratum <= 15


def main(argv):
    addr, kind, port = argv[1], argv[2], int(argv[3])
    try:
        if kind == "dns":
            ok = dns(addr, port, argv[4])
        elif kind == "tcp":
            ok = tcp(addr, port)
        elif kind == "echo-udp":
            ok = echo_udp(addr, port)
        elif kind == "ntp":
            ok = ntp(addr, port)
        else:
            print("unknown kind " + kind, file=sys.stderr)
            return 2
    except OSError as e:
        print(f"{kind} {addr}:{port}: {e}", file=sys.stderr)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
