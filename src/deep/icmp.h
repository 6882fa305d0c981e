#pragma once

#include <QByteArray>
#include <QString>

// ICMP echoes as they travel inside a tunnel: whole IPv4 packets, built and
// read as pure functions over bytes.
namespace Deep::Ip {

struct Ping
{
    quint32 source = 0, destination = 0; // IPv4, host order
    quint16 identifier = 0, sequence = 0;
    bool reply = false; // echo reply (0) rather than request (8)
    QByteArray payload;
};
// An IPv4 packet holding one ICMP echo request or reply.
QByteArray buildPing(const Ping &ping);
// Reads an IPv4 packet that holds an ICMP echo request or reply, checking
// both checksums. false with a reason for anything else.
bool parsePing(const QByteArray &packet, Ping *ping, QString *reason);

// The Internet checksum (RFC 1071) of n bytes.
quint16 checksum(const unsigned char *data, int n);

} // namespace Deep::Ip
