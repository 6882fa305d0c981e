// The time server probe against a scripted SNTP server on loopback.

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include "components/sntp.h"
#include "forms/U_main.h"
#include "support/checkup.h"
#include "support/fakesntp.h"
#include "support/formaccess.h"

using Reply = FakeSntpServer::Reply;
using Script = FakeSntpServer::Script;

namespace {

const QString kServer = QStringLiteral("127.0.3.1");
const QString kClosed = QStringLiteral("127.0.3.9"); // nothing listens here

qint64 utcMs(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// The server's time, and a second one that must never be taken.
const qint64 kServerTime = utcMs(2024, 3, 5, 23, 30, 0, 123);
const qint64 kOtherTime = utcMs(2001, 9, 9, 1, 46, 40);

Reply good(qint64 t = kServerTime)
{
    Reply r;
    r.transmitUnixMs = t;
    return r;
}

Reply with(Reply r, int Reply::*field, int value)
{
    r.*field = value;
    return r;
}

Reply with(Reply r, bool Reply::*field, bool value)
{
    r.*field = value;
    return r;
}

QString line(const QString &host, const QString &tail)
{
    return QStringLiteral("NTP port 123 with ") + host + tail;
}

} // namespace

Q_DECLARE_METATYPE(FakeSntpServer::Script)

class TstNtpProbe : public QObject
{
    Q_OBJECT
    FakeSntpServer *m_server = nullptr;

    void setHost(TForm_Main &form, const QString &host)
    {
        form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->setText(host);
    }

    TForm_Main *newForm()
    {
        TFormMainStartup startup;
        startup.serverName = QStringLiteral("127.0.3.2");
        startup.serverIP = QStringLiteral("127.0.3.2");
        auto *form = new TForm_Main(nullptr, startup);
        // The server's own port when 123 could not be had.
        FormMainAccess::sntp(*form)->Port = m_server->port();
        return form;
    }

private slots:
    void initTestCase()
    {
        m_server = new FakeSntpServer(kServer, 123);
        if (!m_server->isListening()) { // no right to bind 123: any port will do
            delete m_server;
            m_server = new FakeSntpServer(kServer, 0);
        }
        QVERIFY(m_server->isListening());
    }
    void cleanupTestCase() { delete m_server; }

    void startsWithThePoolName()
    {
        std::unique_ptr<TForm_Main> form(new TForm_Main);
        QCOMPARE(form->findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
                 QStringLiteral("pool.ntp.org"));
        QCOMPARE(FormMainAccess::sntp(*form)->Port, quint16(123));
        QVERIFY(!FormMainAccess::sntp(*form)->Active());
    }

    void answers_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("tail");

        // Local time is UTC+05:45 here: the server's 23:30 UTC is 05:15 on the
        // next day, and 18:15 UTC is exactly midnight.
        const QString time = QStringLiteral(" : ") +
                             DateTimeToStr(QDateTime(QDate(2024, 3, 6), QTime(5, 15, 0, 123)));
        const QString failed = QStringLiteral(" failed");

        QTest::newRow("stratum 2") << Script{good()} << 1 << time;
        QTest::newRow("midnight leaves the time out")
            << Script{good(utcMs(2024, 3, 5, 18, 15, 0))} << 1
            << QStringLiteral(" : ") +
                   QLocale::system().toString(QDate(2024, 3, 6), QLocale::ShortFormat);
        QTest::newRow("stratum 0") << Script{with(good(), &Reply::stratum, 0)} << 0 << failed;
        QTest::newRow("stratum 16") << Script{with(good(), &Reply::stratum, 16)} << 0 << failed;
        QTest::newRow("leap indicator 3") << Script{with(good(), &Reply::leap, 3)} << 0 << failed;
        QTest::newRow("40 bytes") << Script{with(good(), &Reply::length, 40)} << 0 << failed;
        QTest::newRow("wrong originate ignored")
            << Script{with(good(kOtherTime), &Reply::echoOriginate, false), good()} << 1 << time;
        QTest::newRow("refusal with wrong originate ignored")
            << Script{with(with(good(), &Reply::stratum, 0), &Reply::echoOriginate, false), good()}
            << 1 << time;
        QTest::newRow("client-mode packet ignored")
            << Script{with(good(kOtherTime), &Reply::mode, 3), good()} << 1 << time;
        QTest::newRow("answer from another port ignored")
            << Script{with(good(kOtherTime), &Reply::fromOtherPort, true),
                      with(good(), &Reply::delayMs, 100)}
            << 1 << time;
        QTest::newRow("only from another port")
            << Script{with(good(), &Reply::fromOtherPort, true)} << 0 << failed;
    }
    void answers()
    {
        QFETCH(Script, script);
        QFETCH(int, state);
        QFETCH(QString, tail);
        std::unique_ptr<TForm_Main> form(newForm());
        setHost(*form, kServer);
        // Waits that end on the bound need not take the full bound here.
        FormMainAccess::sntp(*form)->ReceiveTimeout = 500;
        m_server->setScript(script);

        QCOMPARE(FormMainAccess::checkNtp(*form), state == 1);
        QList<TestCheckup::Row> rows = TestCheckup::resultRows(*form);
        // The scripted server's clock is far from this one: the time line is
        // followed by the clock's own failed line.
        if (state == 1 && rows.size() == 2) {
            QCOMPARE(rows.last().state, 0);
            QVERIFY2(rows.last().text.startsWith(QLatin1String("This PC's clock is ")),
                     qPrintable(rows.last().text));
            rows.removeLast();
        }
        const QList<TestCheckup::Row> expected{{state, line(kServer, tail)}};
        QCOMPARE(rows, expected);
        QVERIFY(!FormMainAccess::sntp(*form)->Active());
    }

    // The request on the wire: 48 bytes, byte 0 0x1B, our clock in bytes 40-47.
    void requestOnTheWire()
    {
        std::unique_ptr<TForm_Main> form(newForm());
        setHost(*form, kServer);
        m_server->setScript({good()});
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(FormMainAccess::checkNtp(*form));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const QByteArray request = m_server->lastRequest();
        QCOMPARE(request.size(), 48);
        QCOMPARE(quint8(request[0]), quint8(0x1B));
        QCOMPARE(request.mid(1, 39), QByteArray(39, '\0'));
        SntpPacket::Timestamp sent;
        for (int i = 0; i < 4; ++i) {
            sent.seconds = sent.seconds << 8 | quint8(request[40 + i]);
            sent.fraction = sent.fraction << 8 | quint8(request[44 + i]);
        }
        const qint64 clock = SntpPacket::toUnixMs(sent);
        QVERIFY2(clock >= before && clock <= after, qPrintable(QString::number(clock - before)));
    }

    // The query gives the server's time to the millisecond, in the local zone.
    void queryGivesLocalTime()
    {
        TIdSNTP sntp;
        sntp.Host = kServer;
        sntp.Port = m_server->port();
        m_server->setScript({good()});
        sntp.SetActive(true);
        const QDateTime t = sntp.DateTime();
        sntp.SetActive(false);
        QCOMPARE(t.timeSpec(), Qt::LocalTime);
        QCOMPARE(t.date(), QDate(2024, 3, 6));
        QCOMPARE(t.time(), QTime(5, 15, 0, 123));
    }

    // Silence: "failed" once the real bound of 2000 ms has passed.
    void silenceFailsAtTheBound()
    {
        std::unique_ptr<TForm_Main> form(newForm());
        setHost(*form, kServer);
        m_server->setScript({});
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!FormMainAccess::checkNtp(*form));
        QVERIFY2(clock.elapsed() >= 1990, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(TestCheckup::resultTexts(*form), QStringList{line(kServer, " failed")});
        QVERIFY(!FormMainAccess::sntp(*form)->Active());
    }

    void errors_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("name that does not resolve") << QStringLiteral("time.nowhere.invalid");
        QTest::newRow("empty field") << QString();
        // Linux reports the ICMP "port unreachable" of a closed UDP port to the
        // connected socket as a refused connection: the error line, at once.
        QTest::newRow("closed port") << kClosed;
    }
    void errors()
    {
        QFETCH(QString, host);
        std::unique_ptr<TForm_Main> form(newForm());
        FormMainAccess::sntp(*form)->Port = 123;
        setHost(*form, host);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!FormMainAccess::checkNtp(*form));
        QVERIFY2(clock.elapsed() < 1500, "an error must not wait for the bound");
        const QList<TestCheckup::Row> expected{{0, line(host, ":123 failed.")}};
        QCOMPARE(TestCheckup::resultRows(*form), expected);
        QVERIFY(!FormMainAccess::sntp(*form)->Active());
    }

    // The port in the error line is the component's.
    void errorLineShowsThePort()
    {
        std::unique_ptr<TForm_Main> form(newForm());
        FormMainAccess::sntp(*form)->Port = 1123;
        setHost(*form, kClosed);
        QVERIFY(!FormMainAccess::checkNtp(*form));
        QCOMPARE(TestCheckup::resultTexts(*form), QStringList{line(kClosed, ":1123 failed.")});
    }

    // In a whole check-up the line follows the port probes, comes before the
    // verdicts and changes none of them.
    void inTheRun()
    {
        TestCheckup::ErrorRecorder errors;
        std::unique_ptr<TForm_Main> form(newForm());
        setHost(*form, kServer);
        // Nothing answers the port probes here; no need to wait 4 s for each.
        FormMainAccess::timerout(*form)->setInterval(200);
        m_server->setScript({good()});
        QVERIFY(TestCheckup::runCheckup(*form));
        QVERIFY2(errors.messages.isEmpty(), qPrintable(errors.messages.join('\n')));
        const QStringList texts = TestCheckup::resultTexts(*form);
        const qsizetype ntp = texts.indexOf(
            line(kServer, QStringLiteral(" : ") +
                              DateTimeToStr(QDateTime(QDate(2024, 3, 6), QTime(5, 15, 0)))));
        QVERIFY2(ntp > 0, qPrintable(texts.join('\n')));
        // The scripted server's clock is far off: its own line comes first.
        QVERIFY(texts.at(ntp + 1).startsWith(QStringLiteral("This PC's clock is ")));
        QVERIFY(texts.at(ntp + 2).startsWith(
            QStringLiteral("You are NOT able to establish a OpenVPN")));
        QCOMPARE(TestCheckup::verdictStates(*form), (QList<int>{0, 0, 0}));
    }

    void dateTimeText_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QDateTime>("value");
        QTest::addColumn<QString>("text");
        const QDateTime afternoon(QDate(2024, 3, 5), QTime(14, 7, 9, 999));
        const QDateTime midnight(QDate(2024, 3, 5), QTime(0, 0));
        QTest::newRow("en_US") << "en_US" << afternoon << "3/5/24 2:07:09 PM";
        QTest::newRow("de_DE") << "de_DE" << afternoon << "05.03.24 14:07:09";
        QTest::newRow("zone name first, zh_CN") << "zh_CN" << afternoon << "2024/3/5 14:07:09";
        QTest::newRow("midnight") << "de_DE" << midnight << "05.03.24";
        QTest::newRow("a millisecond after midnight")
            << "de_DE" << midnight.addMSecs(1) << "05.03.24 00:00:00";
    }
    void dateTimeText()
    {
        QFETCH(QString, locale);
        QFETCH(QDateTime, value);
        QFETCH(QString, text);
        QCOMPARE(DateTimeToStr(value, QLocale(locale)), text);
    }
};

int main(int argc, char **argv)
{
    // A zone with an odd offset, so a time left in UTC shows.
    qputenv("TZ", "<+0545>-05:45");
    QApplication app(argc, argv);
    TstNtpProbe test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ntp_probe.moc"
