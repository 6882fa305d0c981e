// Packet times as the run shows them. This executable brings its own
// high-resolution counter, which only the test moves: each exchange takes
// exactly as many counts as the peer's answer adds, so the shown figure can
// be checked to the last digit.

#include <atomic>
#include <cmath>

#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include "components/perfcounter.h"
#include "components/wsocket.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/fakeproxy.h"
#include "support/formaccess.h"

using namespace TestCheckup;

namespace {

// Counts per second, as the system's monotonic clock in nanoseconds.
constexpr qint64 kFrequency = 1000000000;
// The count behind both replaced functions' measurements. Only the tests' callbacks add to it, so
// real time spent waiting never shows. It is not reset between rows, because only differences
// matter; being atomic, it can be moved from a thread other than the one that reads it.
std::atomic<qint64> g_count{1000};

} // namespace

// Reading does not advance the count: two readings with no answer between them differ by 0.
bool QueryPerformanceCounter(qint64 *count)
{
    *count = g_count.load();
    return true;
}

// At 1000000000 counts a second, one millisecond is 1000000 counts, so 12900000 counts in a row
// below stand for 12.9 ms.
bool QueryPerformanceFrequency(qint64 *frequency)
{
    *frequency = kFrequency;
    return true;
}

namespace {

const QString kServer = QStringLiteral("127.0.7.1");
const QString kProxy = QStringLiteral("127.0.7.5");

// The startup values name the server and application directly, and the settings path points to a
// file that should not exist. Names under .invalid are reserved never to resolve, so the run
// depends on no real time server.
std::unique_ptr<TForm_Main> newForm()
{
    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/vpncheckup-test.INI");
    startup.serverName = kServer;
    startup.serverIP = kServer;
    startup.applicationName = QStringLiteral("TestVPN");
    auto form = std::make_unique<TForm_Main>(nullptr, startup);
    form->findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))
        ->setText(QStringLiteral("ntp.invalid"));
    return form;
}

} // namespace

class TestPacketTime : public QObject
{
    Q_OBJECT
private slots:
    void runShowsWholeMillisecondsCut_data();
    void runShowsWholeMillisecondsCut();
    void echoProbesMeasureWholeMillisecondsExactly_data();
    void echoProbesMeasureWholeMillisecondsExactly();
};

void TestPacketTime::runShowsWholeMillisecondsCut_data()
{
    // The counts each proxy's answer takes, for the probes to 1194, 80 and 443.
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("12.9, 0.4 and exactly 7 ms")
        << QList<qint64>{12900000, 400000, 7000000} << QStringList{"12", "0", "7"};
    // Exact multiples guard against a result that lands just under the whole number, where cutting
    // would show 7 for 8 ms.
    QTest::newRow("exactly 1, 8 and 64 ms")
        << QList<qint64>{1000000, 8000000, 64000000} << QStringList{"1", "8", "64"};
    // One count less must already show the lower figure: 7999999 counts are 7.999999 ms and appear
    // as 7, where rounding would give 8.
    QTest::newRow("a count short of 8, 1 and 64 ms")
        << QList<qint64>{7999999, 999999, 63999999} << QStringList{"7", "0", "63"};
}

void TestPacketTime::runShowsWholeMillisecondsCut()
{
    QFETCH(QList<qint64>, counts);
    QFETCH(QStringList, shown);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxy));
    const QByteArray targets[] = {"127.0.7.1:1194", "127.0.7.1:80", "127.0.7.1:443"};
    // The counts are added before the reply is returned, so they fall between the sending of the
    // request and the arrival of its answer. The lambda holds references, so counts and targets
    // must stay in scope while the run lasts.
    proxy.setResponder([&](const FakeProxy::Request &r) {
        const QByteArray target = FakeProxy::connectTarget(r.bytes);
        for (int i = 0; i < 3; ++i) {
            if (target == targets[i])
                g_count += counts[i];
        }
        return FakeProxy::Reply{"HTTP/1.0 200 Connection established\r\n\r\n"};
    });
    auto form = newForm();
    form->findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"))->setChecked(true);
    form->findChild<QLineEdit *>(QStringLiteral("Edt_Proxyname"))->setText(kProxy);
    form->findChild<QLineEdit *>(QStringLiteral("EdtProxyport"))
        ->setText(QString::number(proxy.port()));
    QVERIFY(runCheckup(*form));

    const QStringList texts = resultTexts(*form);
    const int ports[] = {1194, 80, 443};
    for (int i = 0; i < 3; ++i) {
        const QString line = QStringLiteral("TCP Connection to 127.0.7.1 Port %1 via Proxy "
                                            "(TestVPN). Pakettime = %2 ms")
                                 .arg(ports[i])
                                 .arg(shown[i]);
        // The line may stand anywhere among the results; the order of the three probes is not
        // checked.
        QVERIFY2(texts.contains(line), qPrintable(texts.join(QLatin1Char('\n'))));
    }
}

void TestPacketTime::echoProbesMeasureWholeMillisecondsExactly_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<qint64>("counts");
    QTest::newRow("UDP, exactly 8 ms") << false << qint64(8000000);
    QTest::newRow("TCP, exactly 64 ms") << true << qint64(64000000);
    QTest::newRow("UDP, exactly 1 ms") << false << qint64(1000000);
}

void TestPacketTime::echoProbesMeasureWholeMillisecondsExactly()
{
    QFETCH(bool, tcp);
    QFETCH(qint64, counts);

    std::unique_ptr<EchoPeer::Peer> peer;
    if (tcp) {
        EchoPeer::TcpScript script;
        script.reply = {{0, "PONG!\r\n"}};
        // Port 0 lets the system choose a free port, which is why the probes below ask the peer
        // for its port.
        peer = std::make_unique<EchoPeer::TcpPeer>(kServer, 0, script);
    } else {
        peer = std::make_unique<EchoPeer::UdpPeer>(kServer, 0,
                                                   QList<EchoPeer::Step>{{0, "PONG!\r\n"}});
    }
    QVERIFY(peer->isListening());
    auto form = newForm();
    // The reply takes its counts as it arrives.
    TWSocket *socket = FormMainAccess::wsocket(*form);
    // The form's own handler is kept and called after the counts are added. In the reverse order
    // it could take its closing reading before the counter had moved. The counts are added once
    // for each data event, so the reply has to arrive in one piece.
    const auto handler = socket->OnDataAvailable;
    socket->OnDataAvailable = [&](QObject *s, quint16 e) {
        g_count += counts;
        handler(s, e);
    };
    const bool passed = tcp ? FormMainAccess::checkTcpPort(*form, peer->port(), kServer)
                            : FormMainAccess::checkUdpPort(*form, peer->port(), kServer);
    QVERIFY(passed);
    const long double ms = FormMainAccess::packetTime(*form);
    // The comparison has no tolerance: 64000000 counts must give exactly 64, as the time is cut to
    // whole milliseconds for display. The message prints 12 decimals so that a tiny deviation can
    // be seen.
    QVERIFY2(ms == static_cast<long double>(counts / 1000000),
             qPrintable(QString::number(double(ms), 'f', 12)));
}

QTEST_MAIN(TestPacketTime)
#include "tst_packet_time.moc"
