#include "deep/profile.h"

#include <QFile>
#include <QFileInfo>

namespace Deep::Profile {

namespace {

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

// Splits a comma list into trimmed items (no copies).
QList<QByteArrayView> items(QByteArrayView value)
{
    QList<QByteArrayView> out;
    while (true) {
        const qsizetype comma = value.indexOf(',');
        const QByteArrayView item = trimmed(comma < 0 ? value : value.first(comma));
        if (!item.isEmpty())
            out.append(item);
        if (comma < 0)
            return out;
        value = value.sliced(comma + 1);
    }
}

// "10.0.0.2/32" or "10.0.0.2" (then a host). IPv6 entries are skipped by the
// caller: the check-up speaks IPv4.
bool parseSubnet(QByteArrayView item, Subnet *subnet)
{
    const QString text = QString::fromLatin1(item);
    if (text.contains(QLatin1Char('/'))) {
        const auto parsed = QHostAddress::parseSubnet(text);
        if (parsed.first.isNull())
            return false;
        *subnet = parsed;
        return true;
    }
    QHostAddress a;
    if (!a.setAddress(text))
        return false;
    *subnet = {a, a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    return true;
}

bool parseEndpoint(QByteArrayView value, QString *host, quint16 *port)
{
    const QString text = QString::fromLatin1(value);
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535 || h.isEmpty() || h.contains(QLatin1Char(' ')))
        return false;
    *host = h;
    *port = quint16(p);
    return true;
}

} // namespace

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
            const QByteArrayView key = trimmed(line.first(eq));
            wgKey = wgKey || sameWord(key, "PrivateKey") || sameWord(key, "PublicKey") ||
                    sameWord(key, "Endpoint");
        } else {
            // OpenVPN directives: a word, then its arguments; inline blocks.
            const qsizetype space = line.indexOf(' ');
            const QByteArrayView word = space < 0 ? line : line.first(space);
            ovpn = ovpn || sameWord(word, "client") || sameWord(word, "remote") ||
                   sameWord(word, "dev") || sameWord(word, "<ca>") || sameWord(word, "proto") ||
                   sameWord(word, "<tls-auth>") || sameWord(word, "<tls-crypt>") ||
                   sameWord(word, "<tls-crypt-v2>");
        }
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
    if (file.size() > kMaxProfileSize) {
        *error = QStringLiteral("The profile %1 is larger than a profile can be.").arg(name);
        return false;
    }
    *text = file.read(kMaxProfileSize + 1);
    if (text->size() > kMaxProfileSize) {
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

bool parseWireGuard(QByteArrayView text, WireGuardProfile *profile, QString *error)
{
    enum class Section { None, Interface, Peer, Other } section = Section::None;
    WireGuardProfile p;
    bool hasPrivate = false, hasPublic = false;
    int interfaceLine = 0;
    QString why;
    auto fail = [&](int line, const QString &text) {
        why = QStringLiteral("line %1: %2").arg(line).arg(text);
        return false;
    };
    auto peerDone = [&]() {
        if (section == Section::Peer && !hasPublic)
            return fail(p.peers.last().line, QStringLiteral("[Peer] without a PublicKey"));
        return true;
    };
    bool ok = true;
    forEachLine(text, [&](int n, QByteArrayView raw) {
        QByteArrayView line = raw;
        if (const qsizetype hash = line.indexOf('#'); hash >= 0)
            line = line.first(hash);
        line = trimmed(line);
        if (line.isEmpty())
            return true;
        if (line.startsWith('[')) {
            if (!(ok = peerDone()))
                return false;
            if (sameWord(line, "[Interface]")) {
                if (interfaceLine)
                    return ok = fail(n, QStringLiteral("a second [Interface]"));
                section = Section::Interface;
                interfaceLine = n;
            } else if (sameWord(line, "[Peer]")) {
                section = Section::Peer;
                p.peers.append(WireGuardPeer{});
                p.peers.last().line = n;
                hasPublic = false;
            } else if (line.endsWith(']')) {
                section = Section::Other;
            } else {
                return ok = fail(n, QStringLiteral("a section header without its \"]\""));
            }
            return true;
        }
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            return ok = fail(n, QStringLiteral("not \"Key = Value\""));
        const QByteArrayView key = trimmed(line.first(eq));
        const QByteArrayView value = trimmed(line.sliced(eq + 1));
        // Not even the setting's name is quoted: a key pasted on a line of its
        // own would be taken for one.
        if (section == Section::None)
            return ok = fail(n, QStringLiteral("a setting outside [Interface] and [Peer]"));
        QString reason;
        if (section == Section::Interface) {
            if (sameWord(key, "PrivateKey")) {
                if (!WireGuard::decodeKey(value, &p.privateKey, &reason))
                    return ok = fail(n, QStringLiteral("PrivateKey is %1").arg(reason));
                hasPrivate = true;
            } else if (sameWord(key, "Address")) {
                for (QByteArrayView item : items(value)) {
                    Subnet s;
                    if (!parseSubnet(item, &s))
                        return ok = fail(n, QStringLiteral("Address is not a list of addresses"));
                    p.addresses.append(s);
                }
            } else if (sameWord(key, "DNS")) {
                // Search domains may stand beside the servers: only addresses count.
                for (QByteArrayView item : items(value)) {
                    QHostAddress a;
                    if (a.setAddress(QString::fromLatin1(item)))
                        p.dns.append(a);
                }
            }
            return true;
        }
        if (section == Section::Peer) {
            WireGuardPeer &peer = p.peers.last();
            if (sameWord(key, "PublicKey")) {
                if (!WireGuard::decodePublicKey(value, &peer.publicKey, &reason))
                    return ok = fail(n, QStringLiteral("PublicKey is %1").arg(reason));
                hasPublic = true;
            } else if (sameWord(key, "PresharedKey")) {
                if (!WireGuard::decodeKey(value, &peer.preshared, &reason))
                    return ok = fail(n, QStringLiteral("PresharedKey is %1").arg(reason));
                peer.hasPreshared = true;
            } else if (sameWord(key, "Endpoint")) {
                if (!parseEndpoint(value, &peer.endpointHost, &peer.endpointPort))
                    return ok = fail(n, QStringLiteral("Endpoint is not host:port"));
            } else if (sameWord(key, "AllowedIPs")) {
                for (QByteArrayView item : items(value)) {
                    Subnet s;
                    if (!parseSubnet(item, &s))
                        return ok = fail(n, QStringLiteral("AllowedIPs is not a list of subnets"));
                    peer.allowedIps.append(s);
                }
            }
        }
        return true;
    });
    if (ok)
        ok = peerDone();
    if (ok && !interfaceLine)
        ok = fail(1, QStringLiteral("no [Interface] section"));
    if (ok && !hasPrivate)
        ok = fail(interfaceLine, QStringLiteral("[Interface] without a PrivateKey"));
    if (ok && p.peers.isEmpty())
        ok = fail(interfaceLine, QStringLiteral("no [Peer] section"));
    if (ok) {
        bool anyEndpoint = false;
        for (const WireGuardPeer &peer : std::as_const(p.peers))
            anyEndpoint = anyEndpoint || !peer.endpointHost.isEmpty();
        if (!anyEndpoint)
            ok = fail(p.peers.first().line, QStringLiteral("no [Peer] has an Endpoint"));
    }
    if (!ok) {
        if (error)
            *error = why;
        return false;
    }
    *profile = p;
    return true;
}

bool readProfileFile(const QString &fileName, Kind kind,
                     const std::function<bool(QByteArrayView, QString *)> &parse, QString *error)
{
    QByteArray text;
    QString why;
    bool ok = readProfileText(fileName, &text, &why);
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

bool readWireGuardFile(const QString &fileName, WireGuardProfile *profile, QString *error)
{
    return readProfileFile(
        fileName, Kind::WireGuard,
        [profile](QByteArrayView text, QString *why) { return parseWireGuard(text, profile, why); },
        error);
}

} // namespace Deep::Profile
