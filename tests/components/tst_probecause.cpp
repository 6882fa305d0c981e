// Why a probe failed, from the socket error seen at each stage of an exchange:
// the stable keys scripts read, and the words support reads.

#include <cerrno>
#include <QTest>

#include "components/probecause.h"
#include "components/socketerror.h"

using ProbeCause::Stage;

// Lets a Stage be stored in a QVariant, which addColumn<Stage>() and QFETCH need. The macro has to
// stand at file scope, ahead of its first use.
Q_DECLARE_METATYPE(ProbeCause::Stage)

class TestProbeCause : public QObject
{
    Q_OBJECT

private slots:
    void fromSocketError_data();
    void fromSocketError();
};

void TestProbeCause::fromSocketError_data()
{
    // Code 0 means that the socket reported no error. The stage and the closed flag then decide:
    // silence is "timeout" for a datagram or a connection attempt, "no_reply" after a request on a
    // stream, and "closed" if the peer hung up.
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("detailHolds");

    // The same code can mean different things at different stages. ConnectionRefused gives
    // "port_closed" for udp, "refused" for connect and plain "error" for reply.
    const Stage udp = Stage::DatagramReply;
    const Stage connect = Stage::StreamConnect;
    const Stage reply = Stage::StreamReply;
    using namespace SocketError;

    // UDP: what a connected datagram socket reports.
    QTest::newRow("udp silence") << udp << 0 << false << "timeout"
                                 << "within 4 s";
    // A connected UDP socket learns of the ICMP message as a refused connection. The int casts
    // match the column's type, which Qt Test checks as the values are streamed in.
    QTest::newRow("udp ICMP port unreachable")
        << udp << int(ConnectionRefused) << false << "port_closed"
        << "port unreachable";
    QTest::newRow("udp ICMP host unreachable")
        << udp << int(HostUnreachable) << false << "unreachable"
        << "cannot be reached";
    // Shares key and wording with the host case: a script sees "unreachable" for both.
    QTest::newRow("udp ICMP network unreachable")
        << udp << int(NetworkUnreachable) << false << "unreachable"
        << "cannot be reached";
    QTest::newRow("udp larger than the path") << udp << int(MessageTooLong) << false << "too_large"
                                              << "larger than the path";
    QTest::newRow("udp name lookup failed") << udp << int(HostNotFound) << false << "lookup"
                                            << "does not resolve";
    // This PC's own packet filter refused the send (EPERM).
    QTest::newRow("udp send refused by this PC")
        << udp << SocketError::fromErrno(EPERM) << false << "error"
        << "did not let the packet out";
    // Same key as the datagram row above but other words: the remark about the packet is for
    // datagrams only, and a connection attempt shows the system's own error text.
    QTest::newRow("tcp connect refused by this PC")
        << connect << SocketError::fromErrno(EPERM) << false << "error"
        << "Permission denied";
    // A reset means nothing on a datagram socket: reported as it stands.
    QTest::newRow("udp anything else") << udp << int(ConnectionReset) << false << "error"
                                       << "(10054)";

    // TCP connection attempt.
    QTest::newRow("tcp RST to the SYN") << connect << int(ConnectionRefused) << false << "refused"
                                        << "refused";
    QTest::newRow("tcp no answer to the SYN") << connect << 0 << false << "timeout"
                                              << "within 4 s";
    // Here the system gave up, while in the row above the probe's own time ran out. Both give the
    // key "timeout", and only the detail tells them apart.
    QTest::newRow("tcp connect timed out by the system")
        << connect << int(TimedOut) << false << "timeout"
        << "connection attempt";
    QTest::newRow("tcp ICMP host unreachable")
        << connect << int(HostUnreachable) << false << "unreachable"
        << "cannot be reached";

    // TCP after the request went out.
    QTest::newRow("tcp reset after the request")
        << reply << int(ConnectionReset) << false << "reset_after_request"
        << "reset";
    // An abort is reported like a reset, so scripts need to know just one key for a connection
    // broken off after the request.
    QTest::newRow("tcp aborted after the request")
        << reply << int(ConnectionAborted) << false << "reset_after_request"
        << "reset";
    QTest::newRow("tcp closed without an answer") << reply << 0 << true << "closed"
                                                  << "closed the connection";
    // Differs from the row above only in the flag: the connection is still open, but no answer
    // came in the time allowed.
    QTest::newRow("tcp request unanswered") << reply << 0 << false << "no_reply"
                                            << "within 4 s";
    // The port-closed meaning belongs to datagrams alone.
    QTest::newRow("tcp refused after connecting")
        << reply << int(ConnectionRefused) << false << "error"
        << "(10061)";
}

void TestProbeCause::fromSocketError()
{
    QFETCH(Stage, stage);
    QFETCH(int, code);
    QFETCH(bool, closed);
    QFETCH(QString, key);
    QFETCH(QString, detailHolds);

    // The wait is passed in milliseconds, and 4000 is what the rows above expect to read as
    // "within 4 s".
    const ProbeCause::Cause cause = ProbeCause::fromSocketError(stage, code, 4000, closed);
    // The key is compared whole, because scripts depend on it. The detail only has to contain the
    // expected words, so its phrasing can be improved without touching the rows.
    QCOMPARE(cause.key, key);
    QVERIFY2(cause.detail.contains(detailHolds), qPrintable(cause.detail));
}

// Runs without an application object: the function under test is called directly and needs no
// event loop.
QTEST_APPLESS_MAIN(TestProbeCause)
#include "tst_probecause.moc"
