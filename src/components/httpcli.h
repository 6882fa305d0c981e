#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

class QIODevice;
class QTcpSocket;
class QTimer;

// Reading a proxy's answer header, as pure functions.
namespace HttpAnswer {

// Largest answer header we read, and largest single line of it; a proxy that
// sends more fails the request instead of growing memory.
constexpr qsizetype MaxHeaderBytes = 64 * 1024;
constexpr qsizetype MaxLineBytes = 8 * 1024;

// A status line counts only when it begins with "HTTP/1.0" or "HTTP/1.1";
// the code is the three digits after the blanks, the reason phrase the rest
// after the code and one blank. False (and nothing set) otherwise.
bool parseStatusLine(const QByteArray &line, int *code, QByteArray *reason);

// "Name: value" -> name and value without the blanks around them; false for
// a line without a colon.
bool splitHeaderLine(const QByteArray &line, QByteArray *name, QByteArray *value);

// Largest body of a challenge that is passed over to answer on the same
// connection. A proxy could otherwise hold the request with a body that
// never ends: every byte it sends counts as activity.
constexpr qint64 MaxSkippedBody = 64 * 1024;

// Reads a proxy's answers from the bytes of one connection, in pieces of any
// size as the socket hands them over: the header of one answer, then, when
// asked, the body that stands between it and the next answer. No sockets.
class Reader
{
public:
    enum class Progress {
        More,           // every byte taken; the answer goes on
        HeaderComplete, // the empty line that ends the header was just taken
        BodySkipped,    // the last byte of the body asked to be passed over was just taken
        TooLarge,       // a line or the whole header is over its cap: stop reading
    };

    // Takes bytes of data from *pos on and moves *pos past them; stops after
    // the byte that completes a step.
    Progress feed(QByteArrayView data, qsizetype *pos);

    // After HeaderComplete: pass over `length` body bytes before the next
    // answer. False (and nothing changed) when the body is above
    // MaxSkippedBody; true with nothing to skip for length 0.
    bool skipBody(qint64 length);
    qint64 bodyLeft() const { return m_skip; }

    // Ready for the next answer on the same connection.
    void reset();

    // What the header held so far.
    bool statusSeen = false;
    int statusCode = 0;
    QByteArray reasonPhrase;
    QList<QByteArray> challenges; // values of the Proxy-Authenticate lines
    qint64 contentLength = -1;    // -1: none, or not a number
    bool peerCloses = false;      // "close" in Connection or Proxy-Connection
    qsizetype headerBytes() const { return m_headerBytes; }

private:
    void takeLine(const QByteArray &line);

    QByteArray m_line;
    qsizetype m_headerBytes = 0;
    bool m_firstLine = true;
    bool m_headerDone = false;
    qint64 m_skip = 0;
};

} // namespace HttpAnswer

// HTTP client of the proxy tunnel probe. It knows one exchange: a CONNECT
// request to the proxy named in Proxy (or, without a proxy, a bare connection
// to the URL's host), with the proxy login that the proxy's challenge asks for.
// The request call is synchronous and keeps the event loop going while it waits.
class THttpCli : public QObject
{
    Q_OBJECT
public:
    explicit THttpCli(QObject *parent = nullptr);
    ~THttpCli() override;

    // Settings, read when a request starts.
    QString URL;                              // "https://" host ":" port
    QString Proxy;                            // proxy host, or "host:port"; empty: no proxy
    QString ProxyPort = QStringLiteral("80"); // number or service name
    QString ProxyUsername;
    QString ProxyPassword; // kept in memory only, never shown or logged
    QString Agent = QStringLiteral("Mozilla/4.0 (compatible; ICS)");
    QString Connection;     // for ordinary requests; not part of the tunnel request
    QString AcceptLanguage; // likewise
    QString LocalAddr = QStringLiteral("0.0.0.0");
    bool NoCache = false;
    bool FollowRelocation = false;
    bool OnlyProxyConnect = false;
    int Timeout = 30; // seconds without socket activity before the client gives up
    double ModifiedSince = 0;
    QIODevice *RcvdStream = nullptr;

    QString RequestVer() const { return m_requestVer; }
    // Accepts "1.0" and "1.1"; raises EHttpException otherwise.
    void SetRequestVer(const QString &version);

    // The tunnel request (a HEAD request in tunnel-only mode). Returns when the
    // answer's code is below 400, or 401 or 407; raises EHttpException (message
    // the reason phrase, code the status) otherwise.
    void Head();
    // Ends the request under way, if any: 404 "Connection aborted on request".
    void Abort();

    int StatusCode() const { return m_statusCode; }
    QString ReasonPhrase() const { return m_reasonPhrase; }
    // Whether Proxy names a proxy; without one a request only connects to the
    // URL's host and the status code stays 0.
    bool ProxyNamed() const;

    // How the last request ended, for the cause of a failed probe: whether
    // the status came from the peer's own status line, the socket error that
    // ended it (0: none), whether a connection stood, and whether the peer
    // closed it before the answer was complete.
    bool StatusFromPeer() const { return m_statusFromPeer; }
    int SocketErrorCode() const { return m_socketError; }
    bool WasConnected() const { return m_wasConnected; }
    bool PeerClosed() const { return m_peerClosed; }

private:
    enum class AuthStage { None, Basic, Digest, NtlmNegotiate, NtlmAuthenticate };

    void startRequest();
    void openConnection();
    void dropSocket();
    void sendRequest();
    void finish();
    void fail(int code, const QString &reason);
    void onConnected();
    void onReadyRead();
    void onClosed();
    void onSocketError();
    bool consume(const QByteArray &data);
    void headerComplete();
    bool answerChallenge();
    void resetAnswer();

    QString m_requestVer = QStringLiteral("1.0");
    int m_statusCode = 0;
    QString m_reasonPhrase;
    bool m_statusFromPeer = false;
    int m_socketError = 0;
    bool m_wasConnected = false;
    bool m_peerClosed = false;

    // the request under way
    bool m_busy = false;
    bool m_done = false;
    bool m_reconnect = false;
    bool m_direct = false;
    bool m_connected = false;
    quint64 m_generation = 0;
    QTcpSocket *m_socket = nullptr;
    QList<QTcpSocket *> m_closed; // sockets to delete outside their own signals
    QTimer *m_idle = nullptr;
    QString m_host;
    QString m_address;
    quint16 m_port = 0;
    QByteArray m_target; // T ":" P as in the URL
    QByteArray m_hostLine;
    QByteArray m_authorization; // value of the Proxy-Authorization line, if any
    AuthStage m_authStage = AuthStage::None;

    HttpAnswer::Reader m_answer; // the answer being read
};
