/*
 * Runs soffice as a child process to convert documents, and cuts text into paragraphs for
 * comparison. convert() writes its output to a directory, from which readParagraphs() can load a
 * text file. That goes through paragraphs(), which also takes text from memory, so both sides of a
 * comparison are normalised alike.
 */
#include "support/officereader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

namespace TestOffice {

QString program()
{
    return QStandardPaths::findExecutable(QStringLiteral("soffice"));
}

bool convert(const QStringList &files, const QString &target, const QString &outDir, QString *log)
{
    const QString soffice = program();
    if (soffice.isEmpty()) {
        if (log)
            *log = QStringLiteral("soffice not found");
        return false;
    }
    // A profile of our own: parallel test runs must not share one.
    static QTemporaryDir profile;
    QStringList args{QStringLiteral("-env:UserInstallation=") +
                         QUrl::fromLocalFile(profile.path()).toString(),
                     QStringLiteral("--headless"),
                     QStringLiteral("--norestore"),
                     QStringLiteral("--convert-to"),
                     target,
                     QStringLiteral("--outdir"),
                     outDir};
    args += files;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(soffice, args);
    // Three minutes cover the whole batch, not each file.
    const bool done = process.waitForFinished(180000);
    if (log)
        *log = QString::fromLocal8Bit(process.readAll());
    if (!done) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QStringList paragraphs(QString text)
{
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // Done before the final line end is cut, so a closing CRLF goes as one: "a\r\nb\r\n" gives "a"
    // and "b". Empty text gives one empty paragraph, not an empty list.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

QStringList readParagraphs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return paragraphs(QString::fromUtf8(file.readAll()));
}

} // namespace TestOffice
