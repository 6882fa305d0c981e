#pragma once

#include <utility>

#include <QNetworkProxy>
#include <QTcpSocket>

namespace Deep {

// A TCP socket of a probe: never through Qt's application proxy (a probe
// asks exactly whom it means to), and never holding more than a read's worth
// of what the peer sends (a portal may send megabytes).
inline QTcpSocket *newStreamSocket(QObject *owner)
{
    auto *socket = new QTcpSocket(owner);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(16 * 1024);
    return socket;
}

// Lets a probe's socket go: no more signals to owner, the connection ends
// without a word, and the object is deleted from the event loop (this may
// run inside one of its own signals).
inline void dropStreamSocket(QTcpSocket *&socket, QObject *owner)
{
    if (!socket)
        return;
    QTcpSocket *s = std::exchange(socket, nullptr);
    s->disconnect(owner);
    s->abort();
    s->deleteLater();
}

} // namespace Deep
