#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

// A scripted HTTP proxy on a loopback address, run on the test's own thread
// (the client under test pumps events while it waits, which drives it). It
// records each request's exact bytes, the connection it came on, and plays
// the answer that its script or responder gives.
class FakeProxy : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        int connection = 0; // 1 for the first connection accepted, and so on
        QByteArray bytes;   // up to and including the empty line
    };
    struct Reply
    {
        QByteArray bytes;
        bool close = true;   // close the connection once the answer is written
        bool silent = false; // send nothing and keep the connection open
    };
    using Responder = std::function<Reply(const Request &request)>;

    explicit FakeProxy(QObject *parent = nullptr);
    ~FakeProxy() override;

    bool listen(const QString &address, quint16 port = 0);
    QString address() const { return m_address; }
    quint16 port() const;
    // "address:port", as a user would type it into the proxy name field.
    QString hostPort() const;

    // One reply per request in order; past the end the last one repeats.
    void setScript(const QList<Reply> &replies);
    void setResponder(Responder responder) { m_responder = std::move(responder); }

    QList<Request> requests;
    int connections = 0;
    int closedByPeer = 0; // connections the client closed

    // The value of the first header line called name (case-insensitive).
    static QByteArray header(const QByteArray &request, const QByteArray &name);
    // The target of "CONNECT target HTTP/x".
    static QByteArray connectTarget(const QByteArray &request);

    // Proxies that ask for a login and check it on their own; a wrong login
    // gets a further 407. extraChallenges are offered alongside on the first 407.
    static Responder basicLogin(const QByteArray &user, const QByteArray &password);
    static Responder digestLogin(const QByteArray &user, const QByteArray &password,
                                 bool withQop = true);
    static Responder ntlmLogin(const QString &user, const QString &domain, const QString &password,
                               const QList<QByteArray> &extraChallenges = {});

    static QByteArray answer407(const QList<QByteArray> &challenges, const QByteArray &body = {});

private:
    void onNewConnection();
    void onData(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    QString m_address;
    QList<Reply> m_script;
    Responder m_responder;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, int> m_ids;
};
