// Preloaded into a program, makes it see a machine without IPv6: every
// IPv6 socket fails as the kernel fails it when IPv6 is off (or a service
// sandbox leaves AF_INET6 out).

#include <cerrno>

#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol)
{
    using Socket = int (*)(int, int, int);
    static const auto real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return real(domain, type, protocol);
}
