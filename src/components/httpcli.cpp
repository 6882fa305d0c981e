/*
 * Asks a proxy for a tunnel with CONNECT, answering its login challenge, or merely connects to the
 * target when no proxy is named. Head runs the whole exchange: startRequest finds address and
 * port, the wait loop opens the connection, and socket signals feed received bytes to the Reader
 * until finish or fail sets m_done. Handlers that need a new connection only set m_reconnect, and
 * the loop opens it. The stage in m_authStage moves forward only, which bounds the number of
 * repeated requests.
 */
#include "components/httpcli.h"

#include <utility>

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include "components/application.h"
#include "components/exceptions.h"
#include "components/proxyauth.h"
#include "components/resolver.h"
#include "components/sockapi.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

namespace HttpAnswer {

bool parseStatusLine(const QByteArray &line, int *code, QByteArray *reason)
{
    if (!line.startsWith("HTTP/1.0") && !line.startsWith("HTTP/1.1"))
        return false;
    // Starts behind the eight characters of the version. For "HTTP/1.1 407 Denied" the blank at 8
    // is passed, the code is read from 9 to 11, and the reason starts at 13.
    qsizetype i = 8;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    // An index still at 8 means no blank followed the version, as in "HTTP/1.10"; the second test
    // keeps the three digit reads inside the line.
    if (i == 8 || i + 3 > line.size())
        return false;
    int value = 0;
    for (qsizetype k = i; k < i + 3; ++k) {
        if (line[k] < '0' || line[k] > '9')
            return false;
        value = value * 10 + (line[k] - '0');
    }
    i += 3;
    if (i < line.size() && line[i] != ' ' && line[i] != '\t')
        return false; // more than three digits
    *code = value;
    *reason = i < line.size() ? line.mid(i + 1) : QByteArray();
    return true;
}

bool splitHeaderLine(const QByteArray &line, QByteArray *name, QByteArray *value)
{
    const qsizetype colon = line.indexOf(':');
    // Splits at the first colon, so a value may hold more of them. A colon at position 0 would
    // leave an empty name and is refused too.
    if (colon <= 0)
        return false;
    *name = line.left(colon).trimmed();
    *value = line.mid(colon + 1).trimmed();
    return true;
}

Reader::Progress Reader::feed(QByteArrayView data, qsizetype *pos)
{
    qsizetype i = *pos;
    const auto stop = [&](Progress progress) {
        *pos = i;
        return progress;
    };
    // Once an answer is finished, reset must run before the next one can be read; until then
    // further bytes are swallowed here.
    if (m_headerDone && m_skip == 0) {
        // Bytes after a finished answer that nobody asked for: not ours.
        i = data.size();
        return stop(Progress::More);
    }
    while (i < data.size()) {
        if (m_headerDone) {
            // The body may span several chunks: with 10 bytes to skip and 4 at hand, 4 are taken
            // and 6 remain for the next call.
            const qint64 take = qMin<qint64>(m_skip, data.size() - i);
            m_skip -= take;
            i += take;
            if (m_skip == 0)
                return stop(Progress::BodySkipped);
            continue;
        }
        const char c = data[i++];
        // Counts line ends as well and runs across all lines of the header, so many short lines
        // reach the cap just as a few long ones do.
        if (++m_headerBytes > MaxHeaderBytes)
            return stop(Progress::TooLarge);
        if (c != '\n') {
            m_line += c;
            // The cap is on the line without its end: one byte more is
            // allowed while it may be the CR of a CR LF.
            const qsizetype over = m_line.size() - MaxLineBytes;
            if (over > 1 || (over == 1 && c != '\r'))
                return stop(Progress::TooLarge);
            continue;
        }
        // A bare LF ends a line too; the CR is optional.
        if (m_line.endsWith('\r'))
            m_line.chop(1);
        const QByteArray line = std::exchange(m_line, {});
        // This also holds for the very first line, so HeaderComplete can be reported with
        // statusSeen still false.
        if (line.isEmpty()) {
            m_headerDone = true;
            return stop(Progress::HeaderComplete);
        }
        takeLine(line);
    }
    return stop(Progress::More);
}

void Reader::takeLine(const QByteArray &line)
{
    // Only the first line can be the status line. If it does not parse as one, it is still tried
    // as a header line below.
    if (m_firstLine) {
        m_firstLine = false;
        int code = 0;
        QByteArray reason;
        if (parseStatusLine(line, &code, &reason)) {
            statusSeen = true;
            statusCode = code;
            reasonPhrase = reason;
            return;
        }
    }
    QByteArray name, value;
    if (!splitHeaderLine(line, &name, &value))
        return;
    if (name.compare("proxy-authenticate", Qt::CaseInsensitive) == 0) {
        challenges.append(value);
    } else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        // A negative or unreadable length becomes -1, the same as no length at all. With repeated
        // lines the last one wins.
        contentLength = ok && length >= 0 ? length : -1;
    } else if (name.compare("connection", Qt::CaseInsensitive) == 0 ||
               name.compare("proxy-connection", Qt::CaseInsensitive) == 0) {
        if (value.toLower().contains("close"))
            peerCloses = true;
    }
}

bool Reader::skipBody(qint64 length)
{
    if (length > MaxSkippedBody)
        return false;
    // An unknown length of -1 becomes 0, so an answer without a usable Content-Length is treated
    // as having no body.
    m_skip = qMax<qint64>(0, length);
    return true;
}

void Reader::reset()
{
    *this = Reader();
}

} // namespace HttpAnswer

namespace {

const QString kAborted = QStringLiteral("Connection aborted on request");

// A port as the user may give it: a number, or a service name the system
// knows. 0 when it is neither.
quint16 portFromText(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    bool number = true;
    for (QChar c : t)
        number = number && c.isDigit();
    if (number) {
        bool ok = false;
        const uint value = t.toUInt(&ok);
        // A number outside 1 to 65535 is refused rather than cut to 16 bits: 70000 gives 0, not
        // 4464.
        return ok && value >= 1 && value <= 65535 ? static_cast<quint16>(value) : 0;
    }
    const QByteArray name = t.toLatin1();
    // On Windows getservbyname works only after Winsock has been started, so this comes first.
    WSocketSys::startup();
    const servent *entry = getservbyname(name.constData(), "tcp");
    // The entry holds the port in network byte order.
    return entry ? ntohs(static_cast<uint16_t>(entry->s_port)) : 0;
}

// Draws from the system's random source, since the bytes go into the Digest and NTLM logins.
QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return out;
}

// Now as a Windows file time: 100 ns ticks since 1601-01-01.
quint64 fileTimeNow()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // The constant is the span from 1601 to 1970 in milliseconds, and one millisecond is 10000
    // ticks. The Unix epoch itself gives 116444736000000000.
    return static_cast<quint64>(ms + 11644473600000LL) * 10000ULL;
}

} // namespace

THttpCli::THttpCli(QObject *parent) : QObject(parent), m_idle(new QTimer(this))
{
    m_idle->setSingleShot(true);
    connect(m_idle, &QTimer::timeout, this, [this] {
        if (m_busy && !m_done)
            fail(404, QStringLiteral("Request aborted on timeout"));
    });
}

THttpCli::~THttpCli()
{
    // Parks the current socket in m_closed, so the next line deletes it together with the older
    // ones.
    dropSocket();
    qDeleteAll(m_closed);
}

void THttpCli::SetRequestVer(const QString &version)
{
    if (version != QLatin1String("1.0") && version != QLatin1String("1.1"))
        throw EHttpException(QStringLiteral("Unsupported HTTP version"), 404);
    m_requestVer = version;
}

bool THttpCli::ProxyNamed() const
{
    return !Proxy.trimmed().isEmpty();
}

void THttpCli::Head()
{
    // The wait below runs other event handlers, and one of them may call Head again; the second
    // call is refused before it touches the state of the first.
    if (m_busy)
        throw EHttpException(QStringLiteral("HTTP client busy"), 404);
    qDeleteAll(m_closed);
    m_closed.clear();

    m_statusCode = 0;
    m_statusFromPeer = false;
    m_socketError = 0;
    m_wasConnected = false;
    m_peerClosed = false;
    m_busy = true;
    m_done = false;
    m_reconnect = false;
    m_connected = false;
    m_authStage = AuthStage::None;
    m_authorization.clear();
    // Makes a lookup result that belongs to an earlier request recognisable as stale.
    ++m_generation;
    // Started before the lookup, so name resolution counts against the timeout as well. Zero or a
    // negative Timeout means no limit.
    if (Timeout > 0)
        m_idle->start(Timeout * 1000);

    startRequest();
    // Each pass looks at the outcome first, then at the program's end, then at a wanted
    // connection, and sleeps only when none of them applies. A request that is already done
    // therefore keeps its result even if the program is ending.
    for (;;) {
        if (m_done)
            break;
        if (Application::Terminated()) {
            fail(404, QStringLiteral("Request aborted"));
            break;
        }
        if (m_reconnect) {
            m_reconnect = false;
            openConnection();
            continue;
        }
        Application::WaitMessage();
    }

    m_idle->stop();
    dropSocket();
    qDeleteAll(m_closed);
    m_closed.clear();
    m_authorization.clear();
    m_busy = false;

    // 401 and 407 are returned as results for the caller to read. Failures found on this side use
    // code 404 and so are raised here too.
    if (m_statusCode >= 400 && m_statusCode != 401 && m_statusCode != 407)
        throw EHttpException(m_reasonPhrase, m_statusCode);
}

void THttpCli::Abort()
{
    if (!m_busy || m_done)
        return;
    // Only marks the request as done; the exception is raised by Head once its wait returns.
    fail(404, kAborted);
}

void THttpCli::startRequest()
{
    // The URL is "scheme://T:P"; T and P go on the wire as they stand.
    QString authority = URL;
    const qsizetype scheme = authority.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        authority = authority.mid(scheme + 3);
    const qsizetype slash = authority.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        authority = authority.left(slash);
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    const QString T = colon >= 0 ? authority.left(colon) : authority;
    const QString P = colon >= 0 ? authority.mid(colon + 1) : QStringLiteral("80");
    m_target = (T + QLatin1Char(':') + P).toLocal8Bit();
    // The port is left out of the Host line when it is 80, while the CONNECT target always carries
    // it.
    m_hostLine = P.toInt() == 80 ? T.toLocal8Bit() : m_target;

    m_direct = !ProxyNamed();
    QString host, portText;
    if (m_direct) {
        host = T;
        portText = P;
    } else {
        const QString proxy = Proxy.trimmed();
        const qsizetype sep = proxy.lastIndexOf(QLatin1Char(':'));
        host = sep >= 0 ? proxy.left(sep) : proxy;
        const QString own = sep >= 0 ? proxy.mid(sep + 1).trimmed() : QString();
        // A port written in Proxy wins over ProxyPort: "gate:3128" uses 3128, while "gate" and
        // "gate:" both fall back to ProxyPort.
        portText = own.isEmpty() ? ProxyPort : own;
    }
    m_host = host.trimmed();
    m_port = portFromText(portText);
    // Without a usable port no connection is tried; the request waits for
    // its abort.
    if (m_port == 0)
        return;

    QString dotted;
    // A dotted address needs no lookup; the flag makes the loop in Head connect on its next pass.
    if (Resolver::isDottedIPv4(m_host, &dotted)) {
        m_address = dotted;
        m_reconnect = true;
        return;
    }
    const quint64 generation = m_generation;
    Resolver::lookupAsync(this, m_host, [this, generation](const Resolver::Result &r) {
        // The result may arrive after this request has ended or while a later one runs, and must
        // not change the state then.
        if (generation != m_generation || !m_busy || m_done)
            return;
        if (r.error != 0 || r.address.isEmpty()) {
            // A lookup that reports no error but brings no address counts as host not found.
            m_socketError = r.error != 0 ? r.error : int(SocketError::HostNotFound);
            fail(404, QStringLiteral("can't resolve hostname to IP address"));
            return;
        }
        m_address = r.address;
        m_reconnect = true;
    });
}

void THttpCli::openConnection()
{
    dropSocket();
    resetAnswer();
    m_connected = false;
    m_socket = new QTcpSocket(this);
    // The proxy dialogue is held by this class itself, so a proxy set for the whole application
    // must not be put in between.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // Bounds what Qt buffers for a peer that sends faster than we read.
    m_socket->setReadBufferSize(16 * 1024);
    connect(m_socket, &QTcpSocket::connected, this, [this] { onConnected(); });
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { onClosed(); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { onSocketError(); });
    m_socket->connectToHost(QHostAddress(m_address), m_port);
}

// Sockets are never deleted from inside their own signals: they are parked
// and deleted when the request call has left its wait.
void THttpCli::dropSocket()
{
    if (!m_socket)
        return;
    // Must come before abort, which emits disconnected on a live connection: onClosed would then
    // end a request that is only changing to a new connection.
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    m_closed.append(m_socket);
    m_socket = nullptr;
}

void THttpCli::resetAnswer()
{
    m_answer.reset();
}

void THttpCli::sendRequest()
{
    // Needed when a second request goes out on the same connection, because the reader still holds
    // the finished 407 and would swallow the new answer.
    resetAnswer();
    QByteArray r;
    r += "CONNECT " + m_target + " HTTP/" + m_requestVer.toLatin1() + "\r\n";
    r += "User-Agent: " + Agent.toLocal8Bit() + "\r\n";
    r += "Host: " + m_hostLine + "\r\n";
    r += "Proxy-Connection: Keep-Alive\r\n";
    r += "Content-Length: 0\r\n";
    if (!m_authorization.isEmpty())
        r += "Proxy-Authorization: " + m_authorization + "\r\n";
    r += "\r\n";
    m_socket->write(r);
}

// Ends the request and leaves the status as already recorded. It may run inside a socket signal,
// since dropSocket only parks the socket.
void THttpCli::finish()
{
    m_done = true;
    m_reconnect = false;
    m_idle->stop();
    dropSocket();
}

void THttpCli::fail(int code, const QString &reason)
{
    m_statusCode = code;
    m_reasonPhrase = reason;
    finish();
}

void THttpCli::onConnected()
{
    if (m_done)
        return;
    m_connected = true;
    m_wasConnected = true;
    // Gives the exchange on each new connection the full timeout again.
    if (Timeout > 0)
        m_idle->start(Timeout * 1000);
    if (m_direct) {
        // Without a proxy the connection itself is all that is asked.
        finish();
        return;
    }
    sendRequest();
}

void THttpCli::onReadyRead()
{
    // Every arrival restarts the timer, so Timeout limits silence and not the total length of the
    // request.
    if (Timeout > 0 && !m_done)
        m_idle->start(Timeout * 1000);
    // consume may finish the request or drop the socket, so both are tested again before each
    // read.
    while (m_socket && !m_done && m_socket->bytesAvailable() > 0) {
        if (!consume(m_socket->read(4096)))
            return;
    }
}

void THttpCli::onClosed()
{
    if (m_done)
        return;
    // Bytes received before the close may still be buffered and can complete the answer, so they
    // are read before the close is judged.
    onReadyRead();
    if (!m_done) {
        m_peerClosed = true;
        finish(); // the answer ends here, with what it carried so far
    }
}

void THttpCli::onSocketError()
{
    if (m_done || !m_socket)
        return;
    // Once connected, an error merely ends the answer and is handled like a close; m_socketError
    // stays 0. Only a failed connection attempt is reported with its code.
    if (m_connected) {
        onClosed();
        return;
    }
    const int code = SocketError::fromQt(m_socket->error());
    m_socketError = code;
    fail(404, SocketError::text(code) + QStringLiteral(" (Error #") + QString::number(code) +
                  QLatin1Char(')'));
}

// Feeds answer bytes; false once the request has ended or the rest of this
// chunk is of no interest.
bool THttpCli::consume(const QByteArray &data)
{
    using Progress = HttpAnswer::Reader::Progress;
    qsizetype pos = 0;
    while (pos < data.size()) {
        const Progress progress = m_answer.feed(data, &pos);
        // Copied after each step and not just at the end of the header, so a connection that
        // closes halfway still leaves the code it sent. A 407 recorded here also stands if no
        // login can answer it.
        if (m_answer.statusSeen) {
            m_statusFromPeer = true;
            m_statusCode = m_answer.statusCode;
            m_reasonPhrase = QString::fromLocal8Bit(m_answer.reasonPhrase);
        }
        switch (progress) {
        case Progress::More:
            return true;
        case Progress::TooLarge:
            fail(404, QStringLiteral("Answer header too large"));
            return false;
        case Progress::HeaderComplete:
            // Afterwards the request has ended, a new connection is wanted, the reply has been
            // sent, or a body remains to be skipped. Only the last leaves bodyLeft above 0.
            headerComplete();
            // Go on only to pass over a challenge's body on this connection.
            if (m_done || m_answer.bodyLeft() == 0)
                return false;
            continue;
        case Progress::BodySkipped:
            // The challenge's body is now out of the way, so the prepared NTLM reply can go out.
            // What is left of this chunk came before that request and is dropped.
            sendRequest();
            return false;
        }
    }
    return true;
}

void THttpCli::headerComplete()
{
    // True means answerChallenge has settled what happens next, so the request must not be
    // finished here.
    if (m_answer.statusSeen && m_answer.statusCode == 407 && answerChallenge())
        return;
    // Whether the proxy agreed or not, and whether it offers to keep the
    // connection: the exchange ends here, so every request asks for its own
    // tunnel on a connection of its own.
    finish();
}

// Sets up the repeated request that answers a 407; false when the 407 stands.
bool THttpCli::answerChallenge()
{
    // Both name and password are required; an empty password counts as no login.
    if (m_answer.challenges.isEmpty() || ProxyUsername.isEmpty() || ProxyPassword.isEmpty())
        return false;
    const ProxyAuth::Challenge challenge = ProxyAuth::chooseChallenge(m_answer.challenges);

    // Reached on the first 407 only. After Basic or Digest a further 407 matches neither stage
    // block and falls through to the end, so rejected credentials are not sent again.
    if (m_authStage == AuthStage::None) {
        switch (challenge.scheme) {
        case ProxyAuth::Scheme::Basic:
            m_authorization = ProxyAuth::basicAuthorization(ProxyUsername.toLocal8Bit(),
                                                            ProxyPassword.toLocal8Bit());
            m_authStage = AuthStage::Basic;
            break;
        case ProxyAuth::Scheme::Digest: {
            const auto parsed = ProxyAuth::parseDigestChallenge(challenge.params);
            if (!parsed)
                return false;
            // The method and target passed here must equal those of the CONNECT line, because the
            // digest is computed over them.
            const auto value = ProxyAuth::digestAuthorization(
                *parsed, ProxyUsername.toLocal8Bit(), ProxyPassword.toLocal8Bit(), "CONNECT",
                m_target, randomBytes(8).toHex());
            if (!value)
                return false;
            m_authorization = *value;
            m_authStage = AuthStage::Digest;
            break;
        }
        case ProxyAuth::Scheme::Ntlm:
            // NTLM takes two rounds: this opening message draws a second 407 with the actual
            // challenge, which the next stage answers.
            m_authorization = "NTLM " + ProxyAuth::base64Encode(ProxyAuth::ntlmNegotiate());
            m_authStage = AuthStage::NtlmNegotiate;
            break;
        case ProxyAuth::Scheme::None:
            return false;
        }
        // The repeated request goes on a fresh connection: this one still
        // holds the unread body of the 407, and the proxy may close it.
        dropSocket();
        m_reconnect = true;
        return true;
    }

    if (m_authStage == AuthStage::NtlmNegotiate) {
        // The second 407 must carry challenge data; a bare "NTLM" offers nothing to compute a
        // reply from.
        if (challenge.scheme != ProxyAuth::Scheme::Ntlm || challenge.params.isEmpty())
            return false;
        const auto raw = ProxyAuth::base64Decode(challenge.params);
        if (!raw)
            return false;
        const auto parsed = ProxyAuth::parseNtlmChallenge(*raw);
        if (!parsed)
            return false;
        // Prefers the time the proxy put in its challenge, so a wrong local clock does not matter
        // when one is given.
        const quint64 timestamp =
            ProxyAuth::ntlmTargetTimestamp(parsed->targetInfo).value_or(fileTimeNow());
        m_authorization =
            "NTLM " + ProxyAuth::base64Encode(ProxyAuth::ntlmAuthenticate(
                          *parsed, ProxyUsername, ProxyPassword, randomBytes(8), timestamp));
        m_authStage = AuthStage::NtlmAuthenticate;
        // NTLM logs in a connection, not a request: the answer must go on
        // this one, after the challenge's body.
        if (m_answer.peerCloses)
            return false;
        if (!m_answer.skipBody(m_answer.contentLength)) {
            // Passing over a body this large would let the proxy hold the
            // request, and the answer cannot move to a new connection.
            fail(404, QStringLiteral("Proxy challenge body too large"));
            // True although the request failed: fail has already ended it and set the reason.
            return true;
        }
        // Without a body the reply goes out at once; otherwise consume sends it when the reader
        // reports BodySkipped.
        if (m_answer.bodyLeft() == 0)
            sendRequest();
        return true;
    }
    return false; // the proxy refused what we sent
}
