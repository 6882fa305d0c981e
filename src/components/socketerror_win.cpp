#include "components/socketerror.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace SocketError {

int fromAddrInfo(int gaiError)
{
    // Winsock's lookup answers in the classic codes already (11001 host not
    // found, ...); only running out of memory has a code of its own.
    return gaiError == EAI_MEMORY ? int(NoBufferSpace) : gaiError;
}

} // namespace SocketError
