#include "components/socketerror.h"

#include <cerrno>

#include <netdb.h>

// Linux's errno values and lookup results as classic codes.
namespace SocketError {

namespace {
struct Entry
{
    int code;
    int err;
};

// The system's errno and its classic code.
constexpr Entry kTable[] = {
    {10004, EINTR},
    {10009, EBADF},
    {10013, EACCES},
    // A packet filter on this machine that drops outgoing packets makes the
    // send fail with EPERM: the classic code of a refused send.
    {10013, EPERM},
    {10014, EFAULT},
    {10022, EINVAL},
    {10024, EMFILE},
    {10035, EWOULDBLOCK},
    {10036, EINPROGRESS},
    {10037, EALREADY},
    {10038, ENOTSOCK},
    {10039, EDESTADDRREQ},
    {10040, EMSGSIZE},
    {10041, EPROTOTYPE},
    {10042, ENOPROTOOPT},
    {10043, EPROTONOSUPPORT},
    {10044, ESOCKTNOSUPPORT},
    {10045, EOPNOTSUPP},
    {10046, EPFNOSUPPORT},
    {10047, EAFNOSUPPORT},
    {10048, EADDRINUSE},
    {10049, EADDRNOTAVAIL},
    {10050, ENETDOWN},
    {10051, ENETUNREACH},
    {10052, ENETRESET},
    {10053, ECONNABORTED},
    {10054, ECONNRESET},
    {10055, ENOBUFS},
    {10056, EISCONN},
    {10057, ENOTCONN},
    {10058, ESHUTDOWN},
    {10060, ETIMEDOUT},
    {10061, ECONNREFUSED},
    {10064, EHOSTDOWN},
    {10065, EHOSTUNREACH},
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

} // namespace SocketError
