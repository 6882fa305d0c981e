// The SNTP client over either family: an IPv6 server (a NAT64 address among
// them) is asked and its answer taken exactly as an IPv4 server's is.

#include <QDateTime>
#include <QTest>

#include "components/exceptions.h"
#include "components/sntp.h"
#include "support/fakesntp.h"

using Reply = FakeSntpServer::Reply;

class TestSntp : public QObject
{
    Q_OBJECT

private slots:
    void queryOverEitherFamily_data();
    void queryOverEitherFamily();
    void oneClientAsksBothFamilies();
    void closedPortIsRefusedOverIpv6();
};

void TestSntp::queryOverEitherFamily_data()
{
    QTest::addColumn<QString>("serverAddress");
    QTest::addColumn<QString>("host");   // as the client is given it
    QTest::addColumn<bool>("otherPort"); // the answer comes from another port
    QTest::addColumn<bool>("answered");

    QTest::newRow("IPv4") << "127.0.7.1"
                          << "127.0.7.1" << false << true;
    QTest::newRow("IPv6") << "::1"
                          << "::1" << false << true;
    // The sender is compared with the server in one written form.
    QTest::newRow("IPv6 written long, in brackets") << "::1"
                                                    << "[0:0:0:0:0:0:0:1]" << false << true;
    QTest::newRow("IPv6 with an interface") << "::1"
                                            << "::1%lo" << false << true;
    QTest::newRow("IPv6, answer from another port") << "::1"
                                                    << "::1" << true << false;
}

namespace {

// One query of client to a fresh server on address; the time it gives.
QDateTime ask(TIdSNTP &client, const QString &address, const QString &host, bool otherPort,
              qint64 serverTime)
{
    FakeSntpServer server(address, 0);
    if (!server.isListening())
        return QDateTime();
    Reply reply;
    reply.transmitUnixMs = serverTime;
    reply.fromOtherPort = otherPort;
    server.setScript({reply});
    client.Host = host;
    client.Port = server.port();
    client.ReceiveTimeout = 500;
    const QDateTime time = client.DateTime();
    return server.requestCount() == 1 && server.lastRequest().size() == 48 ? time : QDateTime();
}

} // namespace

void TestSntp::queryOverEitherFamily()
{
    QFETCH(QString, serverAddress);
    QFETCH(QString, host);
    QFETCH(bool, otherPort);
    QFETCH(bool, answered);

    TIdSNTP client;
    client.SetActive(true);
    const qint64 serverTime = 1'700'000'000'000;
    const QDateTime time = ask(client, serverAddress, host, otherPort, serverTime);
    QCOMPARE(time.isValid(), answered);
    if (answered)
        QCOMPARE(time.toMSecsSinceEpoch(), serverTime);
}

void TestSntp::oneClientAsksBothFamilies()
{
    // The socket follows the family of each server in turn.
    TIdSNTP client;
    client.SetActive(true);
    const qint64 t = 1'700'000'000'000;
    QCOMPARE(ask(client, "127.0.7.1", "127.0.7.1", false, t).toMSecsSinceEpoch(), t);
    QCOMPARE(ask(client, "::1", "::1", false, t + 1).toMSecsSinceEpoch(), t + 1);
    QCOMPARE(ask(client, "127.0.7.1", "127.0.7.1", false, t + 2).toMSecsSinceEpoch(), t + 2);
}

void TestSntp::closedPortIsRefusedOverIpv6()
{
    // The system's "port unreachable" over ICMPv6 reads as over IPv4.
    quint16 closedPort = 0;
    {
        FakeSntpServer gone(QStringLiteral("::1"), 0);
        closedPort = gone.port();
    }
    TIdSNTP client;
    client.SetActive(true);
    client.Host = QStringLiteral("::1");
    client.Port = closedPort;
    client.ReceiveTimeout = 1000;
    try {
        client.DateTime();
        QFAIL("the query did not raise");
    } catch (const ESocketException &e) {
        QCOMPARE(e.ErrorCode(), 10061);
    }
}

QTEST_GUILESS_MAIN(TestSntp)
#include "tst_sntp.moc"
