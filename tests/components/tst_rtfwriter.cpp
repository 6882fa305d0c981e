/*
 * Checks the RTF output twice: byte by byte, and by what an office program shows after reading it.
 * One table of cases feeds the document tests, and build() turns a case into a QTextDocument.
 * initTestCase() writes the cases as case0.rtf, case1.rtf and so on, then converts them all to
 * text and HTML in one go. The reader tests open the converted files by the same index into the
 * table, so they depend on that first step and fail if the conversion did not succeed.
 */
#include <QDir>
#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "components/inifile.h"
#include "components/rtfwriter.h"
#include "support/officereader.h"

namespace {

// The table fills this by position, so the order of the members matters: {text, false, true} is an
// italic run.
struct Run
{
    QString text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
};
using Line = QList<Run>;

struct Case
{
    // Serves as the row's tag in the test output, and readerShowsTheRuns() finds its case by it.
    const char *name;
    QList<Line> lines;
    bool finalBreak; // the last line ends in a paragraph break, as the report's do
    // A null string, as {} gives, means the document's own plain text is expected; an empty but
    // non-null one would demand an empty result.
    QString shown;   // what a reader shows, where it is not the document's own text
};

// Half of a surrogate pair, as text from outside may hold one.
const QChar kHigh(char16_t(0xD83D));
// kHigh followed by kLow would be the valid pair for U+1F600, so the cases keep the two apart or
// put them the wrong way round.
const QChar kLow(char16_t(0xDE00));
const QChar kReplacement(QChar::ReplacementCharacter);

// The service's name from a settings file whose value runs past the
// reader's limit right inside a character.
QString applicationNameAtTheLimit()
{
    // After 2046 one-byte letters the emoji takes bytes 2047 to 2050, so a cut after byte 2047,
    // 2048 or 2049 splits it. The case using this value expects the letters alone to survive, with
    // no replacement character.
    return ReadProfileStringFromBytes(
        QStringLiteral("GENERAL"), QStringLiteral("ApplicationName"), QString(),
        "[GENERAL]\nApplicationName=" + QByteArray(2046, 'a') + QStringLiteral("😀 VPN\n").toUtf8());
}

// Built once, on the first call, and never changed afterwards, so an index means the same case in
// all the tests and in the file names.
const QList<Case> &cases()
{
    static const QList<Case> table{
        {"report lines",
         {{{QStringLiteral("Report from 01.02.2024 10:11:12")}},
          {},
          {},
          {{QStringLiteral("Name: ")}},
          {{QStringLiteral("Results:")}},
          {{QString(76, QLatin1Char('-'))}}},
         true,
         {}},
        {"markup in the text",
         {{{QStringLiteral("FAILED: 407 }{\\rtf1\\par\\b evil}{ \\\\server\\share {x}")}},
          {{QStringLiteral("\\u65? \\'41 {\\*\\generator x}")}}},
         true,
         {}},
        {"non-ASCII",
         {{{QStringLiteral("Name: Grüße aus Köln")}},
          {{QStringLiteral("Network: 日本のネットワーク")}},
          {{QStringLiteral("emoji 😀 and 𝄞, Ωμέγα, ½ € \u2002x\u037E")}}},
         true,
         {}},
        {"formatted runs",
         {{{QStringLiteral("Name: ")},
           {QStringLiteral("BOLDRUN"), true},
           {QStringLiteral(" ITALICRUN"), false, true},
           {QStringLiteral(" UNDERRUN"), false, false, true},
           {QStringLiteral(" PLAINRUN")}}},
         true,
         {}},
        {"last line without break and a tab",
         {{{QStringLiteral("first")}}, {{QStringLiteral("a\tb")}}},
         false,
         {}},
        {"empty document", {}, false, {}},
        {"halves of surrogate pairs",
         {{{QStringLiteral("A") + kHigh + QStringLiteral("BC")}},
          {{kHigh + QStringLiteral("😀 x")}},
          {{QStringLiteral("ab") + kLow}},
          {{QString(kLow) + kHigh}}},
         true,
         QStringLiteral("A") + kReplacement + QStringLiteral("BC\n") + kReplacement +
             QStringLiteral("😀 x\nab") + kReplacement + QLatin1Char('\n') + kReplacement +
             kReplacement + QLatin1Char('\n')},
        {"settings value cut at its limit",
         {{{QStringLiteral("FAILED: ") + applicationNameAtTheLimit() + QStringLiteral(" end")}}},
         true,
         QStringLiteral("FAILED: ") + QString(2046, QLatin1Char('a')) + QStringLiteral(" end\n")},
    };
    return table;
}

QFont reportFont()
{
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(12);
    return font;
}

void build(QTextDocument &document, const Case &c)
{
    // Runs set no font themselves, so the Arial looked for in the font table and in the HTML comes
    // from here.
    document.setDefaultFont(reportFont());
    QTextCursor cursor(&document);
    for (qsizetype i = 0; i < c.lines.size(); ++i) {
        for (const Run &run : c.lines.at(i)) {
            // A fresh format for each run keeps bold, italic or underline from carrying over into
            // the next one.
            QTextCharFormat format;
            if (run.bold)
                format.setFontWeight(QFont::Bold);
            if (run.italic)
                format.setFontItalic(true);
            if (run.underline)
                format.setFontUnderline(true);
            cursor.insertText(run.text, format);
        }
        // A new document already holds one empty block, so n lines need n - 1 breaks. The final
        // break adds an empty block after the last line, and a case without lines leaves the
        // document as it was created.
        if (i + 1 < c.lines.size() || c.finalBreak)
            cursor.insertBlock();
    }
}

// Where "<tag>" was opened before the word and not closed again.
bool insideTag(const QString &html, const QString &tag, const QString &word)
{
    const qsizetype at = html.indexOf(word);
    if (at < 0)
        return false;
    const qsizetype open =
        html.lastIndexOf(QLatin1Char('<') + tag + QLatin1Char('>'), at, Qt::CaseInsensitive);
    const qsizetype close =
        html.lastIndexOf(QStringLiteral("</") + tag + QLatin1Char('>'), at, Qt::CaseInsensitive);
    // The nearest tag before the word decides. In "<b>x</b> <b>W" the last opening is at 9 and the
    // last closing at 4, so W is inside. A tag never closed gives -1 for the closing, which any
    // opening exceeds. Only tags without attributes are matched.
    return open >= 0 && open > close;
}

} // namespace

class TestRtfWriter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void escapeText_data();
    void escapeText();
    void outputIsOneAsciiGroup_data();
    void outputIsOneAsciiGroup();
    void readerShowsTheSameLines_data();
    void readerShowsTheSameLines();
    void readerShowsTheRuns();

private:
    QTemporaryDir m_dir;
    QString m_log;
    // Stays false when there is no office program or when either conversion fails.
    bool m_converted = false;
};

void TestRtfWriter::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QStringList files;
    for (qsizetype i = 0; i < cases().size(); ++i) {
        QTextDocument document;
        build(document, cases().at(i));
        const QString path = m_dir.filePath(QStringLiteral("case%1.rtf").arg(i));
        // Declared inside the loop so that its destructor flushes and closes the file before the
        // conversion reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(RtfWriter::write(document));
        files << path;
    }
    // A failure here would make Qt Test skip all the test slots; a plain return still lets the
    // byte-level ones run.
    if (TestOffice::program().isEmpty())
        return; // the reader tests fail with the reason
    QString log;
    // Both conversions write into the same folder, where the extensions .txt and .html keep their
    // results apart.
    m_converted =
        TestOffice::convert(files, QStringLiteral("txt:Text (encoded):UTF8"), m_dir.path(), &log) &&
        TestOffice::convert(files, QStringLiteral("html"), m_dir.path(), &log);
    m_log = log;
}

void TestRtfWriter::escapeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("rtf");
    QTest::newRow("plain") << QStringLiteral("PASSED: 12 ms") << QByteArray("PASSED: 12 ms");
    QTest::newRow("group and control") << QStringLiteral("}{\\b") << QByteArray("\\}\\{\\\\b");
    QTest::newRow("letter with fallback") << QStringLiteral("ü") << QByteArray("\\u252u");
    QTest::newRow("no fallback letter") << QStringLiteral("ß") << QByteArray("\\u223?");
    QTest::newRow("CJK") << QStringLiteral("日本") << QByteArray("\\u26085?\\u26412?");
    // RTF takes the number as signed 16-bit: 0xFF01 is 65281, and 65281 - 65536 = -255.
    QTest::newRow("above 0x7FFF is negative") << QStringLiteral("\uFF01") << QByteArray("\\u-255!");
    // Each UTF-16 half is written by itself: 0xD83D gives 55357 - 65536 = -10179, and 0xDE00 gives
    // 56832 - 65536 = -8704.
    QTest::newRow("surrogate pair") << QStringLiteral("😀") << QByteArray("\\u-10179?\\u-8704?");
    // A fallback that a reader would read as more of the number, as the
    // number's delimiter or as the end of a font name.
    QTest::newRow("digit fallback") << QStringLiteral("½") << QByteArray("\\u189?");
    QTest::newRow("blank fallback") << QStringLiteral("\u2002x") << QByteArray("\\u8194?x");
    QTest::newRow("semicolon fallback") << QStringLiteral("\u037E") << QByteArray("\\u894?");
    // The blank after \tab ends the control word; without it the reader would see the word "tabb".
    QTest::newRow("tab") << QStringLiteral("a\tb") << QByteArray("a\\tab b");
    // A lone half becomes U+FFFD, which is 65533 - 65536 = -3, and the text after it must stay
    // whole.
    QTest::newRow("half a pair, then more text")
        << QStringLiteral("A") + kHigh + QStringLiteral("BC") << QByteArray("A\\u-3?BC");
    QTest::newRow("half a pair before a whole one")
        << kHigh + QStringLiteral("😀") << QByteArray("\\u-3?\\u-10179?\\u-8704?");
    QTest::newRow("second half alone, at the end")
        << QStringLiteral("a") + kLow << QByteArray("a\\u-3?");
    QTest::newRow("halves the wrong way round")
        << QString(kLow) + kHigh << QByteArray("\\u-3?\\u-3?");
    // Only the control characters themselves go: the escape sequence loses its first byte, and its
    // printable rest "[0m" stays.
    QTest::newRow("control characters dropped")
        << QStringLiteral("a\x01\x1b[0m\x7f") << QByteArray("a[0m");
}

void TestRtfWriter::escapeText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, rtf);
    QCOMPARE(RtfWriter::escapeText(text), rtf);
}

void TestRtfWriter::outputIsOneAsciiGroup_data()
{
    QTest::addColumn<int>("index");
    for (qsizetype i = 0; i < cases().size(); ++i)
        QTest::newRow(cases().at(i).name) << int(i);
}

// Whatever the text, the file is 7-bit and one balanced group: text cannot
// close the document early or open groups of its own.
void TestRtfWriter::outputIsOneAsciiGroup()
{
    QFETCH(int, index);
    QTextDocument document;
    build(document, cases().at(index));
    const QByteArray rtf = RtfWriter::write(document);
    QVERIFY(rtf.startsWith("{\\rtf1"));
    QVERIFY(rtf.contains("{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}}"));
    int depth = 0;
    for (qsizetype i = 0; i < rtf.size(); ++i) {
        const char c = rtf.at(i);
        QVERIFY2(uchar(c) < 0x80, qPrintable(QStringLiteral("byte %1").arg(i)));
        // The byte after a backslash is skipped, so \{ and \} do not count as groups. In \\} the
        // two backslashes use each other up and the brace does count.
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
            // The depth may reach 0 only at the outer group's own end, with nothing but white
            // space behind it.
            QVERIFY2(depth > 0 || rtf.mid(i + 1).trimmed().isEmpty(),
                     "the document's group closes before its end");
        }
    }
    QCOMPARE(depth, 0);
}

void TestRtfWriter::readerShowsTheSameLines_data()
{
    // The same rows, so "index" also names the converted file of the case.
    outputIsOneAsciiGroup_data();
}

void TestRtfWriter::readerShowsTheSameLines()
{
    QFETCH(int, index);
    QVERIFY2(m_converted, qPrintable(m_log));
    QTextDocument document;
    build(document, cases().at(index));
    const QStringList read =
        TestOffice::readParagraphs(m_dir.filePath(QStringLiteral("case%1.txt").arg(index)));
    const QString &shown = cases().at(index).shown;
    QCOMPARE(read, TestOffice::paragraphs(shown.isNull() ? document.toPlainText() : shown));
}

void TestRtfWriter::readerShowsTheRuns()
{
    QVERIFY2(m_converted, qPrintable(m_log));
    qsizetype index = 0;
    // The case must stay in the table under exactly this name, as nothing else ends the loop.
    while (QByteArray(cases().at(index).name) != "formatted runs")
        ++index;
    QFile file(m_dir.filePath(QStringLiteral("case%1.html").arg(index)));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    QVERIFY2(insideTag(html, QStringLiteral("b"), QStringLiteral("BOLDRUN")), qPrintable(html));
    QVERIFY(insideTag(html, QStringLiteral("i"), QStringLiteral("ITALICRUN")));
    QVERIFY(insideTag(html, QStringLiteral("u"), QStringLiteral("UNDERRUN")));
    for (const QString &tag : {QStringLiteral("b"), QStringLiteral("i"), QStringLiteral("u")}) {
        // The plain runs before and after the formatted ones show that the formatting also stops
        // where it should.
        QVERIFY(!insideTag(html, tag, QStringLiteral("PLAINRUN")));
        QVERIFY(!insideTag(html, tag, QStringLiteral("Name:")));
    }
    QVERIFY(!insideTag(html, QStringLiteral("b"), QStringLiteral("ITALICRUN")));
    QVERIFY(html.contains(QStringLiteral("Arial")));
}

QTEST_GUILESS_MAIN(TestRtfWriter)
#include "tst_rtfwriter.moc"
