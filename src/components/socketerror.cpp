/*
 * Gives the classic socket codes their wording and maps Qt's socket errors onto those codes. text
 * searches two constant tables, one for socket calls and one mainly for name lookups, and falls
 * back to a general phrase. fromQt is a plain switch whose results can be passed on to text.
 */
#include "components/socketerror.h"

// What both systems share: the classic codes' words, and Qt's errors. The
// system's own numbers become classic codes in socketerror_<os>.cpp.
namespace SocketError {

namespace {
struct Entry
{
    int code;
    const char *text;
};

// Holds more codes than the header's enum names: 10009, for example, has no name there but is what
// a closed POSIX socket raises. A code added to the mappings needs a row here to get its own
// wording.
constexpr Entry kTable[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "No route to host"},
};

// The codes here do not occur in kTable, so the order in which text searches the two does not
// matter.
constexpr Entry kLookupTable[] = {
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "Valid name, no data record of requested type"},
    {11013, "Communication administratively prohibited"},
};
} // namespace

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
        // Operation not supported; the enum has no name for this code, so the number stands here.
        return 10045;
    case QAbstractSocket::TemporaryError:
        return WouldBlock;
    default:
        // 10999 is in neither table, so text gives "Unknown error" for it. It is not 0, so an
        // unmapped Qt error cannot be taken for success.
        return 10000 + 999;
    }
}

// A code without a row, 0 included, gives "Unknown error" rather than an empty string, so messages
// built from it always have some wording.
QString text(int code)
{
    for (const Entry &e : kTable) {
        if (e.code == code)
            return QString::fromLatin1(e.text);
    }
    for (const Entry &e : kLookupTable) {
        if (e.code == code)
            return QString::fromLatin1(e.text);
    }
    return QStringLiteral("Unknown error");
}

} // namespace SocketError
