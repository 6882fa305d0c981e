#pragma once

#include <functional>

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

// The provider's own client profiles: which kind a file is (told by its
// content, whatever its name), and how a profile is read. Each protocol's
// folder reads its own kind. Profiles hold secrets: they are read unbuffered,
// every copy of their text is wiped, and no error ever quotes a value.
namespace Deep::Profile {

enum class Kind { Unknown, WireGuard, OpenVpn };

// The kind of a profile's text.
Kind kindOf(QByteArrayView text);
// The same for a file; Unknown with *error set when it cannot be read.
Kind kindOfFile(const QString &fileName, QString *error);
QString kindName(Kind kind);

// The most we read of a profile.
constexpr qint64 kMaxProfileSize = 64 * 1024;
// Reads a profile unbuffered into *text (bounded); false with an error that
// names the file, and *text wiped and empty. The caller wipes *text.
bool readProfileText(const QString &fileName, QByteArray *text, QString *error);
// Reads a profile of this kind and hands its text to parse, then wipes it;
// the error names the kind and the file.
bool readProfileFile(const QString &fileName, Kind kind,
                     const std::function<bool(QByteArrayView, QString *)> &parse, QString *error);

using Subnet = QPair<QHostAddress, int>;

// Line helpers of the profile readers, over the text in place (no copies).
QByteArrayView trimmed(QByteArrayView v);       // blanks and CR off both ends
bool sameWord(QByteArrayView a, const char *b); // equal, ignoring case
// Calls f(lineNumber, line) for each line, without copying the text.
template <typename F> void forEachLine(QByteArrayView text, F f)
{
    int number = 0;
    while (!text.isEmpty()) {
        ++number;
        const qsizetype end = text.indexOf('\n');
        const QByteArrayView line = end < 0 ? text : text.first(end);
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
        if (!f(number, line))
            return;
    }
}

} // namespace Deep::Profile
