#include "deep/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include "components/inifile.h"
#include "components/resolver.h"
#include "deep/openvpn.h"
#include "deep/ovpnprofile.h"
#include "deep/profile.h"

namespace Deep {

namespace {

const QString kSection = QStringLiteral("DEEPCHECK");

// "1194, 443" -> {1194, 443}; false when any item is not a port.
bool parsePorts(const QString &text, QList<quint16> &ports)
{
    QList<quint16> parsed;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        bool ok = false;
        const uint port = item.trimmed().toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            return false;
        if (!parsed.contains(quint16(port)))
            parsed.append(quint16(port));
    }
    ports = parsed;
    return true;
}

} // namespace

QString authProblem(const QString &why)
{
    return QStringLiteral("%1; tls-auth needs the digest the server's \"auth\" names, such as "
                          "SHA1, SHA256 or SHA512")
        .arg(why);
}

bool Settings::hasProblem(const QString &keyPrefix) const
{
    for (const Problem &p : problems) {
        if (p.key.startsWith(keyPrefix))
            return true;
    }
    return false;
}

Settings Settings::read(const QString &fileName, QStringList *problemTexts)
{
    Settings s;
    // One read of the file for all keys; a sentinel tells "missing" from "empty".
    QByteArray contents;
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
        contents = file.read(kMaxProfileFileSize);
    const QString missing = QStringLiteral("\x01missing");
    auto value = [&](const char *key) {
        const QString v =
            ReadProfileStringFromBytes(kSection, QString::fromLatin1(key), missing, contents);
        if (v != missing)
            s.givenKeys.append(QString::fromLatin1(key));
        return v;
    };
    auto problem = [&](const char *key, const QString &v, const QString &text) {
        s.problems.append(Problem{QString::fromLatin1(key), v, text});
        if (problemTexts)
            problemTexts->append(QStringLiteral("%1 \"%2\": %3").arg(QLatin1String(key), v, text));
    };

    const QString enabled = value("enabled");
    if (enabled != missing) {
        const QString v = enabled.trimmed().toLower();
        s.enabled = v == QLatin1String("1") || v == QLatin1String("yes") ||
                    v == QLatin1String("true") || v == QLatin1String("on");
    }
    if (const QString v = value("host"); v != missing)
        s.host = v;
    if (const QString v = value("host6"); v != missing && !v.trimmed().isEmpty()) {
        QString literal;
        bool linkLocal = false;
        if (Resolver::isIPv6Literal(v, &literal, &linkLocal)) {
            if (linkLocal)
                problem("host6", v,
                        QStringLiteral("a link-local address only means something on one link "
                                       "of this PC: give the server's global IPv6 address"));
            else
                s.host6 = literal;
        } else if (Resolver::isDottedIPv4(v.trimmed())) {
            problem("host6", v, QStringLiteral("an IPv4 address: give an IPv6 address or a name"));
        } else {
            s.host6 = v.trimmed();
        }
    }
    if (const QString v = value("echo_port"); v != missing && !v.isEmpty()) {
        bool ok = false;
        const uint port = v.toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            s.echoPort = quint16(port);
        else
            problem("echo_port", v, QStringLiteral("not a port number (1 to 65535)"));
    }
    if (const QString v = value("ipsec_host"); v != missing)
        s.ipsecHost = v;
    if (const QString v = value("openvpn_host"); v != missing)
        s.openvpnHost = v;
    if (const QString v = value("openvpn_udp"); v != missing && !parsePorts(v, s.openvpnUdp))
        problem("openvpn_udp", v, QStringLiteral("not a list of port numbers, such as 1194, 443"));
    if (const QString v = value("openvpn_tcp"); v != missing && !parsePorts(v, s.openvpnTcp))
        problem("openvpn_tcp", v, QStringLiteral("not a list of port numbers, such as 1194, 443"));
    if (const QString v = value("openvpn_tls_auth"); v != missing)
        s.openvpnTlsAuth = v;
    if (const QString v = value("openvpn_tls_crypt"); v != missing)
        s.openvpnTlsCrypt = v;
    if (const QString v = value("openvpn_tls_crypt_v2"); v != missing)
        s.openvpnTlsCryptV2 = v;
    if (const QString v = value("profile"); v != missing)
        s.profile = v.trimmed();
    if (const QString v = value("openvpn_key_direction"); v != missing) {
        if (v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("1"))
            s.openvpnKeyDirection = v;
        else
            problem("openvpn_key_direction", v,
                    QStringLiteral("the key direction is 0, 1 or empty"));
    }
    if (const QString v = value("openvpn_auth"); v != missing && !v.isEmpty()) {
        QString why;
        if (OpenVpn::Digest d; OpenVpn::digestByName(v, &d, &why))
            s.openvpnAuth = QString::fromLatin1(d.name);
        else
            problem("openvpn_auth", v, authProblem(why));
    }
    if (const QString v = value("openvpn_ca"); v != missing)
        s.openvpnCa = v.trimmed();
    if (const QString v = value("wireguard_config"); v != missing)
        s.wireguardConfig = v.trimmed();
    if (const QString v = value("wireguard_ping"); v != missing && !v.trimmed().isEmpty()) {
        QHostAddress a;
        if (a.setAddress(v.trimmed()) && a.protocol() == QAbstractSocket::IPv4Protocol)
            s.wireguardPing = a.toString();
        else
            problem("wireguard_ping", v, QStringLiteral("not an IPv4 address"));
    }
    if (const QString v = value("tls_pin"); v != missing && !v.trimmed().isEmpty()) {
        for (const QString &item : v.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString pin = item.trimmed();
            const QByteArray hash = QByteArray::fromBase64(
                pin.mid(8).toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (pin.startsWith(QLatin1String("sha256//")) && hash.size() == 32)
                s.tlsPins.append(pin);
            else
                problem("tls_pin", pin,
                        QStringLiteral("not sha256// and the base64 of 32 bytes"));
        }
    }
    if (const QString v = value("tls_ca"); v != missing)
        s.tlsCa = v.trimmed();
    if (const QString v = value("tls"); v != missing && !v.trimmed().isEmpty()) {
        if (v.trimmed().toLower() == QLatin1String("system"))
            s.tlsSystem = true;
        else
            problem("tls", v, QStringLiteral("the only value is \"system\""));
    }
    return s;
}

void Settings::checkKeyKinds(const QString &programDir)
{
    using OpenVpn::KeyKind;
    struct Slot
    {
        const char *key;
        QString *file;
        KeyKind needed;
    };
    const Slot keySlots[] = {
        {"openvpn_tls_auth", &openvpnTlsAuth, KeyKind::Static},
        {"openvpn_tls_crypt", &openvpnTlsCrypt, KeyKind::Static},
        {"openvpn_tls_crypt_v2", &openvpnTlsCryptV2, KeyKind::TlsCryptV2Client}};
    for (const Slot &slot : keySlots) {
        if (slot.file->isEmpty())
            continue;
        QString path = *slot.file;
        if (QFileInfo(path).fileName() == path && !programDir.isEmpty())
            path = QDir(programDir).filePath(path);
        QByteArray text;
        // A file that cannot be read, or holds no key at all, is the probe's
        // to report, with the reason.
        if (!OpenVpn::readKeyFileText(path, &text, nullptr))
            continue;
        const KeyKind kind = OpenVpn::keyKindOf(text);
        wipeBytes(text);
        if (kind == KeyKind::Unknown || kind == slot.needed)
            continue;
        QString text2;
        if (kind == KeyKind::TlsCryptV2Server)
            text2 = QStringLiteral("the file holds a tls-crypt-v2 server key, which stays on the "
                                   "server; the check needs the client's own key (\"BEGIN OpenVPN "
                                   "tls-crypt-v2 client key\"), named in openvpn_tls_crypt_v2");
        else if (kind == KeyKind::TlsCryptV2Client)
            text2 =
                QStringLiteral("the file holds a tls-crypt-v2 client key, but %1 needs a static "
                               "key (\"BEGIN OpenVPN Static key V1\"); name this file in "
                               "openvpn_tls_crypt_v2")
                    .arg(QLatin1String(slot.key));
        else
            text2 =
                QStringLiteral("the file holds a static key (tls-auth or tls-crypt), but "
                               "openvpn_tls_crypt_v2 needs a tls-crypt-v2 client key; name this "
                               "file in openvpn_tls_crypt or openvpn_tls_auth");
        problems.append(Problem{QString::fromLatin1(slot.key), *slot.file, text2});
    }
}

void Settings::useProfiles(const QString &programDir)
{
    if (!profile.isEmpty()) {
        QString file = profile;
        // A bare file name is the one the provider ships beside the program.
        if (QFileInfo(file).fileName() == file && !programDir.isEmpty())
            file = QDir(programDir).filePath(file);
        file = QFileInfo(file).absoluteFilePath();
        // After the command line's: a profile named for this run comes first.
        if (!profiles.contains(file))
            profiles.append(file);
    }
    QString fileName;
    QStringList others;
    for (const QString &file : std::as_const(profiles)) {
        if (Profile::kindOfFile(file, nullptr) != Profile::Kind::OpenVpn)
            continue;
        if (fileName.isEmpty())
            fileName = file;
        else
            others << QFileInfo(file).fileName();
    }
    if (fileName.isEmpty()) {
        // profile= that cannot be read, or is of no kind: say so, as for any key.
        if (!profile.isEmpty() && !profiles.isEmpty()) {
            QString error;
            const Profile::Kind kind = Profile::kindOfFile(profiles.first(), &error);
            if (kind == Profile::Kind::Unknown)
                problems.append(Problem{QStringLiteral("profile"), profile,
                                        error.isEmpty() ? QStringLiteral("neither a WireGuard nor "
                                                                         "an OpenVPN profile")
                                                        : error});
        }
        return;
    }
    Profile::OpenVpnProfile p;
    QString error;
    if (!Profile::readOpenVpnFile(fileName, &p, &error)) {
        problems.append(
            Problem{QStringLiteral("openvpn_profile"), QFileInfo(fileName).fileName(), error});
        return;
    }
    openvpnProfile = fileName;
    openvpnProfileNotes = p.notes;
    for (const QString &other : std::as_const(others))
        openvpnProfileNotes << QStringLiteral("the profile %1: only one OpenVPN profile is tried, "
                                              "%2")
                                   .arg(other, QFileInfo(fileName).fileName());
    auto given = [&](const char *key) { return givenKeys.contains(QLatin1String(key)); };
    const QDir profileDir = QFileInfo(fileName).absoluteDir();
    // Files the profile names are found where its client finds them: beside it.
    auto besideProfile = [&](const QString &file) {
        return QFileInfo(file).isAbsolute() ? file : profileDir.filePath(file);
    };
    if (!given("openvpn_host") && !given("openvpn_udp") && !given("openvpn_tcp")) {
        for (const Profile::OpenVpnRemote &r : std::as_const(p.remotes)) {
            const OpenVpnRemote remote{r.host, r.proto, r.port};
            if (!openvpnRemotes.contains(remote))
                openvpnRemotes.append(remote);
        }
        openvpnHost = p.remotes.first().host;
    } else {
        // [DEEPCHECK] names the targets; the profile fills what it left out.
        if (!given("openvpn_host"))
            openvpnHost = p.remotes.first().host;
        QList<quint16> udp, tcp;
        for (const Profile::OpenVpnRemote &r : std::as_const(p.remotes)) {
            QList<quint16> &ports = r.proto == QLatin1String("udp") ? udp : tcp;
            if (!ports.contains(r.port))
                ports.append(r.port);
        }
        if (!given("openvpn_udp"))
            openvpnUdp = udp;
        if (!given("openvpn_tcp"))
            openvpnTcp = tcp;
    }
    if (!given("openvpn_tls_auth") && !given("openvpn_tls_crypt") &&
        !given("openvpn_tls_crypt_v2") && !p.keyOption.isEmpty()) {
        const QString file = p.keyInline ? QString() : besideProfile(p.keyFile);
        if (p.keyInline)
            openvpnInlineKey = p.keyOption;
        else if (p.keyOption == QLatin1String("tls-auth"))
            openvpnTlsAuth = file;
        else if (p.keyOption == QLatin1String("tls-crypt"))
            openvpnTlsCrypt = file;
        else
            openvpnTlsCryptV2 = file;
    }
    if (!given("openvpn_key_direction"))
        openvpnKeyDirection = p.keyDirection;
    // The profile's auth signs tls-auth packets; with tls-crypt it concerns
    // the data channel only.
    if (!given("openvpn_auth") && !p.auth.isEmpty() && p.keyOption == QLatin1String("tls-auth"))
        openvpnAuth = p.auth;
    if (!given("openvpn_ca")) {
        if (!p.caFile.isEmpty())
            openvpnCa = besideProfile(p.caFile);
        else if (!p.caPem.isEmpty())
            openvpnCaPem = p.caPem;
    }
    openvpnRemoteCertTls = p.remoteCertTls;
    openvpnVerifyX509Name = p.verifyX509Name;
    openvpnVerifyX509Type = p.verifyX509Type;
    openvpnTlsVersionMin = p.tlsVersionMin;
}

} // namespace Deep
