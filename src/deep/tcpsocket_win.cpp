/*
 * The Winsock form of the same non-blocking connection, driven by a write and a read notifier.
 * connectTo() makes the socket and arms the write notifier; writeReady() first settles the
 * attempt, then sends the queue that write() fills. readReady() passes data on and notices the
 * end. Error codes come from WSAGetLastError() and go to the owner unconverted, through end(),
 * which closes the socket before it signals.
 */
#include "deep/tcpsocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <QSocketNotifier>

#include "components/netaddress.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

// Winsock's codes are the classic ones as they are. Windows does not tell an
// ICMP "administratively prohibited" apart from other failures of the
// attempt: such an attempt ends with the code Windows gives it.
namespace Deep {

TcpSocket::TcpSocket(QObject *parent) : QObject(parent) {}

TcpSocket::~TcpSocket()
{
    abort();
}

bool TcpSocket::connectTo(const QHostAddress &address, quint16 port, int *error)
{
    abort();
    // The code is passed by value and fetched before abort() runs, so the Winsock calls made there
    // cannot replace it.
    auto fail = [&](int code) {
        if (error)
            *error = code;
        abort();
        return false;
    };
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    bool ok = v6;
    if (!v6)
        address.toIPv4Address(&ok);
    // The IPv4 conversion fails for a null address. Link-local IPv6 is refused because the scope
    // it needs is removed below.
    if (!ok || (v6 && address.isLinkLocal()))
        return fail(SocketError::InvalidArgument);
    QHostAddress bare = address;
    // The address goes through its text form, where a scope id would show up as a "%" suffix.
    bare.setScopeId(QString());
    sockaddr_storage to;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(bare.toString(), port, &to, &length))
        return fail(SocketError::InvalidArgument);
    // Winsock has to be started before the first socket call, or that call fails.
    WSocketSys::startup();
    const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return fail(::WSAGetLastError());
    // Kept from here on, so that each later failure closes the socket through abort().
    m_fd = qintptr(s);
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return fail(::WSAGetLastError());
    // A non-blocking connect() normally reports WSAEWOULDBLOCK, which here means that the attempt
    // is under way.
    if (::connect(s, reinterpret_cast<const sockaddr *>(&to), int(length)) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK)
        return fail(::WSAGetLastError());
    // The outcome of the attempt, even an immediate one, comes through the
    // loop: writable (or failed) once it is decided.
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TcpSocket::writeReady);
    if (error)
        *error = 0;
    return true;
}

void TcpSocket::write(const QByteArray &bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return;
    m_pending += bytes;
    // Before the connection is up the notifier already waits for the outcome, so the bytes are
    // only queued.
    if (m_connected && m_writeNotifier)
        m_writeNotifier->setEnabled(true);
}

void TcpSocket::abort()
{
    // This may run inside a notifier's own signal: they go from the loop.
    for (QSocketNotifier **n : {&m_readNotifier, &m_writeNotifier}) {
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    if (m_fd >= 0) {
        // A reset, not a close: nothing more is said to the peer.
        const linger hard{1, 0};
        ::setsockopt(SOCKET(m_fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard),
                     sizeof hard);
        ::closesocket(SOCKET(m_fd));
    }
    m_fd = -1;
    m_connected = false;
    // The queue belongs to this connection and must not reach the next one; m_received is left as
    // it is.
    m_pending.clear();
}

void TcpSocket::end(int code)
{
    // Closing comes first, so isConnected() is already false when ended() arrives.
    abort();
    emit ended(code);
}

void TcpSocket::writeReady()
{
    // An activation that arrives after abort() finds no socket and does nothing.
    if (m_fd < 0)
        return;
    if (!m_connected) {
        int value = 0;
        int len = sizeof value;
        // Asks how the attempt ended; if the question itself fails, that error counts as the
        // outcome.
        if (::getsockopt(SOCKET(m_fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&value),
                         &len) != 0)
            value = ::WSAGetLastError();
        if (value != 0) {
            end(value);
            return;
        }
        m_connected = true;
        m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &TcpSocket::readReady);
        // Left enabled only when bytes were queued during the attempt; write() enables it again
        // later.
        m_writeNotifier->setEnabled(!m_pending.isEmpty());
        // Raised last, with the state complete, because a receiver may call write() or abort()
        // from here.
        emit connected();
        return;
    }
    while (!m_pending.isEmpty() && m_fd >= 0) {
        // send() takes its length as an int, so one call offers at most 1 MiB: 3000000 queued
        // bytes need at least three calls.
        const int n = ::send(SOCKET(m_fd), m_pending.constData(),
                             int(qMin<qsizetype>(m_pending.size(), 1 << 20)), 0);
        if (n == SOCKET_ERROR) {
            const int err = ::WSAGetLastError();
            // No room now: what is left stays queued, and the notifier, still enabled, calls
            // again.
            if (err == WSAEWOULDBLOCK)
                return;
            end(err);
            return;
        }
        m_pending.remove(0, qsizetype(n));
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void TcpSocket::readReady()
{
    if (m_fd < 0)
        return;
    QByteArray buffer(kReadSize, Qt::Uninitialized);
    // At most kReadSize bytes per activation, so a peer that sends much cannot keep the event loop
    // here.
    const int n = ::recv(SOCKET(m_fd), buffer.data(), int(buffer.size()), 0);
    if (n > 0) {
        buffer.truncate(qsizetype(n));
        m_received += n;
        emit bytesReceived(buffer);
        return;
    }
    if (n == SOCKET_ERROR) {
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK)
            return;
        end(err);
        return;
    }
    // A read of 0 bytes is the peer's orderly close, reported as code 0.
    end(0);
}

} // namespace Deep
