/*
 * Ties each setting key to its section, its name and its two descriptive texts in one constant
 * table, and reads values through it. A key's enumeration value is its row index, so finding a row
 * needs no search. The compiler checks that match, which means the enumeration and the table have
 * to change together. Both read functions take the section and name from the row and leave the
 * parsing to the INI reader.
 */
#include "components/settingskeys.h"

#include <iterator>

#include "components/inifile.h"

namespace SettingsKeys {

namespace {

// Without a TLS pin, CA or trust store the TLS check has nothing to hold the
// server's certificate to.
constexpr const char *kWithoutTls =
    "none (with none of `tls_pin`, `tls_ca` and `tls`, the TLS check does not run)";

// The words below are the ones the manual and the README show.
constexpr Entry kTable[] = {
    {SettingKey::VServerName, "GENERAL", "vservername",
     "host name of the check-up server: looked up, pinged and probed", "`localhost`"},
    {SettingKey::VServerNameIp, "GENERAL", "vservername_ip",
     "its IPv4 address, used when the name does not resolve", "`127.0.0.1`"},
    {SettingKey::ApplicationName, "GENERAL", "ApplicationName",
     "the service's name, shown in the third verdict and the result lines", "`VPN Service`"},
    {SettingKey::NtpHost, "GENERAL", "ntphost",
     "the time server the check-up asks, which the window's NTP Host field starts with",
     "`pool.ntp.org`"},

    {SettingKey::Enabled, "DEEPCHECK", "enabled",
     "`1` (or `yes`, `true`, `on`): the window runs the deep check after each check-up", "`0`"},
    {SettingKey::Host, "DEEPCHECK", "host", "target of the loss and size probes",
     "the check-up server (its fallback address when the name does not resolve)"},
    {SettingKey::EchoPort, "DEEPCHECK", "echo_port",
     "the responder's UDP port for the loss and size probes", "`1194`"},
    {SettingKey::Host6, "DEEPCHECK", "host6",
     "the check-up server's IPv6 address (or a name) for the IPv6 echoes; never a link-local "
     "address",
     "the IPv6 address of the server's name; where it has none, no IPv6 rows"},
    {SettingKey::IpsecHost, "DEEPCHECK", "ipsec_host",
     "the IPsec gateway whose IKEv2 answer is tried", "none, so the IPsec handshake is not tried"},
    {SettingKey::OpenVpnHost, "DEEPCHECK", "openvpn_host",
     "the OpenVPN server whose handshake is tried",
     "none, so the OpenVPN handshake is not tried (unless a profile names its servers)"},
    {SettingKey::OpenVpnUdp, "DEEPCHECK", "openvpn_udp",
     "the OpenVPN server's UDP ports, such as `1194, 443`", "`1194`"},
    {SettingKey::OpenVpnTcp, "DEEPCHECK", "openvpn_tcp", "the OpenVPN server's TCP ports",
     "`1194, 443`"},
    {SettingKey::OpenVpnTlsAuth, "DEEPCHECK", "openvpn_tls_auth",
     "the provider's tls-auth key file (a static key; beside the program, or a path), or its "
     "whole `.ovpn` profile: then the key is the profile's own (inline, or the file it names "
     "beside it), with the profile's `key-direction` and `auth` where `[DEEPCHECK]` names none",
     "none"},
    {SettingKey::OpenVpnTlsCrypt, "DEEPCHECK", "openvpn_tls_crypt",
     "the provider's tls-crypt key file (a static key; beside the program, or a path), or its "
     "whole `.ovpn` profile, taken as for `openvpn_tls_auth`",
     "none"},
    {SettingKey::OpenVpnTlsCryptV2, "DEEPCHECK", "openvpn_tls_crypt_v2",
     "the client's own tls-crypt-v2 key file (\"BEGIN OpenVPN tls-crypt-v2 client key\"; beside "
     "the program, or a path)",
     "none"},
    {SettingKey::OpenVpnKeyDirection, "DEEPCHECK", "openvpn_key_direction",
     "the key direction of the tls-auth key: `0`, `1` or empty", "empty"},
    {SettingKey::OpenVpnAuth, "DEEPCHECK", "openvpn_auth",
     "the digest that signs tls-auth packets, as the server's `auth` names it (`SHA1`, "
     "`SHA256`, `SHA512`, ...)",
     "`SHA1`"},
    {SettingKey::OpenVpnCa, "DEEPCHECK", "openvpn_ca",
     "the provider's CA (a PEM file beside the program, or a path): the OpenVPN server's "
     "certificate is checked against it",
     "none, so the server's certificate is `unchecked`"},
    {SettingKey::OpenVpnCert, "DEEPCHECK", "openvpn_cert",
     "the client's own certificate, with its chain (a PEM file beside the program, or a path), "
     "for the OpenVPN connection",
     "the profile's `cert` or `<cert>`; without one, no client certificate"},
    {SettingKey::OpenVpnKey, "DEEPCHECK", "openvpn_key",
     "the private key of `openvpn_cert` (a PEM file without a passphrase; beside the program, "
     "or a path)",
     "the profile's `key` or `<key>`"},
    {SettingKey::OpenVpnPkcs12, "DEEPCHECK", "openvpn_pkcs12",
     "the client's certificate and key in one PKCS#12 file without a password (beside the "
     "program, or a path), in place of `openvpn_cert` and `openvpn_key`",
     "the profile's `pkcs12` or `<pkcs12>`"},
    {SettingKey::OpenVpnAuthUserPass, "DEEPCHECK", "openvpn_auth_user_pass",
     "the file with the OpenVPN login: the user name on its first line, the password on its "
     "second (beside the program, or a path); `vpncheckup-cli --auth-user-pass` overrides it",
     "the file of the profile's `auth-user-pass`; without one, no login"},
    {SettingKey::OpenVpnPing, "DEEPCHECK", "openvpn_ping",
     "the IPv4 address inside the tunnel that the OpenVPN test pings",
     "the gateway the OpenVPN server pushes"},
    {SettingKey::Profile, "DEEPCHECK", "profile",
     "the provider's client profile, OpenVPN `.ovpn` or WireGuard `.conf`, told apart by content "
     "(beside the program, or a path); `[DEEPCHECK]` keys override what it says",
     "none"},
    {SettingKey::WireGuardConfig, "DEEPCHECK", "wireguard_config",
     "a WireGuard profile, wg-quick format (beside the program, or a path)",
     "none, so no WireGuard test"},
    {SettingKey::WireGuardPing, "DEEPCHECK", "wireguard_ping",
     "the IPv4 address inside the tunnel that the WireGuard test pings",
     "the profile's first DNS address, else its peer's first AllowedIPs host"},
    {SettingKey::TlsPin, "DEEPCHECK", "tls_pin",
     "pins of the server's public key for the TLS check, `sha256//BASE64` as curl writes them; "
     "several separated by `;`",
     kWithoutTls},
    {SettingKey::TlsCa, "DEEPCHECK", "tls_ca",
     "the CA the TLS check holds the server's certificate to (a PEM file beside the program, or "
     "a path)",
     kWithoutTls},
    {SettingKey::Tls, "DEEPCHECK", "tls",
     "`system`: the TLS check holds the server's certificate to this PC's trust store",
     kWithoutTls},
};

// One row per key, each at its key's place: entry() looks a key up by index.
constexpr bool everyKeyInPlace()
{
    // Count stands last in the enumeration, so its value is the number of keys: the last key, Tls,
    // is 28 and Count is 29, against 29 rows. A key added without a row, or a row without a key,
    // makes the two differ.
    if (std::size(kTable) != std::size_t(SettingKey::Count))
        return false;
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        // Catches what the size cannot show, such as two rows swapped or one key entered twice.
        // Host is 5 and EchoPort is 6; with their rows exchanged the size is still right, but row
        // 5 holds key 6 and the test fails.
        if (std::size_t(kTable[i].key) != i)
            return false;
    }
    return true;
}
// A mismatch stops the build, so nothing has to be checked at run time. To add a key, put it
// before Count and give it a row at the same position; inserting in the middle is fine as long as
// both lists shift alike.
static_assert(everyKeyInPlace(), "every SettingKey has its row, in the enumeration's order");

} // namespace

// The span looks straight into the constant table, which lives as long as the program, so callers
// may keep it. An index into it is the numeric value of the key in that row.
std::span<const Entry> all()
{
    return kTable;
}

// The reference stays valid for the whole run. The index is not checked: Count is no key, and
// passing it would read one row past the end. As an example, NtpHost is 3 and row 3 holds
// "ntphost" in "GENERAL".
const Entry &entry(SettingKey key)
{
    return kTable[std::size_t(key)];
}

// The names in the table are plain ASCII, so the Latin-1 conversion is exact. A new name has to
// keep to that, or its UTF-8 bytes would be taken for separate characters.
QString name(SettingKey key)
{
    return QString::fromLatin1(entry(key).name);
}

QString section(SettingKey key)
{
    return QString::fromLatin1(entry(key).section);
}

// The fallback is the caller's defaultValue; the row's whenMissing text plays no part here. That
// text is prose with backquotes, such as "`1194`" for EchoPort, so changing it alters the
// description and not what a program falls back to.
QString read(SettingKey key, const QString &defaultValue, const QString &fileName)
{
    // All four arguments are strings, so exchanging two of them would still compile; the order is
    // section, key, default, file. For EchoPort this asks for "echo_port" in "DEEPCHECK". The
    // value comes back as text, and turning it into a number or a list is left to the caller.
    return ReadPrivateProfileString(section(key), name(key), defaultValue, fileName);
}

// Only the type of the last argument tells this overload from the one above: a QByteArray is taken
// as contents and a QString as a file name. A path held in a QByteArray would therefore be
// searched as if it were settings text. Reading several keys from one buffer also gives values
// from the same state of the file.
QString read(SettingKey key, const QString &defaultValue, const QByteArray &contents)
{
    return ReadProfileStringFromBytes(section(key), name(key), defaultValue, contents);
}

} // namespace SettingsKeys
