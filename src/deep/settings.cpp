#include "deep/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include "components/inifile.h"
#include "components/resolver.h"
#include "deep/digest.h"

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
        if (Digest d; digestByName(v, &d, &why))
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

void Settings::listProfiles(const QString &programDir)
{
    if (!profile.isEmpty()) {
        const QString file = QFileInfo(besideProgram(profile, programDir)).absoluteFilePath();
        // After the command line's: a profile named for this run comes first.
        if (!profiles.contains(file))
            profiles.append(file);
    }
}

QString besideProgram(const QString &file, const QString &programDir)
{
    if (QFileInfo(file).fileName() == file && !programDir.isEmpty())
        return QDir(programDir).filePath(file);
    return file;
}

} // namespace Deep
