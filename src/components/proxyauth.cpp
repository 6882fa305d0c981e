/*
 * Builds the login values a client sends to a proxy for Basic, Digest and NTLM, from the proxy's
 * challenge and the user's credentials. chooseChallenge picks one offered scheme and hands on its
 * parameters. For Digest these go through parseDigestChallenge into digestAuthorization; for NTLM
 * the Base64 text is decoded, read by parseNtlmChallenge and answered by ntlmAuthenticate, after
 * ntlmNegotiate has opened the exchange. The functions share only constants, so the caller carries
 * the challenge from step to step and supplies nonces, counter and timestamp.
 */
#include "components/proxyauth.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace ProxyAuth {

namespace {

// Only space and tab count. A line break is no blank, so in an unquoted value it stays in the text
// and hasControl rejects it.
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Characters a quoted value may not carry back into our request.
bool hasControl(const QByteArray &text)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; the cast keeps non-ASCII text acceptable.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// Escapes quotes and backslashes, the reverse of what parseDigestChallenge undoes: a"b goes out as
// "a\"b". The reserve covers text without escapes; each escape adds one byte more.
QByteArray quoted(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Takes the key first, while Qt's function takes the data first. Both are byte arrays, so swapping
// them would compile and give a wrong hash.
QByteArray hmacMd5(const QByteArray &key, const QByteArray &data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Md5);
}

// Writes the low byte of each code unit first, with no byte order mark and no terminator: U+20AC
// becomes AC 20. A character outside the basic plane goes out as its two surrogates.
QByteArray utf16le(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

void putLe16(QByteArray &out, quint16 v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

// Appends by shifting, so the result does not depend on the host's byte order: 3 becomes 03 00 00
// 00.
void putLe32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putLe64(QByteArray &out, quint64 v)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Neither this nor le32 checks bounds; the caller must know that the bytes from `at` on exist.
quint16 le16(const QByteArray &in, qsizetype at)
{
    return qFromLittleEndian<quint16>(in.constData() + at);
}

quint32 le32(const QByteArray &in, qsizetype at)
{
    return qFromLittleEndian<quint32>(in.constData() + at);
}

// A security buffer (length, allocated, offset) at `at`; false when its data
// would lie outside the message.
bool readSecBuf(const QByteArray &msg, qsizetype at, QByteArray *data)
{
    if (at + 8 > msg.size())
        return false;
    const quint16 len = le16(msg, at);
    const quint32 offset = le32(msg, at + 4);
    // An empty buffer is accepted whatever its offset says, since no data is read through it.
    if (len == 0) {
        data->clear();
        return true;
    }
    // The sum is made in 64 bits, as a 32-bit one could wrap for an offset near the top and seem
    // to fit. In a message of 60 bytes, offset 48 with length 12 passes and length 13 fails.
    if (offset > static_cast<quint64>(msg.size()) ||
        static_cast<quint64>(offset) + len > static_cast<quint64>(msg.size()))
        return false;
    *data = msg.mid(offset, len);
    return true;
}

// The length is given because the zero byte belongs to the signature; without it the text would
// end after seven bytes.
const QByteArray kNtlmSignature("NTLMSSP\0", 8);

} // namespace

// --- Base64 ---------------------------------------------------------------

QByteArray base64Encode(const QByteArray &data)
{
    return data.toBase64();
}

std::optional<QByteArray> base64Decode(const QByteArray &text)
{
    // Text with its padding left off is turned away here by its length. Empty text passes and
    // decodes to an empty array, which differs from the failure result.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// --- choosing a scheme ----------------------------------------------------

Challenge chooseChallenge(const QList<QByteArray> &values)
{
    Challenge basic, digest, ntlm;
    // Fills the slot when the value begins with the scheme name in any case. A bare "NTLM" leaves
    // params empty, while "NTLM" followed by data leaves that data, so params shows which step of
    // the exchange the proxy is at.
    auto take = [](const QByteArray &value, const char *name, Scheme scheme, Challenge &slot) {
        const QByteArray n(name);
        if (value.size() >= n.size() && value.left(n.size()).compare(n, Qt::CaseInsensitive) == 0) {
            slot.scheme = scheme;
            slot.params = value.mid(n.size()).trimmed();
            return true;
        }
        return false;
    };
    // Each scheme has its own slot, so the order of the proxy's lines does not decide between
    // schemes. A later line of the same scheme overwrites the earlier one.
    for (const QByteArray &raw : values) {
        const QByteArray value = raw.trimmed();
        if (!take(value, "NTLM", Scheme::Ntlm, ntlm) &&
            !take(value, "Digest", Scheme::Digest, digest))
            take(value, "Basic", Scheme::Basic, basic);
    }
    if (ntlm.scheme != Scheme::None)
        return ntlm;
    if (digest.scheme != Scheme::None)
        return digest;
    // When no line matched, this slot is untouched and its scheme is still None, which tells the
    // caller that there is nothing to answer.
    return basic;
}

// --- Basic ----------------------------------------------------------------

QByteArray basicAuthorization(const QByteArray &user, const QByteArray &password)
{
    return "Basic " + base64Encode(user + ':' + password);
}

// --- Digest ---------------------------------------------------------------

std::optional<DigestChallenge> parseDigestChallenge(const QByteArray &params)
{
    DigestChallenge c;
    bool haveRealm = false, haveNonce = false;
    const qsizetype n = params.size();
    qsizetype i = 0;
    // Each turn reads one name and its value. Commas and blanks before a name are skipped, so
    // doubled or trailing commas do no harm.
    while (true) {
        while (i < n && (isBlank(params[i]) || params[i] == ','))
            ++i;
        if (i >= n)
            break;
        const qsizetype nameStart = i;
        while (i < n && params[i] != '=' && params[i] != ',' && !isBlank(params[i]))
            ++i;
        const QByteArray name = params.mid(nameStart, i - nameStart).toLower();
        while (i < n && isBlank(params[i]))
            ++i;
        // A name without "=" spoils the whole list, not just that entry.
        if (name.isEmpty() || i >= n || params[i] != '=')
            return std::nullopt;
        ++i;
        while (i < n && isBlank(params[i]))
            ++i;
        QByteArray value;
        if (i < n && params[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char ch = params[i++];
                // The character after a backslash is taken as it is, so an escaped quote does not
                // end the value. A backslash at the very end has nothing to escape and fails.
                if (ch == '\\') {
                    if (i >= n)
                        return std::nullopt;
                    value += params[i++];
                } else if (ch == '"') {
                    closed = true;
                    break;
                } else {
                    value += ch;
                }
            }
            if (!closed)
                return std::nullopt;
        } else {
            // An unquoted value ends at a comma or blank. So qop=auth,auth-int without quotes
            // fails: auth-int is then read as a name that lacks its "=".
            const qsizetype start = i;
            while (i < n && params[i] != ',' && !isBlank(params[i]))
                ++i;
            value = params.mid(start, i - start);
        }
        // realm, nonce and opaque are written back into our header, where a line break would end
        // the line early.
        if (hasControl(value))
            return std::nullopt;

        // Other names, such as stale, are read over. Of a repeated realm or nonce the last one
        // counts, but qopAuth stays set once any qop list has offered "auth".
        if (name == "realm") {
            c.realm = value;
            haveRealm = true;
        } else if (name == "nonce") {
            c.nonce = value;
            haveNonce = true;
        } else if (name == "opaque") {
            c.opaque = value;
            c.hasOpaque = true;
        } else if (name == "algorithm") {
            c.algorithm = value;
        } else if (name == "qop") {
            c.hasQop = true;
            for (const QByteArray &q : value.split(','))
                if (q.trimmed().compare("auth", Qt::CaseInsensitive) == 0)
                    c.qopAuth = true;
        }
    }
    // An empty realm is acceptable as long as it was given; the nonce must also have content.
    if (!haveRealm || !haveNonce || c.nonce.isEmpty())
        return std::nullopt;
    if (!c.algorithm.isEmpty() && c.algorithm.compare("MD5", Qt::CaseInsensitive) != 0 &&
        c.algorithm.compare("MD5-sess", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    if (c.hasQop && !c.qopAuth)
        return std::nullopt;
    return c;
}

QByteArray digestResponse(const QByteArray &algorithm, const QByteArray &user,
                          const QByteArray &realm, const QByteArray &password,
                          const QByteArray &nonce, const QByteArray &nc, const QByteArray &cnonce,
                          const QByteArray &qop, const QByteArray &method, const QByteArray &uri)
{
    QByteArray ha1 = md5Hex(user + ':' + realm + ':' + password);
    // The session form hashes the hex text of the first hash, not its raw bytes, together with
    // both nonces.
    if (algorithm.compare("MD5-sess", Qt::CaseInsensitive) == 0)
        ha1 = md5Hex(ha1 + ':' + nonce + ':' + cnonce);
    const QByteArray ha2 = md5Hex(method + ':' + uri);
    if (qop.isEmpty())
        return md5Hex(ha1 + ':' + nonce + ':' + ha2);
    return md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);
}

std::optional<QByteArray> digestAuthorization(const DigestChallenge &challenge,
                                              const QByteArray &user, const QByteArray &password,
                                              const QByteArray &method, const QByteArray &uri,
                                              const QByteArray &cnonce, quint32 nc)
{
    // Only our own text is tested here; the challenge's values were tested when
    // parseDigestChallenge read them, so a challenge built by hand skips that test.
    if (hasControl(user) || hasControl(uri))
        return std::nullopt;
    const QByteArray qop = challenge.qopAuth ? QByteArray("auth") : QByteArray();
    // Eight hex digits, so 1 becomes 00000001. The same text must go into the hash and into the nc
    // field, or the proxy computes another digest.
    const QByteArray ncText = QByteArray::number(nc, 16).rightJustified(8, '0');
    const QByteArray response = digestResponse(challenge.algorithm, user, challenge.realm, password,
                                               challenge.nonce, ncText, cnonce, qop, method, uri);
    QByteArray out = "Digest username=" + quoted(user) + ", realm=" + quoted(challenge.realm) +
                     ", nonce=" + quoted(challenge.nonce) + ", uri=" + quoted(uri);
    // Sent back as the proxy spelled it and without quotes; the parser has let through only MD5
    // and MD5-sess.
    if (!challenge.algorithm.isEmpty())
        out += ", algorithm=" + challenge.algorithm;
    out += ", response=" + quoted(response);
    // hasOpaque separates an empty opaque, which is returned, from one that was never sent.
    if (challenge.hasOpaque)
        out += ", opaque=" + quoted(challenge.opaque);
    if (!qop.isEmpty())
        out += ", qop=" + qop + ", nc=" + ncText + ", cnonce=" + quoted(cnonce);
    return out;
}

// --- NTLM -----------------------------------------------------------------

namespace {
// Offers both Unicode and OEM text; the flags of the proxy's challenge settle which one
// ntlmAuthenticate uses.
constexpr quint32 kClientFlags = NtlmNegotiateUnicode | NtlmNegotiateOem | NtlmRequestTarget |
                                 NtlmNegotiateNtlm | NtlmNegotiateAlwaysSign |
                                 NtlmNegotiateExtendedSessionSecurity;
}

// The message is 32 bytes long: 8 of signature, 4 of type, 4 of flags and two buffers of 8.
QByteArray ntlmNegotiate()
{
    QByteArray m = kNtlmSignature;
    putLe32(m, 1);
    putLe32(m, kClientFlags);
    // No domain and no workstation supplied: two empty security buffers.
    for (int i = 0; i < 2; ++i) {
        putLe16(m, 0);
        putLe16(m, 0);
        putLe32(m, 0);
    }
    return m;
}

std::optional<NtlmChallenge> parseNtlmChallenge(const QByteArray &message)
{
    // 32 bytes reach just past the server challenge at 24 to 31. The size test must come first, as
    // le32 reads without checking.
    if (message.size() < 32 || !message.startsWith(kNtlmSignature) || le32(message, 8) != 2)
        return std::nullopt;
    NtlmChallenge c;
    // The target name is not part of our answer, so a bogus buffer for it
    // (some proxies send one) does not matter. Target info is read only when
    // the flags say it is there: older peers put other bytes at its place.
    c.flags = le32(message, 20);
    c.serverChallenge = message.mid(24, 8);
    constexpr quint32 kNegotiateTargetInfo = 0x00800000;
    // The buffer descriptor takes bytes 40 to 47, hence the 48. Without the flag targetInfo stays
    // empty, and the answer is built without it.
    if ((c.flags & kNegotiateTargetInfo) &&
        (message.size() < 48 || !readSecBuf(message, 40, &c.targetInfo)))
        return std::nullopt;
    // Our answer carries the target info again in a 16-bit length.
    if (c.targetInfo.size() > 32 * 1024)
        return std::nullopt;
    return c;
}

// A backslash takes precedence over "@", so DOM\a@b gives user a@b in domain DOM. Otherwise the
// last "@" splits: a@b@c gives user a@b and domain c. An "@" at the very start does not split, as
// the user would be empty, and text without either has an empty domain.
NtlmIdentity splitNtlmUser(const QString &text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('\\'));
    if (slash >= 0)
        return {text.mid(slash + 1), text.left(slash)};
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at > 0)
        return {text.left(at), text.mid(at + 1)};
    return {text, QString()};
}

QByteArray ntHash(const QString &password)
{
    return QCryptographicHash::hash(utf16le(password), QCryptographicHash::Md4);
}

// Only the user name is upper-cased; the domain enters as given, so its spelling changes the key.
// The result is the responseKey that ntlmV2Response expects.
QByteArray ntowfV2(const QString &password, const QString &user, const QString &domain)
{
    return hmacMd5(ntHash(password), utf16le(user.toUpper() + domain));
}

NtlmV2Result ntlmV2Response(const QByteArray &responseKey, const QByteArray &serverChallenge,
                            const QByteArray &clientChallenge, quint64 timestamp,
                            const QByteArray &targetInfo)
{
    // The blob holds two version bytes, 6 zero bytes, the timestamp, the client challenge, 4 zero
    // bytes, the target info and 4 more zero bytes: 32 bytes plus the target info, given an 8-byte
    // client challenge.
    QByteArray blob;
    blob += '\x01';
    blob += '\x01';
    putLe16(blob, 0);
    putLe32(blob, 0);
    putLe64(blob, timestamp);
    blob += clientChallenge;
    putLe32(blob, 0);
    blob += targetInfo;
    putLe32(blob, 0);

    NtlmV2Result r;
    // The proof covers the whole blob, so the blob must be sent exactly as hashed; a changed
    // timestamp or target info would no longer match it.
    r.ntProofStr = hmacMd5(responseKey, serverChallenge + blob);
    r.ntResponse = r.ntProofStr + blob;
    // 16 bytes of hash and the 8-byte client challenge make the 24. The challenge is sent in clear
    // because the server needs it to repeat the hash.
    r.lmResponse = hmacMd5(responseKey, serverChallenge + clientChallenge) + clientChallenge;
    r.sessionBaseKey = hmacMd5(responseKey, r.ntProofStr);
    return r;
}

// Walks the pairs of id, length and data. ntlmAuthenticate does not call this, so a caller that
// wants the server's time must fetch it first and pass it in.
std::optional<quint64> ntlmTargetTimestamp(const QByteArray &targetInfo)
{
    qsizetype at = 0;
    while (at + 4 <= targetInfo.size()) {
        const quint16 id = le16(targetInfo, at);
        const quint16 len = le16(targetInfo, at + 2);
        at += 4;
        // Id 0 ends the list. A pair whose data would run past the end stops the walk too, before
        // anything is read from it.
        if (id == 0 || at + len > targetInfo.size())
            break;
        // Id 7 is the timestamp pair. With a length other than 8 it is passed over like any other
        // pair.
        if (id == 7 && len == 8)
            return qFromLittleEndian<quint64>(targetInfo.constData() + at);
        at += len;
    }
    return std::nullopt;
}

QByteArray ntlmAuthenticate(const NtlmChallenge &challenge, const QString &userText,
                            const QString &password, const QByteArray &clientChallenge,
                            quint64 timestamp)
{
    const NtlmIdentity id = splitNtlmUser(userText);
    const QByteArray key = ntowfV2(password, id.user, id.domain);
    const NtlmV2Result r = ntlmV2Response(key, challenge.serverChallenge, clientChallenge,
                                          timestamp, challenge.targetInfo);

    // The proxy's choice affects only how the domain and user fields are written; the hashes above
    // use UTF-16LE in either case.
    const bool unicode = (challenge.flags & NtlmNegotiateUnicode) != 0;
    auto text = [unicode](const QString &s) { return unicode ? utf16le(s) : s.toLocal8Bit(); };
    const QByteArray domain = text(id.domain);
    const QByteArray user = text(id.user);
    const QByteArray workstation; // not disclosed
    // Keeps only those listed flags that the proxy also set, then states exactly one character
    // set, the one the fields below are written in.
    const quint32 flags =
        (challenge.flags & (NtlmRequestTarget | NtlmNegotiateNtlm | NtlmNegotiateAlwaysSign |
                            NtlmNegotiateExtendedSessionSecurity | NtlmNegotiateTargetInfo)) |
        (unicode ? NtlmNegotiateUnicode : NtlmNegotiateOem);

    // 8 bytes of signature, 4 of type, six buffers of 8 and 4 of flags make 64. Adding a header
    // field means changing this number, or every offset would be off.
    constexpr quint32 headerSize = 64;
    QByteArray m = kNtlmSignature;
    putLe32(m, 3);
    QByteArray payload;
    // The offset is taken before the data is appended, so it points at the start of this field.
    // The 24-byte LM response lands at 64 and the NT response at 88. The calls fix both the
    // descriptor order, which the message format prescribes, and the order of the data.
    auto secBuf = [&](const QByteArray &data) {
        putLe16(m, static_cast<quint16>(data.size()));
        putLe16(m, static_cast<quint16>(data.size()));
        putLe32(m, headerSize + static_cast<quint32>(payload.size()));
        payload += data;
    };
    secBuf(r.lmResponse);
    secBuf(r.ntResponse);
    secBuf(domain);
    secBuf(user);
    secBuf(workstation);
    secBuf(QByteArray()); // no session key exchange
    // The flags must follow the sixth buffer to complete the 64 bytes; only then may the payload
    // be joined on.
    putLe32(m, flags);
    return m + payload;
}

} // namespace ProxyAuth
