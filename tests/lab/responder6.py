#!/usr/bin/env python3
"""Client side of lab_responder_ipv6.sh: talks to the responder from chosen
source addresses (IPv4 or IPv6) and prints what came back, one JSON line.

    responder6.py udp SERVER PORT SOURCE COUNT   COUNT "PING?" datagrams from SOURCE on
                                                 one connected socket; prints the answers
    responder6.py tcp SERVER PORT SOURCE COUNT   COUNT connections from SOURCE kept open
                                                 together, then one "PING?" line on each;
                                                 prints how many were answered
    responder6.py probe SERVER PORT SOURCE       the HTTP probe request; prints the JSON body
"""

import json
import socket
import sys
import time


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def bound(kind, source):
    s = socket.socket(family(source), kind)
    s.bind((source, 0))
    return s


def udp(server, port, source, count):
    s = bound(socket.SOCK_DGRAM, source)
    # Connected: an answer from any other address than the one asked is dropped.
    s.connect((server, port))
    for _ in range(count):
        s.send(b"PING?\r\n")
    s.settimeout(0.5)
    answers = 0
    try:
        while True:
            if s.recv(100) == b"PONG!\r\n":
                answers += 1
    except (socket.timeout, ConnectionRefusedError):
        pass
    return {"answers": answers}


def tcp(server, port, source, count):
    sockets = []
    for _ in range(count):
        s = bound(socket.SOCK_STREAM, source)
        s.settimeout(3)
        s.connect((server, port))
        sockets.append(s)
    time.sleep(0.3)  # the responder has taken or refused each one by now
    answered = 0
    for s in sockets:
        try:
            s.sendall(b"PING?\r\n")
            if s.recv(100) == b"PONG!\r\n":
                answered += 1
        except OSError:
            pass
        s.close()
    return {"answered": answered}


def probe(server, port, source):
    s = bound(socket.SOCK_STREAM, source)
    s.settimeout(3)
    s.connect((server, port))
    s.sendall(b"GET /vpncheckup/probe?c=lab6 HTTP/1.1\r\nHost: lab\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    body = data.split(b"\r\n\r\n", 1)[1]
    return json.loads(body)


def main(argv):
    kind, server, port, source = argv[1], argv[2], int(argv[3]), argv[4]
    if kind == "udp":
        result = udp(server, port, source, int(argv[5]))
    elif kind == "tcp":
        result = tcp(server, port, source, int(argv[5]))
    else:
        result = probe(server, port, source)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
