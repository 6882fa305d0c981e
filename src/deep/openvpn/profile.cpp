/*
 * Turns the text of an OpenVPN client profile into an OpenVpnProfile in one pass over its lines,
 * followed by checks that need the whole text. Each line is split into views by words(), and its
 * option either sets a field, is ignored as harmless, adds a note, or fails the parse with a line
 * number. The body of an inline block is skipped during the pass and looked up afterwards with
 * inlineBlock(). Remotes are collected as pending entries, because port and proto lines may follow
 * them, and are completed at the end. The caller's profile is written only when everything has
 * succeeded.
 */
#include "deep/openvpn/profile.h"

#include <optional>

#include "deep/openvpn/packet.h"
#include "deep/profile.h"

namespace Deep::OpenVpn {

namespace {

// Used for a remote when neither its own line nor a port or rport line gives a number.
constexpr quint16 kDefaultPort = 1194;
// More arguments than any option the check reads takes: the rest is ignored.
constexpr int kMaxTokens = 8;

// Client options that change nothing the check does: the tunnel, the data
// channel's own settings, routes, scripts, logging, retries.
const char *const kHarmless[] = {
    "client",
    "tls-client",
    "pull",
    "dev",
    "dev-type",
    "dev-node",
    "nobind",
    "bind",
    "lport",
    "persist-key",
    "persist-tun",
    "persist-remote-ip",
    "persist-local-ip",
    "resolv-retry",
    "remote-random",
    "remote-random-hostname",
    "connect-retry",
    "connect-retry-max",
    "connect-timeout",
    "server-poll-timeout",
    "float",
    "verb",
    "mute",
    "mute-replay-warnings",
    "status",
    "log",
    "log-append",
    "cipher",
    "ncp-ciphers",
    "data-ciphers",
    "data-ciphers-fallback",
    "ncp-disable",
    "comp-lzo",
    "compress",
    "allow-compression",
    "auth-nocache",
    "auth-retry",
    "auth-token",
    "keepalive",
    "ping",
    "ping-restart",
    "ping-exit",
    "ping-timer-rem",
    "inactive",
    "explicit-exit-notify",
    "sndbuf",
    "rcvbuf",
    "fast-io",
    "tun-mtu",
    "tun-mtu-extra",
    "link-mtu",
    "mssfix",
    "fragment",
    "mtu-disc",
    "mtu-test",
    "tun-ipv6",
    "topology",
    "route",
    "route-ipv6",
    "route-gateway",
    "route-delay",
    "route-method",
    "route-metric",
    "route-nopull",
    "redirect-gateway",
    "redirect-private",
    "dhcp-option",
    "block-outside-dns",
    "block-ipv6",
    "register-dns",
    "ip-win32",
    "setenv",
    "setenv-safe",
    "push-peer-info",
    "script-security",
    "up",
    "down",
    "route-up",
    "route-pre-down",
    "ipchange",
    "up-delay",
    "down-pre",
    "up-restart",
    "user",
    "group",
    "chroot",
    "daemon",
    "writepid",
    "management",
    "management-hold",
    "management-query-passwords",
    "reneg-sec",
    "reneg-bytes",
    "reneg-pkts",
    "hand-window",
    "tls-timeout",
    "tran-window",
    "replay-window",
    "mute-replay-warnings",
    "ignore-unknown-option",
    "pull-filter",
    "windows-driver",
    "disable-dco",
    "machine-readable-output",
    "key-method",
    "auth-token-user",
    "static-challenge",
    "ifconfig-nowarn",
    "opt-verify",
    "single-session",
    "tls-exit",
    "allow-pull-fqdn",
    "allow-recursive-routing",
    "ecdh-curve",
    "extra-certs",
    "pkcs11-providers",
    "pkcs11-id",
    "cryptoapicert",
    "management-external-key",
    "management-external-cert",
    "askpass",
    "auth-user-pass-optional",
};

// Options the check knows change what the server sees or accepts on the
// control channel, but cannot apply: their lines are named in a note.
struct Unhonoured
{
    // Compared with option names and with the tags of inline blocks, so one entry serves both
    // spellings.
    const char *option;
    const char *why;
};
// Reached only for names that no earlier branch of the parser takes. An entry whose name is also
// in kHarmless would never give a note for its option line, and one also in kSilentBlocks none for
// its block.
const Unhonoured kUnhonoured[] = {
    {"tls-cipher", "its TLS 1.2 cipher list is not applied"},
    {"tls-ciphersuites", "its TLS 1.3 cipher list is not applied"},
    {"tls-groups", "its key exchange groups are not applied"},
    {"tls-cert-profile", "its certificate profile is not applied"},
    {"tls-version-max", "its highest TLS version is not applied"},
    {"ns-cert-type", "the old certificate type check is not made"},
    {"remote-cert-ku", "the key usage check is not made"},
    {"remote-cert-eku", "the extended key usage check is not made"},
    {"tls-remote", "the old name check is not made"},
    {"http-proxy", "the check goes to the server directly, not through the proxy"},
    {"socks-proxy", "the check goes to the server directly, not through the proxy"},
    {"secret", "a static-key tunnel without TLS is not checked"},
    {"tls-crypt-v2-force-cookie", "it is not applied"},
    {"peer-fingerprint", "the server's certificate is not checked against it"},
    {"verify-hash", "the server's certificate is not checked against it"},
    {"capath", "a CA folder is not read"},
    {"crl-verify", "the revocation list is not read"},
};

// Inline blocks the check skips without a word.
const char *const kSilentBlocks[] = {"extra-certs", "http-proxy-user-pass", "dh", "crl-verify"};

// Said of a key a single <connection> block names for itself.
const QString kConnectionKey = QStringLiteral("the key of one connection block is not applied: "
                                              "the check seals every remote with the profile's "
                                              "own key");

// An exact, case-sensitive comparison by length and bytes, so "udp4" does not match "udp". The
// list carries no terminator, and n must be its true size, which callers take from std::size.
bool isOneOf(QByteArrayView word, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (word == QByteArrayView(list[i]))
            return true;
    }
    return false;
}

// Splits a line into words: blanks separate, quotes group, a word starting
// with '#' or ';' ends the line. No copies: views into the line.
QList<QByteArrayView> words(QByteArrayView line)
{
    // The views point into the caller's text and hold only as long as that text does. For the
    // line: remote "my host" 443 # home, the result is the three words remote, my host and 443.
    QList<QByteArrayView> out;
    qsizetype i = 0;
    while (i < line.size() && out.size() < kMaxTokens) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // The comment signs are tested only where a word begins, so a '#' in the middle of a word,
        // as in ab#cd, stays part of it.
        if (i >= line.size() || line[i] == '#' || line[i] == ';')
            break;
        if (line[i] == '"' || line[i] == '\'') {
            const char quote = line[i];
            const qsizetype end = line.indexOf(quote, i + 1);
            // A quote that is never closed takes the rest of the line as its word. Then i becomes
            // size + 1, which the loop conditions accept as the end because they compare with
            // less-than.
            const qsizetype stop = end < 0 ? line.size() : end;
            out.append(line.sliced(i + 1, stop - i - 1));
            i = stop + 1;
            continue;
        }
        // A quote met inside an unquoted word is an ordinary character: only one at the start of a
        // word groups.
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        out.append(line.sliced(start, i - start));
    }
    return out;
}

// An option's name may be quoted in a note only when it looks like one and
// not like a key's line or a password pasted out of place: lowercase words
// joined by dashes, a digit or two.
bool nameable(QByteArrayView word)
{
    // The test for a dash also proves the word is not empty, so word[0] may be read after it. A
    // single word without a dash is refused even if it is a real option, and its note then gives
    // the line number alone.
    if (word.size() > 32 || !word.contains('-') || !(word[0] >= 'a' && word[0] <= 'z'))
        return false;
    int digits = 0;
    for (char c : word) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (!(c >= 'a' && c <= 'z') && c != '-')
            return false;
    }
    // "route-ipv6" passes with one digit, while "ab-123" has three and is refused.
    return digits <= 2;
}

// Leaves *port untouched on failure. Since 0 is refused, a stored port of 0 can mean "not given"
// in the rest of the parser.
bool parsePort(QByteArrayView word, quint16 *port)
{
    bool ok = false;
    // Parsed as a wider number first, so that 65536 is refused by the range test instead of
    // wrapping to 0 when narrowed to quint16.
    const uint p = QByteArray(word.data(), word.size()).toUInt(&ok);
    if (!ok || p == 0 || p > 65535)
        return false;
    *port = quint16(p);
    return true;
}

// "udp", "tcp-client", "udp4", "tcp6-client" -> "udp" / "tcp"; empty when not a proto.
QString protoOf(QByteArrayView word)
{
    // The address family in the name is dropped: "udp6" and "udp4" both come back as "udp", and
    // the client suffix of TCP is dropped the same way. The match is case-sensitive.
    static const char *const kUdp[] = {"udp", "udp4", "udp6"};
    static const char *const kTcp[] = {"tcp",        "tcp4",        "tcp6",
                                       "tcp-client", "tcp4-client", "tcp6-client"};
    if (isOneOf(word, kUdp, std::size(kUdp)))
        return QStringLiteral("udp");
    if (isOneOf(word, kTcp, std::size(kTcp)))
        return QStringLiteral("tcp");
    return {};
}

} // namespace

// Returns the first complete block with this tag. The tags must stand alone on their lines, though
// blanks around them are allowed. The result points into text, not into tag, so tag may be a
// temporary while text must outlive the result. A missing block, one without its end and one with
// no body all give an empty view, and callers cannot tell them apart.
QByteArrayView inlineBlock(QByteArrayView text, QByteArrayView tag)
{
    QByteArrayView result;
    bool inside = false;
    qsizetype start = 0, at = 0;
    // The bound is inclusive because a text ending in a newline leaves at equal to its size; that
    // last empty line is still a valid slice, and the missing newline then ends the loop.
    while (at <= text.size()) {
        const qsizetype nl = text.indexOf('\n', at);
        const qsizetype end = nl < 0 ? text.size() : nl;
        QByteArrayView line = text.sliced(at, end - at).trimmed();
        // The size is compared first, so the slice that follows cannot run past the line: the tag
        // plus its two angle brackets.
        if (!inside && line.size() == tag.size() + 2 && line.startsWith('<') &&
            line.endsWith('>') && line.sliced(1, tag.size()) == tag) {
            inside = true;
            start = nl < 0 ? text.size() : nl + 1;
        } else if (inside && line.size() == tag.size() + 3 && line.startsWith("</") &&
                   line.endsWith('>') && line.sliced(2, tag.size()) == tag) {
            // The body ends where the closing tag's line starts, so its last newline is kept. In
            // "<ca>\nAB\n</ca>" start is 5 and at is 8, which gives the three bytes "AB\n".
            return text.sliced(start, at - start);
        }
        if (nl < 0)
            break;
        at = nl + 1;
    }
    return result;
}

bool parseOpenVpn(QByteArrayView text, OpenVpnProfile *profile, QString *error, bool needServer)
{
    // Everything is gathered in this local copy, so a return on an error leaves the caller's
    // profile as it was, even if fields here are half set.
    OpenVpnProfile p;
    struct PendingRemote
    {
        int line;
        QString host;
        QString proto;
        // 0 when the remote line names no port, just as proto is then empty. Both are resolved
        // after the last line has been read.
        quint16 port;
    };
    QList<PendingRemote> remotes;
    QString defaultProto = QStringLiteral("udp");
    quint16 defaultPort = kDefaultPort;
    // A <connection> block is a remote with its own proto and port. It starts
    // from the proto and port the profile set above it, as OpenVPN's client
    // copies them; lines inside then change only this block.
    struct Connection
    {
        int line = 0;
        // A line of 0 marks a block whose remote line has not been seen yet. Real lines count from
        // 1, so the closing tag can test for it.
        PendingRemote remote{0, {}, {}, 0};
    };
    std::optional<Connection> connection;
    QList<PendingRemote> connectionRemotes;
    int keyLine = 0, authLine = 0;
    // Where each credential was last named, for the error of an [inline]
    // without its block and the note of a PKCS#12 file's CA.
    int certLine = 0, clientKeyLine = 0, pkcs12Line = 0, authUserPassLine = 0;
    QString why;
    // Returns false so that callers can write "return fail(...)" and report and leave in one step.
    // error may be null. The helpers below pass the same false on, and their callers must stop on
    // it.
    auto fail = [&](int line, const QString &what) {
        why = QStringLiteral("line %1: %2").arg(line).arg(what);
        if (error)
            *error = why;
        return false;
    };
    auto setKey = [&](int line, const QString &option) {
        if (!p.keyOption.isEmpty() && p.keyOption != option)
            return fail(line, QStringLiteral("%1 beside %2 on line %3; a server uses one of them")
                                  .arg(option, p.keyOption)
                                  .arg(keyLine));
        p.keyOption = option;
        keyLine = line;
        return true;
    };
    // Option and text are filled in by one two-argument call, so a percent sign in the option is
    // not taken for a placeholder of the text.
    auto note = [&](int line, QByteArrayView option, const QString &what) {
        p.notes.append(
            QStringLiteral("line %1 (%2): %3").arg(line).arg(QString::fromLatin1(option), what));
    };
    // Overwrites all of *r, leaving port 0 and an empty proto for what the line omits. The
    // positions are fixed: server, port, protocol, so a protocol can be given only after a port.
    auto readRemote = [&](int line, const QList<QByteArrayView> &w, PendingRemote *r) {
        const qsizetype args = w.size() - 1;
        if (args < 1)
            return fail(line, QStringLiteral("remote without a server"));
        *r = PendingRemote{line, QString::fromLatin1(w[1]), {}, 0};
        if (args >= 2 && !parsePort(w[2], &r->port))
            return fail(line, QStringLiteral("remote with a port that is not a number "
                                             "from 1 to 65535"));
        if (args >= 3 && (r->proto = protoOf(w[3])).isEmpty())
            return fail(line, QStringLiteral("remote with a protocol that is neither UDP "
                                             "nor TCP"));
        return true;
    };
    // On failure *proto is left empty, even when it is the profile's default, so the caller has to
    // give up the parse and not go on.
    auto readProto = [&](int line, const QList<QByteArrayView> &w, QString *proto) {
        if (w.size() < 2 || (*proto = protoOf(w[1])).isEmpty())
            return fail(line, QStringLiteral("proto is neither UDP nor TCP"));
        return true;
    };
    auto readPort = [&](int line, const QList<QByteArrayView> &w, QByteArrayView option,
                        quint16 *port) {
        if (w.size() < 2 || !parsePort(w[1], port))
            return fail(line, QStringLiteral("%1 is not a number from 1 to 65535")
                                  .arg(QString::fromLatin1(option)));
        return true;
    };

    // Holds the tag's name and not just a flag, because only the closing tag of the same name ends
    // the block; other tag-like lines within it are skipped.
    QByteArray block; // the inline block we are in; its lines are skipped
    int blockLine = 0;
    int number = 0;
    bool ok = true;
    QByteArrayView rest = text;
    while (ok && !rest.isEmpty()) {
        // Counts every line of the text, blank lines, comments and block bodies included, so the
        // numbers in errors and notes match what an editor shows.
        ++number;
        const qsizetype nl = rest.indexOf('\n');
        // Trimming also removes the carriage return of files with Windows line ends, which the
        // exact tag comparisons below depend on.
        const QByteArrayView line = (nl < 0 ? rest : rest.first(nl)).trimmed();
        rest = nl < 0 ? QByteArrayView() : rest.sliced(nl + 1);
        if (!block.isEmpty()) {
            // Inside a block: only its end matters; its lines may be secret.
            if (line.startsWith("</") && line.endsWith('>') &&
                line.sliced(2, line.size() - 3) == QByteArrayView(block))
                block.clear();
            continue;
        }
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        // This has to come before the general test for '<', which refuses any closing tag as out
        // of place. Unlike other blocks, <connection> never sets block, so its lines are parsed as
        // options.
        if (connection && line == "</connection>") {
            if (connection->remote.line == 0)
                return fail(connection->line,
                            QStringLiteral("a <connection> block without a remote line"));
            connectionRemotes.append(connection->remote);
            connection.reset();
            continue;
        }
        if (line.startsWith('<')) {
            if (!line.endsWith('>') || line.startsWith("</"))
                return fail(number, QStringLiteral("a block tag out of place"));
            const QByteArrayView tag = line.sliced(1, line.size() - 2);
            if (tag == "connection") {
                if (connection)
                    return fail(number, QStringLiteral("a <connection> block inside another"));
                // The defaults are copied at this moment: with "port 443" above the block and
                // "port 1195" below it, the block keeps 443.
                connection = Connection{number, PendingRemote{0, {}, defaultProto, defaultPort}};
                continue;
            }
            // Set for every other tag, known or not, before anything else is decided, so that the
            // body is skipped and never parsed as options.
            block = tag.toByteArray();
            blockLine = number;
            if (connection && (tag == "tls-auth" || tag == "tls-crypt" || tag == "tls-crypt-v2")) {
                note(number, "<" + tag.toByteArray() + ">", kConnectionKey);
            } else if (tag == "ca") {
                // The one block copied out of the text. Whichever of the inline block and a ca
                // line with a file comes later clears the other, so at most one of caPem and
                // caFile is set.
                p.caPem = inlineBlock(text, "ca").toByteArray();
                p.caFile.clear();
            } else if (tag == "tls-auth" || tag == "tls-crypt" || tag == "tls-crypt-v2") {
                // A conflict of key options ends the loop through ok instead of returning here.
                // The fields set after it do no harm, as p is then thrown away.
                ok = setKey(number, QString::fromLatin1(tag));
                p.keyInline = true;
                p.keyFile.clear();
            } else if (tag == "cert") {
                p.certInline = true;
                p.certFile.clear();
                certLine = number;
            } else if (tag == "key") {
                p.clientKeyInline = true;
                p.clientKeyFile.clear();
                clientKeyLine = number;
            } else if (tag == "pkcs12") {
                p.pkcs12Inline = true;
                p.pkcs12File.clear();
                pkcs12Line = number;
            } else if (tag == "auth-user-pass") {
                p.authUserPass = true;
                p.authUserPassInline = true;
                p.authUserPassFile.clear();
                // Kept for each credential so that the check after the loop can name the line if
                // the block turns out to be missing or empty.
                authUserPassLine = number;
            } else if (!isOneOf(tag, kSilentBlocks, std::size(kSilentBlocks))) {
                QString what = QStringLiteral("a block the check does not know; the check goes "
                                              "without it");
                bool known = false;
                for (const Unhonoured &u : kUnhonoured) {
                    if (tag == QByteArrayView(u.option)) {
                        what = QString::fromLatin1(u.why);
                        known = true;
                    }
                }
                if (known || nameable(tag))
                    note(number, "<" + tag.toByteArray() + ">", what);
                else
                    p.notes.append(QStringLiteral("line %1: %2").arg(number).arg(what));
            }
            continue;
        }
        // The words are views into the profile's text, so the line's secrets are not copied by
        // splitting it.
        QList<QByteArrayView> w = words(line);
        if (w.isEmpty())
            continue;
        QByteArrayView option = w.first();
        // The command-line spelling is accepted too: "--remote" is read as "remote".
        if (option.startsWith("--"))
            option = option.sliced(2);
        // The number of words after the option. Every use of w[1] or w[2] below is guarded by it,
        // or by the size of w, because a short line has no such element.
        const int args = int(w.size()) - 1;
        // The branches that test connection must stay ahead of the plain ones with the same names,
        // or a line inside a block would change the whole profile.
        if (connection && option == "remote") {
            // The block's remote, its port and proto if it names them; a
            // later remote in the same block takes its place, as in OpenVPN.
            PendingRemote r{0, {}, {}, 0};
            if (!readRemote(number, w, &r))
                return false;
            PendingRemote &c = connection->remote;
            c.line = number;
            c.host = r.host;
            // Only what the line names replaces the block's values. In a block opened under "proto
            // tcp" and "port 443", "remote a 1195" gives port 1195 and still tcp.
            if (r.port)
                c.port = r.port;
            if (!r.proto.isEmpty())
                c.proto = r.proto;
        } else if (connection && option == "proto") {
            if (!readProto(number, w, &connection->remote.proto))
                return false;
        } else if (connection && (option == "port" || option == "rport")) {
            if (!readPort(number, w, option, &connection->remote.port))
                return false;
        } else if (connection && (option == "tls-auth" || option == "tls-crypt" ||
                                  option == "tls-crypt-v2" || option == "key-direction")) {
            note(number, option, kConnectionKey);
        } else if (option == "remote") {
            PendingRemote r{0, {}, {}, 0};
            if (!readRemote(number, w, &r))
                return false;
            // Stored unresolved: with "remote a" first and "port 443" further down, the remote
            // still gets 443 at the end.
            remotes.append(r);
        } else if (option == "proto") {
            if (!readProto(number, w, &defaultProto))
                return false;
        } else if (option == "port" || option == "rport") {
            if (!readPort(number, w, option, &defaultPort))
                return false;
        } else if (option == "ca") {
            if (args < 1)
                return fail(number, QStringLiteral("ca without a file"));
            // "ca [inline]" changes nothing here, since the <ca> block itself fills caPem wherever
            // it stands.
            if (w[1] != "[inline]") {
                p.caFile = QString::fromLocal8Bit(w[1]);
                p.caPem.clear();
            }
        } else if (option == "tls-auth" || option == "tls-crypt" || option == "tls-crypt-v2") {
            if (args < 1)
                return fail(
                    number,
                    QStringLiteral("%1 without a key file").arg(QString::fromLatin1(option)));
            // Checked before the key's fields are touched, and it also moves keyLine here, the
            // line a missing inline block is later reported on.
            if (!setKey(number, QString::fromLatin1(option)))
                return false;
            p.keyInline = w[1] == "[inline]";
            p.keyFile = p.keyInline ? QString() : QString::fromLocal8Bit(w[1]);
            if (option == "tls-auth" && args >= 2) {
                if (w[2] != "0" && w[2] != "1")
                    return fail(number, QStringLiteral("tls-auth with a key direction that is "
                                                       "neither 0 nor 1"));
                // Shares its field with key-direction, so the later of the two lines counts. A
                // tls-auth line without a direction leaves an earlier one in place.
                p.keyDirection = QString::fromLatin1(w[2]);
            }
        } else if (option == "cert" || option == "key" || option == "pkcs12") {
            if (args < 1)
                return fail(number,
                            QStringLiteral("%1 without a file").arg(QString::fromLatin1(option)));
            // Flag and file are set together, so a later line fully replaces an earlier one: the
            // file name is empty whenever the flag is true.
            const bool isInline = w[1] == "[inline]";
            const QString file = isInline ? QString() : QString::fromLocal8Bit(w[1]);
            if (option == "cert") {
                p.certInline = isInline;
                p.certFile = file;
                certLine = number;
            } else if (option == "key") {
                p.clientKeyInline = isInline;
                p.clientKeyFile = file;
                clientKeyLine = number;
            } else {
                p.pkcs12Inline = isInline;
                p.pkcs12File = file;
                pkcs12Line = number;
            }
        } else if (option == "auth-user-pass") {
            // Without a file (or with "username-only") its client asks on a
            // terminal; the check never does.
            p.authUserPass = true;
            // With no argument, or with "username-only", the flag stays false and the file empty,
            // while authUserPass still records that a login is wanted.
            p.authUserPassInline = args >= 1 && w[1] == "[inline]";
            p.authUserPassFile = args >= 1 && !p.authUserPassInline && w[1] != "username-only"
                                     ? QString::fromLocal8Bit(w[1])
                                     : QString();
            authUserPassLine = number;
        } else if (option == "key-direction") {
            if (args < 1 || (w[1] != "0" && w[1] != "1"))
                return fail(number, QStringLiteral("key-direction is neither 0 nor 1"));
            p.keyDirection = QString::fromLatin1(w[1]);
        } else if (option == "auth") {
            if (args < 1)
                return fail(number, QStringLiteral("auth without a digest"));
            // Kept as written for now. It can be checked only after the loop, when it is known
            // whether tls-auth is the key option.
            p.auth = QString::fromLatin1(w[1]);
            authLine = number;
        } else if (option == "tls-version-min") {
            if (args < 1 || (w[1] != "1.0" && w[1] != "1.1" && w[1] != "1.2" && w[1] != "1.3"))
                return fail(number, QStringLiteral("tls-version-min is not a TLS version from "
                                                   "1.0 to 1.3"));
            p.tlsVersionMin = QString::fromLatin1(w[1]);
        } else if (option == "remote-cert-tls") {
            if (args >= 1 && w[1] == "server")
                p.remoteCertTls = true;
            else
                note(number, option, QStringLiteral("only \"remote-cert-tls server\" is checked"));
        } else if (option == "verify-x509-name") {
            if (args < 1)
                return fail(number, QStringLiteral("verify-x509-name without a name"));
            // The type is optional, and without it the name is compared as a whole subject. The
            // name is decoded as UTF-8, since it may hold letters beyond ASCII.
            const QByteArrayView type = args >= 2 ? w[2] : QByteArrayView("subject");
            if (type != "subject" && type != "name" && type != "name-prefix")
                return fail(number, QStringLiteral("verify-x509-name with a type that is not "
                                                   "subject, name or name-prefix"));
            p.verifyX509Name = QString::fromUtf8(w[1]);
            p.verifyX509Type = QString::fromLatin1(type);
        } else if (isOneOf(option, kHarmless, std::size(kHarmless))) {
            // The tunnel's own business: nothing the check does changes.
        } else {
            QString what = QStringLiteral("an option the check does not know; the check goes "
                                          "without it");
            bool known = false;
            for (const Unhonoured &u : kUnhonoured) {
                if (option == QByteArrayView(u.option)) {
                    what = QString::fromLatin1(u.why);
                    known = true;
                }
            }
            // An unknown option that does not look like a name is noted by line number alone,
            // because its first word could be part of a key or a password.
            if (known || nameable(option))
                note(number, option, what);
            else
                p.notes.append(QStringLiteral("line %1: %2").arg(number).arg(what));
        }
        if (!ok)
            return false;
    }
    if (!ok)
        return false;
    auto done = [](bool result) { return result; };
    // The text ended while a block was still open. The error names the line of the opening tag,
    // since the end of the file would not show which block is meant.
    if (!block.isEmpty())
        return done(fail(blockLine,
                         QStringLiteral("<%1> without its end").arg(QString::fromLatin1(block))));
    if (connection)
        return done(fail(connection->line, QStringLiteral("<connection> without its end")));
    if (!connectionRemotes.isEmpty()) {
        // A client with <connection> blocks goes only to theirs.
        for (const PendingRemote &r : std::as_const(remotes))
            note(r.line, "remote",
                 QStringLiteral("a client with <connection> blocks does not use a remote outside "
                                "them; it is not tried"));
        // Plain remotes are dropped as a whole, each with its own note, and the blocks keep the
        // order of their closing tags.
        remotes = connectionRemotes;
    }
    if (remotes.isEmpty() && needServer)
        return done(fail(qMax(number, 1), QStringLiteral("no remote line: the profile names no "
                                                         "server")));
    // Done after the loop because the block may stand below the line that refers to it. keyInline
    // is set only together with keyOption, so the tag looked up is never empty.
    if (p.keyInline && inlineBlock(text, p.keyOption.toLatin1()).isEmpty())
        return done(
            fail(keyLine, QStringLiteral("%1 [inline] without its <%1> block").arg(p.keyOption)));
    const struct
    {
        bool isInline;
        int line;
        const char *option;
    } credentials[] = {{p.certInline, certLine, "cert"},
                       {p.clientKeyInline, clientKeyLine, "key"},
                       {p.pkcs12Inline, pkcs12Line, "pkcs12"},
                       {p.authUserPassInline, authUserPassLine, "auth-user-pass"}};
    // The first credential in this order whose block is missing or empty is the one reported. A
    // name replaced later by a file has its flag cleared and is not checked.
    for (const auto &c : credentials) {
        if (c.isInline && inlineBlock(text, c.option).isEmpty())
            return done(fail(
                c.line,
                QStringLiteral("%1 [inline] without its <%1> block").arg(QLatin1String(c.option))));
    }
    // Only with tls-auth is the digest looked up and replaced by the name digestByName gives for
    // it; in every other case auth keeps the profile's own spelling.
    if (p.keyOption == QLatin1String("tls-auth") && !p.auth.isEmpty()) {
        OpenVpn::Digest d;
        QString reason;
        if (!OpenVpn::digestByName(p.auth, &d, &reason))
            return done(
                fail(authLine,
                     QStringLiteral("auth names a digest tls-auth cannot use: %1").arg(reason)));
        p.auth = QString::fromLatin1(d.name);
    }
    // The defaults are final only now, so the last port and proto lines outside the blocks apply
    // to every plain remote, those above them included. Remotes from <connection> blocks already
    // have a port and a protocol, and the fallbacks leave them unchanged.
    for (const PendingRemote &r : std::as_const(remotes)) {
        p.remotes.append(OpenVpnRemote{r.line, r.host, r.proto.isEmpty() ? defaultProto : r.proto,
                                       r.port ? r.port : defaultPort});
    }
    *profile = p;
    return true;
}

// Leaves needServer at its default of true, so a profile without a remote line fails here. For
// such a profile call parseOpenVpn directly and pass false. The callback uses profile during the
// call, so the pointer has to stay valid until it returns.
bool readOpenVpnFile(const QString &fileName, OpenVpnProfile *profile, QString *error)
{
    return Profile::readProfileFile(
        fileName, Profile::Kind::OpenVpn,
        [profile](QByteArrayView text, QString *why) { return parseOpenVpn(text, profile, why); },
        error);
}

} // namespace Deep::OpenVpn
