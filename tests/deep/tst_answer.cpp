// The headline answer: the three verdicts and the deep check's findings
// weighed into pass, warn or fail, with words that name the way that works.

#include <QJsonDocument>
#include <QTest>

#include "deep/answer.h"

using Deep::Answer;
using Deep::AnswerInput;
using Deep::EchoOutcome;

Q_DECLARE_METATYPE(AnswerInput)
Q_DECLARE_METATYPE(Answer::State)

namespace {

// Echo outcomes from "udp:80 udp:1194 tcp:443" (the ports that passed; every
// other port of the check-up failed).
QList<EchoOutcome> echoes(const QString &passed)
{
    QList<EchoOutcome> list;
    for (auto [proto, port] : {std::pair{"udp", 80},
                               {"udp", 1194},
                               {"udp", 500},
                               {"udp", 4500},
                               {"tcp", 80},
                               {"tcp", 443},
                               {"tcp", 1194}}) {
        const QString key = QStringLiteral("%1:%2").arg(QLatin1String(proto)).arg(port);
        list.append({QString::fromLatin1(proto), port, passed.split(' ').contains(key)});
    }
    return list;
}

// The verdicts exactly as the check-up draws them from its echoes.
AnswerInput direct(const QString &passed, const QByteArray &findings = {})
{
    AnswerInput in;
    in.serviceName = QStringLiteral("Acme VPN");
    in.echoes = echoes(passed);
    auto has = [&](const char *key) { return passed.split(' ').contains(QLatin1String(key)); };
    const bool tcp = has("tcp:80") || has("tcp:443") || has("tcp:1194");
    in.openvpn.passed = has("udp:80") || has("udp:1194") || tcp;
    in.ipsec.passed = has("udp:500") && has("udp:4500");
    in.service.passed = tcp;
    if (!findings.isEmpty())
        in.findings = QJsonDocument::fromJson(findings).object();
    return in;
}

const QString kAll = QStringLiteral("udp:80 udp:1194 udp:500 udp:4500 tcp:80 tcp:443 tcp:1194");

} // namespace

class TstAnswer : public QObject
{
    Q_OBJECT
private slots:
    void headline_data();
    void headline();
    void doubtsOnVerdicts();
    void clockInWords_data();
    void clockInWords();
};

void TstAnswer::headline_data()
{
    QTest::addColumn<AnswerInput>("input");
    QTest::addColumn<Answer::State>("state");
    QTest::addColumn<QString>("says"); // a part of the text that must be there

    QTest::newRow("every way open") << direct(kAll) << Answer::State::Pass
                                    << "The VPN will work here: OpenVPN over UDP, OpenVPN over "
                                       "TCP 443 and IPSec get through.";
    QTest::newRow("deep check agrees") << direct(kAll, R"({"loss_percent":0,"openvpn":[
        {"proto":"udp","port":1194,"answered":true,"filtered":false},
        {"proto":"tcp","port":443,"answered":true,"filtered":false}],
        "ike":{"udp500":true,"udp4500":true}})") << Answer::State::Pass
                                       << "will work here";
    QTest::newRow("missing and null findings are unknown")
        << direct(kAll, R"({"loss_percent":null,"openvpn":null,"ike":null,"portal":{},
                            "wireguard":{"handshake":null}})")
        << Answer::State::Pass << "will work here";
    QTest::newRow("only TCP 443") << direct(QStringLiteral("tcp:443")) << Answer::State::Warn
                                  << "use OpenVPN over TCP 443 (OpenVPN over UDP and IPSec are "
                                     "blocked)";
    QTest::newRow("TCP 80 and 443: 443 first")
        << direct(QStringLiteral("tcp:80 tcp:443 tcp:1194")) << Answer::State::Warn
        << "use OpenVPN over TCP 443";
    QTest::newRow("UDP echo passes, the handshake is filtered")
        << direct(kAll, R"({"openvpn":[
            {"proto":"udp","port":1194,"answered":false,"filtered":true},
            {"proto":"tcp","port":443,"answered":true,"filtered":false}]})")
        << Answer::State::Warn << "use OpenVPN over TCP 443 (OpenVPN over UDP is blocked)";
    QTest::newRow("UDP's first packet answered, its TLS exchange cut")
        << direct(kAll, R"({"openvpn":[
            {"proto":"udp","port":1194,"answered":true,"tls":false,"filtered":true},
            {"proto":"tcp","port":443,"answered":true,"tls":true,"filtered":false}]})")
        << Answer::State::Warn << "use OpenVPN over TCP 443 (OpenVPN over UDP is blocked)";
    // Silence is measured, a filter is not: unconfirmed, never "blocked".
    QTest::newRow("IKE silent where the echo passed")
        << direct(kAll, R"({"ike":{"udp500":true,"udp4500":false}})") << Answer::State::Warn
        << "IPSec is not confirmed: its gateway did not answer the handshake";
    QTest::newRow("IPSec only") << direct(QStringLiteral("udp:500 udp:4500"))
                                << Answer::State::Warn << "use IPSec";
    QTest::newRow("nothing gets through") << direct(QString()) << Answer::State::Fail
                                          << "nothing Acme VPN offers gets through";
    QTest::newRow("every echo passes, every handshake is filtered")
        << direct(QStringLiteral("udp:1194 tcp:443"), R"({"openvpn":[
            {"proto":"udp","port":1194,"answered":false,"filtered":true},
            {"proto":"tcp","port":443,"answered":false,"filtered":true}]})")
        << Answer::State::Warn << "only the connection to Acme VPN itself";

    AnswerInput slowClock = direct(kAll);
    slowClock.clockOffsetMs = 2 * 3600 * 1000.0;
    QTest::newRow("clock two hours slow") << slowClock << Answer::State::Warn
                                          << "This PC's clock is 2 h slow";
    AnswerInput fastClockFail = direct(QString());
    fastClockFail.clockOffsetMs = -7217000.0;
    QTest::newRow("clock fast and nothing open") << fastClockFail << Answer::State::Fail
                                                 << "This PC's clock is 2 h fast";
    AnswerInput goodClock = direct(kAll);
    goodClock.clockOffsetMs = 4 * 60 * 1000.0;
    QTest::newRow("clock four minutes off") << goodClock << Answer::State::Pass
                                            << "will work here";
    QTest::newRow("portal") << direct(kAll, R"({"portal":{"state":"portal"}})")
                            << Answer::State::Warn << "sign in first";
    QTest::newRow("heavy loss") << direct(kAll, R"({"loss_percent":25})") << Answer::State::Warn
                                << "lost 25% of the test packets";

    AnswerInput proxy;
    proxy.viaProxy = true;
    proxy.openvpn.passed = true;
    proxy.service.passed = true;
    QTest::newRow("through a proxy") << proxy << Answer::State::Warn
                                     << "use OpenVPN over TCP through the proxy";

    AnswerInput cancelled = direct(QStringLiteral("udp:1194"));
    cancelled.ipsec.tested = false;
    cancelled.service.tested = false;
    QTest::newRow("cancelled after UDP") << cancelled << Answer::State::Warn
                                         << "so far OpenVPN over UDP got through";
    AnswerInput cancelledEarly = direct(QString());
    cancelledEarly.openvpn.tested = cancelledEarly.ipsec.tested = false;
    cancelledEarly.service.tested = false;
    QTest::newRow("cancelled before any probe") << cancelledEarly << Answer::State::Warn
                                                << "cancelled before it finished: run it again";

    AnswerInput unset = direct(QString());
    unset.serverConfigured = false;
    QTest::newRow("no server set up") << unset << Answer::State::Warn
                                      << "No check-up server is set up";
}

void TstAnswer::headline()
{
    QFETCH(AnswerInput, input);
    QFETCH(Answer::State, state);
    QFETCH(QString, says);
    const Answer answer = Deep::answerFor(input);
    QVERIFY2(answer.text.contains(says), qPrintable(answer.text));
    QCOMPARE(Answer::stateKey(answer.state), Answer::stateKey(state));
    // The same input, the same words: the window, report and CLI agree.
    QCOMPARE(Deep::answerFor(input).text, answer.text);
}

void TstAnswer::doubtsOnVerdicts()
{
    // OpenVPN passed on its echoes, but every handshake was stopped.
    const Answer filtered = Deep::answerFor(direct(QStringLiteral("udp:1194 udp:500 udp:4500"),
                                                   R"({"openvpn":[
        {"proto":"udp","port":1194,"answered":false,"filtered":true}],
        "ike":{"udp500":false,"udp4500":true}})"));
    QVERIFY2(filtered.doubts[0].contains(QLatin1String("UDP 1194")), qPrintable(filtered.doubts[0]));
    QVERIFY2(filtered.doubts[1].contains(QLatin1String("UDP 500")), qPrintable(filtered.doubts[1]));
    QVERIFY(filtered.doubts[2].isEmpty());

    // A handshake that got no answer but was not proven filtered doubts
    // nothing: the gateway may simply be elsewhere.
    const Answer silent = Deep::answerFor(direct(kAll, R"({"openvpn":[
        {"proto":"udp","port":1194,"answered":false,"filtered":null}]})"));
    QVERIFY(silent.doubts[0].isEmpty());
    QCOMPARE(silent.state, Answer::State::Pass);

    // A failed verdict is never doubted: its sentence already says no.
    const Answer failed = Deep::answerFor(direct(QString(), R"({"openvpn":[
        {"proto":"udp","port":1194,"answered":false,"filtered":true}]})"));
    QVERIFY(failed.doubts[0].isEmpty());
}

void TstAnswer::clockInWords_data()
{
    QTest::addColumn<double>("offsetMs");
    QTest::addColumn<QString>("text");
    const QString tail = QStringLiteral(": VPN logins will fail until it is set right");
    QTest::newRow("within 5 min") << 299000.0 << QString();
    QTest::newRow("exactly 5 min") << 300000.0 << QString();
    QTest::newRow("7217 s ahead") << -7217000.0 << QStringLiteral("This PC's clock is 2 h fast") + tail;
    QTest::newRow("10 min behind") << 600000.0 << QStringLiteral("This PC's clock is 10 min slow") + tail;
    QTest::newRow("3 days ahead") << -3 * 86400000.0 << QStringLiteral("This PC's clock is 3 days fast") + tail;
}

void TstAnswer::clockInWords()
{
    QFETCH(double, offsetMs);
    QFETCH(QString, text);
    QCOMPARE(Deep::clockProblem(offsetMs), text);
}

QTEST_GUILESS_MAIN(TstAnswer)
#include "tst_answer.moc"
