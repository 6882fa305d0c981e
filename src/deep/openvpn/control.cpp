/*
 * Keeps two message streams in order over a transport that may lose packets. write() cuts outgoing
 * bytes into m_queued; take() gives each piece an id, moves it to m_unacked and repeats it until
 * receive() sees that id acknowledged. Incoming payloads pass through m_ahead into m_received,
 * which read() empties. Both directions share m_acks: receive() adds the ids owed to the server,
 * and whichever packet take() or takeAcks() builds next carries them off.
 */
#include "deep/openvpn/control.h"

#include <algorithm>

namespace Deep::OpenVpn {

ControlChannel::ControlChannel(const QByteArray &ourSession, const QByteArray &theirSession)
    : m_ours(ourSession), m_theirs(theirSession), m_acks{0}
{
}

void ControlChannel::write(const QByteArray &bytes)
{
    // 2500 bytes become payloads of 1000, 1000 and 500; empty input queues nothing.
    for (qsizetype at = 0; at < bytes.size(); at += kMaxPayload)
        m_queued.append(bytes.mid(at, kMaxPayload));
}

bool ControlChannel::receive(const Packet &packet, QString *reason)
{
    auto refuse = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    // Every refusal comes before the first change of state, so a refused packet can neither
    // release a message of ours nor add an acknowledgement.
    if (packet.sessionId != m_theirs)
        return refuse(QStringLiteral("a control packet of another session"));
    if (packet.keyId != 0)
        return refuse(QStringLiteral("a control packet for key %1").arg(packet.keyId));
    if (!packet.acks.isEmpty() && packet.remoteSessionId != m_ours)
        return refuse(QStringLiteral("acknowledgements for another session"));
    const bool reset = packet.opcode == HardResetServerV2;
    if (packet.opcode != ControlV1 && packet.opcode != AckV1 && !reset)
        return refuse(
            QStringLiteral("a control packet of opcode %1 in the TLS exchange").arg(packet.opcode));
    if (reset && packet.messageId != 0)
        return refuse(QStringLiteral("a second server reset"));

    // Done before the message id is looked at, so acknowledgements count even when the packet's
    // own message is a duplicate or beyond the window.
    for (quint32 id : packet.acks) {
        m_unacked.removeIf([id](const Outgoing &o) { return o.id == id; });
    }
    if (!packet.hasMessageId)
        return true;
    const quint32 id = packet.messageId;
    if (id < m_expected || m_ahead.contains(id)) {
        // Our acknowledgement got lost on the way: it goes again.
        ++m_duplicates;
        if (!m_acks.contains(id))
            m_acks.append(id);
        return true;
    }
    // The subtraction cannot wrap, since smaller ids returned above. With m_expected at 1, ids 1
    // to 12 are kept and 13 is dropped.
    if (id - m_expected >= quint32(kReceiveWindow))
        return true; // beyond what we keep: unacknowledged, the server sends it again
    if (id != m_expected)
        ++m_duplicates;
    m_ahead.insert(id, packet.payload);
    m_acks.append(id);
    // If 2 and 3 wait in m_ahead, the arrival of 1 delivers all three and leaves m_expected at 4.
    while (m_ahead.contains(m_expected))
        m_received += m_ahead.take(m_expected++);
    return true;
}

QByteArray ControlChannel::read()
{
    return std::exchange(m_received, QByteArray());
}

QList<quint32> ControlChannel::acksToSend()
{
    const QList<quint32> acks = m_acks.mid(0, kMaxAcks);
    m_acks.remove(0, acks.size());
    return acks;
}

QByteArray ControlChannel::message(const Outgoing &o, const QList<quint32> &acks)
{
    Packet p;
    p.opcode = ControlV1;
    p.sessionId = m_ours;
    p.acks = acks;
    p.remoteSessionId = m_theirs;
    p.hasMessageId = true;
    p.messageId = o.id;
    p.payload = o.payload;
    return encode(p);
}

QByteArray ControlChannel::takeAcks()
{
    if (m_acks.isEmpty())
        return {};
    Packet p;
    p.opcode = AckV1;
    p.sessionId = m_ours;
    p.acks = acksToSend();
    p.remoteSessionId = m_theirs;
    return encode(p);
}

QList<QByteArray> ControlChannel::take(qint64 nowMs)
{
    QList<QByteArray> out;
    for (Outgoing &o : m_unacked) {
        if (nowMs < o.sentMs + o.waitMs)
            continue;
        // The server takes our first message only with its acknowledgement
        // of the server's reset in it: a resend carries what the first
        // sending acknowledged, and what waits, as far as one packet holds.
        QList<quint32> acks = o.acks;
        // acksToSend() has already taken these ids off m_acks, so one that does not fit must go
        // back or it would be lost; one already in acks needs no second place.
        for (quint32 id : acksToSend()) {
            if (!acks.contains(id) && acks.size() < kMaxAcks)
                acks.append(id);
            else if (!acks.contains(id))
                m_acks.append(id);
        }
        out.append(message(o, acks));
        o.sentMs = nowMs;
        // A message first sent at 0 is due at 1000 and, if resent then, next at 3000.
        o.waitMs *= 2;
        ++m_retransmissions;
    }
    while (!m_queued.isEmpty() && m_unacked.size() < kSendWindow) {
        Outgoing o;
        o.id = m_nextId++;
        o.payload = m_queued.takeFirst();
        o.sentMs = nowMs;
        o.acks = acksToSend();
        out.append(message(o, o.acks));
        m_unacked.append(o);
    }
    // Ends because each takeAcks() removes at least one id.
    while (!m_acks.isEmpty())
        out.append(takeAcks());
    return out;
}

qint64 ControlChannel::nextMs() const
{
    qint64 next = -1;
    for (const Outgoing &o : m_unacked) {
        const qint64 due = o.sentMs + o.waitMs;
        next = next < 0 ? due : std::min(next, due);
    }
    return next;
}

} // namespace Deep::OpenVpn
