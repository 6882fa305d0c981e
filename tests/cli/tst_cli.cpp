/*
 * Starts the built vpncheckup-cli as a child process and judges it from outside: by its exit code,
 * its text or JSON on standard output, and its messages on standard error. Most tests go through
 * runCli, check JSON output with schemaProblem and then parse it for single values. The fake proxy
 * and time server answer from the test's own thread, so a wait for the child has to run the event
 * loop. One test also runs the same check-up in a TForm_Main and compares the two row by row. The
 * servers and proxies are loopback addresses in 127.0.6.x or names that cannot resolve.
 */
#include <csignal>
#include <optional>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTreeWidget>
#include <QtMath>

#include "components/ipaddrmon.h"
#include "support/checkup.h"
#include "support/fakeproxy.h"
#include "support/fakesntp.h"
#include "support/officereader.h"
#include "support/responderprocess.h"
#include "support/formaccess.h"

using namespace TestCheckup;

namespace {

// What one run left behind. A default-built Result stands for a run that did not start or did not
// end in time.
struct Result
{
    // Stays -1 when there is no regular exit code: the program did not start, timed out or
    // crashed. The tests expect codes from 0 to 3, so -1 fails each of those comparisons.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program to its end and collects both output streams. An env without entries means the
// environment of the test itself; a caller that wants a variable gone must pass a full copy of the
// system environment with it removed.
Result runCli(const QStringList &args, const QProcessEnvironment &env = {},
              const QByteArray &input = {}, int timeoutMs = 120000)
{
    QProcess cli;
    QProcessEnvironment e = env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env;
    // Set after the caller's environment is taken over, so it wins over a value there and the
    // program needs no display.
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    cli.setProcessEnvironment(e);
    cli.start(QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup-cli"), args);
    if (!cli.waitForStarted(10000))
        return {};
    if (!input.isEmpty())
        cli.write(input);
    // Closing the channel gives the child an end of file, so a program that reads standard input
    // cannot wait for more. QProcess still delivers what was written before.
    cli.closeWriteChannel();
    // Pump while waiting: fake peers of the test answer from this thread.
    QSignalSpy finished(&cli, &QProcess::finished);
    // QSignalSpy::wait runs an event loop, where waitForFinished would block this thread and leave
    // the fake peers silent until the timeout.
    if (!finished.wait(timeoutMs)) {
        // The child must be gone before cli is destroyed, so it is killed and then waited for.
        // Whatever it printed is dropped with the empty Result.
        cli.kill();
        cli.waitForFinished();
        return {};
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1 instead of
    // a number that might look like a real answer.
    return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
            QString::fromLocal8Bit(cli.readAllStandardOutput()),
            QString::fromLocal8Bit(cli.readAllStandardError())};
}

// Why the JSON text does not hold to the schema that ships with the program
// (and no two rows share an id), as the labs' check.py says it; empty when
// it holds.
QString schemaProblem(const QByteArray &json)
{
    QTemporaryFile file;
    // The checker is another process and opens the file by name, so the bytes have to be flushed
    // out of this process first. The file itself goes away when the function returns.
    if (!file.open() || file.write(json) != json.size() || !file.flush())
        return QStringLiteral("cannot write %1").arg(file.fileName());
    // The system's Python is tried first, and the search path only if that one is missing. When
    // neither is found the program name is empty, the start fails, and the caller gets the "did
    // not run" text below instead of a pass.
    QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QProcess check;
    // Merged, so that a complaint on standard error, such as a Python traceback, is part of the
    // returned text too.
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(python, {QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/lab/check.py"),
                         file.fileName(), QStringLiteral("valid")});
    // waitForFinished also returns false when the process never started, so a missing interpreter
    // and a checker that hangs for 30 seconds end up here alike.
    if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("the schema check did not run: ") + check.errorString();
    if (check.exitCode() == 0)
        return {};
    return QString::fromLocal8Bit(check.readAll()).trimmed();
}
// Overload for Result::out, which holds decoded text while the checker reads UTF-8 bytes.
QString schemaProblem(const QString &json)
{
    return schemaProblem(json.toUtf8());
}

// value with the member at path (keys and list indexes) set, or removed
// when to is empty.
QJsonValue changed(const QJsonValue &value, QStringList path, const std::optional<QJsonValue> &to)
{
    // Each call takes one step off its own copy of the path and recurses with the rest, so the
    // path must have at least one step. For results, 0, id with nothing to set, the first call
    // opens the object, the second row 0 of the array, and the third removes id from that row.
    const QString step = path.takeFirst();
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        // List indexes travel as text like the keys. The index must exist already: nothing here
        // appends to an array.
        const int i = step.toInt();
        if (!path.isEmpty())
            array[i] = changed(array[i], path, to);
        else if (to)
            array[i] = *to;
        else
            array.removeAt(i);
        // The arrays and objects changed here are copies, so the caller's document stays as it was
        // and can be used for the next change.
        return array;
    }
    QJsonObject object = value.toObject();
    // Writing to a key that is not there adds it. The tests use this to put in a misspelt key or a
    // time the row did not have.
    if (!path.isEmpty())
        object[step] = changed(object[step], path, to);
    else if (to)
        object[step] = *to;
    else
        object.remove(step);
    return object;
}

} // namespace

// QtTest runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot it is named after, which then runs once for each row.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void settingsFileAndOverrides();
    void proxyPasswordIsUsedButNeverShown_data();
    void proxyPasswordIsUsedButNeverShown();
    void sameRowsAsTheWindow();
    void reportIsTheWindowsReport();
    void causesAndDeepCheck();
    void schemaCatchesMistakes();
    void interruptCancelsAndTheAnswerComesLast_data();
    void interruptCancelsAndTheAnswerComesLast();
    void desktopHelpNeedsNoDisplay();
};

void TestCli::options_data()
{
    QTest::addColumn<QStringList>("args");
    // In this table 0 goes with the version and help texts and 2 with a command line or file the
    // program will not work with. The codes 1 and 3 come from finished check-ups in the tests
    // below.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    // The line break is part of the expected text: it makes sure the version ends there, so 1.0.81
    // would not match.
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << "vpncheckup-cli 1.0.8\n"
                             << "";
    QTest::newRow("help") << QStringList{QStringLiteral("-h")} << 0 << "--proxy-user USER"
                          << "";
    // Code 3 is the one sameRowsAsTheWindow and the interrupt test meet when the answer is a
    // warning.
    QTest::newRow("help names the exit codes")
        << QStringList{QStringLiteral("--help")} << 0 << "  3  warn: "
        << "";
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 2 << ""
                                    << "unknown option --bogus";
    QTest::newRow("missing value") << QStringList{QStringLiteral("--server")} << 2 << ""
                                   << "option --server needs a value";
    QTest::newRow("stray argument") << QStringList{QStringLiteral("extra")} << 2 << ""
                                    << "unexpected argument extra";
    // A value joined with an equals sign is refused for a plain flag; the --config=/ row below
    // shows the same form accepted for an option that takes a value.
    QTest::newRow("flag with a value") << QStringList{QStringLiteral("--json=yes")} << 2 << ""
                                       << "takes no value";
    QTest::newRow("missing settings file")
        << QStringList{QStringLiteral("--config"), QStringLiteral("/nonexistent/x.INI")} << 2 << ""
        << "cannot read settings file /nonexistent/x.INI: no such file";
    QTest::newRow("settings path is a folder")
        << QStringList{QStringLiteral("--config=/")} << 2 << ""
        << "not a file";
    // The message names the profile by its file name only, while the one for a missing settings
    // file gives the full path.
    QTest::newRow("missing profile")
        << QStringList{QStringLiteral("--profile"), QStringLiteral("/nonexistent/p.conf")} << 2
        << ""
        << "The profile p.conf cannot be read";
    // The program's own settings file serves as input here: it exists and can be read, so what is
    // refused is its content and not its path.
    QTest::newRow("a profile that is no profile")
        << QStringList{QStringLiteral("--profile"),
                       QStringLiteral(VPNCHECKUP_SOURCE_DIR "/src/app/vpncheckup.INI")}
        << 2 << ""
        << "is neither a WireGuard nor an OpenVPN profile";
    // The login file is known to be there before the check-up runs; its
    // contents are read only by the deep check.
    QTest::newRow("missing login file")
        << QStringList{QStringLiteral("--auth-user-pass"), QStringLiteral("/nonexistent/login.txt")}
        << 2 << ""
        << "cannot read the login file /nonexistent/login.txt: no such file";
    // A report that cannot be written is known before the check-up runs:
    // nothing is printed but the reason.
    QTest::newRow("report folder missing")
        << QStringList{QStringLiteral("--server"), QStringLiteral("127.0.6.70"),
                       QStringLiteral("--report"), QStringLiteral("/nonexistent/r.rtf")}
        << 2 << "" << "cannot save the report to /nonexistent/r.rtf: its folder does not exist";
    QTest::newRow("report is a folder")
        << QStringList{QStringLiteral("--server"), QStringLiteral("127.0.6.70"),
                       QStringLiteral("--report"), QStringLiteral("/")}
        << 2 << "" << "not a file";
    // A password is never taken from the command line.
    QTest::newRow("no password option")
        << QStringList{QStringLiteral("--proxy-password"), QStringLiteral("x")} << 2 << ""
        << "unknown option --proxy-password";
}

void TestCli::options()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    const Result r = runCli(args);
    // Compared before the texts, so that a run that did not start shows up as -1 and not as a
    // missing piece of output.
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.contains(stdoutHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    // Usage errors must be exactly one line, final line break included. A second line, such as a
    // stray library warning, would make the count 2.
    if (exitCode == 2)
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1); // one line
}

// Checks which source wins when the settings file and the command line both name a value, and that
// the JSON document tells what was really used. The application name is in both; the server comes
// from the file alone.
void TestCli::settingsFileAndOverrides()
{
    QTemporaryDir dir;
    const QString settings = writeSettings(dir.path(), QStringLiteral("site.INI"),
                                           {QStringLiteral("vservername=checkup.invalid"),
                                            QStringLiteral("vservername_ip=127.0.6.30"),
                                            QStringLiteral("ApplicationName=Acme Remote")});
    // The name does not resolve, so the run goes on with the address from the
    // settings file; the time server is not reachable either.
    const Result r = runCli({QStringLiteral("--config"), settings, QStringLiteral("--json"),
                             QStringLiteral("--app-name"), QStringLiteral("Other Remote"),
                             QStringLiteral("--ntp-host"), QStringLiteral("time.invalid")});
    // 1 is the exit code of a failed check-up, unlike 2, which stands for one that could not
    // begin.
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(schemaProblem(r.out).isEmpty(), qPrintable(schemaProblem(r.out)));
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    // Compared as raw text because a parsed QJsonObject keeps its keys sorted: only the text shows
    // that schema comes first and that the indent is four spaces.
    QVERIFY2(r.out.startsWith(QStringLiteral("{\n    \"schema\": 1,\n")), qPrintable(r.out));
    QCOMPARE(doc[QStringLiteral("version")].toString(), QStringLiteral("1.0.8"));
    QCOMPARE(doc[QStringLiteral("program_version")].toString(), QStringLiteral("1.0.8"));
    // When, where and with what it ran.
    const QDateTime time =
        QDateTime::fromString(doc[QStringLiteral("time")].toString(), Qt::ISODate);
    // The time is taken while the program runs and compared after it ends, so the two differ by
    // the length of the run. Two minutes either way leaves room for that and still catches a wrong
    // time zone offset.
    QVERIFY2(qAbs(time.secsTo(QDateTime::currentDateTime())) < 120,
             qPrintable(doc[QStringLiteral("time")].toString()));
    QCOMPARE(doc[QStringLiteral("settings_file")].toString(),
             QFileInfo(settings).absoluteFilePath());
    QVERIFY(!doc[QStringLiteral("os")].toObject()[QStringLiteral("name")].toString().isEmpty());
    // The name did not resolve: the probes went to the fallback address.
    const QJsonObject targets = doc[QStringLiteral("targets")].toObject();
    QCOMPARE(targets[QStringLiteral("server")].toObject()[QStringLiteral("address")].toString(),
             QStringLiteral("127.0.6.30"));
    QCOMPARE(targets[QStringLiteral("ntp")].toString(), QStringLiteral("time.invalid"));
    // isNull is false for a key that is missing, so these lines demand that the key is there and
    // holds null. A run without a proxy says so openly.
    QVERIFY(targets[QStringLiteral("proxy")].isNull());
    QVERIFY(targets[QStringLiteral("deep")].isNull());
    QCOMPARE(doc[QStringLiteral("server")].toObject()[QStringLiteral("name")].toString(),
             QStringLiteral("checkup.invalid"));
    QCOMPARE(doc[QStringLiteral("server")].toObject()[QStringLiteral("address")].toString(),
             QStringLiteral("127.0.6.30"));
    // The command line's name replaces Acme Remote from the settings file. The third verdict below
    // must carry it as well.
    QCOMPARE(doc[QStringLiteral("application")].toString(), QStringLiteral("Other Remote"));
    QVERIFY(doc[QStringLiteral("proxy")].isNull());
    const QJsonArray results = doc[QStringLiteral("results")].toArray();
    // The first row is the lookup, and it stays a failure with state 0 although the run went on
    // with the fallback address.
    QCOMPARE(results.first().toObject()[QStringLiteral("text")].toString(),
             QStringLiteral("Failure DNS Lookup for checkup.invalid. (Error=11001)"));
    QCOMPARE(results.first().toObject()[QStringLiteral("state")].toInt(), 0);
    QCOMPARE(results.first().toObject()[QStringLiteral("id")].toString(), QStringLiteral("dns"));
    QCOMPARE(results.last().toObject()[QStringLiteral("id")].toString(),
             QStringLiteral("addresses"));
    const QJsonArray verdicts = doc[QStringLiteral("verdicts")].toArray();
    // The first two verdicts have fixed names, OpenVPN and IPSec in the window's test; the third
    // one is named after the application.
    QCOMPARE(verdicts.size(), 3);
    QCOMPARE(verdicts[2].toObject()[QStringLiteral("name")].toString(),
             QStringLiteral("Other Remote"));
    // No time, and no deep check unless asked for.
    QVERIFY(doc[QStringLiteral("ntp")].isNull());
    // Unlike ntp, which is null when no time came, the deep check's members are left out
    // altogether when it was not asked for.
    QVERIFY(!doc.contains(QStringLiteral("deep")));
    QVERIFY(!doc.contains(QStringLiteral("summary")));
    // The machine's IPv6 addresses beside the row, which names IPv4 only.
    QVERIFY(doc[QStringLiteral("addresses_ipv6")].isArray());
    QStringList ipv6;
    for (const QJsonValue &address : doc[QStringLiteral("addresses_ipv6")].toArray())
        ipv6 << address.toString();
    // The list is compared with the one this process gets from the same function family in
    // ipaddrmon.h, order included, as both run on the same machine.
    QCOMPARE(ipv6, LocalIPv6Addresses());
    QVERIFY(results.last().toObject()[QStringLiteral("text")].toString().startsWith(
        QStringLiteral("Network IP-Addresses on this computer ")));
}

void TestCli::causesAndDeepCheck()
{
    // Nothing listens on the server's address: every UDP probe meets a closed
    // port, every TCP probe a refusal, and the deep check says why as well.
    // (An address no other test binds: tests run side by side.)
    const QString server = QStringLiteral("127.0.6.33");
    QTemporaryDir dir;
    // The file switches the deep check off and --deep switches it on, so a deep section in the
    // output proves that the command line wins. The echo port still comes from the file.
    const QString settings =
        writeSettings(dir.path(), QStringLiteral("deep.INI"),
                      {QStringLiteral("vservername=") + server, QStringLiteral("[DEEPCHECK]"),
                       QStringLiteral("enabled=0"), QStringLiteral("echo_port=7")});
    // The time server is the same silent address, so the time probe fails on a closed port and not
    // on a name that cannot be resolved. The list is kept apart because the text run below uses it
    // again without --json.
    const QStringList args{QStringLiteral("--config"), settings, QStringLiteral("--deep"),
                           QStringLiteral("--ntp-host"), server};
    const Result r = runCli(args + QStringList{QStringLiteral("--json")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(schemaProblem(r.out).isEmpty(), qPrintable(schemaProblem(r.out)));
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QMap<QString, QString> causes;
    for (const QJsonValue &v : doc[QStringLiteral("results")].toArray()) {
        const QJsonObject row = v.toObject();
        // A cause belongs to failed rows only: where one is given the state has to be 0, and a
        // detail for the reader must come with it.
        if (row.contains(QStringLiteral("cause"))) {
            QCOMPARE(row[QStringLiteral("state")].toInt(), 0);
            QVERIFY(!row[QStringLiteral("detail")].toString().isEmpty());
            causes[row[QStringLiteral("text")].toString()] =
                row[QStringLiteral("cause")].toString();
        }
    }
    QCOMPARE(causes.value(QStringLiteral("UDP Connection to Port 80")),
             QStringLiteral("port_closed"));
    QCOMPARE(causes.value(QStringLiteral("UDP Connection to %1 Port 4500").arg(server)),
             QStringLiteral("port_closed"));
    QCOMPARE(causes.value(QStringLiteral("TCP Connection to %1 Port 443").arg(server)),
             QStringLiteral("refused"));
    QCOMPARE(causes.value(QStringLiteral("NTP port 123 with %1:123 failed.").arg(server)),
             QStringLiteral("port_closed"));
    // Eight is four UDP ports (80, 1194, 500, 4500), three TCP ports (80, 443, 1194) and the time
    // server. The map is keyed by row text, so two rows with the same text would count once and
    // make this fail.
    QCOMPARE(causes.size(), 8);
    QVERIFY(doc[QStringLiteral("ntp")].isNull());

    const QJsonArray deep = doc[QStringLiteral("deep")].toArray();
    QVERIFY(!deep.isEmpty());
    for (const QJsonValue &v : deep) {
        const QJsonObject row = v.toObject();
        QVERIFY(!row[QStringLiteral("id")].toString().isEmpty());
        QVERIFY(!row[QStringLiteral("text")].toString().isEmpty());
        // Only a failed deep row owes a cause. Rows in any other state may go without one and are
        // checked just for id and text.
        if (row[QStringLiteral("state")].toInt() == 0)
            QVERIFY2(!row[QStringLiteral("cause")].toString().isEmpty(),
                     qPrintable(row[QStringLiteral("id")].toString()));
    }
    // The loss probe met the same closed port: no responder answered, so
    // neither loss nor round trip was measured.
    QCOMPARE(deep.first().toObject()[QStringLiteral("id")].toString(), QStringLiteral("loss"));
    QCOMPARE(deep.first().toObject()[QStringLiteral("cause")].toString(),
             QStringLiteral("port_closed"));
    const QJsonObject findings = doc[QStringLiteral("findings")].toObject();
    QVERIFY(findings.contains(QStringLiteral("loss_percent")));
    // Null stands for not measured. A 0 here would claim a line without loss, which nobody has
    // seen.
    QVERIFY(findings[QStringLiteral("loss_percent")].isNull());
    QVERIFY(findings.contains(QStringLiteral("rtt_median_ms")));
    QVERIFY(findings[QStringLiteral("rtt_median_ms")].isNull());
    QVERIFY(!doc[QStringLiteral("summary")].toArray().isEmpty());
    const QJsonObject deepTargets =
        doc[QStringLiteral("targets")].toObject()[QStringLiteral("deep")].toObject();
    // No host was set for the deep check, so it falls back to the server, while the port is the 7
    // from the settings file.
    QCOMPARE(deepTargets[QStringLiteral("host")].toString(), server);
    QCOMPARE(deepTargets[QStringLiteral("echo_port")].toInt(), 7);

    // In text the deep check's blocks follow the verdicts, and the answer
    // comes after them all.
    const Result text = runCli(args);
    QCOMPARE(text.exitCode, 1);
    const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // (A list's indexOf matches a line as a whole.)
    auto first = [&](const char *start) {
        // Because a whole line has to match, the start is followed by a pattern for the rest. The
        // result is -1 when no line begins that way.
        return lines.indexOf(QRegularExpression(QLatin1String(start) + QStringLiteral(".*")));
    };
    const qsizetype lastVerdict =
        lines.lastIndexOf(QRegularExpression(QStringLiteral("VERDICT .*")));
    const qsizetype firstDeep = first("DEEP ");
    const qsizetype firstSummary = first("SUMMARY: ");
    // The chain also rules out the -1 of a block that is missing: firstDeep must exceed a positive
    // lastVerdict, and firstSummary must exceed firstDeep.
    QVERIFY2(lastVerdict > 0 && firstDeep > lastVerdict && firstSummary > firstDeep,
             qPrintable(text.out));
    // The words are taken from the JSON run, so two separate runs in two formats have to reach the
    // same answer.
    QCOMPARE(lines.last(),
             QStringLiteral("ANSWER (fail): ") +
                 doc[QStringLiteral("answer")].toObject()[QStringLiteral("text")].toString());
}

void TestCli::proxyPasswordIsUsedButNeverShown_data()
{
    QTest::addColumn<bool>("fromStdin");
    QTest::newRow("environment") << false;
    QTest::newRow("standard input") << true;
}

// Gives the program the right password by one of two ways and looks for it in everything printed,
// in text and in JSON. Three passed tunnels and a login header at the proxy show that the password
// was used and not merely dropped.
void TestCli::proxyPasswordIsUsedButNeverShown()
{
    QFETCH(bool, fromStdin);
    const QByteArray password = "Pr0xy-S3cret";
    FakeProxy proxy;
    QVERIFY(proxy.listen(QStringLiteral("127.0.6.40")));
    proxy.setResponder(FakeProxy::basicLogin("bob", password));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A password in the tester's own environment would otherwise reach the program as well, and
    // the standard input row could pass without its input being read.
    env.remove(QStringLiteral("VPNCHECKUP_PROXY_PASSWORD"));
    QStringList args{QStringLiteral("--server"),     QStringLiteral("127.0.6.41"),
                     QStringLiteral("--ntp-host"),   QStringLiteral("time.invalid"),
                     QStringLiteral("--proxy"),      proxy.hostPort(),
                     QStringLiteral("--proxy-user"), QStringLiteral("bob")};
    QByteArray input;
    if (fromStdin) {
        args << QStringLiteral("--proxy-password-stdin");
        input = password + "\n";
    } else {
        env.insert(QStringLiteral("VPNCHECKUP_PROXY_PASSWORD"), QString::fromLatin1(password));
    }

    for (const bool json : {false, true}) {
        const Result r =
            runCli(json ? args + QStringList{QStringLiteral("--json")} : args, env, input);
        // Checked ahead of everything else and on both streams, since a password could slip into a
        // warning as easily as into a result.
        QVERIFY2(!r.out.contains(QString::fromLatin1(password)), qPrintable(r.out));
        QVERIFY2(!r.err.contains(QString::fromLatin1(password)), qPrintable(r.err));
        if (json)
            QVERIFY2(schemaProblem(r.out).isEmpty(), qPrintable(schemaProblem(r.out)));
        // The search is in the raw output, so only the start of the line depends on the format:
        // the state word in text, the text member in JSON.
        const QString prefix = json ? QStringLiteral("\"text\": \"") : QStringLiteral("PASSED: ");
        for (const char *port : {"1194", "80", "443"}) {
            const QString line = prefix + QStringLiteral("TCP Connection to 127.0.6.41 Port %1 via "
                                                         "Proxy (VPN Service). Pakettime = ")
                                              .arg(QLatin1String(port));
            QVERIFY2(r.out.contains(line), qPrintable(r.out));
        }
        if (json) {
            // The user name may be shown, only the password may not.
            QVERIFY(r.out.contains(QStringLiteral("\"user\": \"bob\"")));
            const QJsonObject target = QJsonDocument::fromJson(r.out.toUtf8())
                                           .object()[QStringLiteral("targets")]
                                           .toObject()[QStringLiteral("proxy")]
                                           .toObject();
            QCOMPARE(target[QStringLiteral("host")].toString(), proxy.address());
            QCOMPARE(target[QStringLiteral("port")].toInt(), int(proxy.port()));
        }
    }
    // The login went to the proxy.
    bool sawLogin = false;
    // One request with the header is enough, from either run, as a client may send its first
    // request without a login.
    for (const FakeProxy::Request &request : proxy.requests)
        sawLogin |= !FakeProxy::header(request.bytes, "Proxy-Authorization").isEmpty();
    QVERIFY(sawLogin);
}

// Runs one check-up in the window and two on the command line against the same peers, then brings
// all three into the same list of lines. The window's rows are the yardstick; text and JSON must
// match them in words and order.
void TestCli::sameRowsAsTheWindow()
{
    // Ports such as 80, 443 and 123 lie below 1024, which an ordinary user may not bind by
    // default.
    if (::geteuid() != 0)
        QSKIP("the responder and the time server need the privileged ports");
    const QString server = QStringLiteral("127.0.6.50");
    ResponderProcess responder;
    QVERIFY2(responder.start({QStringLiteral("--bind"), server}), qPrintable(responder.log()));
    // One fixed time for all three check-ups, so their time lines match.
    FakeSntpServer sntp(server, 123);
    QVERIFY(sntp.isListening());
    const FakeSntpServer::Reply reply{.transmitUnixMs = 1765800000000};
    // One script for each check-up, in the order they run: the window, the text run, the JSON run.
    // Another run added to this test needs another script.
    sntp.setScripts({{reply}, {reply}, {reply}});

    TForm_Main form(nullptr, {.executablePath = QStringLiteral("/nonexistent/vpncheckup"),
                              .serverName = server,
                              .serverIP = server});
    // Does for the window what --ntp-host does for the program, and so must come before the
    // check-up starts.
    form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->setText(server);
    QVERIFY(runCheckup(form));

    // Packet times differ from run to run; everything else must not.
    const QRegularExpression time(QStringLiteral("Pakettime = \\d+ ms"));
    // Turns "Pakettime = 12 ms" into "Pakettime = N ms" and leaves other text alone. It takes its
    // argument by value because replace changes the string in place.
    auto normal = [&](QString text) {
        return text.replace(time, QStringLiteral("Pakettime = N ms"));
    };
    QStringList expected;
    for (const Row &row : resultRows(form))
        expected << (row.state != 0 ? QStringLiteral("PASSED: ") : QStringLiteral("FAILED: ")) +
                        normal(row.text);
    // Seven is as many as there are UDP and TCP probes, four and three. Without this check two
    // lists of nothing but failures would be equal too, and the test would prove little.
    QVERIFY(expected.filter(QStringLiteral("Pakettime")).size() == 7);
    expected << QStringLiteral("VERDICT OpenVPN: yes") << QStringLiteral("VERDICT IPSec: yes")
             << QStringLiteral("VERDICT VPN Service: yes");
    // The answer after the verdicts, the same words as the window's.
    // (The scripted time server's clock is a year off: the answer warns.)
    QVERIFY2(form.answer().text.contains(QLatin1String("This PC's clock is")),
             qPrintable(form.answer().text));
    // Kept out of the expected list because JSON carries the answer in a member of its own. The
    // text comparison adds it as the last line.
    const QString answer = QStringLiteral("ANSWER (%1): %2")
                               .arg(Deep::Answer::stateKey(form.answer().state), form.answer().text);

    const QStringList common{QStringLiteral("--server"), server, QStringLiteral("--ntp-host"),
                             server};
    const Result text = runCli(common);
    QCOMPARE(text.exitCode, 3); // the answer warns
    QStringList got;
    for (const QString &line : text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        got << normal(line);
    // Compares whole lists, so an extra, missing or moved line fails as surely as a wrong word.
    QCOMPARE(got, expected + QStringList{answer});

    const Result json = runCli(common + QStringList{QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 3);
    QVERIFY2(schemaProblem(json.out).isEmpty(), qPrintable(schemaProblem(json.out)));
    const QJsonObject doc = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // The JSON rows and verdicts are written out as the text run would print them, so the same
    // expected list serves both formats.
    QStringList fromJson;
    for (const QJsonValue &row : doc[QStringLiteral("results")].toArray()) {
        const QJsonObject o = row.toObject();
        fromJson << (o[QStringLiteral("state")].toInt() != 0 ? QStringLiteral("PASSED: ")
                                                             : QStringLiteral("FAILED: ")) +
                        normal(o[QStringLiteral("text")].toString());
    }
    for (const QJsonValue &v : doc[QStringLiteral("verdicts")].toArray()) {
        const QJsonObject o = v.toObject();
        fromJson << QStringLiteral("VERDICT %1: %2")
                        .arg(o[QStringLiteral("name")].toString(),
                             o[QStringLiteral("passed")].toBool() ? QStringLiteral("yes")
                                                                  : QStringLiteral("no"));
    }
    QCOMPARE(fromJson, expected);
    // Every row has its id, the window's as well; a probe's row its protocol,
    // port and packet time, whose whole milliseconds its text shows.
    QStringList ids, windowIds;
    const auto *lv = form.findChild<QTreeWidget *>(QStringLiteral("LV"));
    for (int i = 0; i < lv->topLevelItemCount(); ++i)
        windowIds << lv->topLevelItem(i)->data(0, TForm_Main::RowIdRole).toString();
    for (const QJsonValue &row : doc[QStringLiteral("results")].toArray()) {
        const QJsonObject o = row.toObject();
        ids << o[QStringLiteral("id")].toString();
        // Rows without a protocol, such as the lookup and the verdicts, have no port or packet
        // time to compare.
        if (!o.contains(QStringLiteral("proto")))
            continue;
        // A probe's id starts with its protocol and port: the first two parts of udp_4500 are
        // compared with proto udp and port 4500. The time server's id is plain ntp and has no such
        // parts.
        if (ids.last() != QLatin1String("ntp"))
            QCOMPARE(ids.last().section(QLatin1Char('_'), 0, 1),
                     QStringLiteral("%1_%2")
                         .arg(o[QStringLiteral("proto")].toString())
                         .arg(o[QStringLiteral("port")].toInt()));
        const QRegularExpressionMatch shown = time.match(o[QStringLiteral("text")].toString());
        // The text cuts the fraction off and does not round: 12.7 in ms has to show as 12. Split
        // at blanks, "Pakettime = 12 ms" has its number as part 2, counted from 0.
        if (shown.hasMatch())
            QCOMPARE(QString::number(qFloor(o[QStringLiteral("ms")].toDouble())),
                     shown.captured(0).section(QLatin1Char(' '), 2, 2));
    }
    // Fixes ids and their order for a run without a proxy. Scripts that read the JSON rely on
    // them, so a changed id shows up here.
    QCOMPARE(ids,
             (QStringList{"dns", "ping_request", "ping", "udp_80", "udp_1194", "udp_500",
                          "udp_4500", "tcp_80", "tcp_443", "tcp_1194", "ntp", "clock",
                          "verdict_openvpn", "verdict_ipsec", "verdict_service", "addresses"}));
    QCOMPARE(windowIds, ids);
    QStringList verdictIds;
    for (const QJsonValue &v : doc[QStringLiteral("verdicts")].toArray())
        verdictIds << v.toObject()[QStringLiteral("id")].toString();
    // The verdicts appear as rows and again in their own array. Both must use the same ids, and
    // the three rows must stand next to each other.
    QCOMPARE(verdictIds, ids.mid(ids.indexOf(QStringLiteral("verdict_openvpn")), 3));
    const QJsonObject answerJson = doc[QStringLiteral("answer")].toObject();
    QCOMPARE(answerJson[QStringLiteral("state")].toString(),
             Deep::Answer::stateKey(form.answer().state));
    QCOMPARE(answerJson[QStringLiteral("text")].toString(), form.answer().text);
    QCOMPARE(doc[QStringLiteral("warnings")].toArray(), QJsonArray());
}

void TestCli::reportIsTheWindowsReport()
{
    if (TestOffice::program().isEmpty())
        QSKIP("no RTF reader installed (scripts/install-deps installs it)");
    QTemporaryDir dir;
    const QString rtf = dir.filePath(QStringLiteral("checkup.rtf"));
    const QByteArray password = "abc";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VPNCHECKUP_PROXY_PASSWORD"), QString::fromLatin1(password));
    // Nothing answers at the proxy: every tunnel fails at once.
    const Result r = runCli(
        {QStringLiteral("--server"), QStringLiteral("127.0.6.60"), QStringLiteral("--ntp-host"),
         QStringLiteral("time.invalid"), QStringLiteral("--proxy"), QStringLiteral("127.0.6.61:9"),
         QStringLiteral("--proxy-user"), QStringLiteral("bob"), QStringLiteral("--report"), rtf},
        env);
    // The code follows the answer of the check-up: it is 1 although the report was written without
    // trouble.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(QFile(rtf).size() > 0);

    QString log;
    // The report is turned into plain UTF-8 text first, so the test compares what a reader sees
    // and not the RTF markup around it. The result takes the report's base name, hence
    // checkup.txt.
    QVERIFY2(
        TestOffice::convert({rtf}, QStringLiteral("txt:Text (encoded):UTF8"), dir.path(), &log),
        qPrintable(log));
    const QStringList text =
        TestOffice::readParagraphs(dir.filePath(QStringLiteral("checkup.txt")));
    // Comes before the first paragraph is touched: an empty list has no element 0.
    QVERIFY2(text.size() > 10, qPrintable(text.join(QLatin1Char('\n'))));
    QVERIFY(text[0].startsWith(QStringLiteral("Report from ")));
    QVERIFY(text.contains(QStringLiteral("Results:")));
    // Every printed row is in the report with the same PASSED/FAILED word.
    for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The report writes the word as Answer, not ANSWER. "ANSWER (" is 8 characters long, so
        // for "ANSWER (fail): x" mid(8) gives "fail): x" and the paragraph looked for is "Answer
        // (fail): x".
        if (line.startsWith(QLatin1String("ANSWER (")))
            QVERIFY2(text.contains(QStringLiteral("Answer (") + line.mid(8)), qPrintable(line));
        else if (!line.startsWith(QLatin1String("VERDICT ")))
            QVERIFY2(text.contains(line), qPrintable(line));
    }
    QVERIFY(text.contains(QStringLiteral("Proxyname: 127.0.6.61:9")));
    QVERIFY(text.contains(QStringLiteral("Username: bob")));
    QVERIFY(text.contains(QStringLiteral("Password: ***")));
    // Searches the joined text, so the password is found in whatever paragraph it might stand, not
    // just in the line for it.
    QVERIFY(!text.join(QLatin1Char('\n')).contains(QString::fromLatin1(password)));
}

void TestCli::schemaCatchesMistakes()
{
    // A real document, then one mistake at a time: a key missing, misspelt,
    // or of the wrong type or value. Nothing listens at the server: every
    // probe fails at once.
    const Result r = runCli({QStringLiteral("--server"), QStringLiteral("127.0.6.32"),
                             QStringLiteral("--ntp-host"), QStringLiteral("time.invalid"),
                             QStringLiteral("--json")});
    QCOMPARE(r.exitCode, 1);
    // The untouched document must pass first. A checker that cannot run also returns text, and
    // each mistake below would then seem to be caught.
    QVERIFY2(schemaProblem(r.out).isEmpty(), qPrintable(schemaProblem(r.out)));
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QString probe; // the first probe's row
    const QJsonArray results = doc[QStringLiteral("results")].toArray();
    // Looks for the index of the first row with a protocol, since the lookup and ping rows come
    // before it. It is kept as text because changed takes its path as strings.
    for (qsizetype i = 0; i < results.size() && probe.isEmpty(); ++i) {
        if (results[i].toObject().contains(QStringLiteral("proto")))
            probe = QString::number(i);
    }
    // An empty string would be read as index 0 in changed, and the mistakes meant for a probe
    // would land on the lookup row.
    QVERIFY(!probe.isEmpty());

    // One change to the good document per entry. The text what is shown when a check fails, and
    // path and to go to changed as they are.
    const struct
    {
        const char *what;
        QStringList path;
        std::optional<QJsonValue> to; // empty: removed
    } mistakes[] = {
        {"no schema version", {QStringLiteral("schema")}, std::nullopt},
        {"schema version as text", {QStringLiteral("schema")}, QJsonValue(QStringLiteral("1"))},
        {"a row without its id",
         {QStringLiteral("results"), QStringLiteral("0"), QStringLiteral("id")},
         std::nullopt},
        {"a probe without its port",
         {QStringLiteral("results"), probe, QStringLiteral("port")},
         std::nullopt},
        {"a port as text",
         {QStringLiteral("results"), probe, QStringLiteral("port")},
         QJsonValue(QStringLiteral("80"))},
        {"a time for a failed probe",
         {QStringLiteral("results"), probe, QStringLiteral("ms")},
         QJsonValue(12.5)},
        {"a misspelt key",
         {QStringLiteral("results"), QStringLiteral("0"), QStringLiteral("detial")},
         QJsonValue(QStringLiteral("x"))},
        {"a time without its offset",
         {QStringLiteral("time")},
         QJsonValue(QStringLiteral("2026-12-16T09:30:05"))},
        {"an answer that is none",
         {QStringLiteral("answer"), QStringLiteral("state")},
         QJsonValue(QStringLiteral("maybe"))},
        {"a verdict's id",
         {QStringLiteral("verdicts"), QStringLiteral("0"), QStringLiteral("id")},
         QJsonValue(QStringLiteral("openvpn"))},
        {"no settings file key", {QStringLiteral("settings_file")}, std::nullopt},
        {"a target's address as a number",
         {QStringLiteral("targets"), QStringLiteral("server"), QStringLiteral("address")},
         QJsonValue(5)},
        {"findings without the deep check",
         {QStringLiteral("findings")},
         QJsonValue(QJsonObject())},
    };
    for (const auto &m : mistakes) {
        const QJsonObject wrong = changed(doc, m.path, m.to).toObject();
        // Guards against an entry that changes nothing, for instance one that removes a key the
        // document no longer has. Without it the schema would be blamed for accepting a correct
        // document.
        QVERIFY2(wrong != doc, m.what);
        // Each mistake is made on a fresh copy of the good document, so a complaint can only come
        // from this one change.
        QVERIFY2(!schemaProblem(QJsonDocument(wrong).toJson()).isEmpty(), m.what);
    }
}

void TestCli::interruptCancelsAndTheAnswerComesLast_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestCli::interruptCancelsAndTheAnswerComesLast()
{
    QFETCH(bool, json);
    // A proxy that takes the tunnel request and never answers: the interrupt
    // comes while the first tunnel waits.
    FakeProxy proxy;
    QVERIFY(proxy.listen(QStringLiteral("127.0.6.42")));
    // The connection stays open and no byte is sent, so the program can neither go on nor fail: it
    // is still waiting when the signal comes.
    proxy.setScript({FakeProxy::Reply{.bytes = {}, .close = false, .silent = true}});
    QStringList args{QStringLiteral("--server"),   QStringLiteral("127.0.6.43"),
                     QStringLiteral("--ntp-host"), QStringLiteral("127.0.6.43"),
                     QStringLiteral("--proxy"),    proxy.hostPort()};
    if (json)
        args << QStringLiteral("--json");
    // Started by hand and not through runCli, which returns only after the end: the signal needs
    // the process id of a running program.
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    cli.setProcessEnvironment(env);
    QSignalSpy finished(&cli, &QProcess::finished);
    cli.start(QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup-cli"), args);
    QVERIFY(cli.waitForStarted(10000));
    // The request at the proxy shows that the check-up is under way. The macro runs the event loop
    // between its tries, which the proxy needs to accept the connection at all.
    QTRY_VERIFY_WITH_TIMEOUT(!proxy.requests.isEmpty(), 30000);
    ::kill(pid_t(cli.processId()), SIGINT);
    // wait reports only a signal that arrives from now on, so a program that had ended before the
    // interrupt would fail here.
    QVERIFY(finished.wait(30000));
    // By default SIGINT ends a process, which Qt reports as a crash. A normal exit shows that the
    // program caught the signal and finished its output by itself.
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 3); // the answer warns: not finished
    const QString out = QString::fromLocal8Bit(cli.readAllStandardOutput());
    const QString answer = QStringLiteral("The check-up was not finished");

    if (!json) {
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The tunnel that was cut off is neither passed nor failed: its row has a third word.
        QVERIFY2(lines.contains(QStringLiteral("NOT TESTED: TCP Connection to 127.0.6.43 Port 80 "
                                               "via Proxy: not tested")),
                 qPrintable(out));
        QVERIFY2(lines.last().startsWith(QStringLiteral("ANSWER (warn): ") + answer),
                 qPrintable(out));
        return;
    }
    QVERIFY2(schemaProblem(out).isEmpty(), qPrintable(schemaProblem(out)));
    const QJsonObject doc = QJsonDocument::fromJson(out.toUtf8()).object();
    QMap<QString, int> states;
    for (const QJsonValue &row : doc[QStringLiteral("results")].toArray())
        states[row.toObject()[QStringLiteral("id")].toString()] =
            row.toObject()[QStringLiteral("state")].toInt();
    // The tunnels, the time server and the verdict that needed them keep their rows in the
    // results, marked as not tested, so a reader of the JSON still finds their ids.
    for (const char *id : {"tcp_80_proxy", "tcp_443_proxy", "ntp", "verdict_service"})
        QVERIFY2(states.value(QLatin1String(id), -1) == TForm_Main::StateNotTested, id);
    QVERIFY(doc[QStringLiteral("answer")].toObject()[QStringLiteral("text")].toString().startsWith(
        answer));
}

void TestCli::desktopHelpNeedsNoDisplay()
{
    // Neither a display nor a platform named: the help comes all the same.
    QProcess program;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The platform variable has to go as well: a test run often sets it to offscreen, and the help
    // would then work even if it needed a display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        e.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(e);
    program.start(QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup"), {QStringLiteral("--help")});
    // Blocking is fine here, unlike in runCli, because no fake peer has to answer from this
    // thread.
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(program.readAllStandardOutput().startsWith("Usage: vpncheckup"));
}

// Supplies main and the application object that the window in sameRowsAsTheWindow and the event
// loops depend on. The moc output is included below because the Q_OBJECT class is declared in a
// source file and not in a header.
QTEST_MAIN(TestCli)
#include "tst_cli.moc"
