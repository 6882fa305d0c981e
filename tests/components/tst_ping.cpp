#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include "components/ping.h"
#include "components/resolver.h"

class TestPing : public QObject
{
    Q_OBJECT

private slots:
    void dottedAddressCompletesInsideTheCall();
    void namesCompleteThroughTheEventLoop_data();
    void namesCompleteThroughTheEventLoop();
    void dottedCheck_data();
    void dottedCheck();
    void echoToLoopbackAnswersAsRoot();
    void echoToUnresolvableAddressSendsNothing();
};

void TestPing::dottedAddressCompletesInsideTheCall()
{
    TPing ping;
    int calls = 0;
    quint16 error = 0xffff;
    ping.OnDnsLookupDone = [&](QObject *, quint16 e) {
        ++calls;
        error = e;
    };
    ping.DnsLookup(QStringLiteral("127.0.6.1"));
    QCOMPARE(calls, 1);
    QCOMPARE(error, quint16(0));
    QCOMPARE(ping.DnsResult(), QStringLiteral("127.0.6.1"));
}

void TestPing::namesCompleteThroughTheEventLoop_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("address");
    QTest::newRow("localhost") << "localhost" << 0 << "127.0.0.1";
    QTest::newRow("special-use invalid domain") << "checkup.invalid" << 11001 << "";
    QTest::newRow("bare invalid") << "invalid." << 11001 << "";
    QTest::newRow("empty name") << "" << 11001 << "";
}

void TestPing::namesCompleteThroughTheEventLoop()
{
    QFETCH(QString, name);
    QFETCH(int, error);
    QFETCH(QString, address);

    TPing ping;
    int calls = 0;
    int got = -1;
    ping.OnDnsLookupDone = [&](QObject *, quint16 e) {
        ++calls;
        got = e;
    };
    ping.DnsLookup(name);
    QCOMPARE(calls, 0); // nothing before the event loop runs
    QTRY_COMPARE(calls, 1);
    QCOMPARE(got, error);
    if (error == 0)
        QCOMPARE(ping.DnsResult(), address);
}

void TestPing::dottedCheck_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("dotted");
    QTest::newRow("address") << "127.0.0.1" << true;
    QTest::newRow("three parts") << "127.0.1" << false;
    QTest::newRow("out of range") << "127.0.0.300" << false;
    QTest::newRow("name") << "localhost" << false;
    QTest::newRow("trailing junk") << "127.0.0.1;ls" << false;
    QTest::newRow("option-like") << "-c1" << false;
}

void TestPing::dottedCheck()
{
    QFETCH(QString, text);
    QFETCH(bool, dotted);
    QCOMPARE(Resolver::isDottedIPv4(text), dotted);
}

void TestPing::echoToLoopbackAnswersAsRoot()
{
    if (::geteuid() != 0)
        QSKIP("the echo needs root (or a permitted ICMP socket) here");
    TPing ping;
    QStringList events;
    ping.OnEchoRequest = [&](QObject *, QObject *) { events << QStringLiteral("request"); };
    ping.OnEchoReply = [&](QObject *, QObject *, int status) {
        events << QStringLiteral("reply %1").arg(status);
    };
    ping.Address = QStringLiteral("127.0.6.1");
    QCOMPARE(ping.Ping(), 1);
    QCOMPARE(events, (QStringList{QStringLiteral("request"), QStringLiteral("reply 1")}));
}

void TestPing::echoToUnresolvableAddressSendsNothing()
{
    TPing ping;
    int events = 0;
    ping.OnEchoRequest = [&](QObject *, QObject *) { ++events; };
    ping.OnEchoReply = [&](QObject *, QObject *, int) { ++events; };
    ping.Address = QStringLiteral("nowhere.invalid");
    QCOMPARE(ping.Ping(), 0);
    QCOMPARE(events, 0);
}

QTEST_GUILESS_MAIN(TestPing)
#include "tst_ping.moc"
