/*
 * Turns the text of a wg-quick profile into a WireGuardProfile, or into one message that names the
 * line at fault. A single pass over the lines keeps track of the current section and fills a local
 * profile; checks that need the whole text, such as a missing key or endpoint, run after it. The
 * small helpers split lists and read subnets and endpoints, and report failure by returning false,
 * leaving the wording to the parser. The file reader hands the same parser to the shared profile
 * reader as a callback.
 */
#include "deep/wireguard/profile.h"

#include "deep/profile.h"

namespace Deep::WireGuard {

using Profile::forEachLine;
using Profile::sameWord;
using Profile::trimmed;

namespace {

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
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[fd00::1]:51820" splits into "[fd00::1]" and 51820, and the brackets then come off.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    // Read wider than a port so that the range check sees the real number; 65537 cast straight to
    // quint16 would pass as port 1.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535 || h.isEmpty() || h.contains(QLatin1Char(' ')))
        return false;
    *host = h;
    *port = quint16(p);
    return true;
}

} // namespace

bool parseWireGuard(QByteArrayView text, WireGuardProfile *profile, QString *error)
{
    enum class Section { None, Interface, Peer, Other } section = Section::None;
    // Filled here and copied out only at the very end, so a failed parse leaves the caller's
    // profile as it was.
    WireGuardProfile p;
    bool hasPrivate = false, hasPublic = false;
    int interfaceLine = 0;
    QString why;
    // Always returns false, so a caller can record the message and set ok in one expression.
    auto fail = [&](int line, const QString &text) {
        why = QStringLiteral("line %1: %2").arg(line).arg(text);
        return false;
    };
    // A peer can be judged only once its section has ended. This runs at each section header and
    // once more after the last line.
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
            // Must come before section and hasPublic change below, as both still describe the
            // section that is ending.
            if (!(ok = peerDone()))
                return false;
            if (sameWord(line, "[Interface]")) {
                // interfaceLine also serves as the mark that [Interface] was seen; 0 means not
                // yet.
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
                // Settings in an unknown section are ignored, though each must still have the "Key
                // = Value" form.
                section = Section::Other;
            } else {
                return ok = fail(n, QStringLiteral("a section header without its \"]\""));
            }
            return true;
        }
        // The first "=" separates, because a base64 key may itself end in "=" as padding.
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
                    // Appended, so several Address lines add up; a repeated PrivateKey replaces
                    // the earlier one instead.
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
            // Entering this section appended a peer, so last() exists, and the reference holds
            // because nothing is appended until the next header.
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
    // The last section has no header after it to trigger this check. Each check from here on runs
    // only while ok holds, so the first error found is the one reported.
    if (ok)
        ok = peerDone();
    if (ok && !interfaceLine)
        ok = fail(1, QStringLiteral("no [Interface] section"));
    if (ok && !hasPrivate)
        ok = fail(interfaceLine, QStringLiteral("[Interface] without a PrivateKey"));
    if (ok && p.peers.isEmpty())
        ok = fail(interfaceLine, QStringLiteral("no [Peer] section"));
    if (ok) {
        // One endpoint among the peers is enough; peers without one stay in the list with an empty
        // endpointHost.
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
bool readWireGuardFile(const QString &fileName, WireGuardProfile *profile, QString *error)
{
    return Profile::readProfileFile(
        fileName, Profile::Kind::WireGuard,
        [profile](QByteArrayView text, QString *why) { return parseWireGuard(text, profile, why); },
        error);
}
} // namespace Deep::WireGuard
