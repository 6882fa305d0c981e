// The deep check as a whole: which probes run (a gateway nobody named is not
// checked, and that is not a failure), settings that cannot be used, and the
// findings' keys whatever happens, even when the check is cut off while it
// still looks up its targets.

#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "deep/engine.h"

using namespace Deep;

namespace {

const QStringList kKeys = {QStringLiteral("loss_percent"),   QStringLiteral("rtt_median_ms"),
                           QStringLiteral("rtt_spread_ms"),  QStringLiteral("largest_udp_bytes"),
                           QStringLiteral("fragments_pass"), QStringLiteral("ike"),
                           QStringLiteral("openvpn"),       QStringLiteral("wireguard"),
                           QStringLiteral("wireguard_endpoints"), QStringLiteral("portal"),
                           QStringLiteral("public_address"),      QStringLiteral("nat"),
                           QStringLiteral("dns"),                 QStringLiteral("tls"),
                           QStringLiteral("ipv6"),  QStringLiteral("ipv4"),  QStringLiteral("nat64")};

Request requestFor(const Settings &settings)
{
    Request r;
    r.settings = settings;
    r.serverName = QStringLiteral("127.0.0.1");
    r.serverIP = QStringLiteral("127.0.0.1");
    return r;
}

QStringList idsOf(const Engine &e)
{
    QStringList ids;
    for (const Row &r : e.rows())
        ids << r.id;
    return ids;
}

} // namespace

class TestEngine : public QObject
{
    Q_OBJECT
private slots:
    void gatewaysNobodyNamed();
    void settingsThatCannotBeUsed();
    void cutOffWhileLookingUp();
    void ipv6AddressFromTheSettings();
    void budgetGrowsForTheOpenVpnLogin();
};

void TestEngine::gatewaysNobodyNamed()
{
    Settings s;
    s.echoPort = 9; // nothing listens: the echo probes fail fast, which is not the point here
    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    engine.start(requestFor(s));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Engine::kBudgetMs + 1000);
    for (const QString &id : idsOf(engine)) {
        QVERIFY2(!id.startsWith(QLatin1String("ike")) && !id.startsWith(QLatin1String("openvpn")),
                 qPrintable(id));
    }
    for (const QString &key : kKeys)
        QVERIFY2(engine.findings().contains(key), qPrintable(key));
    QVERIFY(engine.findings().value(QStringLiteral("ike")).isNull());
    QVERIFY(engine.findings().value(QStringLiteral("openvpn")).isNull());
    QVERIFY(engine.findings().value(QStringLiteral("wireguard")).isNull());
    QVERIFY(engine.findings().value(QStringLiteral("tls")).isNull());
    QCOMPARE(engine.notConfigured().size(), 4);
    QVERIFY(engine.notConfigured().join(QLatin1Char(' ')).contains(QLatin1String("ipsec_host")));
    QVERIFY(engine.notConfigured().join(QLatin1Char(' ')).contains(QLatin1String("openvpn_host")));
}

void TestEngine::settingsThatCannotBeUsed()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("vpncheckup.INI"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[DEEPCHECK]\nenabled=1\nopenvpn_host=127.0.0.1\nopenvpn_auth=SHA3-999\n"
                "openvpn_udp=11x94\necho_port=9\n");
    }
    const Settings s = Settings::read(file);
    QCOMPARE(s.problems.size(), 2);
    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    engine.start(requestFor(s));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Engine::kBudgetMs + 1000);
    // One error row per problem, first, naming the key and the value.
    const QList<Row> &rows = engine.rows();
    QStringList texts;
    for (const Row &r : rows.mid(0, 2)) {
        QCOMPARE(r.id, QStringLiteral("settings"));
        QCOMPARE(r.cause, QStringLiteral("error"));
        texts << r.text;
    }
    const QString both = texts.join(QLatin1Char('\n'));
    QVERIFY2(both.contains(QLatin1String("openvpn_auth \"SHA3-999\"")), qPrintable(both));
    QVERIFY2(both.contains(QLatin1String("openvpn_udp \"11x94\"")), qPrintable(both));
    // The OpenVPN probe does not try with something else: not checked.
    QVERIFY(idsOf(engine).contains(QStringLiteral("openvpn_settings")));
    QVERIFY(engine.findings().value(QStringLiteral("openvpn")).isNull());
    QVERIFY(!engine.summary().join(QLatin1Char(' ')).contains(QLatin1String("filter")));
}

void TestEngine::cutOffWhileLookingUp()
{
    Settings s;
    // A name that needs the resolver; cancelled before its answer can count.
    s.host = QStringLiteral("deep-check.invalid");
    s.ipsecHost = QStringLiteral("gateway.invalid");
    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    engine.start(requestFor(s));
    engine.cancel();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(idsOf(engine), QStringList{QStringLiteral("lookup")});
    QCOMPARE(engine.rows().at(0).cause, QStringLiteral("cancelled"));
    for (const QString &key : kKeys) {
        QVERIFY2(engine.findings().contains(key), qPrintable(key));
        QVERIFY2(engine.findings().value(key).isNull(), qPrintable(key));
    }
}

void TestEngine::ipv6AddressFromTheSettings()
{
    // host6 names the server's IPv6 address beside its IPv4 one (which
    // needs no lookup here). Nobody answers on either.
    Settings s;
    s.echoPort = 9;
    s.host6 = QStringLiteral("::1");
    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    engine.start(requestFor(s));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Engine::kBudgetMs + 1000);
    const QJsonObject &f = engine.findings();
    QCOMPARE(f.value(QStringLiteral("ipv6")).toObject().value(QStringLiteral("address")),
             QJsonValue(QStringLiteral("::1")));
    QCOMPARE(f.value(QStringLiteral("ipv4")), QJsonValue(true));
    QVERIFY(f.value(QStringLiteral("nat64")).isNull());
    QVERIFY(idsOf(engine).contains(QStringLiteral("ipv6_udp")));
    QVERIFY(!idsOf(engine).contains(QStringLiteral("nat64")));
}

void TestEngine::budgetGrowsForTheOpenVpnLogin()
{
    Settings s;
    s.openvpnHost = QStringLiteral("192.0.2.7");
    QCOMPARE(Engine::budgetMs(s), Engine::kBudgetMs);
    // The login and the pings run after the certificates, one server at a time.
    s.openvpnAuthUserPass = QStringLiteral("login.txt");
    QVERIFY(Engine::budgetMs(s) > Engine::kBudgetMs);
    Settings inlineOnly;
    inlineOnly.openvpnHost = s.openvpnHost;
    inlineOnly.openvpnInlineCert = true;
    QCOMPARE(Engine::budgetMs(inlineOnly), Engine::budgetMs(s));
    // Not when the OpenVPN check does not run at all.
    s.openvpnHost.clear();
    s.host.clear();
    QCOMPARE(Engine::budgetMs(s), Engine::kBudgetMs);
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
