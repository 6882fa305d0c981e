/*
 * Accepts connections, cuts the incoming bytes into requests at the empty line and answers each
 * from a responder or, without one, from the script. All of it runs in Qt signal handlers, so
 * nothing moves unless the thread's event loop is pumped. The login responders are closures that
 * work out the expected credentials themselves and answer 200 or a new 407. Basic and Digest judge
 * each request alone, while NTLM also remembers which connection it challenged. m_ids holds the
 * connections that the proxy has not closed itself, which is how a close by the client is told
 * apart.
 */
#include "support/fakeproxy.h"

#include <memory>

#include <QCryptographicHash>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include "support/lebytes.h"

namespace {

using LeBytes::putLe16;
using LeBytes::putLe32;

const QByteArray k200 = "HTTP/1.0 200 Connection established\r\n\r\n";

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Low byte first whatever the host's byte order: "A" becomes 41 00.
QByteArray utf16le(const QString &s)
{
    QByteArray out;
    for (QChar c : s) {
        out += static_cast<char>(c.unicode() & 0xff);
        out += static_cast<char>(c.unicode() >> 8);
    }
    return out;
}

QString fromUtf16le(const QByteArray &b)
{
    QString out;
    // A trailing odd byte is ignored.
    for (qsizetype i = 0; i + 1 < b.size(); i += 2)
        out += QChar(static_cast<char16_t>(static_cast<quint8>(b[i]) |
                                           (static_cast<quint8>(b[i + 1]) << 8)));
    return out;
}

// The fields of `Digest a="b", c=d`, quotes removed (no escapes expected here).
QHash<QByteArray, QByteArray> digestFields(const QByteArray &value)
{
    QHash<QByteArray, QByteArray> out;
    // Skips the scheme word, then splits at each comma, so no value may contain one. Digest
    // username="bob", nc=00000001 gives username: bob and nc: 00000001.
    for (const QByteArray &part : value.mid(value.indexOf(' ') + 1).split(',')) {
        // Only the first equals sign separates, so a value such as a padded base64 cnonce keeps
        // its own.
        const qsizetype eq = part.indexOf('=');
        if (eq < 0)
            continue;
        QByteArray v = part.mid(eq + 1).trimmed();
        if (v.startsWith('"') && v.endsWith('"') && v.size() >= 2)
            v = v.mid(1, v.size() - 2);
        out.insert(part.left(eq).trimmed().toLower(), v);
    }
    return out;
}

// A security buffer's data, or nothing when it points outside the message.
QByteArray secBuf(const QByteArray &msg, int at, bool *ok)
{
    // A security buffer is 8 bytes: a 16-bit length, 16 bits not used here, and a 32-bit offset
    // from the start of the message. ok is only ever cleared, so one flag can cover several calls.
    if (at + 8 > msg.size()) {
        *ok = false;
        return {};
    }
    const quint16 len = qFromLittleEndian<quint16>(msg.constData() + at);
    const quint32 off = qFromLittleEndian<quint32>(msg.constData() + at + 4);
    // Added in 64 bits, because an offset near the 32-bit limit would wrap round and pass the
    // test.
    if (static_cast<quint64>(off) + len > static_cast<quint64>(msg.size())) {
        *ok = false;
        return {};
    }
    return msg.mid(off, len);
}

} // namespace

FakeProxy::FakeProxy(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeProxy::onNewConnection);
}

FakeProxy::~FakeProxy() = default;

bool FakeProxy::listen(const QString &address, quint16 port)
{
    m_address = address;
    return m_server->listen(QHostAddress(address), port);
}

quint16 FakeProxy::port() const
{
    return m_server->serverPort();
}

QString FakeProxy::hostPort() const
{
    return m_address + QLatin1Char(':') + QString::number(port());
}

void FakeProxy::setScript(const QList<Reply> &replies)
{
    m_script = replies;
    // onData() prefers a responder, so an earlier one must go for the script to be used. The
    // position in the script follows requests.size(), which is not reset here: after two recorded
    // requests the next one gets the third reply, or the last if there are fewer.
    m_responder = nullptr;
}

void FakeProxy::onNewConnection()
{
    // One signal may stand for several waiting connections.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_ids.insert(socket, ++connections);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // A missing entry means onData() closed this connection itself.
            if (m_ids.contains(socket)) {
                ++closedByPeer;
                m_ids.remove(socket);
            }
            m_buffers.remove(socket);
            // Deferred, because the socket is still emitting the signal being handled.
            socket->deleteLater();
        });
    }
}

void FakeProxy::onData(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may hold several requests or only part of one; an unfinished rest stays in the
    // buffer for the next readyRead.
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // The request ends at the empty line. A body would be read as the start of the next
        // request, which is no matter for CONNECT.
        Request request{m_ids.value(socket), buffer.left(end + 4)};
        buffer.remove(0, end + 4);
        const int index = static_cast<int>(requests.size());
        requests.append(request);

        Reply reply;
        // The index is clamped: with two replies, requests 0, 1, 2, 3 get replies 0, 1, 1, 1.
        if (m_responder)
            reply = m_responder(request);
        else if (!m_script.isEmpty())
            reply = m_script.value(qMin(index, static_cast<int>(m_script.size()) - 1));
        else
            reply.silent = true;
        if (reply.silent)
            continue;
        socket->write(reply.bytes);
        if (reply.close) {
            // Our own close: not counted as the client's.
            m_ids.remove(socket);
            // The disconnected handler removes this socket's buffer and may run before this call
            // returns, so buffer must not be touched afterwards.
            socket->disconnectFromHost();
            return;
        }
    }
}

QByteArray FakeProxy::header(const QByteArray &request, const QByteArray &name)
{
    // Splitting at LF leaves a CR that trimmed() removes. The request line may contain a colon
    // too, but the text before it, such as "CONNECT host", matches no header name.
    for (const QByteArray &line : request.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray FakeProxy::connectTarget(const QByteArray &request)
{
    const QList<QByteArray> parts = request.left(request.indexOf('\r')).split(' ');
    return parts.size() == 3 && parts[0] == "CONNECT" ? parts[1] : QByteArray();
}

QByteArray FakeProxy::answer407(const QList<QByteArray> &challenges, const QByteArray &body)
{
    QByteArray out = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const QByteArray &c : challenges)
        out += "Proxy-Authenticate: " + c + "\r\n";
    // Sent even for an empty body, so that a client on a connection that stays open knows where
    // the answer ends.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return out;
}

FakeProxy::Responder FakeProxy::basicLogin(const QByteArray &user, const QByteArray &password)
{
    // Captures copies, so the responder may outlive the arguments. User bob with password pw must
    // send exactly "Basic Ym9iOnB3". Both answers close the connection, as Reply does by default.
    return [user, password](const Request &r) {
        const QByteArray auth = header(r.bytes, "Proxy-Authorization");
        if (auth == "Basic " + (user + ':' + password).toBase64())
            return Reply{k200};
        return Reply{answer407({"Basic realm=\"fake\""}, "denied")};
    };
}

FakeProxy::Responder FakeProxy::digestLogin(const QByteArray &user, const QByteArray &password,
                                            bool withQop)
{
    const QByteArray realm = "fake@proxy";
    const QByteArray nonce = "5a0b1c2d3e4f";
    return [=](const Request &r) {
        const QByteArray auth = header(r.bytes, "Proxy-Authorization");
        if (auth.startsWith("Digest ")) {
            const auto f = digestFields(auth);
            const QByteArray ha1 = md5Hex(user + ':' + realm + ':' + password);
            const QByteArray ha2 = md5Hex("CONNECT:" + f.value("uri"));
            // With qop the hash also covers the client's counter and cnonce; without it, only the
            // nonce stands between the two hashes.
            const QByteArray expected = withQop ? md5Hex(ha1 + ':' + nonce + ':' + f.value("nc") +
                                                         ':' + f.value("cnonce") + ":auth:" + ha2)
                                                : md5Hex(ha1 + ':' + nonce + ':' + ha2);
            // The uri must equal the CONNECT target, so a response computed for another host is
            // refused even when its hash is consistent.
            if (f.value("username") == user && f.value("realm") == realm &&
                f.value("nonce") == nonce && f.value("uri") == connectTarget(r.bytes) &&
                f.value("opaque") == "0paque" && f.value("response") == expected &&
                (!withQop || (f.value("qop") == "auth" && !f.value("cnonce").isEmpty())))
                return Reply{k200};
        }
        QByteArray challenge = "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
        if (withQop)
            challenge += ", qop=\"auth,auth-int\"";
        challenge += ", opaque=\"0paque\", algorithm=MD5";
        // Basic comes first in the list, so a client that simply takes the first challenge is
        // denied.
        return Reply{answer407({"Basic realm=\"fake\"", challenge}, "denied")};
    };
}

FakeProxy::Responder FakeProxy::ntlmLogin(const QString &user, const QString &domain,
                                          const QString &password,
                                          const QList<QByteArray> &extraChallenges)
{
    struct State
    {
        int challengedConnection = -1;
    };
    // Shared, because copies of the responder must all see the same challenged connection.
    auto state = std::make_shared<State>();
    const QByteArray serverChallenge = QByteArray::fromHex("0123456789abcdef");
    const QByteArray timestamp = QByteArray::fromHex("0090d336b734c301");

    return [=](const Request &r) {
        const QByteArray auth = header(r.bytes, "Proxy-Authorization");
        const QByteArray message = QByteArray::fromBase64(auth.mid(5));
        // The explicit length keeps the signature's closing NUL, which a plain C string would
        // lose.
        const bool isNtlm =
            auth.startsWith("NTLM ") && message.startsWith(QByteArray("NTLMSSP\0", 8));
        const quint32 type = isNtlm && message.size() >= 12
                                 ? qFromLittleEndian<quint32>(message.constData() + 8)
                                 : 0;

        if (type == 1) {
            // target info: the NetBIOS domain, a timestamp, the end marker
            QByteArray info;
            // Each entry is a 16-bit id, a 16-bit length and the data. For the domain LAB the
            // block takes 4+6, 4+8 and 4 bytes, 26 in all.
            putLe16(info, 2);
            putLe16(info, static_cast<quint16>(utf16le(domain).size()));
            info += utf16le(domain);
            putLe16(info, 7);
            putLe16(info, 8);
            info += timestamp;
            putLe32(info, 0);
            QByteArray m("NTLMSSP\0", 8);
            putLe32(m, 2);
            putLe16(m, 0);
            putLe16(m, 0);
            // Offset of the data behind the fixed part: 8 signature, 4 type, 8 target name, 4
            // flags, 8 challenge, 8 zero bytes and 8 for the target info buffer make 48. The empty
            // target name points there as well.
            putLe32(m, 48);
            putLe32(m, 0x00000001 | 0x00000200 | 0x00080000 | 0x00800000);
            m += serverChallenge;
            m += QByteArray(8, '\0');
            putLe16(m, static_cast<quint16>(info.size()));
            putLe16(m, static_cast<quint16>(info.size()));
            putLe32(m, 48);
            m += info;
            state->challengedConnection = r.connection;
            // Kept open, since NTLM authenticates a connection: the type 3 message counts only on
            // the one that got this challenge.
            return Reply{answer407({"NTLM " + m.toBase64()}, "challenge!"), false};
        }
        if (type == 3 && r.connection == state->challengedConnection) {
            bool ok = true;
            const QByteArray nt = secBuf(message, 20, &ok);
            const QString gotDomain = fromUtf16le(secBuf(message, 28, &ok));
            const QString gotUser = fromUtf16le(secBuf(message, 36, &ok));
            // The response must be longer than its 16-byte proof plus 28 bytes of blob header,
            // which rules out the 24-byte NTLMv1 form.
            if (ok && nt.size() > 16 + 28 && gotUser == user && gotDomain == domain) {
                const QByteArray ntHash =
                    QCryptographicHash::hash(utf16le(password), QCryptographicHash::Md4);
                // The NTLMv2 key: the user name is upper-cased, the domain is taken as it is, and
                // the MD4 of the password is the HMAC key.
                const QByteArray key = QMessageAuthenticationCode::hash(
                    utf16le(user.toUpper() + domain), ntHash, QCryptographicHash::Md5);
                const QByteArray blob = nt.mid(16);
                const QByteArray proof = QMessageAuthenticationCode::hash(
                    serverChallenge + blob, key, QCryptographicHash::Md5);
                // the client must echo the server's timestamp in its blob
                if (proof == nt.left(16) && blob.mid(8, 8) == timestamp)
                    return Reply{k200};
            }
        }
        // Reached by a request without a login, a wrong login, or a type 3 message on another
        // connection. The extra challenges stand before NTLM.
        QList<QByteArray> offers = extraChallenges;
        offers.append("NTLM");
        return Reply{answer407(offers, "denied")};
    };
}
