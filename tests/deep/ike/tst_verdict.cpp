// The IKE verdict as a table: what was measured goes in, the finding and its
// words come out. A finding is measured or null, and the words never go
// beyond it: no "lost" for a wait too short to judge, no blame for a closed
// port.

#include <QJsonObject>
#include <QTest>

#include "deep/ike/probe.h"
#include "support/renderingwords.h"

using namespace Deep;
using namespace Deep::Ike;

namespace {

// A gateway that answered on both of its ports.
IkeVerdict gatewayAnswered(const QString &target)
{
    IkeVerdict v;
    v.resolved = true;
    v.target = target;
    v.udp500.port = 500;
    v.udp500.answered = true;
    v.udp4500.port = 4500;
    v.udp4500.answered = true;
    return v;
}

} // namespace

class TestVerdicts : public QObject
{
    Q_OBJECT
private slots:
    void ways_data();
    void ways();
    void largeIkeMessage_data();
    void largeIkeMessage();
    void ikeNatThroughTranslator_data();
    void ikeNatThroughTranslator();
};

void TestVerdicts::largeIkeMessage_data()
{
    using L = IkeVerdict::Large;
    QTest::addColumn<int>("large");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QJsonValue>("finding");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("blamesFragments");
    const QJsonValue null(QJsonValue::Null);
    QTest::newRow("answered") << int(L::Answered) << QString() << QJsonValue(true)
                              << "large IKE messages pass" << false;
    QTest::newRow("silence for a wait long enough") << int(L::Lost) << "timeout" << QJsonValue(false)
                                                    << "the IP fragments are lost" << true;
    QTest::newRow("a gateway too slow to judge in time")
        << int(L::TooSlow) << "timeout" << null << "the gateway answered too slowly" << false;
    QTest::newRow("the port closed under it")
        << int(L::Failed) << "port_closed" << null << "not measured" << false;
    QTest::newRow("no route any more") << int(L::Failed) << "unreachable" << null << "not measured"
                                       << false;
    QTest::newRow("cut short") << int(L::CutShort) << "timeout" << null
                               << "the check ended before an answer came" << false;
    QTest::newRow("right after a cookie")
        << int(L::TurnedAway) << "timeout" << null << "turning this address away" << false;
}

void TestVerdicts::largeIkeMessage()
{
    QFETCH(int, large);
    QFETCH(QString, cause);
    QFETCH(QJsonValue, finding);
    QFETCH(QString, says);
    QFETCH(bool, blamesFragments);
    IkeVerdict v = gatewayAnswered(QStringLiteral("192.0.2.1"));
    v.large = IkeVerdict::Large(large);
    v.largePort = 500;
    v.largeMs = 1200;
    v.largeNeededMs = 2800;
    v.largeCause = {cause, QStringLiteral("What the socket saw.")};
    const Rendering r = render(v);
    QCOMPARE(r.findings.value(QStringLiteral("ike")).toObject().value(QStringLiteral("large_message")),
             finding);
    const QString words = wordsOf(r);
    QVERIFY2(words.contains(says), qPrintable(words));
    QCOMPARE(words.contains(QLatin1String("lost on the way")) ||
                 words.contains(QLatin1String("dropped on the way")),
             blamesFragments);
}

void TestVerdicts::ikeNatThroughTranslator_data()
{
    QTest::addColumn<bool>("nat");
    QTest::addColumn<bool>("translated");
    QTest::addColumn<bool>("namesTranslator");
    QTest::newRow("plain NAT") << true << false << false;
    QTest::newRow("the translator is the NAT") << true << true << true;
    // A translator always rewrites the address; should a gateway ever say
    // otherwise, no word of it goes beyond what the gateway said.
    QTest::newRow("no NAT seen") << false << true << false;
}

void TestVerdicts::ikeNatThroughTranslator()
{
    QFETCH(bool, nat);
    QFETCH(bool, translated);
    QFETCH(bool, namesTranslator);
    IkeVerdict v = gatewayAnswered(QStringLiteral("198.51.100.2"));
    v.nat = nat;
    v.natSeen = {QStringLiteral("UDP 500")};
    v.translated = translated;
    const Rendering r = render(v);
    const Row *row = nullptr;
    for (const Row &x : r.rows) {
        if (x.id == QLatin1String("ike_nat"))
            row = &x;
    }
    QVERIFY(row);
    QCOMPARE(row->text.contains(QLatin1String("NAT64 translator")), namesTranslator);
    QCOMPARE(row->detail.contains(QLatin1String("always looks like NAT")), namesTranslator);
    // The finding is what the gateway saw, translator or not.
    QCOMPARE(r.findings.value(QStringLiteral("ike")).toObject().value(QStringLiteral("nat")),
             QJsonValue(nat));
}

void TestVerdicts::ways_data()
{
    using L = IkeVerdict::Large;
    QTest::addColumn<bool>("answered500");
    QTest::addColumn<bool>("answered4500");
    QTest::addColumn<bool>("accepted"); // the gateway took the check's offer
    QTest::addColumn<int>("large");
    QTest::addColumn<QString>("outcome500");
    QTest::addColumn<QString>("outcome4500");
    QTest::newRow("both answered") << true << true << true << int(L::Answered) << "works"
                                   << "works";
    // A path that loses IKE's large messages stalls IPSec after the first exchange.
    QTest::newRow("large messages lost") << true << true << true << int(L::Lost) << "too_large"
                                         << "too_large";
    // NO_PROPOSAL_CHOSEN to the check's own offer: the gateway's IKE answer
    // came back all the same, and the customer's client brings its own.
    QTest::newRow("offer refused") << true << true << false << int(L::NotSent) << "works"
                                   << "works";
    // The same gateway answering on its other port tells the path apart from it.
    QTest::newRow("UDP 500 silent, 4500 answered")
        << false << true << true << int(L::NotSent) << "blocked"
        << "works";
    // Silence on both says nothing of the network: a host that speaks no IKE
    // is silent too, whatever the check-up's echo there did.
    QTest::newRow("both silent: nothing proven")
        << false << false << true << int(L::NotSent) << "not_confirmed"
        << "not_confirmed";
}

void TestVerdicts::ways()
{
    QFETCH(bool, answered500);
    QFETCH(bool, answered4500);
    QFETCH(bool, accepted);
    QFETCH(int, large);
    QFETCH(QString, outcome500);
    QFETCH(QString, outcome4500);
    IkeVerdict v = gatewayAnswered(QStringLiteral("198.51.100.2"));
    v.udp500.answered = answered500;
    v.udp4500.answered = answered4500;
    for (IkeVerdict::Port *p : {&v.udp500, &v.udp4500}) {
        if (!p->answered)
            p->cause = {ProbeCause::Timeout, QStringLiteral("No answer.")};
        else if (accepted)
            p->response.keData = QByteArray(32, 'k');
    }
    v.large = IkeVerdict::Large(large);
    const QList<Way> ways = render(v).ways;
    QCOMPARE(ways.size(), 2);
    QCOMPARE(ways[0].port, quint16(500));
    QCOMPARE(ways[1].port, quint16(4500));
    QCOMPARE(outcomeKey(ways[0]), outcome500);
    QCOMPARE(outcomeKey(ways[1]), outcome4500);
    QCOMPARE(ways[0].host, QStringLiteral("198.51.100.2"));
}

QTEST_GUILESS_MAIN(TestVerdicts)
#include "tst_verdict.moc"
