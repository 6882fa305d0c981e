#include "responder/responder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <arpa/inet.h>

#include "components/probeanswer.h"

namespace Responder {

namespace {

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

template <typename T> bool parseNumber(std::string_view text, T &value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseRate(std::string_view text, double &value)
{
    double v = 0;
    if (!parseNumber(text, v) || !std::isfinite(v) || v < 0)
        return false;
    value = v;
    return true;
}

} // namespace

bool parsePorts(std::string_view text, std::vector<std::uint16_t> &ports)
{
    ports.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        unsigned port = 0;
        if (!parseNumber(item, port) || port == 0 || port > 65535)
            return false;
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(static_cast<std::uint16_t>(port));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        if (text.empty())
            return false; // "80," is a typo, not an empty list
    }
    return true;
}

std::string versionText()
{
    return "vpncheckup-responder " VPNCHECKUP_VERSION;
}

std::string helpText()
{
    return "Usage: vpncheckup-responder [options]\n"
           "\n"
           "Answers the VPN check-up's echo requests: a UDP datagram or TCP line that\n"
           "holds \"PING?\" gets \"PONG!\" and CR LF back. A UDP datagram that begins with\n"
           "\"PING?#\" (the deep check's loss and size probes; up to " +
           std::to_string(kMaxDatagram) +
           " bytes) comes back\n"
           "whole, with \"PING?\" turned into \"PONG!\". No answer is longer than its request.\n"
           "\n"
           "On TCP, a request \"GET /vpncheckup/probe?c=CHALLENGE HTTP/1.1\" gets a small\n"
           "HTTP answer that proves the responder answered (the check-up tells a captive\n"
           "portal or a proxy from it) and names the client's address as seen here. With\n"
           "--tls-cert and --tls-key a TCP client may also speak TLS first; inside it the\n"
           "same requests are answered.\n"
           "\n"
           "Options:\n"
           "  --udp PORTS               UDP ports, comma-separated; empty to listen on none\n"
           "                            (default 80,1194,500,4500)\n"
           "  --tcp PORTS               TCP ports, comma-separated; empty to listen on none\n"
           "                            (default 80,443,1194)\n"
           "  --bind ADDR               IPv4 address to listen on (default: all, 0.0.0.0)\n"
           "  --rate N                  UDP replies per second to one source address\n"
           "                            (default 20; 0 = no limit)\n"
           "  --burst N                 UDP replies one source may get at once (default 40:\n"
           "                            one check-up with its deep check needs about 30)\n"
           "  --idle-ms MS              time a TCP client has to send its line, in\n"
           "                            milliseconds (default 10000)\n"
           "  --max-conn N              open TCP connections in all (default 1024)\n"
           "  --max-conn-per-source N   open TCP connections from one address (default 32)\n"
           "  --tls-cert FILE           PEM certificate (chain) for TLS on the TCP ports\n"
           "  --tls-key FILE            PEM private key of that certificate\n"
           "  --quiet                   write no log lines\n"
           "  --help                    show this text\n"
           "  --version                 show the version\n"
           "\n"
           "Ports below 1024 need root or the CAP_NET_BIND_SERVICE capability. Ports that\n"
           "cannot be bound are named on stderr and the others are served; the program\n"
           "exits with status 1 only when it could bind none. SIGINT and SIGTERM end it.\n";
}

ParsedArguments parseArguments(const std::vector<std::string> &args)
{
    ParsedArguments parsed;
    Options &o = parsed.options;
    auto fail = [&parsed](std::string message) {
        parsed.action = ParsedArguments::Action::Error;
        parsed.error = std::move(message);
        return parsed;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto takeValue = [&]() {
            if (hasValue)
                return true;
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
            return true;
        };
        auto number = [&](int &target, int minimum) {
            int v = 0;
            if (!takeValue() || !parseNumber(std::string_view(value), v) || v < minimum)
                return false;
            target = v;
            return true;
        };

        if (name == "--help" || name == "-h") {
            parsed.action = ParsedArguments::Action::Help;
            return parsed;
        }
        if (name == "--version") {
            parsed.action = ParsedArguments::Action::Version;
            return parsed;
        }
        if (name == "--quiet" || name == "-q") {
            o.quiet = true;
        } else if (name == "--udp" || name == "--tcp") {
            auto &ports = name == "--udp" ? o.udpPorts : o.tcpPorts;
            if (!takeValue() || !parsePorts(value, ports))
                return fail(name + " needs a comma-separated list of ports 1-65535");
        } else if (name == "--bind") {
            in_addr address{};
            if (!takeValue() || inet_pton(AF_INET, value.c_str(), &address) != 1)
                return fail("--bind needs an IPv4 address such as 127.0.0.1 or 0.0.0.0");
            o.bindText = value;
            o.bindAddress = ntohl(address.s_addr);
        } else if (name == "--rate") {
            if (!takeValue() || !parseRate(value, o.rate))
                return fail("--rate needs a number of replies per second (0: no limit)");
        } else if (name == "--burst") {
            if (!takeValue() || !parseRate(value, o.burst) || o.burst < 1)
                return fail("--burst needs a number of at least 1");
        } else if (name == "--idle-ms") {
            if (!number(o.idleMs, 1))
                return fail("--idle-ms needs a number of milliseconds");
        } else if (name == "--max-conn") {
            if (!number(o.maxConnections, 1))
                return fail("--max-conn needs a number of at least 1");
        } else if (name == "--max-conn-per-source") {
            if (!number(o.maxPerSource, 1))
                return fail("--max-conn-per-source needs a number of at least 1");
        } else if (name == "--tls-cert" || name == "--tls-key") {
            if (!takeValue() || value.empty())
                return fail(name + " needs a file name");
            (name == "--tls-cert" ? o.tlsCert : o.tlsKey) = value;
        } else {
            return fail("unknown option " + args[i]);
        }
    }
    if (o.tlsCert.empty() != o.tlsKey.empty())
        return fail("--tls-cert and --tls-key go together: the certificate and its key");
    if (o.udpPorts.empty() && o.tcpPorts.empty())
        return fail("no ports to listen on (--udp and --tcp are both empty)");
    return parsed;
}

UdpAnswer udpAnswer(std::string_view datagram, bool truncated)
{
    if (datagram.starts_with(kMirrorRequest))
        return truncated ? UdpAnswer::None : UdpAnswer::Mirror;
    // A datagram shorter than the reply gets nothing: the responder must never
    // be a way to turn a small forged packet into a bigger one.
    if (datagram.size() < kReply.size() || !contains(datagram, kRequestWord))
        return UdpAnswer::None;
    return UdpAnswer::Pong;
}

void mirror(std::span<char> datagram)
{
    static_assert(kAnswerWord.size() < kMirrorRequest.size());
    if (datagram.size() >= kAnswerWord.size())
        std::memcpy(datagram.data(), kAnswerWord.data(), kAnswerWord.size());
}

bool parseProbeRequest(std::string_view line, std::string &challenge)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    constexpr std::string_view method = "GET ";
    if (!line.starts_with(method))
        return false;
    line.remove_prefix(method.size());
    if (!line.starts_with(ProbeAnswer::kPath))
        return false;
    line.remove_prefix(ProbeAnswer::kPath.size());
    if (!line.starts_with(ProbeAnswer::kQuery))
        return false;
    line.remove_prefix(ProbeAnswer::kQuery.size());
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos)
        return false;
    const std::string_view value = line.substr(0, blank);
    const std::string_view version = line.substr(blank + 1);
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || !ProbeAnswer::validChallenge(value))
        return false;
    challenge.assign(value);
    return true;
}

std::string httpAnswer(std::string_view challenge, std::uint32_t address, std::uint16_t port)
{
    const std::string body = "{\"address\":\"" + addressText(address) +
                             "\",\"port\":" + std::to_string(port) +
                             ",\"version\":\"" VPNCHECKUP_VERSION "\"}\n";
    std::string answer = "HTTP/1.1 200 OK\r\n"
                         "Content-Type: application/json\r\n"
                         "Cache-Control: no-store\r\n"
                         "Connection: close\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n";
    answer.append(ProbeAnswer::kHeader);
    answer += ": " + ProbeAnswer::response(challenge) + "\r\n\r\n";
    return answer + body;
}

std::span<char> LineReader::space()
{
    // While the header of an HTTP request is read, the buffer is scratch:
    // only the end of the header matters, and it is found as the bytes come.
    if (m_http)
        return {m_buffer, kMaxLine};
    return {m_buffer + m_length, kMaxLine - m_length};
}

LineReader::Decision LineReader::judge(std::size_t lineLength)
{
    const std::string_view line(m_buffer, lineLength);
    if (parseProbeRequest(line, m_challenge)) {
        m_http = true;
        m_headerBytes = lineLength;
        m_lineBytes = 0;
        // What came after the first line in the same read is header too.
        return scanHeader(m_buffer + lineLength, m_length - lineLength);
    }
    return contains(line, kRequestWord) ? Decision::Answer : Decision::Close;
}

LineReader::Decision LineReader::scanHeader(const char *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (++m_headerBytes > kMaxHeader)
            return Decision::Close;
        if (data[i] == '\n') {
            if (m_lineBytes == 0)
                return Decision::AnswerHttp; // the empty line ends the header
            m_lineBytes = 0;
        } else if (data[i] != '\r') {
            ++m_lineBytes;
        }
    }
    return Decision::NeedMore;
}

LineReader::Decision LineReader::commit(std::size_t n)
{
    if (m_http)
        return scanHeader(m_buffer, std::min(n, kMaxLine));
    const std::size_t start = m_length;
    m_length = std::min(kMaxLine, m_length + n);
    const void *lf = std::memchr(m_buffer + start, '\n', m_length - start);
    if (lf)
        return judge(static_cast<const char *>(lf) - m_buffer + 1);
    return m_length >= kMaxLine ? Decision::Close : Decision::NeedMore;
}

LineReader::Decision LineReader::atEndOfStream() const
{
    // A probe request whose header was cut short is answered all the same:
    // the first line is what the answer depends on.
    if (m_http)
        return Decision::AnswerHttp;
    return contains(std::string_view(m_buffer, m_length), kRequestWord) ? Decision::Answer
                                                                         : Decision::Close;
}

RateLimiter::RateLimiter(double rate, double burst, std::size_t maxSources)
    : m_rate(rate), m_burst(std::max(1.0, burst)),
      m_maxSources(std::max<std::size_t>(1, maxSources))
{
    m_shared.tokens = m_burst;
}

RateLimiter::Verdict RateLimiter::take(Bucket &b, std::int64_t nowNs)
{
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowNs - b.last)) / 1e9;
    b.tokens = std::min(m_burst, b.tokens + elapsed * m_rate);
    b.last = nowNs;
    // An episode of limiting ends only once the source has been quiet long
    // enough to fill its bucket again, so a steady flood that gets a token
    // now and then counts as one event, not one per token.
    if (b.limited && b.tokens >= m_burst)
        b.limited = false;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return Verdict::Allow;
    }
    if (b.limited)
        return Verdict::Drop;
    b.limited = true;
    return Verdict::DropNewly;
}

void RateLimiter::forgetIdle(std::int64_t nowNs)
{
    // Scanning the table costs time; under a flood of new sources do it at
    // most once a second.
    if (m_lastForget != 0 && nowNs - m_lastForget < 1'000'000'000)
        return;
    m_lastForget = nowNs;
    std::erase_if(m_buckets, [&](const auto &entry) {
        const Bucket &b = entry.second;
        const double elapsed = static_cast<double>(nowNs - b.last) / 1e9;
        return b.tokens + elapsed * m_rate >= m_burst;
    });
}

RateLimiter::Verdict RateLimiter::take(std::uint32_t source, std::int64_t nowNs)
{
    if (m_rate <= 0)
        return Verdict::Allow;
    auto it = m_buckets.find(source);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= m_maxSources)
            forgetIdle(nowNs);
        if (m_buckets.size() >= m_maxSources)
            return take(m_shared, nowNs);
        it = m_buckets.emplace(source, Bucket{m_burst, nowNs, false}).first;
    }
    return take(it->second, nowNs);
}

bool LogThrottle::allow(std::int64_t nowNs)
{
    if (nowNs - m_windowStart >= 1'000'000'000) {
        m_windowStart = nowNs;
        m_inWindow = 0;
    }
    if (m_inWindow < m_perSecond) {
        ++m_inWindow;
        return true;
    }
    ++m_suppressed;
    return false;
}

int LogThrottle::takeSuppressed()
{
    return std::exchange(m_suppressed, 0);
}

std::string addressText(std::uint32_t hostOrder)
{
    in_addr address{};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace Responder
