#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "components/settingskeys.h"

// The table of the settings file's keys is the one list of them: the
// programs read a key only through it.
class TestSettingsKeys : public QObject
{
    Q_OBJECT

private slots:
    void rowsAreWellFormed();
    void readsGoThroughTheTable();
};

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

void TestSettingsKeys::rowsAreWellFormed()
{
    QSet<QString> seen;
    for (const SettingsKeys::Entry &e : SettingsKeys::all()) {
        const QString where =
            QStringLiteral("[%1] %2").arg(QLatin1String(e.section), QLatin1String(e.name));
        // The file's names match without regard to case: two rows that
        // differ only in case would be one key.
        QVERIFY2(!seen.contains(where.toLower()), qPrintable(where + QStringLiteral(" twice")));
        seen.insert(where.toLower());
        QCOMPARE(SettingsKeys::name(e.key), QString::fromLatin1(e.name));
        QCOMPARE(SettingsKeys::section(e.key), QString::fromLatin1(e.section));
        QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9_]+$"))
                     .match(QLatin1String(e.name))
                     .hasMatch(),
                 qPrintable(where));
        // Both texts are shown in a Markdown table and in the manual: no
        // cell separator, no open code span, nothing but ASCII.
        for (const char *text : {e.meaning, e.whenMissing}) {
            const QByteArray t(text);
            QVERIFY2(!t.isEmpty(), qPrintable(where));
            QVERIFY2(!t.contains('|') && t.count('`') % 2 == 0, qPrintable(where + u' ' + t));
            for (const char c : t)
                QVERIFY2(c >= 0x20 && c < 0x7f, qPrintable(where + u' ' + t));
        }
    }
}

void TestSettingsKeys::readsGoThroughTheTable()
{
    // The raw readers of the INI file take a key's name as any string; in
    // the programs only the table's own reader calls them, so every key read
    // is a key of the table.
    const QRegularExpression rawRead(
        QStringLiteral("\\b(ReadPrivateProfileString|ReadProfileStringFromBytes)\\s*\\("));
    const QString src = QStringLiteral(VPNCHECKUP_SOURCE_DIR "/src/");
    const QStringList allowed{QStringLiteral("components/inifile.h"),
                              QStringLiteral("components/inifile.cpp"),
                              QStringLiteral("components/settingskeys.cpp")};
    QStringList elsewhere;
    bool tableReads = false;
    QDirIterator it(src, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(src.size());
        const QStringList lines = readText(path).split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!rawRead.match(lines[i]).hasMatch())
                continue;
            if (relative == QLatin1String("components/settingskeys.cpp"))
                tableReads = true;
            else if (!allowed.contains(relative))
                elsewhere << QStringLiteral("src/%1:%2: %3")
                                 .arg(relative)
                                 .arg(i + 1)
                                 .arg(lines[i].trimmed());
        }
    }
    // The search finds what it looks for (a renamed reader would make it
    // find nothing anywhere).
    QVERIFY(tableReads);
    QVERIFY2(elsewhere.isEmpty(),
             qPrintable(QStringLiteral("read the key through SettingsKeys::read, with a row in "
                                       "src/components/settingskeys.cpp:\n") +
                        elsewhere.join(u'\n')));
}

QTEST_MAIN(TestSettingsKeys)
#include "tst_settingskeys.moc"
