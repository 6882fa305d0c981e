#pragma once

#include <span>

#include <QByteArray>
#include <QString>

// Every key the programs read from their settings file. The table behind it
// gives each key's section, name, meaning and what holds when it is missing;
// the readers name a key only through it, so no key is read without a row.
// The manual's list of keys is made from the table when the programs are
// built, and a test holds the README's tables to it.
enum class SettingKey {
    // [GENERAL]: the check-up
    VServerName,
    VServerNameIp,
    ApplicationName,
    NtpHost,
    // [DEEPCHECK]: the deep check
    Enabled,
    Host,
    EchoPort,
    Host6,
    IpsecHost,
    OpenVpnHost,
    OpenVpnUdp,
    OpenVpnTcp,
    OpenVpnTlsAuth,
    OpenVpnTlsCrypt,
    OpenVpnTlsCryptV2,
    OpenVpnKeyDirection,
    OpenVpnAuth,
    OpenVpnCa,
    OpenVpnCert,
    OpenVpnKey,
    OpenVpnPkcs12,
    OpenVpnAuthUserPass,
    OpenVpnPing,
    Profile,
    WireGuardConfig,
    WireGuardPing,
    TlsPin,
    TlsCa,
    Tls,
    Count // not a key: how many there are
};

namespace SettingsKeys {

// One row of the table. The texts are for people: `backquotes` mark names
// and values as typed, which the manual sets in bold and the README as code.
struct Entry
{
    SettingKey key;
    const char *section;     // without the brackets: "GENERAL"
    const char *name;        // as the sample file spells it (read without regard to case)
    const char *meaning;     // what the key sets, a phrase that starts in lower case
    const char *whenMissing; // the default, or "none" and what follows from it
};

// Every key, in the order of the enumeration: the sections one after the
// other, and within each the order the manual lists them in.
std::span<const Entry> all();

const Entry &entry(SettingKey key);

// The key's name and section, as the file spells them.
QString name(SettingKey key);
QString section(SettingKey key);

// The key's value in the settings file fileName, by the rules of
// ReadPrivateProfileString; defaultValue when the file, the section or the
// key is missing.
QString read(SettingKey key, const QString &defaultValue, const QString &fileName);

// The same on the file's contents, already read.
QString read(SettingKey key, const QString &defaultValue, const QByteArray &contents);

} // namespace SettingsKeys
