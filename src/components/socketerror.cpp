#include "components/socketerror.h"

#include <cerrno>

#include <netdb.h>

namespace SocketError {

namespace {
struct Entry
{
    int code;
    int err;
    const char *text;
};

// One table: the system's errno, the classic code and its classic text.
constexpr Entry kTable[] = {
    {10004, EINTR, "Interrupted system call"},
    {10009, EBADF, "Bad file descriptor"},
    {10013, EACCES, "Permission denied"},
    // A packet filter on this machine that drops outgoing packets makes the
    // send fail with EPERM: the classic code of a refused send.
    {10013, EPERM, "Permission denied"},
    {10014, EFAULT, "Bad address"},
    {10022, EINVAL, "Invalid argument"},
    {10024, EMFILE, "Too many open files"},
    {10035, EWOULDBLOCK, "Operation would block"},
    {10036, EINPROGRESS, "Operation now in progress"},
    {10037, EALREADY, "Operation already in progress"},
    {10038, ENOTSOCK, "Socket operation on non-socket"},
    {10039, EDESTADDRREQ, "Destination address required"},
    {10040, EMSGSIZE, "Message too long"},
    {10041, EPROTOTYPE, "Protocol wrong type for socket"},
    {10042, ENOPROTOOPT, "Protocol not available"},
    {10043, EPROTONOSUPPORT, "Protocol not supported"},
    {10044, ESOCKTNOSUPPORT, "Socket type not supported"},
    {10045, EOPNOTSUPP, "Operation not supported on socket"},
    {10046, EPFNOSUPPORT, "Protocol family not supported"},
    {10047, EAFNOSUPPORT, "Address family not supported by protocol family"},
    {10048, EADDRINUSE, "Address already in use"},
    {10049, EADDRNOTAVAIL, "Address not available"},
    {10050, ENETDOWN, "Network is down"},
    {10051, ENETUNREACH, "Network is unreachable"},
    {10052, ENETRESET, "Network dropped connection on reset"},
    {10053, ECONNABORTED, "Connection aborted"},
    {10054, ECONNRESET, "Connection reset by peer"},
    {10055, ENOBUFS, "No buffer space available"},
    {10056, EISCONN, "Socket is already connected"},
    {10057, ENOTCONN, "Socket is not connected"},
    {10058, ESHUTDOWN, "Can't send after socket shutdown"},
    {10060, ETIMEDOUT, "Connection timed out"},
    {10061, ECONNREFUSED, "Connection refused"},
    {10064, EHOSTDOWN, "Host is down"},
    {10065, EHOSTUNREACH, "No route to host"},
};

constexpr struct
{
    int code;
    const char *text;
} kLookupTable[] = {
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
    {11013, "Communication administratively prohibited"},
};
} // namespace

int fromErrno(int error)
{
    if (error == 0)
        return 0;
    for (const Entry &e : kTable) {
        if (e.err == error)
            return e.code;
    }
    return 10000 + error;
}

int fromNetworkErrno(int error)
{
    return error == EACCES ? int(Prohibited) : fromErrno(error);
}

int fromQt(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError:
        return ConnectionReset;
    case QAbstractSocket::HostNotFoundError:
        return HostNotFound;
    case QAbstractSocket::SocketAccessError:
        return AccessDenied;
    case QAbstractSocket::SocketResourceError:
        return NoBufferSpace;
    case QAbstractSocket::SocketTimeoutError:
        return TimedOut;
    case QAbstractSocket::DatagramTooLargeError:
        return MessageTooLong;
    case QAbstractSocket::NetworkError:
        return NetworkUnreachable;
    case QAbstractSocket::AddressInUseError:
        return AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    case QAbstractSocket::TemporaryError:
        return WouldBlock;
    default:
        return 10000 + 999;
    }
}

int fromAddrInfo(int gaiError)
{
    switch (gaiError) {
    case 0:
        return 0;
    case EAI_NONAME:
        return HostNotFound;
    case EAI_AGAIN:
        return TryAgain;
    case EAI_FAIL:
        return NoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return NoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return NoData;
#endif
    case EAI_FAMILY:
        return 10047;
    case EAI_MEMORY:
        return NoBufferSpace;
    case EAI_SYSTEM:
        return fromErrno(errno);
    default:
        return NoRecovery;
    }
}

QString text(int code)
{
    for (const Entry &e : kTable) {
        if (e.code == code)
            return QString::fromLatin1(e.text);
    }
    for (const auto &e : kLookupTable) {
        if (e.code == code)
            return QString::fromLatin1(e.text);
    }
    return QStringLiteral("Unknown error");
}

} // namespace SocketError
