/*
 * Plays the responder's part of the handshake and then echoes pings through the tunnel, all driven
 * by one UDP socket's readyRead signal. Each datagram goes to handle(), which sorts it by header
 * type and by the mode set at construction. Answering an initiation passes m_session to
 * buildResponse(), and transport messages are opened and sealed with that same session, so the
 * handshake has to come first.
 */
#include "support/fakewireguard.h"

#include <utility>

using namespace Deep::WireGuard;

namespace {

Key keyOf(const QByteArray &base64)
{
    Key k;
    decodeKey(base64, &k, nullptr);
    return k;
}

} // namespace

FakeWireGuardServer::FakeWireGuardServer(Mode mode, const QByteArray &serverPrivate,
                                         const QByteArray &clientPrivate,
                                         const QByteArray &preshared, const QHostAddress &bindTo)
    : m_mode(mode)
{
    m_keys.ownPrivate = keyOf(serverPrivate);
    publicKeyOf(m_keys.ownPrivate, &m_keys.ownPublic);
    publicKeyOf(keyOf(clientPrivate), &m_keys.peerPublic);
    if (!preshared.isEmpty())
        m_keys.preshared = keyOf(preshared);
    // Port 0 lets the system pick a free port, which port() then reports.
    m_udp.bind(bindTo, 0);
    connect(&m_udp, &QUdpSocket::readyRead, this, [this] {
        // One signal can stand for several datagrams, so the queue is drained before returning.
        while (m_udp.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray d(int(m_udp.pendingDatagramSize()), '\0');
            m_udp.readDatagram(d.data(), d.size(), &from, &port);
            handle(d, from, port);
        }
    });
}

void FakeWireGuardServer::handle(const QByteArray &d, const QHostAddress &from, quint16 port)
{
    Header h;
    if (!readHeader(d, &h, nullptr))
        return;
    // Counted before the mode and the keys are checked, so Silent and failed handshakes count too.
    if (h.type == Initiation)
        ++m_initiations;
    if (m_mode == Silent)
        return;
    if (h.type == Initiation) {
        Initiator in;
        if (!consumeInitiation(m_keys, d, &in, nullptr))
            return;
        if (m_mode == CookieFirst && !hasMac2(d, m_cookie)) {
            m_udp.writeDatagram(
                buildCookieReply(m_keys.ownPublic, d, m_cookie, QByteArray(24, 'n')), from, port);
            return;
        }
        // Any key will do as the fake's ephemeral one.
        const Key ephemeral = m_keys.ownPrivate;
        m_udp.writeDatagram(buildResponse(m_keys, in, 0x5eed, ephemeral, &m_session), from, port);
    } else if (h.type == Transport) {
        QByteArray packet;
        Ping ping;
        if (!openTransport(m_session, d, &packet, nullptr, nullptr) ||
            !parsePing(packet, &ping, nullptr))
            return;
        ++m_pings;
        if (m_mode == DropData || ping.destination != 0x0a420001)
            return;
        std::swap(ping.source, ping.destination);
        ping.reply = true;
        m_udp.writeDatagram(sealTransport(m_session, buildPing(ping)), from, port);
    }
}
