/*
 * Fills the gaps in the OpenVPN settings from a provider's profile, then looks inside the key
 * files those settings name. Both functions change the one Settings in place and return nothing:
 * bad input becomes a Problem in its list. useProfile has to run before checkKeyKinds, which reads
 * the key files it may have filled in; the other way round, useProfile would overwrite a key
 * direction that checkKeyKinds had taken from a key file. Where a key is tested with given(), a
 * value set in [DEEPCHECK] stays.
 */
#include "deep/openvpn/settings.h"

#include <QDir>
#include <QFileInfo>

#include "deep/openvpn/packet.h"
#include "deep/openvpn/profile.h"
#include "deep/profile.h"

namespace Deep::OpenVpn {

void useProfile(Settings &s)
{
    QString fileName;
    QStringList others;
    for (const QString &file : std::as_const(s.profiles)) {
        // Files of another kind are skipped in silence here; the first OpenVPN one wins, and the
        // later ones are kept by name only, for the notes.
        if (Profile::kindOfFile(file, nullptr) != Profile::Kind::OpenVpn)
            continue;
        if (fileName.isEmpty())
            fileName = file;
        else
            others << QFileInfo(file).fileName();
    }
    if (fileName.isEmpty()) {
        // profile= that cannot be read, or is of no kind: say so, as for any key.
        if (!s.profile.isEmpty() && !s.profiles.isEmpty()) {
            QString error;
            // Asked again for the first file alone, this time with the reason. A kind that is
            // known but not OpenVPN is no problem: there is simply nothing to take.
            const Profile::Kind kind = Profile::kindOfFile(s.profiles.first(), &error);
            if (kind == Profile::Kind::Unknown)
                s.problems.append(Settings::Problem{QStringLiteral("profile"), s.profile,
                                                    error.isEmpty()
                                                        ? QStringLiteral("neither a WireGuard nor "
                                                                         "an OpenVPN profile")
                                                        : error});
        }
        return;
    }
    OpenVpnProfile p;
    QString error;
    // Nothing has been copied so far, so a profile that fails to parse leaves the settings as they
    // were, plus this problem.
    if (!readOpenVpnFile(fileName, &p, &error)) {
        s.problems.append(Settings::Problem{QStringLiteral("openvpn_profile"),
                                            QFileInfo(fileName).fileName(), error});
        return;
    }
    s.openvpnProfile = fileName;
    s.openvpnProfileNotes = p.notes;
    for (const QString &other : std::as_const(others))
        s.openvpnProfileNotes << QStringLiteral(
                                     "the profile %1: only one OpenVPN profile is tried, "
                                     "%2")
                                     .arg(other, QFileInfo(fileName).fileName());
    // Made absolute, so the paths built from it do not depend on the working directory.
    const QDir profileDir = QFileInfo(fileName).absoluteDir();
    // Files the profile names are found where its client finds them: beside it.
    auto besideProfile = [&](const QString &file) {
        return QFileInfo(file).isAbsolute() ? file : profileDir.filePath(file);
    };
    // The three target keys count as one group. With none of them given, the profile's exact host,
    // protocol and port triples are tried; one given key is enough to switch to the separate host
    // and port lists below.
    if (!s.given(SettingKey::OpenVpnHost) && !s.given(SettingKey::OpenVpnUdp) &&
        !s.given(SettingKey::OpenVpnTcp)) {
        for (const OpenVpnRemote &r : std::as_const(p.remotes)) {
            const Settings::OpenVpnRemote remote{r.host, r.proto, r.port};
            // A remote repeated in the profile would otherwise be tried twice; the order of first
            // appearance is kept.
            if (!s.openvpnRemotes.contains(remote))
                s.openvpnRemotes.append(remote);
        }
        s.openvpnHost = p.remotes.first().host;
    } else {
        // [DEEPCHECK] names the targets; the profile fills what it left out.
        if (!s.given(SettingKey::OpenVpnHost))
            s.openvpnHost = p.remotes.first().host;
        // Ports are gathered over all remotes, whatever their host. Remotes a/udp/1194, b/udp/1194
        // and a/tcp/443 give udp = {1194} and tcp = {443}, with a, the first, as the host.
        QList<quint16> udp, tcp;
        for (const OpenVpnRemote &r : std::as_const(p.remotes)) {
            // A reference to one of the two lists, so the append below reaches it. A protocol
            // other than exactly "udp" counts as TCP.
            QList<quint16> &ports = r.proto == QLatin1String("udp") ? udp : tcp;
            if (!ports.contains(r.port))
                ports.append(r.port);
        }
        if (!s.given(SettingKey::OpenVpnUdp))
            s.openvpnUdp = udp;
        if (!s.given(SettingKey::OpenVpnTcp))
            s.openvpnTcp = tcp;
    }
    // One control channel key excludes the others, so any of the three given in [DEEPCHECK] keeps
    // the profile's key out entirely, even one of another kind.
    if (!s.given(SettingKey::OpenVpnTlsAuth) && !s.given(SettingKey::OpenVpnTlsCrypt) &&
        !s.given(SettingKey::OpenVpnTlsCryptV2) && !p.keyOption.isEmpty()) {
        // For an inline key there is no path: the settings take the option's name, such as
        // "tls-auth", and no file.
        const QString file = p.keyInline ? QString() : besideProfile(p.keyFile);
        if (p.keyInline)
            s.openvpnInlineKey = p.keyOption;
        else if (p.keyOption == QLatin1String("tls-auth"))
            s.openvpnTlsAuth = file;
        else if (p.keyOption == QLatin1String("tls-crypt"))
            s.openvpnTlsCrypt = file;
        else
            s.openvpnTlsCryptV2 = file;
    }
    // Taken even when the key itself comes from [DEEPCHECK], since only the direction's own key is
    // tested.
    if (!s.given(SettingKey::OpenVpnKeyDirection))
        s.openvpnKeyDirection = p.keyDirection;
    // The profile's auth signs tls-auth packets; with tls-crypt it concerns
    // the data channel only.
    if (!s.given(SettingKey::OpenVpnAuth) && !p.auth.isEmpty() &&
        p.keyOption == QLatin1String("tls-auth"))
        s.openvpnAuth = p.auth;
    if (!s.given(SettingKey::OpenVpnCa)) {
        // A CA file named by the profile goes before a CA written inside it; the two are never
        // both set here.
        if (!p.caFile.isEmpty())
            s.openvpnCa = besideProfile(p.caFile);
        else if (!p.caPem.isEmpty())
            s.openvpnCaPem = p.caPem;
    }
    // The client's certificate and key: a PKCS#12 file stands for both, so
    // [DEEPCHECK] naming one kind keeps the profile's other kind out.
    const bool pkcs12Given = s.given(SettingKey::OpenVpnPkcs12);
    // Either PEM half counts. With only openvpn_cert given, the profile's PKCS#12 is left out, but
    // its private key is still taken to go with that certificate.
    const bool pemGiven = s.given(SettingKey::OpenVpnCert) || s.given(SettingKey::OpenVpnKey);
    if (!pkcs12Given && !s.given(SettingKey::OpenVpnCert)) {
        s.openvpnInlineCert = p.certInline;
        if (!p.certFile.isEmpty())
            s.openvpnCert = besideProfile(p.certFile);
    }
    if (!pkcs12Given && !s.given(SettingKey::OpenVpnKey)) {
        s.openvpnInlineClientKey = p.clientKeyInline;
        if (!p.clientKeyFile.isEmpty())
            s.openvpnKey = besideProfile(p.clientKeyFile);
    }
    if (!pkcs12Given && !pemGiven) {
        s.openvpnInlinePkcs12 = p.pkcs12Inline;
        if (!p.pkcs12File.isEmpty())
            s.openvpnPkcs12 = besideProfile(p.pkcs12File);
    }
    // Whether a login is needed is the profile's word alone; [DEEPCHECK] can only replace where
    // the login comes from.
    s.openvpnUserPassNeeded = p.authUserPass;
    if (!s.given(SettingKey::OpenVpnAuthUserPass)) {
        s.openvpnInlineAuthUserPass = p.authUserPassInline;
        if (!p.authUserPassFile.isEmpty())
            s.openvpnAuthUserPass = besideProfile(p.authUserPassFile);
    }
    // These four are copied without asking given(): the profile's demands on the server's
    // certificate and TLS version replace whatever the settings held.
    s.openvpnRemoteCertTls = p.remoteCertTls;
    s.openvpnVerifyX509Name = p.verifyX509Name;
    s.openvpnVerifyX509Type = p.verifyX509Type;
    s.openvpnTlsVersionMin = p.tlsVersionMin;
}

void checkKeyKinds(Settings &s, const QString &programDir)
{
    struct Slot
    {
        SettingKey key;
        // Points into the Settings itself, so writing through it changes the setting.
        QString *file;
        KeyKind needed;
    };
    // tls-auth and tls-crypt take the same kind of file, so a static key given under the wrong one
    // of the two passes here.
    const Slot keySlots[] = {
        {SettingKey::OpenVpnTlsAuth, &s.openvpnTlsAuth, KeyKind::Static},
        {SettingKey::OpenVpnTlsCrypt, &s.openvpnTlsCrypt, KeyKind::Static},
        {SettingKey::OpenVpnTlsCryptV2, &s.openvpnTlsCryptV2, KeyKind::TlsCryptV2Client}};
    for (const Slot &slot : keySlots) {
        if (slot.file->isEmpty())
            continue;
        // Used for reading only; problems below quote the setting as it was written.
        const QString path = besideProgram(*slot.file, programDir);
        QByteArray text;
        // A file that cannot be read, or holds no key at all, is the probe's
        // to report, with the reason.
        if (!readKeyFileText(path, &text, nullptr))
            continue;
        // Asked before keyKindOf, so that a whole profile is handled as a profile and not by the
        // kind of key it may contain.
        if (Profile::kindOf(text) == Profile::Kind::OpenVpn) {
            // The provider's whole profile given for its key: the key goes
            // with the profile's own key direction and digest, which the
            // server's match, unless [DEEPCHECK] names them.
            OpenVpnProfile p;
            QString why;
            const bool ok = parseOpenVpn(text, &p, &why, false);
            // Wiped right after its last use, so that none of the exits below leaves the key text
            // behind.
            wipeBytes(text);
            // Turns the setting's name into the profile's option: "openvpn_tls_crypt_v2" loses the
            // eight characters of "openvpn_" and becomes "tls-crypt-v2", comparable with
            // keyOption.
            const QString option =
                SettingsKeys::name(slot.key).mid(8).replace(QLatin1Char('_'), QLatin1Char('-'));
            QString problem;
            if (!ok)
                problem = QStringLiteral("the file is an OpenVPN profile that cannot be read: %1")
                              .arg(why);
            else if (!p.keyOption.isEmpty() && p.keyOption != option)
                problem =
                    QStringLiteral("the file is an OpenVPN profile that seals the control "
                                   "channel with %1, not %2: name it in openvpn_%3")
                        .arg(p.keyOption, option,
                             QString(p.keyOption).replace(QLatin1Char('-'), QLatin1Char('_')));
            if (!problem.isEmpty()) {
                s.problems.append(
                    Settings::Problem{SettingsKeys::name(slot.key), *slot.file, problem});
                continue;
            }
            // A profile without a key is the probe's to report.
            if (p.keyOption.isEmpty())
                continue;
            // Resolved against the profile's own path, not the program's directory. An inline key
            // leaves the setting on the profile, which then serves as the key file.
            if (!p.keyInline) {
                // Its key file lies where its client finds it: beside it.
                *slot.file = QFileInfo(p.keyFile).isAbsolute()
                                 ? p.keyFile
                                 : QFileInfo(path).absoluteDir().filePath(p.keyFile);
            }
            if (!s.given(SettingKey::OpenVpnKeyDirection))
                s.openvpnKeyDirection = p.keyDirection;
            // OpenVPN signs tls-auth with SHA1 where the profile names no digest.
            if (option == QLatin1String("tls-auth") && !s.given(SettingKey::OpenVpnAuth))
                s.openvpnAuth = p.auth.isEmpty() ? QStringLiteral("SHA1") : p.auth;
            continue;
        }
        const KeyKind kind = keyKindOf(text);
        wipeBytes(text);
        // Unknown is passed over without a problem, as only a kind that was recognised can be
        // called the wrong one.
        if (kind == KeyKind::Unknown || kind == slot.needed)
            continue;
        QString text2;
        // No slot needs a server key, so this one is reported whichever setting names it.
        if (kind == KeyKind::TlsCryptV2Server)
            text2 = QStringLiteral("the file holds a tls-crypt-v2 server key, which stays on the "
                                   "server; the check needs the client's own key (\"BEGIN OpenVPN "
                                   "tls-crypt-v2 client key\"), named in openvpn_tls_crypt_v2");
        else if (kind == KeyKind::TlsCryptV2Client)
            text2 =
                QStringLiteral("the file holds a tls-crypt-v2 client key, but %1 needs a static "
                               "key (\"BEGIN OpenVPN Static key V1\"); name this file in "
                               "openvpn_tls_crypt_v2")
                    .arg(SettingsKeys::name(slot.key));
        else
            text2 =
                QStringLiteral("the file holds a static key (tls-auth or tls-crypt), but "
                               "openvpn_tls_crypt_v2 needs a tls-crypt-v2 client key; name this "
                               "file in openvpn_tls_crypt or openvpn_tls_auth");
        // The setting keeps its file; the problem only names it, and the loop goes on, so several
        // wrong files are all listed.
        s.problems.append(Settings::Problem{SettingsKeys::name(slot.key), *slot.file, text2});
    }
}

} // namespace Deep::OpenVpn
