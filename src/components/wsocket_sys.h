#pragma once

#include <QString>
#include <QtGlobal>

// The system calls behind TWSocket: non-blocking IPv4 or IPv6 sockets. Every
// error comes back as a classic socket code (see socketerror.h), 0 for success.
// Addresses are dotted IPv4 or IPv6 literals (see netaddress.h).
namespace WSocketSys {

constexpr qintptr InvalidHandle = -1;

// Readies the system's socket API for this process: Winsock's start-up on
// Windows, nothing on Linux. The functions here call it themselves; other
// code that calls the socket API directly calls it first. Any thread.
void startup();

// A new non-blocking datagram (udp) or stream socket, IPv6 when ipv6.
qintptr open(bool udp, bool ipv6, int *error);
int bindTo(qintptr handle, const QString &address, quint16 port);
// 0 when connected at once, 10036 (in progress) when the outcome comes later.
int connectTo(qintptr handle, const QString &address, quint16 port);
// The outcome of a connect that was in progress (SO_ERROR).
int pendingError(qintptr handle);
// Bytes sent or received, or -1 with *error set (10035 when it would block).
// recv returns 0 when a stream's peer has closed.
qint64 send(qintptr handle, const char *data, qint64 size, int *error);
qint64 recv(qintptr handle, char *buffer, qint64 size, int *error);
// graceful: shut the sending side down, then close with SO_LINGER
// {on, lingerSeconds} (abortive for 0). Otherwise a plain close.
int close(qintptr handle, bool graceful, int lingerSeconds);

} // namespace WSocketSys
