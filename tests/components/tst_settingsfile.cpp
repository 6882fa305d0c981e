/*
 * Checks which settings file is read at three levels: the lookup functions, the main window and
 * the command line program as a process of its own. The file tests build their folders in a
 * temporary directory and give each settings file its own ApplicationName, so the name that comes
 * back tells which file was read. The user's folder is steered through XDG_CONFIG_HOME, set in
 * this process for the window and in the child's environment for the command line program.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "components/settingsfile.h"
#include "support/checkup.h"
#include "support/formaccess.h"
#include "support/responderprocess.h"

using namespace TestCheckup;

// Where the programs find their settings file: beside the executable first,
// then the user's configuration folder, then the machine's.
class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void lookupOrder_data();
    void lookupOrder();
    void userConfigHome_data();
    void userConfigHome();
    void windowFollowsTheOrder();
    void cliFollowsTheOrder();
};

void TestSettingsFile::lookupOrder_data()
{
    // Which of the three places hold the file, and which one is read.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("all three: beside wins") << QStringList{"beside", "user", "system"} << "beside";
    QTest::newRow("beside and system") << QStringList{"beside", "system"} << "beside";
    QTest::newRow("user and system: user wins") << QStringList{"user", "system"} << "user";
    QTest::newRow("user only") << QStringList{"user"} << "user";
    QTest::newRow("system only") << QStringList{"system"} << "system";
    // Nothing anywhere: the missing file beside the executable, whose reading
    // gives the built-in defaults.
    QTest::newRow("none") << QStringList{} << "beside";
    // A folder of that name is no settings file.
    QTest::newRow("folder beside, file in system")
        << QStringList{"beside-folder", "system"} << "system";
}

void TestSettingsFile::lookupOrder()
{
    QFETCH(QStringList, present);
    QFETCH(QString, chosen);

    QTemporaryDir root;
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("usr/bin")));
    // The settings file takes the executable's base name: tool.bin looks for tool.INI, not
    // tool.bin.INI.
    const QString executable = dir.filePath(QStringLiteral("usr/bin/tool.bin"));
    const QString configHome = dir.filePath(QStringLiteral("home/.config"));
    const QString etc = dir.filePath(QStringLiteral("etc"));
    const QMap<QString, QString> places{
        {QStringLiteral("beside"), dir.filePath(QStringLiteral("usr/bin/tool.INI"))},
        {QStringLiteral("user"), configHome + QStringLiteral("/vpncheckup/tool.INI")},
        {QStringLiteral("system"), etc + QStringLiteral("/vpncheckup/tool.INI")},
    };
    for (const QString &which : present) {
        if (which == QLatin1String("beside-folder")) {
            // Creates a directory named tool.INI, so a lookup that only asked whether the path
            // exists would choose it.
            QVERIFY(dir.mkpath(places[QStringLiteral("beside")]));
            continue;
        }
        QVERIFY(dir.mkpath(QFileInfo(places[which]).path()));
        // The file's content names its place, but this test compares paths only.
        writeSettings(QFileInfo(places[which]).path(), QStringLiteral("tool.INI"),
                      {QStringLiteral("ApplicationName=") + which});
    }

    // The candidates are the same three paths in the same order in every row, whether or not a
    // file lies there; only find() looks at the disk.
    QCOMPARE(SettingsFile::candidates(executable, configHome, etc),
             (QStringList{places[QStringLiteral("beside")], places[QStringLiteral("user")],
                          places[QStringLiteral("system")]}));
    QCOMPARE(SettingsFile::find(executable, configHome, etc), places[chosen]);
}

void TestSettingsFile::userConfigHome_data()
{
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("XDG_CONFIG_HOME set")
        << QByteArray("/srv/cfg") << QByteArray("/home/u") << "/srv/cfg";
    // An empty value stands for an unset variable here and must be treated like one.
    QTest::newRow("unset: ~/.config") << QByteArray() << QByteArray("/home/u") << "/home/u/.config";
    QTest::newRow("relative is ignored")
        << QByteArray("cfg") << QByteArray("/home/u") << "/home/u/.config";
    // With neither variable to go by, the result is an empty string, not a path such as
    // "/.config".
    QTest::newRow("no home at all") << QByteArray() << QByteArray() << "";
}

void TestSettingsFile::userConfigHome()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);

    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", xdg);
    qputenv("HOME", home);
    const QString got = SettingsFile::userConfigHome();
    // Both variables are put back before the comparison, because a failing QCOMPARE returns at
    // once and would leave the changed values to the tests that follow.
    qputenv("XDG_CONFIG_HOME", savedXdg);
    qputenv("HOME", savedHome);
    QCOMPARE(got, expected);
}

// The desktop program: a file in the user's folder is read when none lies
// beside the executable, and one beside it wins once it is there.
void TestSettingsFile::windowFollowsTheOrder()
{
    QTemporaryDir root;
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("bin")));
    QVERIFY(dir.mkpath(QStringLiteral("config/vpncheckup")));
    writeSettings(dir.filePath(QStringLiteral("config/vpncheckup")), QStringLiteral("tool.INI"),
                  {QStringLiteral("ApplicationName=From the user folder"),
                   QStringLiteral("ntphost=127.0.0.1")});
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    // Must be set before the window is created, as the user's folder is looked up from it.
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    const QString executable = dir.filePath(QStringLiteral("bin/tool"));

    {
        // Nothing is called between creating the window and checking it, so the constructor itself
        // has to load the settings. That is why the second step needs a new window to notice the
        // file added beside the executable.
        TForm_Main form(nullptr, {.executablePath = executable});
        QCOMPARE(FormMainAccess::applicationName(form), QStringLiteral("From the user folder"));
        QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
                 QStringLiteral("127.0.0.1"));
    }
    writeSettings(dir.filePath(QStringLiteral("bin")), QStringLiteral("tool.INI"),
                  {QStringLiteral("ApplicationName=Beside")});
    {
        TForm_Main form(nullptr, {.executablePath = executable});
        QCOMPARE(FormMainAccess::applicationName(form), QStringLiteral("Beside"));
        // Only one file is read: the time server is not taken from the other.
        QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
                 QStringLiteral("pool.ntp.org"));
    }
    qputenv("XDG_CONFIG_HOME", savedXdg);
}

// The CLI without --config looks up "vpncheckup.INI" the same way: a copy of
// it in a folder without a settings file reads the user's, and --config
// still wins over both.
void TestSettingsFile::cliFollowsTheOrder()
{
    QTemporaryDir root;
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("bin")));
    QVERIFY(dir.mkpath(QStringLiteral("config/vpncheckup")));
    const QString cli = dir.filePath(QStringLiteral("bin/vpncheckup-cli"));
    // Running a copy gives the program a folder of its own that holds no settings file, whatever
    // lies in the build folder.
    QVERIFY(QFile::copy(QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup-cli"), cli));
    // The responder makes the run short; without root it binds only some
    // ports, and the rest wait out their time.
    ResponderProcess responder;
    // The same loopback address as in the settings below, so that the checks reach this responder.
    responder.start({QStringLiteral("--bind"), QStringLiteral("127.0.6.31")});
    // Shared by both files, so the two runs check the same targets and differ only in
    // ApplicationName. Names under .invalid are reserved and never resolve.
    const QStringList quickRun{QStringLiteral("vservername=checkup.invalid"),
                               QStringLiteral("vservername_ip=127.0.6.31"),
                               QStringLiteral("ntphost=127.0.6.31")};
    writeSettings(dir.filePath(QStringLiteral("config/vpncheckup")),
                  QStringLiteral("vpncheckup.INI"),
                  quickRun + QStringList{QStringLiteral("ApplicationName=From the user folder")});
    const QString other =
        writeSettings(dir.path(), QStringLiteral("other.INI"),
                      quickRun + QStringList{QStringLiteral("ApplicationName=From --config")});

    // Returns the "application" field of the JSON report. Output that is no valid JSON gives an
    // empty string, so a run that broke off shows up as a failed comparison with the expected
    // name.
    auto run = [&](const QStringList &args) {
        QProcess process;
        // Starts from the current environment, so the child keeps everything else it needs to run.
        // The offscreen platform lets Qt start without a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(cli, QStringList{QStringLiteral("--json")} + args);
        // No events are handled between start() and this line, so the signal cannot be missed even
        // if the program ends very quickly.
        QSignalSpy finished(&process, &QProcess::finished);
        // After two minutes the program is killed, so that a hanging run cannot block the test;
        // waitForFinished() then collects the ended process before its output is read.
        if (!finished.wait(120000))
            process.kill();
        process.waitForFinished();
        return QJsonDocument::fromJson(process.readAllStandardOutput())
            .object()[QStringLiteral("application")]
            .toString();
    };
    QCOMPARE(run({}), QStringLiteral("From the user folder"));
    // The user's file is still in place during this run, so the name shows that --config replaces
    // the lookup.
    QCOMPARE(run({QStringLiteral("--config"), other}), QStringLiteral("From --config"));
}

QTEST_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
