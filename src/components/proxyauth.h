#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

// Proxy login schemes as pure functions on bytes: each scheme is split into
// "read the challenge" and "build the answer", so they can be checked against
// published vectors without any network. Nothing here keeps or prints a
// password.
namespace ProxyAuth {

// --- Base64 ---------------------------------------------------------------

QByteArray base64Encode(const QByteArray &data);
// Strict decoding: the standard alphabet with its padding; anything else
// (stray characters, a bad length) gives nothing.
std::optional<QByteArray> base64Decode(const QByteArray &text);

// --- choosing a scheme ----------------------------------------------------

enum class Scheme { None, Basic, Digest, Ntlm };

struct Challenge
{
    Scheme scheme = Scheme::None;
    QByteArray params; // the value after the scheme name, blanks trimmed
};

// From the values of the answer's "Proxy-Authenticate" lines: NTLM over
// Digest over Basic; of several values naming one scheme the last counts.
Challenge chooseChallenge(const QList<QByteArray> &values);

// --- Basic ----------------------------------------------------------------

// "Basic " + Base64(user ":" password); both already in the wire's code page.
QByteArray basicAuthorization(const QByteArray &user, const QByteArray &password);

// --- Digest ---------------------------------------------------------------

struct DigestChallenge
{
    QByteArray realm;
    QByteArray nonce;
    QByteArray opaque;
    QByteArray algorithm; // as the proxy wrote it; empty means MD5
    bool hasOpaque = false;
    bool hasQop = false;
    bool qopAuth = false; // "auth" is among the offered qop values
};

// Reads `realm="..", nonce="..", qop="auth,auth-int", ...`. Nothing when the
// list is malformed, realm or nonce is missing, the algorithm is neither MD5
// nor MD5-sess, or qop is offered without "auth".
std::optional<DigestChallenge> parseDigestChallenge(const QByteArray &params);

// The request digest of RFC 2617 (lower-case hex). qop empty: the form
// without qop, where cnonce and nc take no part (except for MD5-sess).
QByteArray digestResponse(const QByteArray &algorithm, const QByteArray &user,
                          const QByteArray &realm, const QByteArray &password,
                          const QByteArray &nonce, const QByteArray &nc, const QByteArray &cnonce,
                          const QByteArray &qop, const QByteArray &method, const QByteArray &uri);

// The whole "Digest username=..., ..." value, or nothing when the user name
// cannot be carried in a quoted string (control characters).
std::optional<QByteArray> digestAuthorization(const DigestChallenge &challenge,
                                              const QByteArray &user, const QByteArray &password,
                                              const QByteArray &method, const QByteArray &uri,
                                              const QByteArray &cnonce, quint32 nc = 1);

// --- NTLM -----------------------------------------------------------------

enum : quint32 {
    NtlmNegotiateUnicode = 0x00000001,
    NtlmNegotiateOem = 0x00000002,
    NtlmRequestTarget = 0x00000004,
    NtlmNegotiateNtlm = 0x00000200,
    NtlmNegotiateAlwaysSign = 0x00008000,
    NtlmNegotiateExtendedSessionSecurity = 0x00080000,
    NtlmNegotiateTargetInfo = 0x00800000,
};

// The negotiate message (type 1), raw bytes.
QByteArray ntlmNegotiate();

struct NtlmChallenge
{
    quint32 flags = 0;
    QByteArray serverChallenge; // 8 bytes
    QByteArray targetInfo;      // the AV pairs, raw
};

// Reads a challenge message (type 2), raw bytes; nothing when it is short,
// of another type, or its fields point outside the message.
std::optional<NtlmChallenge> parseNtlmChallenge(const QByteArray &message);

// The user name as people write it: "DOMAIN\user" or "user@domain".
struct NtlmIdentity
{
    QString user;
    QString domain;
};
NtlmIdentity splitNtlmUser(const QString &text);

// MD4 of the UTF-16LE password.
QByteArray ntHash(const QString &password);
// HMAC-MD5(NT hash, UTF-16LE(upper-case user + domain)).
QByteArray ntowfV2(const QString &password, const QString &user, const QString &domain);

struct NtlmV2Result
{
    QByteArray ntProofStr;     // 16 bytes
    QByteArray ntResponse;     // NTProofStr + the client's blob
    QByteArray lmResponse;     // 24 bytes
    QByteArray sessionBaseKey; // 16 bytes
};
// timestamp: 100 ns ticks since 1601 (the Windows file time).
NtlmV2Result ntlmV2Response(const QByteArray &responseKey, const QByteArray &serverChallenge,
                            const QByteArray &clientChallenge, quint64 timestamp,
                            const QByteArray &targetInfo);

// The timestamp that the server put in its target info, if it did.
std::optional<quint64> ntlmTargetTimestamp(const QByteArray &targetInfo);

// The authenticate message (type 3), raw bytes, with NTLMv2 responses.
QByteArray ntlmAuthenticate(const NtlmChallenge &challenge, const QString &userText,
                            const QString &password, const QByteArray &clientChallenge,
                            quint64 timestamp);

} // namespace ProxyAuth
