#include "deep/settings.h"

#include <QFile>

#include "components/inifile.h"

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

Settings Settings::read(const QString &fileName, QStringList *problems)
{
    Settings s;
    // One read of the file for all keys; a sentinel tells "missing" from "empty".
    QByteArray contents;
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
        contents = file.read(kMaxProfileFileSize);
    const QString missing = QStringLiteral("\x01missing");
    auto value = [&](const char *key) {
        return ReadProfileStringFromBytes(kSection, QString::fromLatin1(key), missing, contents);
    };
    auto problem = [&](const QString &text) {
        if (problems)
            problems->append(text);
    };

    const QString enabled = value("enabled");
    if (enabled != missing) {
        const QString v = enabled.trimmed().toLower();
        s.enabled = v == QLatin1String("1") || v == QLatin1String("yes") ||
                    v == QLatin1String("true") || v == QLatin1String("on");
    }
    if (const QString v = value("host"); v != missing)
        s.host = v;
    if (const QString v = value("echo_port"); v != missing && !v.isEmpty()) {
        bool ok = false;
        const uint port = v.toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            s.echoPort = quint16(port);
        else
            problem(
                QStringLiteral("echo_port \"%1\" is not a port; using %2").arg(v).arg(s.echoPort));
    }
    if (const QString v = value("ipsec_host"); v != missing)
        s.ipsecHost = v;
    if (const QString v = value("openvpn_host"); v != missing)
        s.openvpnHost = v;
    if (const QString v = value("openvpn_udp"); v != missing && !parsePorts(v, s.openvpnUdp))
        problem(QStringLiteral("openvpn_udp \"%1\" is not a list of ports").arg(v));
    if (const QString v = value("openvpn_tcp"); v != missing && !parsePorts(v, s.openvpnTcp))
        problem(QStringLiteral("openvpn_tcp \"%1\" is not a list of ports").arg(v));
    if (const QString v = value("openvpn_tls_auth"); v != missing)
        s.openvpnTlsAuth = v;
    if (const QString v = value("openvpn_tls_crypt"); v != missing)
        s.openvpnTlsCrypt = v;
    if (const QString v = value("openvpn_key_direction"); v != missing) {
        if (v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("1"))
            s.openvpnKeyDirection = v;
        else
            problem(QStringLiteral("openvpn_key_direction \"%1\" is not 0, 1 or empty").arg(v));
    }
    if (const QString v = value("openvpn_auth"); v != missing && !v.isEmpty()) {
        const QString up = v.toUpper().remove(QLatin1Char('-'));
        if (up == QLatin1String("SHA1") || up == QLatin1String("SHA256"))
            s.openvpnAuth = up;
        else
            problem(QStringLiteral("openvpn_auth \"%1\" is not SHA1 or SHA256").arg(v));
    }
    if (const QString v = value("tls_pin"); v != missing && !v.trimmed().isEmpty()) {
        for (const QString &item : v.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString pin = item.trimmed();
            const QByteArray hash = QByteArray::fromBase64(
                pin.mid(8).toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (pin.startsWith(QLatin1String("sha256//")) && hash.size() == 32)
                s.tlsPins.append(pin);
            else
                problem(QStringLiteral("tls_pin \"%1\" is not sha256// and the base64 of 32 bytes")
                            .arg(pin));
        }
    }
    if (const QString v = value("tls_ca"); v != missing)
        s.tlsCa = v.trimmed();
    if (const QString v = value("tls"); v != missing && !v.trimmed().isEmpty()) {
        if (v.trimmed().toLower() == QLatin1String("system"))
            s.tlsSystem = true;
        else
            problem(QStringLiteral("tls \"%1\" is not \"system\"").arg(v));
    }
    return s;
}

} // namespace Deep
