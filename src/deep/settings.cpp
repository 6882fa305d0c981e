/*
 * Fills a Settings from the settings file and the overrides, one key after another. In read, the
 * value lambda fetches each key and notes that it was given, and the problem lambda records a
 * value that cannot be used; reading then goes on with the next key, so one call reports them all
 * in reading order. Files that the values name are not opened here. listProfiles works on the
 * profile and profiles fields, so it belongs after read, and it finds bare names through
 * besideProgram.
 */
#include "deep/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include "components/inifile.h"
#include "components/resolver.h"
#include "components/settingskeys.h"
#include "deep/digest.h"

namespace Deep {

namespace {

// "1194, 443" -> {1194, 443}; false when any item is not a port.
bool parsePorts(const QString &text, QList<quint16> &ports)
{
    // Ports gather in a local list, so a bad item leaves the caller's list alone: "1194, 70000"
    // returns false and the defaults stay. Repeats are dropped, so "1194, 443, 1194" gives {1194,
    // 443}. Empty text has no items and succeeds with an empty list.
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

// The prefix is compared with case, and an empty one matches as soon as there is any problem.
bool Settings::hasProblem(const QString &keyPrefix) const
{
    for (const Problem &p : problems) {
        if (p.key.startsWith(keyPrefix))
            return true;
    }
    return false;
}

Settings Settings::read(const QString &fileName, QStringList *problemTexts,
                        const QMap<SettingKey, QString> &overrides)
{
    Settings s;
    // One read of the file for all keys; a sentinel tells "missing" from "empty".
    QByteArray contents;
    QFile file(fileName);
    // A file that does not open is not reported: contents stay empty and the overrides still
    // apply. Anything past kMaxProfileFileSize is ignored.
    if (file.open(QIODevice::ReadOnly))
        contents = file.read(kMaxProfileFileSize);
    const QString missing = QStringLiteral("\x01missing");
    // An override is looked up first. A key counts as given even when its value is empty or later
    // refused, so given() tells whether somebody set it, not whether it was accepted.
    auto value = [&](SettingKey key) {
        const QString v = overrides.contains(key) ? overrides.value(key)
                                                  : SettingsKeys::read(key, missing, contents);
        if (v != missing)
            s.givenKeys.append(SettingsKeys::name(key));
        return v;
    };
    auto problem = [&](SettingKey key, const QString &v, const QString &text) {
        const QString name = SettingsKeys::name(key);
        s.problems.append(Problem{name, v, text});
        // Passing all three to one arg call keeps a "%2" inside the user's value as it is; chained
        // calls could replace it.
        if (problemTexts)
            problemTexts->append(QStringLiteral("%1 \"%2\": %3").arg(name, v, text));
    };
    // An address to ping inside a tunnel: IPv4, or empty for the tunnel's own choice.
    auto pingAddress = [&](SettingKey key, const QString &v) {
        // Blank text is a valid choice and gives an empty result without a problem. An IPv6
        // address or a name is a problem and also gives an empty result, so the field never holds
        // anything but IPv4 or nothing.
        QHostAddress a;
        if (v.trimmed().isEmpty())
            return QString();
        if (a.setAddress(v.trimmed()) && a.protocol() == QAbstractSocket::IPv4Protocol)
            return a.toString();
        problem(key, v, QStringLiteral("not an IPv4 address"));
        return QString();
    };

    const QString enabled = value(SettingKey::Enabled);
    if (enabled != missing) {
        const QString v = enabled.trimmed().toLower();
        // Any other word, or an empty value, means off and is not reported as a problem.
        s.enabled = v == QLatin1String("1") || v == QLatin1String("yes") ||
                    v == QLatin1String("true") || v == QLatin1String("on");
    }
    if (const QString v = value(SettingKey::Host); v != missing)
        s.host = v;
    if (const QString v = value(SettingKey::Host6); v != missing && !v.trimmed().isEmpty()) {
        QString literal;
        bool linkLocal = false;
        if (Resolver::isIPv6Literal(v, &literal, &linkLocal)) {
            if (linkLocal)
                problem(SettingKey::Host6, v,
                        QStringLiteral("a link-local address only means something on one link "
                                       "of this PC: give the server's global IPv6 address"));
            else
                s.host6 = literal;
        } else if (Resolver::isDottedIPv4(v.trimmed())) {
            problem(SettingKey::Host6, v,
                    QStringLiteral("an IPv4 address: give an IPv6 address or a name"));
        } else {
            s.host6 = v.trimmed();
        }
    }
    if (const QString v = value(SettingKey::EchoPort); v != missing && !v.isEmpty()) {
        bool ok = false;
        // With 0, 65536 or text that is no number, the default of 1194 stays and a problem is
        // recorded; an empty value keeps the default silently.
        const uint port = v.toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            s.echoPort = quint16(port);
        else
            problem(SettingKey::EchoPort, v, QStringLiteral("not a port number (1 to 65535)"));
    }
    // Kept untrimmed; the probe list trims this and openvpnHost itself when it tests for empty.
    if (const QString v = value(SettingKey::IpsecHost); v != missing)
        s.ipsecHost = v;
    if (const QString v = value(SettingKey::OpenVpnHost); v != missing)
        s.openvpnHost = v;
    // The test for missing comes first, so parsePorts never sees the sentinel. On success it
    // replaces the default ports, and an empty value leaves none.
    if (const QString v = value(SettingKey::OpenVpnUdp);
        v != missing && !parsePorts(v, s.openvpnUdp))
        problem(SettingKey::OpenVpnUdp, v,
                QStringLiteral("not a list of port numbers, such as 1194, 443"));
    if (const QString v = value(SettingKey::OpenVpnTcp);
        v != missing && !parsePorts(v, s.openvpnTcp))
        problem(SettingKey::OpenVpnTcp, v,
                QStringLiteral("not a list of port numbers, such as 1194, 443"));
    if (const QString v = value(SettingKey::OpenVpnTlsAuth); v != missing)
        s.openvpnTlsAuth = v;
    if (const QString v = value(SettingKey::OpenVpnTlsCrypt); v != missing)
        s.openvpnTlsCrypt = v;
    if (const QString v = value(SettingKey::OpenVpnTlsCryptV2); v != missing)
        s.openvpnTlsCryptV2 = v;
    if (const QString v = value(SettingKey::Profile); v != missing)
        s.profile = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnKeyDirection); v != missing) {
        if (v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("1"))
            s.openvpnKeyDirection = v;
        else
            problem(SettingKey::OpenVpnKeyDirection, v,
                    QStringLiteral("the key direction is 0, 1 or empty"));
    }
    if (const QString v = value(SettingKey::OpenVpnAuth); v != missing && !v.isEmpty()) {
        QString why;
        // The name from the digest found is stored, not the text typed, so later code meets one
        // spelling.
        if (Digest d; digestByName(v, &d, &why))
            s.openvpnAuth = QString::fromLatin1(d.name);
        else
            problem(SettingKey::OpenVpnAuth, v, authProblem(why));
    }
    // This path and the credential paths below are only trimmed here: a bare name is not yet
    // resolved, and nobody checks that the file exists.
    if (const QString v = value(SettingKey::OpenVpnCa); v != missing)
        s.openvpnCa = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnCert); v != missing)
        s.openvpnCert = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnKey); v != missing)
        s.openvpnKey = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnPkcs12); v != missing)
        s.openvpnPkcs12 = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnAuthUserPass); v != missing)
        s.openvpnAuthUserPass = v.trimmed();
    if (const QString v = value(SettingKey::OpenVpnPing); v != missing)
        s.openvpnPing = pingAddress(SettingKey::OpenVpnPing, v);
    if (const QString v = value(SettingKey::WireGuardConfig); v != missing)
        s.wireguardConfig = v.trimmed();
    if (const QString v = value(SettingKey::WireGuardPing); v != missing)
        s.wireguardPing = pingAddress(SettingKey::WireGuardPing, v);
    if (const QString v = value(SettingKey::TlsPin); v != missing && !v.trimmed().isEmpty()) {
        for (const QString &item : v.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString pin = item.trimmed();
            // "sha256//" is 8 characters long, so the base64 starts at index 8. A decoding error
            // yields an empty array, which fails the test for 32 bytes, the length of a SHA-256
            // hash. Each pin is judged alone, so a bad one does not drop the good ones beside it.
            const QByteArray hash = QByteArray::fromBase64(
                pin.mid(8).toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (pin.startsWith(QLatin1String("sha256//")) && hash.size() == 32)
                s.tlsPins.append(pin);
            else
                problem(SettingKey::TlsPin, pin,
                        QStringLiteral("not sha256// and the base64 of 32 bytes"));
        }
    }
    if (const QString v = value(SettingKey::TlsCa); v != missing)
        s.tlsCa = v.trimmed();
    if (const QString v = value(SettingKey::Tls); v != missing && !v.trimmed().isEmpty()) {
        if (v.trimmed().toLower() == QLatin1String("system"))
            s.tlsSystem = true;
        else
            problem(SettingKey::Tls, v, QStringLiteral("the only value is \"system\""));
    }
    return s;
}

void Settings::listProfiles(const QString &programDir)
{
    if (!profile.isEmpty()) {
        // The absolute path makes the duplicate test below independent of how profile was written,
        // but that test compares text: it only matches entries already stored as the same absolute
        // path.
        const QString file = QFileInfo(besideProgram(profile, programDir)).absoluteFilePath();
        // After the command line's: a profile named for this run comes first.
        if (!profiles.contains(file))
            profiles.append(file);
    }
}

QString besideProgram(const QString &file, const QString &programDir)
{
    // A name equal to its own last part has no folder in it: "client.ovpn" goes beside the
    // program, while "keys/client.ovpn" is returned unchanged. An empty name would count as bare
    // too, which is why listProfiles tests for that first.
    if (QFileInfo(file).fileName() == file && !programDir.isEmpty())
        return QDir(programDir).filePath(file);
    return file;
}

} // namespace Deep
