#pragma once

#include <QAbstractSocket>
#include <QString>

// Socket error codes in the classic Windows numbering, on every platform, so
// result lines and messages read the same everywhere.
namespace SocketError {

enum : int {
    NoError = 0,
    Interrupted = 10004,
    AccessDenied = 10013,
    InvalidArgument = 10022,
    TooManyFiles = 10024,
    WouldBlock = 10035,
    MessageTooLong = 10040,
    AddressInUse = 10048,
    AddressNotAvailable = 10049,
    NetworkDown = 10050,
    NetworkUnreachable = 10051,
    ConnectionAborted = 10053,
    ConnectionReset = 10054,
    NoBufferSpace = 10055,
    NotConnected = 10057,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    HostDown = 10064,
    HostUnreachable = 10065,
    HostNotFound = 11001,
    TryAgain = 11002,
    NoRecovery = 11003,
    NoData = 11004,
    // Not a Winsock code: a router or firewall on the way answered with an
    // ICMP "administratively prohibited" (Linux reports it as EACCES, the
    // code a refused send of this PC's own also has).
    Prohibited = 11013,
};

#ifndef Q_OS_WIN
// errno value of a failed system call -> classic code (unknown ones keep a
// code of their own above 10000 so they never read as success). Windows'
// own codes are the classic ones already: it has no such mapping.
int fromErrno(int error);

// errno value of an error the network sent back for earlier packets (an ICMP
// error on a socket's queue, or the outcome of a TCP connection attempt):
// EACCES there is the network's refusal, Prohibited; the rest as fromErrno.
int fromNetworkErrno(int error);
#endif

// Qt's socket error -> classic code.
int fromQt(QAbstractSocket::SocketError error);

// getaddrinfo() result -> classic lookup code (0 stays 0). Platform code, in
// socketerror_<os>.cpp.
int fromAddrInfo(int gaiError);

// The classic wording, e.g. 10061 -> "Connection refused".
QString text(int code);

} // namespace SocketError
