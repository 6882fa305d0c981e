#pragma once

#include <QtGlobal>

// The socket API's declarations for the files both systems share: Winsock's
// on Windows, the POSIX headers elsewhere. Both have the address types,
// getaddrinfo, inet_pton / inet_ntop and getservbyname; what differs (closing
// a socket, the error codes, Winsock's start) stays in the *_posix.cpp and
// *_win.cpp files. Call WSocketSys::startup() before the first call.
#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
