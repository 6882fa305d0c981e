/*
 * Tells a client profile's kind from its text and reads profile files under a size limit. Both
 * kindOfFile and readProfileFile load the text through readProfileText into a local buffer, hand
 * it on only as a view, and call wipeBytes on it before they return, whether or not the read
 * worked. They gather the reason in a local string, so their error pointer may be null, while
 * readProfileText writes through its own pointers unchecked.
 */
#include "deep/profile.h"

#include <QFile>
#include <QFileInfo>

#include "deep/secret.h"

namespace Deep::Profile {

// The result points into the caller's bytes and is valid only as long as they are. A line of
// nothing but blanks gives an empty view.
QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.chop(1);
    return v;
}

bool sameWord(QByteArrayView a, const char *b)
{
    return QByteArrayView(a).compare(QByteArrayView(b), Qt::CaseInsensitive) == 0;
}

// WireGuard takes both a section header and a known key, so "[Interface]" alone stays Unknown. It
// is tested before OpenVPN, so a text with marks of both counts as WireGuard.
Kind kindOf(QByteArrayView text)
{
    bool wgSection = false, wgKey = false, ovpn = false;
    forEachLine(text, [&](int, QByteArrayView raw) {
        const QByteArrayView line = trimmed(raw);
        if (sameWord(line, "[Interface]") || sameWord(line, "[Peer]")) {
            wgSection = true;
        } else if (line.startsWith('#') || line.startsWith(';') || line.isEmpty()) {
            // a comment
        } else if (const qsizetype eq = line.indexOf('='); eq > 0) {
            // Cutting at the first '=' keeps base64 padding in the value: "PublicKey = abc=" gives
            // the key "PublicKey".
            const QByteArrayView key = trimmed(line.first(eq));
            wgKey = wgKey || sameWord(key, "PrivateKey") || sameWord(key, "PublicKey") ||
                    sameWord(key, "Endpoint");
        } else {
            // OpenVPN directives: a word, then its arguments; inline blocks.
            const qsizetype space = line.indexOf(' ');
            // A directive without arguments, such as client or <ca>, has no space and is the whole
            // line.
            const QByteArrayView word = space < 0 ? line : line.first(space);
            ovpn = ovpn || sameWord(word, "client") || sameWord(word, "remote") ||
                   sameWord(word, "dev") || sameWord(word, "<ca>") || sameWord(word, "proto") ||
                   sameWord(word, "<tls-auth>") || sameWord(word, "<tls-crypt>") ||
                   sameWord(word, "<tls-crypt-v2>");
        }
        // True asks forEachLine for the next line; the marks may stand anywhere, so the whole text
        // is scanned.
        return true;
    });
    if (wgSection && wgKey)
        return Kind::WireGuard;
    if (ovpn)
        return Kind::OpenVpn;
    return Kind::Unknown;
}

bool readProfileText(const QString &fileName, QByteArray *text, QString *error)
{
    const QString name = QFileInfo(fileName).fileName();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("The profile %1 cannot be read: %2.").arg(name, file.errorString());
        return false;
    }
    // This refuses a big file before any of it is read. The size may be unknown or grow
    // afterwards, so the read below asks for one byte more than the limit: 65536 bytes pass, 65537
    // do not.
    if (file.size() > kMaxProfileSize) {
        *error = QStringLiteral("The profile %1 is larger than a profile can be.").arg(name);
        return false;
    }
    *text = file.read(kMaxProfileSize + 1);
    if (text->size() > kMaxProfileSize) {
        // What was read may hold keys: nothing of it goes back to the caller.
        wipeBytes(*text);
        *error = QStringLiteral("The profile %1 is larger than a profile can be.").arg(name);
        return false;
    }
    return true;
}

Kind kindOfFile(const QString &fileName, QString *error)
{
    QByteArray text;
    QString why;
    const bool ok = readProfileText(fileName, &text, &why);
    const Kind kind = ok ? kindOf(text) : Kind::Unknown;
    wipeBytes(text);
    if (!ok && error)
        *error = why;
    return kind;
}

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::WireGuard:
        return QStringLiteral("WireGuard");
    case Kind::OpenVpn:
        return QStringLiteral("OpenVPN");
    case Kind::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}
bool readProfileFile(const QString &fileName, Kind kind,
                     const std::function<bool(QByteArrayView, QString *)> &parse, QString *error)
{
    QByteArray text;
    QString why;
    bool ok = readProfileText(fileName, &text, &why);
    // parse runs only on text that was read, and must not keep the view, since the buffer is wiped
    // right after. Its reason in why becomes the end of the full sentence.
    if (ok && !parse(text, &why)) {
        why = QStringLiteral("The %1 profile %2 cannot be used: %3.")
                  .arg(kindName(kind), QFileInfo(fileName).fileName(), why);
        ok = false;
    }
    wipeBytes(text);
    if (!ok && error)
        *error = why;
    return ok;
}
} // namespace Deep::Profile
