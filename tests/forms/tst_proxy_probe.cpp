// The proxy tunnel probe of the main window, and the run's proxy rows,
// against a scripted proxy on loopback.

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "components/httpcli.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/fakeproxy.h"
#include "support/formaccess.h"

using namespace TestCheckup;

namespace {

const QString kServer = QStringLiteral("127.0.2.1");
const QString kProxyAddress = QStringLiteral("127.0.2.5");
const QString kDirectTarget = QStringLiteral("127.0.2.6");

const QByteArray kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

struct Window
{
    Window()
        : form(nullptr, {.executablePath = dir.filePath(QStringLiteral("vpncheckup")),
                         .serverName = kServer,
                         .serverIP = kServer,
                         .applicationName = QStringLiteral("TestVPN")})
    {
        // The .invalid domain is reserved and does not resolve, so a run started here gets no
        // answer from a real time server.
        edit("Edt_NTPHost")->setText(QStringLiteral("ntp.invalid"));
    }
    // Finds a field by its object name. The callers use the result unchecked, so a name that no
    // longer matches the form ends in a null pointer rather than a failed check.
    QLineEdit *edit(const char *name)
    {
        return form.findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    // Selects the proxy choice as well as filling the two fields. Both values may be empty, which
    // the tests use for a missing name or port; the login fields are left alone.
    void useProxy(const QString &name, const QString &port)
    {
        form.findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"))->setChecked(true);
        edit("Edt_Proxyname")->setText(name);
        edit("EdtProxyport")->setText(port);
    }
    // With a proxy named, the address only travels inside the CONNECT request, so the default
    // needs no listener behind it: the fake proxy answers in its place.
    bool probe(int port, const QString &address = QStringLiteral("127.0.2.250"))
    {
        return FormMainAccess::checkProxyPort(form, port, address);
    }
    THttpCli *cli() { return FormMainAccess::httpCli(form); }

    // Must stay above form: members are built in declaration order and the form's program path
    // comes from this directory. On the way out the form goes first, then the directory is
    // removed.
    QTemporaryDir dir;
    TForm_Main form;
};

// The lines of the proxy rows, in order.
QList<Row> proxyRows(TForm_Main &form)
{
    QList<Row> rows;
    // Both conditions are needed. Direct rows also start with "TCP Connection" but lack "via
    // Proxy", while verdict lines can contain "TCP(80) via Proxy" but start with "You are able".
    for (const Row &row : resultRows(form))
        if (row.text.contains(QLatin1String("via Proxy")) &&
            row.text.startsWith(QLatin1String("TCP Connection")))
            rows.append(row);
    return rows;
}

} // namespace

// Each test sets up its own proxy and window, so no status code, timer interval or scripted answer
// carries over from one to the next.
class TestProxyProbe : public QObject
{
    Q_OBJECT
private slots:
    void probe_data();
    void probe();
    void waitsEndAtTheTimeout_data();
    void waitsEndAtTheTimeout();
    void proxyNameWithPortWins();
    void withoutProxyNameTheConnectionAlonePasses();
    void runRows_data();
    void runRows();
    void runWithLogin();
    void choiceReadAtEachReading_data();
    void choiceReadAtEachReading();
    void cancelEndsTheRequestAndTheProbesAfterIt();
};

// "returns" is what the probe call gives back, "passed" what proxyProbePassed() makes of it. They
// differ where a request completes without opening a tunnel: 302 and 407 return true but do not
// pass. A 403 already makes the call return false.
void TestProxyProbe::probe_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("returns");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("passed");
    QTest::newRow("established") << kEstablished << true << 200 << "Connection established" << true;
    QTest::newRow("forbidden") << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\n") << false << 403
                               << "Forbidden" << false;
    QTest::newRow("redirect") << QByteArray("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n") << true
                              << 302 << "Found" << false;
    QTest::newRow("login asked") << FakeProxy::answer407({"Basic realm=\"p\""}) << true << 407
                                 << "Proxy Authentication Required" << false;
    // No status line from a named proxy is no tunnel.
    QTest::newRow("OK without status line") << QByteArray("OK\r\n\r\n") << true << 0 << "" << false;
}

void TestProxyProbe::probe()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, returns);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(bool, passed);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({FakeProxy::Reply{answer}});
    Window w;
    w.useProxy(kProxyAddress, QString::number(proxy.port()));
    // Both values are marks set before the call. Afterwards -1 shows that no time was measured,
    // and a flag that is still true would show that the probe did not clear it.
    FormMainAccess::packetTime(w.form) = -1;
    FormMainAccess::timedOut(w.form) = true;

    QCOMPARE(w.probe(1194), returns);
    QCOMPARE(w.cli()->StatusCode(), code);
    QCOMPARE(w.cli()->ReasonPhrase(), reason);
    QCOMPARE(FormMainAccess::proxyProbePassed(w.form, returns), passed);
    // These checks hold for returned and raised requests alike: whichever way the probe ends, the
    // connect-only switch is off again and the timeout timer is stopped.
    QVERIFY(!w.cli()->OnlyProxyConnect);
    QVERIFY(!FormMainAccess::timerout(w.form)->isActive());
    QVERIFY(!FormMainAccess::timedOut(w.form)); // cleared before the request
    QVERIFY(FormMainAccess::perfFrequency(w.form) > 0);
    // Only a returned request measures; a raised one keeps the last figure.
    if (returns)
        QVERIFY(FormMainAccess::packetTime(w.form) >= 0);
    else
        QCOMPARE(double(FormMainAccess::packetTime(w.form)), -1.0);
    QCOMPARE(FakeProxy::connectTarget(proxy.requests.value(0).bytes),
             QByteArray("127.0.2.250:1194"));
}

void TestProxyProbe::waitsEndAtTheTimeout_data()
{
    QTest::addColumn<bool>("emptyPort");
    QTest::newRow("proxy never answers") << false;
    QTest::newRow("no proxy port") << true;
}

// Neither case gets an answer, so only the timeout timer can end the wait. The probe then has to
// return false, set the timed-out flag and keep the earlier packet time.
void TestProxyProbe::waitsEndAtTheTimeout()
{
    QFETCH(bool, emptyPort);
    FakeProxy silent;
    QVERIFY(silent.listen(kProxyAddress));
    Window w;
    w.useProxy(kProxyAddress, emptyPort ? QString() : QString::number(silent.port()));
    // Shortens the wait for the test. The lower bound checked below is 250 rather than 300 because
    // a coarse Qt timer may fire up to 5 percent early, here at about 285 ms.
    FormMainAccess::timerout(w.form)->setInterval(300);
    // A recognisable earlier figure: it must still be 12.5 afterwards, since a probe that timed
    // out has measured nothing.
    FormMainAccess::packetTime(w.form) = 12.5;

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!w.probe(443));
    QVERIFY(clock.elapsed() >= 250);
    // This code and reason come from the client's own abort, as the proxy has sent nothing at all.
    QCOMPARE(w.cli()->StatusCode(), 404);
    QCOMPARE(w.cli()->ReasonPhrase(), QStringLiteral("Connection aborted on request"));
    QVERIFY(FormMainAccess::timedOut(w.form));
    QCOMPARE(double(FormMainAccess::packetTime(w.form)), 12.5);
    QVERIFY(!w.cli()->OnlyProxyConnect);
    // Without a port the probe does not even reach the proxy, so the wait ends at the timeout with
    // no connection made.
    QCOMPARE(silent.connections, emptyPort ? 0 : 1);
}

// The name field holds address and port together while the port field holds 1. The scripted 200
// can only arrive if the port inside the name field is the one used.
void TestProxyProbe::proxyNameWithPortWins()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({FakeProxy::Reply{kEstablished}});
    Window w;
    w.useProxy(proxy.hostPort(), QStringLiteral("1"));
    QVERIFY(w.probe(80));
    QCOMPARE(w.cli()->StatusCode(), 200);
    // For port 80 the Host header is the bare address, with no ":80" behind it.
    QCOMPARE(FakeProxy::header(proxy.requests.value(0).bytes, "Host"), QByteArray("127.0.2.250"));
}

// The proxy choice is on but no name is given, so the probe connects straight to the address and
// ignores the 8080 in the port field. Status 0 passes here, whereas the same status from a named
// proxy fails in the "OK without status line" row of probe().
void TestProxyProbe::withoutProxyNameTheConnectionAlonePasses()
{
    FakeProxy target;
    QVERIFY(target.listen(kDirectTarget));
    Window w;
    w.useProxy(QString(), QStringLiteral("8080"));
    QVERIFY(w.probe(target.port(), kDirectTarget));
    QCOMPARE(w.cli()->StatusCode(), 0);
    QVERIFY(FormMainAccess::proxyProbePassed(w.form, true));
    QCOMPARE(target.connections, 1);
    // The peer sees a connection but no request: without a proxy name no CONNECT is sent.
    QCOMPARE(target.requests.size(), 0);
}

// Gives the proxy's answer for each port and the rows expected from them. failedLines follows the
// order 1194, 80, 443 and holds the full text of a failing row.
void TestProxyProbe::runRows_data()
{
    QTest::addColumn<QByteArray>("answer1194");
    QTest::addColumn<QByteArray>("answer80");
    QTest::addColumn<QByteArray>("answer443");
    QTest::addColumn<QStringList>("failedLines"); // "" where the row passes
    QTest::addColumn<QString>("serviceVerdict");

    const QByteArray forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const QString t = QStringLiteral("TCP Connection to 127.0.2.1 Port ");
    QTest::newRow("1194 refused, 80 and 443 pass")
        << forbidden << kEstablished << kEstablished
        << QStringList{t + "1194 via Proxy. (Forbidden - 403)", "", ""}
        << "You are able to establish a TestVPN connection through the checked ports "
           "TCP(80) via Proxy, TCP(443) via Proxy ";
    // The reason phrase of an answer without status line is the one left
    // from before.
    QTest::newRow("no status line fails, with the reason left from before")
        << forbidden << QByteArray("OK\r\n\r\n") << QByteArray("HTTP/1.0 302 Moved\r\n\r\n")
        << QStringList{t + "1194 via Proxy. (Forbidden - 403)", t + "80 via Proxy. (Forbidden - 0)",
                       t + "443 via Proxy. (Moved - 302)"}
        << "You are NOT able to establish a TestVPN connection. Make sure one of the port should "
           "be OK in that checkup.";
    QTest::newRow("all pass") << kEstablished << kEstablished << kEstablished
                              << QStringList{"", "", ""}
                              << "You are able to establish a TestVPN connection through the "
                                 "checked ports TCP(1194) via Proxy, TCP(80) via Proxy , "
                                 "TCP(443) via Proxy ";
}

void TestProxyProbe::runRows()
{
    QFETCH(QByteArray, answer1194);
    QFETCH(QByteArray, answer80);
    QFETCH(QByteArray, answer443);
    QFETCH(QStringList, failedLines);
    QFETCH(QString, serviceVerdict);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    // Chooses the answer by tunnel target instead of by arrival, so a changed probe order cannot
    // hand a port the wrong reply. A target other than ports 1194 and 80 gets the answer for 443.
    proxy.setResponder([&](const FakeProxy::Request &r) {
        const QByteArray target = FakeProxy::connectTarget(r.bytes);
        if (target == "127.0.2.1:1194")
            return FakeProxy::Reply{answer1194};
        if (target == "127.0.2.1:80")
            return FakeProxy::Reply{answer80};
        return FakeProxy::Reply{answer443};
    });
    Window w;
    w.useProxy(kProxyAddress, QString::number(proxy.port()));
    QVERIFY(runCheckup(w.form));

    const QList<Row> rows = proxyRows(w.form);
    QCOMPARE(rows.size(), 3);
    const int ports[] = {1194, 80, 443};
    for (int i = 0; i < 3; ++i) {
        if (failedLines[i].isEmpty()) {
            // The measured time varies from run to run, so a passing row is checked only by its
            // start and its " ms" ending; a failing row is compared in full.
            QCOMPARE(rows[i].state, 1);
            const QString prefix = QStringLiteral("TCP Connection to 127.0.2.1 Port %1 via Proxy "
                                                  "(TestVPN). Pakettime = ")
                                       .arg(ports[i]);
            QVERIFY2(rows[i].text.startsWith(prefix) && rows[i].text.endsWith(QLatin1String(" ms")),
                     qPrintable(rows[i].text));
        } else {
            QCOMPARE(rows[i], (Row{0, failedLines[i]}));
        }
    }
    // contains() on a string list matches whole entries, so the odd blanks in the verdict, such as
    // the one before a comma or at the end, are part of what is checked.
    QVERIFY(resultTexts(w.form).contains(serviceVerdict));
    // One request for each port: a refused tunnel is not tried again.
    QCOMPARE(proxy.requests.size(), 3);
}

// The proxy asks for a digest login and accepts the name and password typed into the form. All
// three rows must pass, and no result line may show the password.
void TestProxyProbe::runWithLogin()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setResponder(FakeProxy::digestLogin("ada", "Pa55word"));
    Window w;
    w.useProxy(kProxyAddress, QString::number(proxy.port()));
    w.edit("Edtusername")->setText(QStringLiteral("ada"));
    w.edit("EdtPassword")->setText(QStringLiteral("Pa55word"));
    QVERIFY(runCheckup(w.form));

    const QList<Row> rows = proxyRows(w.form);
    QCOMPARE(rows.size(), 3);
    for (const Row &row : rows)
        QCOMPARE(row.state, 1);
    QCOMPARE(proxy.requests.size(), 6); // each port: the challenge, then the login
    for (const QString &text : resultTexts(w.form))
        QVERIFY(!text.contains(QLatin1String("Pa55word")));
}

// switchAfter is matched against the start of a row's text. servicePorts is the exact rest of the
// verdict after "checked ports ", blanks included.
void TestProxyProbe::choiceReadAtEachReading_data()
{
    QTest::addColumn<bool>("startWithProxy");
    QTest::addColumn<QString>("switchAfter"); // the row whose text flips the choice
    QTest::addColumn<bool>("directProbes");
    QTest::addColumn<QList<int>>("proxyPorts");
    QTest::addColumn<QString>("servicePorts");

    // Chosen while the direct probes run: they go on, the proxy probes
    // follow, and the port list holds both kinds.
    QTest::newRow("use a Proxy chosen during the direct probes")
        << false << "UDP Connection to Port 80" << true << QList<int>{1194, 80, 443}
        << "TCP(443), TCP(1194) via Proxy , TCP(80) via Proxy , TCP(443) via Proxy ";
    // Each later reading decides only its own step.
    QTest::newRow("no Proxy chosen after the first proxy probe")
        << true << "TCP Connection to 127.0.2.1 Port 1194 via Proxy (TestVPN)" << false
        << QList<int>{1194} << "TCP(1194) via Proxy";
}

// Flips the proxy choice in the middle of a run, from the signal that a given row has changed,
// then checks which direct probes and which proxy probes took place.
void TestProxyProbe::choiceReadAtEachReading()
{
    QFETCH(bool, startWithProxy);
    QFETCH(QString, switchAfter);
    QFETCH(bool, directProbes);
    QFETCH(QList<int>, proxyPorts);
    QFETCH(QString, servicePorts);

    // Directly, only TCP 443 answers; the proxy lets every tunnel through.
    EchoPeer::TcpScript answer;
    answer.reply = {{0, "PONG!\r\n"}};
    // Port 443 is below 1024 and often needs extra rights to bind. The check that follows stops
    // the test there instead of letting the direct probe fail later.
    EchoPeer::TcpPeer server(kServer, 443, answer);
    QVERIFY(server.isListening());
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({FakeProxy::Reply{kEstablished}});

    Window w;
    FormMainAccess::timerout(w.form)->setInterval(200);
    // This also selects the proxy, so the starting choice has to be set after it; the other way
    // round the first data row would begin with the proxy on.
    w.useProxy(kProxyAddress, QString::number(proxy.port()));
    auto *useProxy = w.form.findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"));
    auto *noProxy = w.form.findChild<QRadioButton *>(QStringLiteral("RBtnNoProxy"));
    (startWithProxy ? useProxy : noProxy)->setChecked(true);
    auto *lv = w.form.findChild<QTreeWidget *>(QStringLiteral("LV"));
    bool switched = false;
    // The handler runs while the check-up is still going on, which is what places the flip between
    // two steps. The flag limits it to one flip, as the same row may change again later.
    connect(lv->model(), &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &index) {
        const QTreeWidgetItem *row = lv->topLevelItem(index.row());
        if (!switched && row && row->text(1).startsWith(switchAfter)) {
            switched = true;
            (startWithProxy ? noProxy : useProxy)->setChecked(true);
        }
    });
    QVERIFY(runCheckup(w.form));
    QVERIFY(switched);

    const QStringList texts = resultTexts(w.form);
    const auto count = [&](const QString &start) {
        return std::count_if(texts.begin(), texts.end(),
                             [&](const QString &t) { return t.startsWith(start); });
    };
    QCOMPARE(count(QStringLiteral("UDP Connection to")), directProbes ? 4 : 0);
    QCOMPARE(count(QStringLiteral("TCP Connection to 127.0.2.1 Port 443 (TestVPN)")),
             directProbes ? 1 : 0);
    QList<int> probed;
    for (const FakeProxy::Request &r : proxy.requests)
        probed << FakeProxy::connectTarget(r.bytes).split(':').value(1).toInt();
    QCOMPARE(probed, proxyPorts);
    QCOMPARE(proxyRows(w.form).size(), proxyPorts.size());
    // UDP never answers: the OpenVPN verdict rests on TCP alone, and its
    // line ends right after "checked ports ".
    QVERIFY2(texts.contains(QStringLiteral(
                 "You are able to establish a OpenVPN connection through the checked ports ")),
             qPrintable(texts.join(QLatin1Char('\n'))));
    QVERIFY2(texts.contains(QStringLiteral("You are able to establish a TestVPN connection "
                                           "through the checked ports ") +
                            servicePorts),
             qPrintable(texts.join(QLatin1Char('\n'))));
}

// The proxy holds the first tunnel request open while the cancel button is clicked. The run must
// end soon after, with all three proxy rows marked as not tested.
void TestProxyProbe::cancelEndsTheRequestAndTheProbesAfterIt()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    Window w;
    // Far beyond the test's bound: only the abort can end the first request.
    FormMainAccess::timerout(w.form)->setInterval(20000);
    w.useProxy(kProxyAddress, QString::number(proxy.port()));
    auto *cancel = w.form.findChild<QPushButton *>(QStringLiteral("BtnCancelCheck"));
    proxy.setResponder([&](const FakeProxy::Request &r) {
        if (FakeProxy::connectTarget(r.bytes) == "127.0.2.1:1194") {
            // The proxy holds this tunnel request; the user cancels meanwhile.
            QTimer::singleShot(100, cancel, &QPushButton::click);
            return FakeProxy::Reply{{}, false, true};
        }
        // Later probes would be let through, so one that ran despite the cancel would show up as a
        // passed row and as a second request.
        return FakeProxy::Reply{kEstablished};
    });

    QElapsedTimer clock;
    clock.start();
    QVERIFY(runCheckup(w.form));
    // The bound is half of the 20 second timeout, so staying below it shows that the cancel ended
    // the wait and not the timer.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(FormMainAccess::cancelled(w.form));

    // The request under way was aborted and the later probes did not run:
    // none of them is a failure, and no verdict rests on them.
    const QList<Row> rows = proxyRows(w.form);
    QCOMPARE(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rows[i], (Row{TForm_Main::StateNotTested,
                               QStringLiteral("TCP Connection to 127.0.2.1 Port %1 via Proxy: not "
                                              "tested")
                                   .arg(QList<int>{1194, 80, 443}[i])}));
    }
    QCOMPARE(proxy.requests.size(), 1);
}

QTEST_MAIN(TestProxyProbe)
#include "tst_proxy_probe.moc"
