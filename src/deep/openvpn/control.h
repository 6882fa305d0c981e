#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include "deep/openvpn/packet.h"

// OpenVPN's reliability layer on the control channel, the client's side of
// one session after the server's reset: TLS bytes go out in P_CONTROL_V1
// messages with their own message ids, each kept until the server
// acknowledges it and sent again when its acknowledgement is late; the
// server's messages are put back in order, delivered once and acknowledged
// (again, when it sends one twice). No sockets and no clock of its own: the
// caller hands in packets and the time, and sends what take() gives it, so
// the whole exchange can be scripted in a test.
namespace Deep::OpenVpn {

class ControlChannel
{
public:
    // TLS bytes per message: with the header, up to eight acks and the
    // largest seal a packet stays well below the 1250 bytes an OpenVPN 2.6
    // server takes on its control channel.
    static constexpr int kMaxPayload = 1000;
    // Our messages in flight at once; the server keeps up to 12 that came
    // ahead of their turn, so these never fall outside its window.
    static constexpr int kSendWindow = 6;
    // The server's messages we keep ahead of the one we wait for; later ones
    // are not acknowledged, so the server sends them again.
    static constexpr int kReceiveWindow = 12;
    // A message not acknowledged within this time goes again; each time the
    // wait doubles.
    static constexpr qint64 kRetransmitMs = 1000;

    // ourSession: the session id of our reset; theirSession: the one the
    // server's reset carried. The server's reset (its message 0) is taken as
    // delivered and acknowledged with our first packet, as the server's
    // check of a new session wants it.
    ControlChannel(const QByteArray &ourSession, const QByteArray &theirSession);

    // Queues TLS bytes; they go out with the next take().
    void write(const QByteArray &bytes);

    // Takes one packet of the server's (unsealed, parsed). false with a
    // reason when it is not for this session or not one the channel takes;
    // nothing changes then.
    bool receive(const Packet &packet, QString *reason = nullptr);
    // The server's bytes that have come in order and were not read yet.
    QByteArray read();

    // What is to be sent at nowMs, unsealed: new messages within the window,
    // messages whose acknowledgement is overdue, and a P_ACK_V1 when
    // acknowledgements wait and no message carries them.
    QList<QByteArray> take(qint64 nowMs);
    // Only a P_ACK_V1 for what waits to be acknowledged (or nothing): the
    // last packet of a session that ends here.
    QByteArray takeAcks();
    // When take() has something to do next (a retransmission); -1: nothing
    // waits for time.
    qint64 nextMs() const;

    bool allAcknowledged() const { return m_unacked.isEmpty() && m_queued.isEmpty(); }
    int retransmissions() const { return m_retransmissions; }
    // Server messages that came twice or ahead of their turn.
    int duplicates() const { return m_duplicates; }

private:
    struct Outgoing
    {
        quint32 id = 0;
        QByteArray payload;
        QList<quint32> acks; // what it acknowledged first: a resend carries them again
        qint64 sentMs = 0;
        qint64 waitMs = kRetransmitMs;
    };

    QByteArray message(const Outgoing &o, const QList<quint32> &acks);
    QList<quint32> acksToSend();

    QByteArray m_ours, m_theirs;
    quint32 m_nextId = 1;              // our reset was message 0
    quint32 m_expected = 1;            // the server's reset was its message 0
    QList<QByteArray> m_queued;        // payloads not yet given an id
    QList<Outgoing> m_unacked;         // sent, waiting for an acknowledgement
    QMap<quint32, QByteArray> m_ahead; // the server's messages ahead of m_expected
    QList<quint32> m_acks;             // the server's messages to acknowledge
    QByteArray m_received;
    int m_retransmissions = 0;
    int m_duplicates = 0;
};

} // namespace Deep::OpenVpn
