#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "components/settingskeys.h"

// The manual pages are written by hand next to the programs' --help: these
// tests make a new or renamed option fail until both say the same, and keep
// the pages free of formatting mistakes. The list of the settings file's
// keys is the build's, from the table the programs read the keys by; a test
// holds it to that table, key by key.
class TestManPages : public QObject
{
    Q_OBJECT

private slots:
    void optionsMatchHelp_data();
    void optionsMatchHelp();
    void exitCodesMatchHelp();
    void settingsListEveryKey();
    void formatsWithoutWarnings_data();
    void formatsWithoutWarnings();
};

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(program, args);
    if (!finished.wait(30000)) {
        process.kill();
        return {};
    }
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

const QRegularExpression kOption(QStringLiteral("(?<![\\w-])(--?[A-Za-z][A-Za-z0-9-]*)"));

QStringList optionsIn(const QString &text)
{
    QStringList found;
    for (auto it = kOption.globalMatch(text); it.hasNext();)
        found << it.next().captured(1);
    return found;
}

// The options a --help text lists: those in the first column of its
// indented lines ("  -h, --help      show this help").
QStringList helpOptions(const QString &help)
{
    QStringList options;
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!line.startsWith(QLatin1Char(' ')) || !trimmed.startsWith(QLatin1Char('-')))
            continue;
        options << optionsIn(trimmed.section(QStringLiteral("  "), 0, 0));
    }
    options.sort();
    options.removeDuplicates();
    return options;
}

// The options a page describes: the tags of the paragraphs of its OPTIONS
// section (the line after each ".TP").
QStringList pageOptions(const QString &page)
{
    QString text = page;
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList options;
    bool inOptions = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String(".SH")))
            inOptions = lines[i] == QLatin1String(".SH OPTIONS");
        else if (inOptions && lines[i] == QLatin1String(".TP") && i + 1 < lines.size())
            options << optionsIn(lines[i + 1]);
    }
    options.sort();
    options.removeDuplicates();
    return options;
}

// The exit codes a --help text names: its lines "  N  what it means".
QStringList helpExitCodes(const QString &help)
{
    static const QRegularExpression code(QStringLiteral("^  ([0-9]+)  \\S"));
    QStringList codes;
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch m = code.match(line); m.hasMatch())
            codes << m.captured(1);
    }
    codes.sort();
    return codes;
}

// The exit codes a page names: the tags ".B N" of its EXIT STATUS section.
QStringList pageExitCodes(const QString &page)
{
    static const QRegularExpression code(QStringLiteral("^\\.B ([0-9]+)$"));
    const QStringList lines = page.split(QLatin1Char('\n'));
    QStringList codes;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String(".SH")))
            inSection = lines[i] == QLatin1String(".SH EXIT STATUS");
        else if (inSection && lines[i] == QLatin1String(".TP") && i + 1 < lines.size())
            codes << code.match(lines[i + 1]).captured(1);
    }
    codes.removeAll(QString()); // a tag that is no code
    codes.sort();
    return codes;
}

// The paragraphs of a page's SETTINGS FILE section, as plain text: each
// one as "[SECTION] key: its words", by the subsections (".SS [SECTION]")
// and the tags of the paragraphs (".B key" after ".TP").
QStringList settingsParagraphs(const QString &page)
{
    QStringList paragraphs;
    bool inSettings = false;
    QString section;
    bool inParagraph = false;
    const QStringList lines = page.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QLatin1String(".SH"))) {
            inSettings = line == QLatin1String(".SH SETTINGS FILE");
            inParagraph = false;
        } else if (!inSettings) {
            continue;
        } else if (line.startsWith(QLatin1String(".SS "))) {
            section = line.mid(4);
            inParagraph = false;
        } else if (line == QLatin1String(".TP") && i + 1 < lines.size() &&
                   lines[i + 1].startsWith(QLatin1String(".B "))) {
            paragraphs << section + QLatin1Char(' ') + lines[++i].mid(3) + QLatin1Char(':');
            inParagraph = true;
        } else if (line.startsWith(QLatin1Char('.'))) {
            inParagraph = false;
        } else if (inParagraph) {
            paragraphs.last() += QLatin1Char(' ') + line;
        }
    }
    for (QString &p : paragraphs) {
        p.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
        p.replace(QStringLiteral("\\-"), QStringLiteral("-"));
        p.replace(QStringLiteral("\\&"), QString());
        p.replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    }
    return paragraphs;
}

// A phrase of the table as the manual shows it, the code marks gone: with a
// full stop, and with a capital when it starts a sentence with a word.
QString sentence(const char *phrase, bool capital)
{
    QString s = QString::fromLatin1(phrase);
    if (capital && s[0].isLower())
        s[0] = s[0].toUpper();
    s.remove(QLatin1Char('`'));
    if (!s.endsWith(QLatin1Char('.')))
        s += QLatin1Char('.');
    return s;
}

QString builtPage(const QString &name)
{
    return QStringLiteral(VPNCHECKUP_BIN_DIR "/packaging/man/") + name;
}

} // namespace

void TestManPages::optionsMatchHelp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page");
    QTest::newRow("vpncheckup-cli") << "vpncheckup-cli"
                                    << "vpncheckup-cli.1";
    QTest::newRow("vpncheckup-responder") << "vpncheckup-responder"
                                          << "vpncheckup-responder.8";
}

void TestManPages::optionsMatchHelp()
{
    QFETCH(QString, program);
    QFETCH(QString, page);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const Run help =
        run(QStringLiteral(VPNCHECKUP_BIN_DIR "/") + program, {QStringLiteral("--help")}, env);
    QCOMPARE(help.exitCode, 0);
    const QStringList fromHelp = helpOptions(QString::fromUtf8(help.out));
    QVERIFY2(fromHelp.contains(QStringLiteral("--help")), qPrintable(fromHelp.join(u' ')));

    QFile file(builtPage(page));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QCOMPARE(pageOptions(QString::fromUtf8(file.readAll())), fromHelp);
}

void TestManPages::exitCodesMatchHelp()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const Run help =
        run(QStringLiteral(VPNCHECKUP_BIN_DIR "/vpncheckup-cli"), {QStringLiteral("--help")}, env);
    QCOMPARE(help.exitCode, 0);
    const QStringList fromHelp = helpExitCodes(QString::fromUtf8(help.out));
    QCOMPARE(fromHelp, (QStringList{"0", "1", "2", "3"}));

    QFile file(builtPage(QStringLiteral("vpncheckup-cli.1")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QCOMPARE(pageExitCodes(QString::fromUtf8(file.readAll())), fromHelp);
}

void TestManPages::settingsListEveryKey()
{
    QStringList expected;
    for (const SettingsKeys::Entry &e : SettingsKeys::all())
        expected << QStringLiteral("[%1] %2: %3 When missing: %4")
                        .arg(QLatin1String(e.section), QLatin1String(e.name),
                             sentence(e.meaning, true), sentence(e.whenMissing, false));

    QFile file(builtPage(QStringLiteral("vpncheckup-cli.1")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QCOMPARE(settingsParagraphs(QString::fromUtf8(file.readAll())), expected);
}

void TestManPages::formatsWithoutWarnings_data()
{
    QTest::addColumn<QString>("page");
    QTest::newRow("vpncheckup.1") << "vpncheckup.1";
    QTest::newRow("vpncheckup-cli.1") << "vpncheckup-cli.1";
    QTest::newRow("vpncheckup-responder.8") << "vpncheckup-responder.8";
}

void TestManPages::formatsWithoutWarnings()
{
    QFETCH(QString, page);

    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty())
        QSKIP("man is not installed (scripts/install-deps installs man-db)");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    const Run formatted =
        run(man, {QStringLiteral("--warnings"), QStringLiteral("-l"), builtPage(page)}, env);
    QCOMPARE(formatted.exitCode, 0);
    QCOMPARE(QString::fromUtf8(formatted.err), QString());
    QVERIFY(formatted.out.contains("SEE ALSO"));
}

QTEST_MAIN(TestManPages)
#include "tst_manpages.moc"
