#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "components/settingskeys.h"
#include "deep/settings.h"

// The deep check reads its section by the table of the settings file's
// keys: every key the table lists for it, and for a key that is missing it
// holds what the table says.
class TestDeepSettings : public QObject
{
    Q_OBJECT

private slots:
    void everyKeyOfTheSectionIsRead();
    void missingKeysHoldTheDocumentedValue_data();
    void missingKeysHoldTheDocumentedValue();
    void pingAddresses_data();
    void pingAddresses();
};

namespace {

QString writeFile(const QTemporaryDir &dir, const QByteArray &contents)
{
    const QString path = dir.filePath(QStringLiteral("vpncheckup.INI"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
    return path;
}

QString portsText(const QList<quint16> &ports)
{
    QStringList items;
    for (const quint16 port : ports)
        items << QString::number(port);
    return items.join(QStringLiteral(", "));
}

} // namespace

void TestDeepSettings::everyKeyOfTheSectionIsRead()
{
    // Every key present with an empty value: each one the reader asks for
    // counts as given, so the given keys are the keys it reads.
    QByteArray contents("[DEEPCHECK]\n");
    QStringList listed;
    for (const SettingsKeys::Entry &e : SettingsKeys::all()) {
        if (QByteArray(e.section) != "DEEPCHECK")
            continue;
        contents += QByteArray(e.name) + "=\n";
        listed << QLatin1String(e.name);
    }
    QTemporaryDir dir;
    Deep::Settings s = Deep::Settings::read(writeFile(dir, contents));
    s.givenKeys.sort();
    listed.sort();
    QCOMPARE(s.givenKeys, listed);
}

void TestDeepSettings::missingKeysHoldTheDocumentedValue_data()
{
    // The keys whose default is a value as typed, and that value as the
    // settings hold it after reading a section without them.
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("held");
    QTemporaryDir dir;
    const Deep::Settings s = Deep::Settings::read(writeFile(dir, "[DEEPCHECK]\n"));
    QTest::newRow("enabled") << int(SettingKey::Enabled) << QString::number(s.enabled ? 1 : 0);
    QTest::newRow("echo_port") << int(SettingKey::EchoPort) << QString::number(s.echoPort);
    QTest::newRow("openvpn_udp") << int(SettingKey::OpenVpnUdp) << portsText(s.openvpnUdp);
    QTest::newRow("openvpn_tcp") << int(SettingKey::OpenVpnTcp) << portsText(s.openvpnTcp);
    QTest::newRow("openvpn_auth") << int(SettingKey::OpenVpnAuth) << s.openvpnAuth;
}

void TestDeepSettings::missingKeysHoldTheDocumentedValue()
{
    QFETCH(int, key);
    QFETCH(QString, held);
    QCOMPARE(QString::fromLatin1(SettingsKeys::entry(SettingKey(key)).whenMissing),
             QStringLiteral("`%1`").arg(held));
}

// An address to ping inside a tunnel is IPv4 or nothing; anything else is
// a problem of its key, never a guess.
void TestDeepSettings::pingAddresses_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("held"); // "" with a problem when problem
    QTest::addColumn<bool>("problem");
    QTest::newRow("IPv4") << QByteArray(" 10.8.0.1 ") << "10.8.0.1" << false;
    QTest::newRow("empty: the tunnel's own") << QByteArray("") << "" << false;
    QTest::newRow("IPv6") << QByteArray("fd00::1") << "" << true;
    QTest::newRow("a name") << QByteArray("gw.example.net") << "" << true;
}

void TestDeepSettings::pingAddresses()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, held);
    QFETCH(bool, problem);
    QTemporaryDir dir;
    const Deep::Settings s = Deep::Settings::read(
        writeFile(dir, "[DEEPCHECK]\nopenvpn_ping=" + value + "\nwireguard_ping=" + value + "\n"));
    QCOMPARE(s.openvpnPing, held);
    QCOMPARE(s.wireguardPing, held);
    QStringList keys;
    for (const Deep::Settings::Problem &p : s.problems)
        keys << p.key;
    const QStringList both{QStringLiteral("openvpn_ping"), QStringLiteral("wireguard_ping")};
    QCOMPARE(keys, problem ? both : QStringList());
}

QTEST_MAIN(TestDeepSettings)
#include "tst_settings.moc"
