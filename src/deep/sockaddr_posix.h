/*
 * Turns a Qt address and port into the structure that connect() and bind() take.
 */
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QHostAddress>

namespace Deep {

// The system's form of address and port, IPv4 or IPv6; returns its length.
inline socklen_t toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *to)
{
    *to = {};
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // The 16 bytes are in network order already, so they are copied as they are; the scope id
        // stays 0.
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        return sizeof *in6;
    }
    auto *in = reinterpret_cast<sockaddr_in *>(to);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof *in;
}

} // namespace Deep
