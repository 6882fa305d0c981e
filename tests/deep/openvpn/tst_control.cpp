// OpenVPN's reliability layer on the control channel against a scripted
// server: what goes out first, acknowledgements, retransmission on time,
// reordering and duplicates of the server's messages. The real servers are
// in tests/lab/lab_openvpn.sh.

#include <QTest>

#include "deep/openvpn/packet.h"
#include "deep/openvpn/control.h"

using namespace Deep::OpenVpn;

namespace {

const QByteArray kOurs("CLIENTID");
const QByteArray kTheirs("SERVERID");

// A packet of the scripted server.
Packet fromServer(quint8 opcode, QList<quint32> acks, qint64 messageId = -1,
                  const QByteArray &payload = {})
{
    Packet p;
    p.opcode = opcode;
    p.sessionId = kTheirs;
    p.acks = acks;
    if (!acks.isEmpty())
        p.remoteSessionId = kOurs;
    p.hasMessageId = messageId >= 0;
    p.messageId = quint32(qMax<qint64>(messageId, 0));
    p.payload = payload;
    return p;
}

Packet message(quint32 id, const QByteArray &payload)
{
    return fromServer(ControlV1, {}, id, payload);
}

// What the channel sent, parsed; fails the test on a packet that does not parse.
QList<Packet> parsed(const QList<QByteArray> &wire)
{
    QList<Packet> out;
    for (const QByteArray &w : wire) {
        Packet p;
        QString reason;
        if (!parse(w, &p, &reason))
            qFatal("the channel sent a packet that does not parse: %s", qPrintable(reason));
        out.append(p);
    }
    return out;
}

QList<quint32> messageIds(const QList<Packet> &packets)
{
    QList<quint32> ids;
    for (const Packet &p : packets) {
        if (p.opcode == ControlV1)
            ids.append(p.messageId);
    }
    return ids;
}

QList<quint32> allAcks(const QList<Packet> &packets)
{
    QList<quint32> acks;
    for (const Packet &p : packets)
        acks += p.acks;
    return acks;
}

} // namespace

class TestOpenVpnControl : public QObject
{
    Q_OBJECT
private slots:
    void firstPacketAcknowledgesTheReset();
    void largeWritesGoInPiecesWithinTheWindow();
    void retransmitsUntilAcknowledged();
    void serverMessagesInOrder_data();
    void serverMessagesInOrder();
    void refusesOtherSessions_data();
    void refusesOtherSessions();
    void finalAcknowledgement();
};

// An OpenVPN 2.6 server takes a new client's session only when the packet
// after its reset acknowledges message 0 for its session id and carries
// message id 1: anything else is dropped without a word.
void TestOpenVpnControl::firstPacketAcknowledgesTheReset()
{
    ControlChannel channel(kOurs, kTheirs);
    channel.write("client hello");
    const QList<QByteArray> wire = channel.take(0);
    QCOMPARE(wire.size(), 1);
    QCOMPARE(quint8(wire.at(0).at(0)), quint8(0x20)); // P_CONTROL_V1, key id 0
    const Packet p = parsed(wire).first();
    QCOMPARE(p.sessionId, kOurs);
    QCOMPARE(p.acks, QList<quint32>{0});
    QCOMPARE(p.remoteSessionId, kTheirs);
    QCOMPARE(p.messageId, 1u);
    QCOMPARE(p.payload, QByteArray("client hello"));
    // Nothing else waits to go: the reset's acknowledgement went with it.
    QVERIFY(channel.take(0).isEmpty());
}

void TestOpenVpnControl::largeWritesGoInPiecesWithinTheWindow()
{
    ControlChannel channel(kOurs, kTheirs);
    QByteArray big;
    for (int i = 0; i < ControlChannel::kMaxPayload * 8 + 10; ++i)
        big.append(char('a' + i % 26));
    channel.write(big);
    QList<Packet> sent = parsed(channel.take(0));
    // Only a window's worth in flight at once.
    QCOMPARE(messageIds(sent), (QList<quint32>{1, 2, 3, 4, 5, 6}));
    // The server acknowledges 1 and 3: two more go; 2 is not resent early.
    QVERIFY(channel.receive(fromServer(AckV1, {1, 3})));
    const QList<Packet> more = parsed(channel.take(10));
    QCOMPARE(messageIds(more), (QList<quint32>{7, 8}));
    sent += more;
    QVERIFY(channel.receive(fromServer(AckV1, {2, 4, 5, 6, 7, 8})));
    sent += parsed(channel.take(20));
    QVERIFY(channel.receive(fromServer(AckV1, {9})));
    QVERIFY(channel.take(30).isEmpty());
    QVERIFY(channel.allAcknowledged());
    QByteArray joined;
    for (const Packet &p : sent) {
        QVERIFY(p.payload.size() <= ControlChannel::kMaxPayload);
        joined += p.payload;
    }
    QCOMPARE(joined, big);
    QCOMPARE(channel.retransmissions(), 0);
}

void TestOpenVpnControl::retransmitsUntilAcknowledged()
{
    ControlChannel channel(kOurs, kTheirs);
    channel.write("hello");
    QCOMPARE(channel.take(0).size(), 1);
    QCOMPARE(channel.nextMs(), ControlChannel::kRetransmitMs);
    QVERIFY(channel.take(ControlChannel::kRetransmitMs - 1).isEmpty());
    // Lost: the same message again, and still acknowledging the reset, since
    // the first acknowledgement may have been lost with it.
    const QList<Packet> again = parsed(channel.take(ControlChannel::kRetransmitMs));
    QCOMPARE(again.size(), 1);
    QCOMPARE(again.at(0).messageId, 1u);
    QCOMPARE(again.at(0).payload, QByteArray("hello"));
    QCOMPARE(again.at(0).acks, QList<quint32>{0});
    // The wait doubles.
    const qint64 second = ControlChannel::kRetransmitMs * 3;
    QCOMPARE(channel.nextMs(), second);
    QVERIFY(channel.take(second - 1).isEmpty());
    QCOMPARE(parsed(channel.take(second)).size(), 1);
    QCOMPARE(channel.retransmissions(), 2);
    // Acknowledged inside the server's first message: nothing more to resend,
    // and that message is acknowledged in turn.
    QVERIFY(channel.receive(fromServer(ControlV1, {1}, 1, "server hello")));
    QCOMPARE(channel.nextMs(), -1);
    const QList<Packet> ack = parsed(channel.take(second + 5000));
    QCOMPARE(ack.size(), 1);
    QCOMPARE(ack.at(0).opcode, quint8(AckV1));
    QCOMPARE(ack.at(0).acks, QList<quint32>{1});
    QCOMPARE(ack.at(0).remoteSessionId, kTheirs);
    QCOMPARE(channel.read(), QByteArray("server hello"));
}

// The server's flight over UDP: messages reordered, repeated (our
// acknowledgement was lost), or too far ahead to keep.
void TestOpenVpnControl::serverMessagesInOrder_data()
{
    QTest::addColumn<QList<quint32>>("arrivals");
    QTest::addColumn<QByteArray>("delivered"); // message n carries the letter 'a' + n - 1
    QTest::addColumn<QList<quint32>>("acks");  // in the order they go out
    QTest::newRow("in order") << QList<quint32>{1, 2, 3} << QByteArray("abc")
                              << QList<quint32>{0, 1, 2, 3};
    QTest::newRow("reordered") << QList<quint32>{3, 1, 2} << QByteArray("abc")
                               << QList<quint32>{0, 3, 1, 2};
    QTest::newRow("repeated: acknowledged again, delivered once")
        << QList<quint32>{1, 1, 2, 1} << QByteArray("ab") << QList<quint32>{0, 1, 1, 2, 1};
    QTest::newRow("a gap holds back what follows")
        << QList<quint32>{1, 3, 4} << QByteArray("a") << QList<quint32>{0, 1, 3, 4};
    QTest::newRow("far ahead: neither kept nor acknowledged")
        << QList<quint32>{1, 1 + ControlChannel::kReceiveWindow + 1, 2} << QByteArray("ab")
        << QList<quint32>{0, 1, 2};
    QTest::newRow("the server's reset again: acknowledged again")
        << QList<quint32>{0, 1} << QByteArray("a") << QList<quint32>{0, 0, 1};
}

void TestOpenVpnControl::serverMessagesInOrder()
{
    QFETCH(QList<quint32>, arrivals);
    QFETCH(QByteArray, delivered);
    QFETCH(QList<quint32>, acks);
    ControlChannel channel(kOurs, kTheirs);
    QByteArray got;
    // Nothing to send yet: the server's reset is acknowledged on its own.
    QList<quint32> sentAcks = allAcks(parsed(channel.take(0)));
    for (quint32 id : arrivals) {
        const Packet p = id == 0 ? fromServer(HardResetServerV2, {0}, 0)
                                 : message(id, QByteArray(1, char('a' + id - 1)));
        QVERIFY(channel.receive(p));
        got += channel.read();
        // Each arrival is answered at once, as a server waits for it.
        const QList<Packet> out = parsed(channel.take(0));
        for (const Packet &o : out)
            QVERIFY(o.acks.size() <= kMaxAcks);
        sentAcks += allAcks(out);
    }
    QCOMPARE(got, delivered);
    QCOMPARE(sentAcks, acks);
}

void TestOpenVpnControl::refusesOtherSessions_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("another server session") << 0;
    QTest::newRow("acknowledges another client session") << 1;
    QTest::newRow("another key id") << 2;
    QTest::newRow("a client's reset") << 3;
}

void TestOpenVpnControl::refusesOtherSessions()
{
    QFETCH(int, which);
    ControlChannel channel(kOurs, kTheirs);
    channel.write("hello");
    channel.take(0);
    Packet p = fromServer(ControlV1, {1}, 1, "x");
    if (which == 0)
        p.sessionId = "ELSEWHRE";
    else if (which == 1)
        p.remoteSessionId = "SOMEBODY";
    else if (which == 2)
        p.keyId = 1;
    else
        p.opcode = HardResetClientV2;
    QString reason;
    QVERIFY(!channel.receive(p, &reason));
    QVERIFY(!reason.isEmpty());
    // Nothing changed: no delivery, our message still waits for its ack.
    QVERIFY(channel.read().isEmpty());
    QCOMPARE(channel.nextMs(), ControlChannel::kRetransmitMs);
    QVERIFY(channel.take(1).isEmpty());
}

// Where the exchange ends, one P_ACK_V1 lets the server stop resending what
// it sent; with nothing to acknowledge, nothing goes.
void TestOpenVpnControl::finalAcknowledgement()
{
    ControlChannel channel(kOurs, kTheirs);
    channel.write("hello");
    channel.take(0);
    for (quint32 id = 1; id <= 10; ++id)
        QVERIFY(channel.receive(fromServer(ControlV1, {1}, id, "x")));
    QList<quint32> acks;
    for (QByteArray last; !(last = channel.takeAcks()).isEmpty();) {
        const Packet p = parsed({last}).first();
        QCOMPARE(p.opcode, quint8(AckV1));
        QVERIFY(p.acks.size() <= kMaxAcks);
        acks += p.acks;
    }
    QCOMPARE(acks, (QList<quint32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    QVERIFY(channel.takeAcks().isEmpty());
}

QTEST_GUILESS_MAIN(TestOpenVpnControl)
#include "tst_control.moc"
