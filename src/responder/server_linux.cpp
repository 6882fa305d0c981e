// The responder's sockets: one epoll loop on one thread, non-blocking sockets,
// recvmmsg/sendmmsg batches for UDP and a signalfd for SIGINT/SIGTERM.

#include "responder/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace Responder {

namespace {

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string portList(const std::vector<std::uint16_t> &ports)
{
    std::string text;
    for (std::uint16_t port : ports) {
        if (!text.empty())
            text += ',';
        text += std::to_string(port);
    }
    return text;
}

struct SslCtxFree
{
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The last error libssl queued, in words, and the queue emptied.
std::string sslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The server side of TLS from the operator's certificate and key; throws
// with a sentence that names the file when either cannot be used.
SslCtx tlsContext(const Options &options)
{
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        throw std::runtime_error("cannot set up TLS: " + sslError());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // An idle client's connection holds no read and write buffers.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.tlsCert.c_str()) != 1)
        throw std::runtime_error("cannot read the TLS certificate " + options.tlsCert + ": " +
                                 sslError());
    EVP_PKEY *key = nullptr;
    if (BIO *file = BIO_new_file(options.tlsKey.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
        BIO_free(file);
    }
    if (!key)
        throw std::runtime_error("cannot read the TLS key " + options.tlsKey + ": " + sslError());
    const bool belongs = SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 &&
                         SSL_CTX_check_private_key(ctx.get()) == 1;
    EVP_PKEY_free(key);
    if (!belongs)
        throw std::runtime_error("the TLS key " + options.tlsKey +
                                 " does not belong to the certificate " + options.tlsCert);
    return ctx;
}

// The first byte of a TLS record that carries a handshake (a ClientHello).
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// The peer of a socket of either family; false for anything else.
bool peerOf(const sockaddr_storage &from, Address &address, std::uint16_t &port)
{
    if (from.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(from);
        address = Address::ipv4(ntohl(in.sin_addr.s_addr));
        port = ntohs(in.sin_port);
        return true;
    }
    if (from.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(from);
        address = Address::ipv6(in6.sin6_addr.s6_addr);
        port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

class Server
{
public:
    Server(const Options &options, SslCtx tls);
    ~Server();
    int run();

private:
    enum Kind : std::uint32_t { SignalSource = 1, UdpSocket, TcpListener, TcpClient };

    struct Connection
    {
        int fd = -1;
        Address source;
        std::uint16_t sourcePort = 0;
        std::int64_t deadlineNs = 0;
        bool sniffed = false; // the first byte has been looked at
        SSL *ssl = nullptr;   // the client speaks TLS
        bool wantsWrite = false;
        Connection *prev = nullptr;
        Connection *next = nullptr;
        LineReader reader;
    };

    static constexpr int kBatch = 32;
    // One datagram's room in the batch buffer: a longer one is cut and
    // recvmmsg flags it with MSG_TRUNC.
    static constexpr std::size_t kSlot = kMaxDatagram;

    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void openSockets();
    int openSocket(int type, const BindAddress &bind, std::uint16_t port, bool named);
    void watch(int fd, Kind kind, std::uint32_t events);
    void onSignal();
    void onUdp(int fd);
    void onAccept(int fd);
    void onClient(int fd);
    void onTlsClient(Connection *c);
    void answer(Connection *c, LineReader::Decision decision);
    void watchWrites(Connection *c, bool on);
    // Sets out's control data so the answer to in leaves from the address in
    // was sent to; control has room for kControl bytes.
    static void answerFrom(msghdr &in, msghdr &out, char *control);
    void refuse(int fd, const std::string &source, const char *why);
    void closeConnection(Connection *c);
    void expire(std::int64_t nowNs);
    int waitTimeoutMs(std::int64_t nowNs) const;

    const Options m_options;
    SslCtx m_tls;
    int m_epoll = -1;
    int m_signalFd = -1;
    int m_spareFd = -1; // given up to accept-and-close when we run out of descriptors
    bool m_stop = false;
    std::vector<int> m_sockets;
    std::vector<std::string> m_bound;
    std::vector<std::string> m_failed;
    std::vector<std::string> m_addresses; // where it listens, as the start line names them
    std::string m_note;                   // said at the end of the start line
    int m_maxConnections = 0;

    // TCP clients, by descriptor, and in order of their deadlines (all get the
    // same idle limit, so that is the order of acceptance).
    std::vector<std::unique_ptr<Connection>> m_connections;
    Connection *m_oldest = nullptr;
    Connection *m_newest = nullptr;
    int m_open = 0;
    ConnectionCounter m_openBySource;

    UdpLimiter m_limiter;
    LogThrottle m_rateLog;
    LogThrottle m_refuseLog;

    // UDP batch buffers, reused for every batch. A datagram brings the address
    // it was sent to, and its answer goes out from that address: on a socket
    // bound to every address the system would otherwise pick one, and the
    // client's connected socket would not take an answer from another.
    static constexpr std::size_t kControl =
        std::max(CMSG_SPACE(sizeof(in6_pktinfo)), CMSG_SPACE(sizeof(in_pktinfo)));
    std::unique_ptr<char[]> m_datagrams;
    mmsghdr m_in[kBatch]{};
    iovec m_inIov[kBatch]{};
    sockaddr_storage m_from[kBatch]{};
    alignas(cmsghdr) char m_inControl[kBatch][kControl]{};
    mmsghdr m_out[kBatch]{};
    iovec m_outIov[kBatch]{};
    alignas(cmsghdr) char m_outControl[kBatch][kControl]{};
};

Server::Server(const Options &options, SslCtx tls)
    : m_options(options), m_tls(std::move(tls)), m_openBySource(options.maxPerSource),
      m_limiter(options.rate, options.burst), m_datagrams(new char[kBatch * kSlot])
{
    for (int i = 0; i < kBatch; ++i) {
        m_inIov[i] = {m_datagrams.get() + i * kSlot, kSlot};
        m_in[i].msg_hdr.msg_iov = &m_inIov[i];
        m_in[i].msg_hdr.msg_iovlen = 1;
        m_in[i].msg_hdr.msg_name = &m_from[i];
        m_in[i].msg_hdr.msg_control = m_inControl[i];
    }
}

Server::~Server()
{
    while (m_oldest)
        closeConnection(m_oldest);
    for (int fd : m_sockets)
        close(fd);
    for (int fd : {m_signalFd, m_spareFd, m_epoll})
        if (fd >= 0)
            close(fd);
}

void Server::log(const char *format, ...)
{
    if (m_options.quiet)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "vpncheckup-responder: %s\n", line);
}

void Server::watch(int fd, Kind kind, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(fd);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

int Server::openSocket(int type, const BindAddress &bind, std::uint16_t port, bool named)
{
    const bool udp = type == SOCK_DGRAM;
    const char *proto = udp ? "UDP" : "TCP";
    const std::string where = bind.logName() + ':' + std::to_string(port);
    const int family = bind.ipv6() ? AF_INET6 : AF_INET;

    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    const int on = 1;
    if (fd >= 0 && !udp) {
        // Lets a restarted responder bind at once although the last one's
        // connections are still in TIME_WAIT; it does not allow two listeners.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (fd >= 0 && bind.ipv6()) {
        // IPv6 only: IPv4 has its own socket on the same port, and an IPv6
        // socket that took IPv4 as well would keep that one from binding.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (udp)
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    } else if (fd >= 0 && udp) {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    if (fd >= 0) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (bind.ipv6()) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            std::memcpy(in6.sin6_addr.s6_addr, bind.address.bytes.data(), 16);
            in6.sin6_scope_id = bind.scopeId;
            length = sizeof in6;
        } else {
            auto &in = reinterpret_cast<sockaddr_in &>(address);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            in.sin_addr.s_addr = htonl(bind.address.ipv4HostOrder());
            length = sizeof in;
        }
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            (!udp && listen(fd, SOMAXCONN) != 0))
            error = errno;
    }
    if (error == 0)
        return fd;
    if (fd >= 0)
        close(fd);

    std::string reason = std::strerror(error);
    if (error == EACCES && port < 1024)
        reason += " (ports below 1024 need root or the CAP_NET_BIND_SERVICE capability)";
    else if (error == EADDRINUSE)
        reason += " (another program listens on it)";
    else if (error == EADDRNOTAVAIL)
        reason += " (" + bind.text + " is not an address of this machine)";
    log("cannot listen on %s %s: %s", proto, where.c_str(), reason.c_str());
    // With more than one address, the failure names which.
    m_failed.push_back(std::string(proto) + ' ' + (named ? where : std::to_string(port)));
    return -1;
}

void Server::openSockets()
{
    std::vector<BindAddress> binds = m_options.binds;
    if (binds.empty()) {
        binds = defaultBindAddresses();
        // A machine (or a service sandbox) without IPv6 still answers on IPv4.
        const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
        } else {
            m_note = std::string("; IPv4 only: no IPv6 here (") + std::strerror(errno) + ")";
            std::erase_if(binds, [](const BindAddress &b) { return b.ipv6(); });
        }
    }
    const bool named = binds.size() > 1;
    std::vector<std::uint16_t> udpBound;
    std::vector<std::uint16_t> tcpBound;
    auto add = [](std::vector<std::uint16_t> &ports, std::uint16_t port) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    };
    for (const BindAddress &bind : binds) {
        m_addresses.push_back(bind.logName());
        for (std::uint16_t port : m_options.udpPorts) {
            const int fd = openSocket(SOCK_DGRAM, bind, port, named);
            if (fd < 0)
                continue;
            m_sockets.push_back(fd);
            watch(fd, UdpSocket, EPOLLIN);
            add(udpBound, port);
        }
        for (std::uint16_t port : m_options.tcpPorts) {
            const int fd = openSocket(SOCK_STREAM, bind, port, named);
            if (fd < 0)
                continue;
            m_sockets.push_back(fd);
            watch(fd, TcpListener, EPOLLIN);
            add(tcpBound, port);
        }
    }
    // In the order the options give them, whichever address they are bound on.
    auto ordered = [](const std::vector<std::uint16_t> &wanted,
                      const std::vector<std::uint16_t> &bound) {
        std::vector<std::uint16_t> ports;
        for (std::uint16_t port : wanted)
            if (std::find(bound.begin(), bound.end(), port) != bound.end())
                ports.push_back(port);
        return ports;
    };
    if (!udpBound.empty())
        m_bound.push_back("UDP " + portList(ordered(m_options.udpPorts, udpBound)));
    if (!tcpBound.empty())
        m_bound.push_back("TCP " + portList(ordered(m_options.tcpPorts, tcpBound)));
}

int Server::run()
{
    // SIGINT and SIGTERM arrive as readable data in the loop, so they end it
    // between two events and everything is closed in order.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Every idle client holds a descriptor: take all the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);

    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_epoll < 0 || m_signalFd < 0) {
        log("cannot start: %s", std::strerror(errno));
        return 1;
    }
    watch(m_signalFd, SignalSource, EPOLLIN);

    openSockets();
    if (m_sockets.empty()) {
        log("could not listen on any port; exiting");
        return 1;
    }

    // Keep some descriptors back for the listeners, the log and the spare.
    const rlim_t reserve = static_cast<rlim_t>(m_sockets.size()) + 16;
    m_maxConnections = m_options.maxConnections;
    std::string capNote;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < reserve + m_maxConnections) {
        m_maxConnections =
            static_cast<int>(files.rlim_cur > reserve ? files.rlim_cur - reserve : 1);
        capNote = "; TCP connections capped at " + std::to_string(m_maxConnections) +
                  " by the open-file limit";
    }

    std::string bound;
    for (const std::string &part : m_bound)
        bound += (bound.empty() ? "" : "; ") + part;
    std::string failed;
    for (const std::string &part : m_failed)
        failed += (failed.empty() ? "" : ", ") + part;
    std::string addresses;
    for (std::size_t i = 0; i < m_addresses.size(); ++i)
        addresses += (i == 0 ? "" : " and ") + m_addresses[i];
    capNote += m_note;
    log("version %s answering on %s: %s%s%s%s%s", VPNCHECKUP_VERSION, addresses.c_str(),
        bound.c_str(), m_tls ? " (TCP with TLS too)" : "", failed.empty() ? "" : " (not bound: ",
        failed.c_str(), failed.empty() ? capNote.c_str() : (")" + capNote).c_str());

    epoll_event events[64];
    while (!m_stop) {
        expire(monotonicNs());
        const int n = epoll_wait(m_epoll, events, 64, waitTimeoutMs(monotonicNs()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log("epoll_wait failed: %s", std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            switch (static_cast<Kind>(events[i].data.u64 >> 32)) {
            case SignalSource:
                onSignal();
                break;
            case UdpSocket:
                onUdp(fd);
                break;
            case TcpListener:
                onAccept(fd);
                break;
            case TcpClient:
                onClient(fd);
                break;
            }
        }
    }
    return 0;
}

void Server::onSignal()
{
    signalfd_siginfo info{};
    while (read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log("stopping on %s", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
        m_stop = true;
    }
}

void Server::onUdp(int fd)
{
    // A bounded number of batches per readiness, so one busy port cannot
    // starve the others or the signal.
    for (int round = 0; round < 8; ++round) {
        for (auto &in : m_in) {
            in.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in.msg_hdr.msg_controllen = kControl;
        }
        const int received = recvmmsg(fd, m_in, kBatch, MSG_DONTWAIT, nullptr);
        if (received <= 0)
            return;
        const std::int64_t now = monotonicNs();
        int replies = 0;
        for (int i = 0; i < received; ++i) {
            char *const slot = m_datagrams.get() + i * kSlot;
            const std::size_t length = std::min<std::size_t>(m_in[i].msg_len, kSlot);
            const UdpAnswer answer = udpAnswer(std::string_view(slot, length),
                                               (m_in[i].msg_hdr.msg_flags & MSG_TRUNC) != 0);
            Address source;
            std::uint16_t sourcePort = 0;
            if (answer == UdpAnswer::None || !peerOf(m_from[i], source, sourcePort) ||
                sourcePort == 0)
                continue;
            const UdpLimiter::Outcome limit = m_limiter.take(source, now);
            if (limit.verdict == RateLimiter::Verdict::DropNewly && m_rateLog.allow(now)) {
                const int suppressed = m_rateLog.takeSuppressed();
                log("rate limit: %s asks more than %g times a second; its requests go "
                    "unanswered until it slows down%s%s",
                    limit.over.text().c_str(),
                    m_options.rate * (limit.over.prefix ? kPrefixShare : 1),
                    suppressed ? " (further rate-limit events not logged: " : "",
                    suppressed ? (std::to_string(suppressed) + ")").c_str() : "");
            }
            if (limit.verdict != RateLimiter::Verdict::Allow)
                continue;
            iovec &iov = m_outIov[replies];
            if (answer == UdpAnswer::Mirror) {
                // The answer is the request itself, made over where it lies.
                mirror(std::span<char>(slot, length));
                iov = {slot, length};
            } else {
                iov = {const_cast<char *>(kReply.data()), kReply.size()};
            }
            msghdr &out = m_out[replies].msg_hdr;
            out.msg_name = &m_from[i];
            out.msg_namelen = m_in[i].msg_hdr.msg_namelen;
            out.msg_iov = &iov;
            out.msg_iovlen = 1;
            out.msg_control = nullptr;
            out.msg_controllen = 0;
            answerFrom(m_in[i].msg_hdr, out, m_outControl[replies]);
            ++replies;
        }
        for (int sent = 0; sent < replies;) {
            const int n = sendmmsg(fd, m_out + sent, replies - sent, MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                break; // send buffer full: these replies are lost, as on the wire
            else if (errno != EINTR)
                ++sent; // this destination refused it (unreachable, ...): go on
        }
        if (received < kBatch)
            return;
    }
}

void Server::answerFrom(msghdr &in, msghdr &out, char *control)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            // The address it came to, on the interface it came in by (a
            // link-local address means nothing without it).
            out.msg_control = control;
            out.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr *reply = CMSG_FIRSTHDR(&out);
            reply->cmsg_level = IPPROTO_IPV6;
            reply->cmsg_type = IPV6_PKTINFO;
            reply->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            std::memcpy(CMSG_DATA(reply), CMSG_DATA(c), sizeof(in6_pktinfo));
            return;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo got{};
            std::memcpy(&got, CMSG_DATA(c), sizeof got);
            // The local address the datagram was for; the route picks the way out.
            in_pktinfo from{};
            from.ipi_spec_dst = got.ipi_spec_dst;
            out.msg_control = control;
            out.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr *reply = CMSG_FIRSTHDR(&out);
            reply->cmsg_level = IPPROTO_IP;
            reply->cmsg_type = IP_PKTINFO;
            reply->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            std::memcpy(CMSG_DATA(reply), &from, sizeof from);
            return;
        }
    }
}

void Server::refuse(int fd, const std::string &source, const char *why)
{
    // Closing at once tells the client no and costs the clients we keep nothing.
    close(fd);
    const std::int64_t now = monotonicNs();
    if (m_refuseLog.allow(now)) {
        const int suppressed = m_refuseLog.takeSuppressed();
        log("refused a TCP connection from %s: %s%s%s", source.c_str(), why,
            suppressed ? " (further refusals not logged: " : "",
            suppressed ? (std::to_string(suppressed) + ")").c_str() : "");
    }
}

void Server::onAccept(int listener)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors the client would wait in the backlog and
                // the listener would stay readable forever: take it and close.
                if (m_spareFd >= 0)
                    close(m_spareFd);
                const int dropped = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0)
                    refuse(dropped, "an unknown address", "out of file descriptors");
                m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: the backlog is empty
        }
        Address source;
        std::uint16_t sourcePort = 0;
        if (!peerOf(peer, source, sourcePort)) {
            close(fd);
            continue;
        }
        if (m_open >= m_maxConnections) {
            refuse(fd, source.text(), "the limit of open connections is reached");
            continue;
        }
        Limited over;
        if (!m_openBySource.admit(source, &over)) {
            refuse(fd, source.text(),
                   over.prefix ? "its /64 has the most connections one IPv6 /64 may have open"
                               : "it has the most connections one address may have open");
            continue;
        }

        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->source = source;
        connection->sourcePort = sourcePort;
        connection->deadlineNs =
            monotonicNs() + static_cast<std::int64_t>(m_options.idleMs) * 1'000'000;
        try {
            watch(fd, TcpClient, EPOLLIN | EPOLLRDHUP);
        } catch (const std::system_error &) {
            close(fd);
            m_openBySource.release(source);
            continue;
        }
        ++m_open;
        connection->prev = m_newest;
        (m_newest ? m_newest->next : m_oldest) = connection.get();
        m_newest = connection.get();
        if (static_cast<std::size_t>(fd) >= m_connections.size())
            m_connections.resize(static_cast<std::size_t>(fd) + 1);
        m_connections[static_cast<std::size_t>(fd)] = std::move(connection);
    }
}

void Server::onClient(int fd)
{
    if (static_cast<std::size_t>(fd) >= m_connections.size())
        return;
    Connection *c = m_connections[static_cast<std::size_t>(fd)].get();
    if (!c)
        return;
    if (!c->sniffed) {
        // A TLS client speaks first with a handshake record; a line never
        // begins with that byte.
        unsigned char first = 0;
        const ssize_t n = recv(fd, &first, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        c->sniffed = n > 0;
        if (n > 0 && first == kTlsHandshakeRecord) {
            if (!m_tls || !(c->ssl = SSL_new(m_tls.get())) || SSL_set_fd(c->ssl, fd) != 1) {
                closeConnection(c);
                return;
            }
            SSL_set_accept_state(c->ssl);
        }
    }
    if (c->ssl) {
        onTlsClient(c);
        return;
    }
    const std::span<char> space = c->reader.space();
    const ssize_t n = recv(fd, space.data(), space.size(), 0);
    LineReader::Decision decision = LineReader::Decision::Close;
    if (n > 0)
        decision = c->reader.commit(static_cast<std::size_t>(n));
    else if (n == 0)
        decision = c->reader.atEndOfStream();
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;
    answer(c, decision);
}

void Server::onTlsClient(Connection *c)
{
    // Reads until libssl wants more from the network; its buffered bytes
    // would otherwise wait for a readiness that never comes.
    for (int round = 0; round < 64; ++round) {
        ERR_clear_error();
        LineReader::Decision decision = LineReader::Decision::Close;
        int result = 0;
        if (!SSL_is_init_finished(c->ssl)) {
            result = SSL_do_handshake(c->ssl);
            if (result == 1)
                continue;
        } else {
            const std::span<char> space = c->reader.space();
            result = SSL_read(c->ssl, space.data(), static_cast<int>(space.size()));
            if (result > 0) {
                decision = c->reader.commit(static_cast<std::size_t>(result));
                if (decision == LineReader::Decision::NeedMore)
                    continue;
                answer(c, decision);
                return;
            }
        }
        switch (SSL_get_error(c->ssl, result)) {
        case SSL_ERROR_WANT_READ:
            watchWrites(c, false);
            return;
        case SSL_ERROR_WANT_WRITE:
            watchWrites(c, true);
            return;
        case SSL_ERROR_ZERO_RETURN:
            answer(c, c->reader.atEndOfStream());
            return;
        default: // not TLS after all, a failed handshake, a reset
            closeConnection(c);
            return;
        }
    }
}

void Server::watchWrites(Connection *c, bool on)
{
    if (c->wantsWrite == on)
        return;
    c->wantsWrite = on;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    event.data.u64 = (static_cast<std::uint64_t>(TcpClient) << 32) | static_cast<std::uint32_t>(c->fd);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &event);
}

void Server::answer(Connection *c, LineReader::Decision decision)
{
    if (decision == LineReader::Decision::NeedMore)
        return;
    std::string http;
    std::string_view reply;
    if (decision == LineReader::Decision::Answer) {
        reply = kReply;
    } else if (decision == LineReader::Decision::AnswerHttp) {
        http = httpAnswer(c->reader.challenge(), c->source, c->sourcePort);
        reply = http;
    }
    // One small answer: it fits a fresh socket's send buffer, so it goes at
    // once or, on a connection that is already broken, not at all.
    if (!reply.empty() && c->ssl) {
        if (SSL_write(c->ssl, reply.data(), static_cast<int>(reply.size())) > 0)
            SSL_shutdown(c->ssl);
    } else if (!reply.empty()) {
        send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    closeConnection(c);
}

void Server::closeConnection(Connection *c)
{
    // Read what the client sent after its line: closing a socket with unread
    // data resets the connection, and the reset could overtake our answer.
    char sink[512];
    for (int i = 0; i < 8 && recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    if (c->ssl)
        SSL_free(c->ssl);
    close(c->fd);

    (c->prev ? c->prev->next : m_oldest) = c->next;
    (c->next ? c->next->prev : m_newest) = c->prev;
    --m_open;
    m_openBySource.release(c->source);
    m_connections[static_cast<std::size_t>(c->fd)].reset();
}

void Server::expire(std::int64_t nowNs)
{
    while (m_oldest && m_oldest->deadlineNs <= nowNs)
        closeConnection(m_oldest);
}

int Server::waitTimeoutMs(std::int64_t nowNs) const
{
    if (!m_oldest)
        return -1;
    const std::int64_t left = m_oldest->deadlineNs - nowNs;
    return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

} // namespace

int serve(const Options &options)
{
    SslCtx tls;
    if (!options.tlsCert.empty()) {
        // A key that cannot be used stops the start, whatever --quiet says:
        // a responder without the TLS it was asked for would fail silently.
        try {
            tls = tlsContext(options);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "vpncheckup-responder: %s\n", error.what());
            return 1;
        }
    }
    try {
        Server server(options, std::move(tls));
        return server.run();
    } catch (const std::exception &error) {
        if (!options.quiet)
            std::fprintf(stderr, "vpncheckup-responder: %s\n", error.what());
        return 1;
    }
}

} // namespace Responder
