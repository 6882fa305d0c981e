#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "components/settingskeys.h"

// The table of the settings file's keys is the one list of them: the
// programs read a key only through it, and the README's tables of keys say
// what it says (the manual's list is made from it; tst_manpages reads that).
class TestSettingsKeys : public QObject
{
    Q_OBJECT

private slots:
    void rowsAreWellFormed();
    void readsGoThroughTheTable();
    void readmeTablesAgree();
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

void TestSettingsKeys::readmeTablesAgree()
{
    // Each table headed "key in `[SECTION]`" lists that section's keys, one
    // row per key, in the table's order and with its words.
    QMap<QString, QStringList> expected;
    for (const SettingsKeys::Entry &e : SettingsKeys::all())
        expected[QLatin1String(e.section)]
            << QStringLiteral("| `%1` | %2 | %3 |")
                   .arg(QLatin1String(e.name), QLatin1String(e.meaning),
                        QLatin1String(e.whenMissing));

    const QString readme = readText(QStringLiteral(VPNCHECKUP_SOURCE_DIR "/README.md"));
    QVERIFY(!readme.isEmpty());
    const QRegularExpression heading(QStringLiteral("^\\| key in `\\[(\\w+)\\]` \\|"));
    QMap<QString, QStringList> found;
    QString section;
    for (const QString &line : readme.split(QLatin1Char('\n'))) {
        if (const auto m = heading.match(line); m.hasMatch()) {
            section = m.captured(1);
            QVERIFY2(!found.contains(section), qPrintable(section + QStringLiteral(" twice")));
            found[section];
        } else if (section.isEmpty() || line.startsWith(QLatin1String("|---"))) {
            continue;
        } else if (line.startsWith(QLatin1Char('|'))) {
            found[section] << line.trimmed();
        } else {
            section.clear();
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QStringList &want = it.value();
        const QStringList have = found.value(it.key());
        QStringList wrong;
        for (const QString &row : want) {
            if (!have.contains(row))
                wrong << QStringLiteral("wanted: ") + row;
        }
        for (const QString &row : have) {
            if (!want.contains(row))
                wrong << QStringLiteral("not from the table: ") + row;
        }
        if (wrong.isEmpty() && have != want)
            wrong << QStringLiteral("the rows are not in the table's order");
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("README.md, [%1]:\n").arg(it.key()) +
                                             wrong.join(u'\n')));
    }
    QCOMPARE(found.keys(), expected.keys());
}

QTEST_MAIN(TestSettingsKeys)
#include "tst_settingskeys.moc"
