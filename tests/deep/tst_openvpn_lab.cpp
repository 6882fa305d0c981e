// One deep check against the lab's real servers, for tests/lab/lab_openvpn.sh
// while the CLI cannot run it: reads the settings file, the check-up server
// and the echo outcomes the lab measured from the environment, runs the deep
// check and writes its rows, findings and summary as the CLI's JSON has them.
// Without the lab's environment there is nothing to do, and it skips.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "deep/engine.h"

class TestOpenVpnLab : public QObject
{
    Q_OBJECT
private slots:
    void deepCheck();
};

void TestOpenVpnLab::deepCheck()
{
    const QString config = qEnvironmentVariable("VPNCHECKUP_LAB_DEEP_CONFIG");
    const QString out = qEnvironmentVariable("VPNCHECKUP_LAB_DEEP_OUT");
    if (config.isEmpty() || out.isEmpty())
        QSKIP("runs only inside tests/lab/lab_openvpn.sh");

    Deep::Request request;
    QStringList problems;
    request.settings = Deep::Settings::read(config, &problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
    request.serverName = request.serverIP = qEnvironmentVariable("VPNCHECKUP_LAB_DEEP_SERVER");
    request.programDir = QCoreApplication::applicationDirPath();
    // "udp:1194:1,tcp:443:0": the echoes of the check-up, as the lab measured them.
    const QStringList echoes = qEnvironmentVariable("VPNCHECKUP_LAB_DEEP_ECHOES")
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &e : echoes) {
        const QStringList f = e.split(QLatin1Char(':'));
        QCOMPARE(f.size(), 3);
        request.echoes.append({f.at(0), f.at(1).toInt(), f.at(2) == QLatin1String("1")});
    }

    Deep::Engine engine;
    QSignalSpy finished(&engine, &Deep::Engine::finished);
    QElapsedTimer clock;
    clock.start();
    engine.start(request);
    QVERIFY(finished.wait(Deep::Engine::kBudgetMs + 2000));
    const qint64 ms = clock.elapsed();

    QJsonArray rows;
    for (const Deep::Row &r : engine.rows()) {
        QJsonObject row{{QStringLiteral("id"), r.id},
                        {QStringLiteral("state"), r.state},
                        {QStringLiteral("text"), r.text}};
        if (!r.cause.isEmpty())
            row[QStringLiteral("cause")] = r.cause;
        if (!r.detail.isEmpty())
            row[QStringLiteral("detail")] = r.detail;
        rows.append(row);
    }
    const QJsonObject doc{{QStringLiteral("deep"), rows},
                          {QStringLiteral("findings"), engine.findings()},
                          {QStringLiteral("summary"), QJsonArray::fromStringList(engine.summary())},
                          {QStringLiteral("deep_ms"), ms}};
    QFile file(out);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(doc).toJson());
}

QTEST_GUILESS_MAIN(TestOpenVpnLab)
#include "tst_openvpn_lab.moc"
