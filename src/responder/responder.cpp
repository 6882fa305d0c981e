/*
 * Makes the decisions of the echo service without touching a socket: it reads the options, picks
 * the answer to a datagram or a TCP line, and keeps the per-client limits. LineReader is driven in
 * turns: the caller fills space(), reports the byte count to commit(), and repeats while the
 * decision is NeedMore. The limiters take the time in nanoseconds from the caller and key their
 * tables by Address, which holds IPv4 in IPv4-mapped form so that one type serves both families.
 * IPv6 clients are counted a second time under their /64. No lock is taken around this state.
 */
#include "responder/responder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>

#include "components/probeanswer.h"

namespace Responder {

namespace {

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// the end check is what refuses "80x". By then value may already hold 80, so callers parse into a
// local variable first.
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
    // from_chars reads "inf" and "nan" as doubles. NaN would pass the v < 0 test, as comparisons
    // with it are false, so isfinite has to refuse it.
    if (!parseNumber(text, v) || !std::isfinite(v) || v < 0)
        return false;
    value = v;
    return true;
}

} // namespace

// An empty text succeeds with an empty list, which means listening on no port. "80, 443,80" gives
// 80 and 443, in the order of first appearance. After a failure the list holds the items read so
// far, so it must not be used.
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
        // The number is read into an unsigned and range-checked before it is narrowed; 65536 would
        // otherwise become port 0 in 16 bits. An item of blanks only is empty by now and fails
        // here too.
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
    // The two literals are joined at compile time, so VPNCHECKUP_VERSION has to expand to a string
    // literal.
    return "vpncheckup-responder " VPNCHECKUP_VERSION;
}

// The datagram limit and the /64 share are inserted from their constants and follow them. The
// option defaults are typed into the text by hand, so a changed default needs a change here as
// well.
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
           "  --bind ADDR               address to listen on, IPv4 or IPv6 (link-local with\n"
           "                            its interface: fe80::1%eth0); may be given more than\n"
           "                            once (default: every IPv4 and every IPv6 address,\n"
           "                            0.0.0.0 and ::; without IPv6, IPv4 only, and the\n"
           "                            start line says so)\n"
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
           "A source is a client's address. An IPv6 client counts twice: as its address\n"
           "and as its /64, and a whole /64 may have " +
           std::to_string(kPrefixShare) +
           " times the limits of one address\n"
           "(--rate, --burst, --max-conn-per-source): a site's hosts share one /64, and\n"
           "one host may take any number of addresses in it.\n"
           "\n"
           "Ports below 1024 need root or the CAP_NET_BIND_SERVICE capability. Ports that\n"
           "cannot be bound are named on stderr and the others are served; the program\n"
           "exits with status 1 only when it could bind none. SIGINT and SIGTERM end it.\n";
}

// Reads the arguments from left to right and stops at the first error, or at the first request for
// help or version, whatever comes after it. A repeated option replaces its earlier value, except
// --bind, which adds to the list. Rules that involve two options are checked after the loop, so
// the order of options does not matter to them.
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
        // Only names with two dashes are split, and at the first '=', so "--tls-key=a=b" has the
        // value "a=b". hasValue keeps "--udp=", an empty list, apart from "--udp", whose value is
        // the next argument.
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
            // Advancing i here keeps the loop from reading the value as an option of its own.
            value = args[++i];
            return true;
        };
        auto number = [&](int &target, int minimum) {
            int v = 0;
            if (!takeValue() || !parseNumber(std::string_view(value), v) || v < minimum)
                return false;
            // The target is written only after all checks have passed, so a refused number leaves
            // the option as it was.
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
            // parsePorts() clears the list first, so the given ports replace the defaults instead
            // of joining them.
            if (!takeValue() || !parsePorts(value, ports))
                return fail(name + " needs a comma-separated list of ports 1-65535");
        } else if (name == "--bind") {
            BindAddress bind;
            std::string why;
            if (!takeValue())
                return fail("--bind needs an address such as 192.0.2.1 or 2001:db8::1");
            if (!parseBindAddress(value, bind, why))
                return fail("--bind " + value + ": " + why);
            // Duplicates are found by address and interface, not by spelling: "::1" and
            // "0:0:0:0:0:0:0:1" count as one, while the same link-local address on two interfaces
            // stays two.
            const bool known = std::any_of(o.binds.begin(), o.binds.end(), [&](const auto &b) {
                return b.address == bind.address && b.scopeId == bind.scopeId;
            });
            if (!known)
                o.binds.push_back(std::move(bind));
        } else if (name == "--rate") {
            if (!takeValue() || !parseRate(value, o.rate))
                return fail("--rate needs a number of replies per second (0: no limit)");
        } else if (name == "--burst") {
            // A reply costs one whole token, so a bucket that holds less than one could never pay
            // for any.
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
    // The two tests differ exactly when one file is given without the other.
    if (o.tlsCert.empty() != o.tlsKey.empty())
        return fail("--tls-cert and --tls-key go together: the certificate and its key");
    if (o.udpPorts.empty() && o.tcpPorts.empty())
        return fail("no ports to listen on (--udp and --tcp are both empty)");
    return parsed;
}

// The mirror prefix is tested first because such a datagram also holds the plain request word. A
// truncated probe gets no answer, as it could not come back whole; a plain request may be
// truncated, since its reply does not depend on the rest. "PING?" alone has 5 bytes, fewer than
// the 7 of "PONG!" with CR LF, and so gets nothing.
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

// Rewrites the datagram in place and keeps its length: "PING?#abc" becomes "PONG!#abc". The
// assertion ensures that a datagram which begins with the mirror prefix has room for the answer
// word, and that the end of the prefix survives.
void mirror(std::span<char> datagram)
{
    static_assert(kAnswerWord.size() < kMirrorRequest.size());
    if (datagram.size() >= kAnswerWord.size())
        std::memcpy(datagram.data(), kAnswerWord.data(), kAnswerWord.size());
}

// Accepts one exact form of request line, ended by CR LF, by LF alone or by nothing. The prefixes
// are cut off one after another until the challenge and the version remain. challenge is assigned
// only on success.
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
    // The first blank ends the challenge, and all that follows must equal one of the two versions,
    // so a further blank or word refuses the line.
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

std::string httpAnswer(std::string_view challenge, const Address &address, std::uint16_t port)
{
    // The body is built before the header because Content-Length needs its size, the final newline
    // included. The address needs no JSON escaping: its text consists of hex digits, dots and
    // colons.
    const std::string body = "{\"address\":\"" + address.text() +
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
    // This span is not empty after NeedMore, because commit() gives Close when the buffer fills up
    // without a line end.
    return {m_buffer + m_length, kMaxLine - m_length};
}

// lineLength includes the LF. For a plain request, bytes after that line play no part in the
// decision.
LineReader::Decision LineReader::judge(std::size_t lineLength)
{
    const std::string_view line(m_buffer, lineLength);
    // The challenge is copied out of the buffer here, since later reads of the header overwrite
    // the request line.
    if (parseProbeRequest(line, m_challenge)) {
        m_http = true;
        // The request line counts towards kMaxHeader too, so the limit covers the request from its
        // first byte.
        m_headerBytes = lineLength;
        m_lineBytes = 0;
        // What came after the first line in the same read is header too.
        return scanHeader(m_buffer + lineLength, m_length - lineLength);
    }
    return contains(line, kRequestWord) ? Decision::Answer : Decision::Close;
}

// The counters live in members, so the empty line is found even when it is split between two
// reads. With "Host: a", CR LF, CR LF, the first LF finds 7 bytes and resets the count; the CR is
// not counted, and the second LF finds 0 and ends the header. Two bare LFs end it as well.
LineReader::Decision LineReader::scanHeader(const char *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        // Counting comes before the comparison: a header of exactly kMaxHeader bytes is still
        // accepted, and the next byte closes.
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
    // In this mode space() handed out the buffer from its start, so the new bytes begin at
    // m_buffer and not at m_length.
    if (m_http)
        return scanHeader(m_buffer, std::min(n, kMaxLine));
    const std::size_t start = m_length;
    m_length = std::min(kMaxLine, m_length + n);
    // Only the new bytes are searched; an LF in earlier ones would already have led to a decision.
    // The search comes before the check for a full buffer, so a line whose LF takes the last place
    // is still judged.
    const void *lf = std::memchr(m_buffer + start, '\n', m_length - start);
    if (lf)
        return judge(static_cast<const char *>(lf) - m_buffer + 1);
    return m_length >= kMaxLine ? Decision::Close : Decision::NeedMore;
}

// A client may send its word and close without a line end, so what has arrived is judged as if it
// were the line.
LineReader::Decision LineReader::atEndOfStream() const
{
    // A probe request whose header was cut short is answered all the same:
    // the first line is what the answer depends on.
    if (m_http)
        return Decision::AnswerHttp;
    return contains(std::string_view(m_buffer, m_length), kRequestWord) ? Decision::Answer
                                                                         : Decision::Close;
}

// Burst and table size are raised to at least 1: a smaller burst would never allow a reply, and a
// table of size 0 would send every source to the shared bucket.
RateLimiter::RateLimiter(double rate, double burst, std::size_t maxSources)
    : m_rate(rate), m_burst(std::max(1.0, burst)),
      m_maxSources(std::max<std::size_t>(1, maxSources))
{
    // The shared bucket starts full, like that of a new source.
    m_shared.tokens = m_burst;
}

// Refills the bucket for the time passed, then tries to spend one token. With rate 20 and burst
// 40, an empty bucket holds 2 tokens after 0.1 s and is full after 2 s. DropNewly is returned once
// per episode, so a caller can tell its start from the drops that follow.
RateLimiter::Verdict RateLimiter::take(Bucket &b, std::int64_t nowNs)
{
    // A time earlier than the last one counts as no time passed; a negative span would take tokens
    // away.
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowNs - b.last)) / 1e9;
    b.tokens = std::min(m_burst, b.tokens + elapsed * m_rate);
    b.last = nowNs;
    // An episode of limiting ends only once the source has been quiet long
    // enough to fill its bucket again, so a steady flood that gets a token
    // now and then counts as one event, not one per token.
    if (b.limited && b.tokens >= m_burst)
        b.limited = false;
    // Fractions stay in the bucket: with 0.6 tokens the request is dropped, but the 0.6 count
    // towards the next one.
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
        // A bucket that would be full by now equals the one a new source gets, so erasing it
        // changes no later verdict.
        return b.tokens + elapsed * m_rate >= m_burst;
    });
}

// A rate of 0 allows everything and leaves the table untouched. When the table is full even after
// idle entries are dropped, new sources draw on one shared bucket, which bounds the memory, while
// sources already in the table keep their own.
RateLimiter::Verdict RateLimiter::take(const Address &source, std::int64_t nowNs)
{
    if (m_rate <= 0)
        return Verdict::Allow;
    auto it = m_buckets.find(source);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= m_maxSources)
            forgetIdle(nowNs);
        if (m_buckets.size() >= m_maxSources)
            return take(m_shared, nowNs);
        // A new source starts with the full burst, so its first request passes.
        it = m_buckets.emplace(source, Bucket{m_burst, nowNs, false}).first;
    }
    return take(it->second, nowNs);
}

// The second starts with the first call after the previous window has run out, not at a fixed
// beat. The count of suppressed lines is not reset with the window; it grows until
// takeSuppressed() collects it.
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
    // Reading and clearing in one step keeps the same suppressed lines from being reported twice.
    return std::exchange(m_suppressed, 0);
}

// A rate of 0 stays 0 when multiplied, so "no limit" holds for the /64 as well.
UdpLimiter::UdpLimiter(double rate, double burst, std::size_t maxSources)
    : m_addresses(rate, burst, maxSources),
      m_prefixes(rate * kPrefixShare, burst * kPrefixShare, maxSources)
{
}

// An IPv6 source needs a token from both limiters, and its address has already paid when the /64
// refuses. The over field names the key that was checked last and whether it is a /64; it is
// filled in even on Allow, so look at the verdict first.
UdpLimiter::Outcome UdpLimiter::take(const Address &source, std::int64_t nowNs)
{
    // The address first: what one address is refused does not count against
    // its /64, so one noisy host cannot use up its neighbours' share.
    Outcome outcome;
    outcome.verdict = m_addresses.take(source, nowNs);
    outcome.over = {source, false};
    if (outcome.verdict != RateLimiter::Verdict::Allow || source.isIpv4())
        return outcome;
    const Address prefix = source.prefix64();
    outcome.verdict = m_prefixes.take(prefix, nowNs);
    outcome.over = {prefix, true};
    return outcome;
}

// Both limits are checked before either count is raised, so a refusal leaves nothing to undo and
// must not be followed by release(). over may be null; it is written only on refusal.
bool ConnectionCounter::admit(const Address &source, Limited *over)
{
    auto full = [&](const std::unordered_map<Address, int, AddressHash> &counts, const Address &key,
                    int limit) {
        // Looking up with find, not with [], avoids creating an entry for an address that is then
        // refused.
        const auto it = counts.find(key);
        return it != counts.end() && it->second >= limit;
    };
    // IPv4-mapped addresses all begin with eight zero bytes. Counting their /64 would put every
    // IPv4 client under one key and one limit.
    const bool ipv6 = !source.isIpv4();
    const Address prefix = ipv6 ? source.prefix64() : Address{};
    if (full(m_byAddress, source, m_perSource)) {
        if (over)
            *over = {source, false};
        return false;
    }
    if (ipv6 && full(m_byPrefix, prefix, m_perSource * kPrefixShare)) {
        if (over)
            *over = {prefix, true};
        return false;
    }
    ++m_byAddress[source];
    if (ipv6)
        ++m_byPrefix[prefix];
    return true;
}

// Call it once for each admit() that returned true, with the same address. An entry is erased when
// its count reaches zero, so the tables hold only clients with open connections; an address that
// is not there is ignored.
void ConnectionCounter::release(const Address &source)
{
    auto drop = [](std::unordered_map<Address, int, AddressHash> &counts, const Address &key) {
        if (auto it = counts.find(key); it != counts.end() && --it->second <= 0)
            counts.erase(it);
    };
    drop(m_byAddress, source);
    if (!source.isIpv4())
        drop(m_byPrefix, source.prefix64());
}

namespace {
// ipv4() writes these bytes and isIpv4() compares against them; the family of an Address is stored
// nowhere else.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

// The shifts of 24, 16, 8 and 0 put the highest byte first: 0xC0000201 becomes 192.0.2.1.
Address Address::ipv4(std::uint32_t hostOrder)
{
    Address a;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    for (int i = 0; i < 4; ++i)
        a.bytes[12 + i] = static_cast<std::uint8_t>(hostOrder >> (24 - 8 * i));
    return a;
}

// Reads exactly 16 bytes from the pointer. An IPv4-mapped address given here counts as IPv4 from
// then on.
Address Address::ipv6(const std::uint8_t *sixteenBytes)
{
    Address a;
    std::copy(sixteenBytes, sixteenBytes + 16, a.bytes.begin());
    return a;
}

bool Address::isIpv4() const
{
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

// Means something only when isIpv4() holds; otherwise it returns the last four bytes of an IPv6
// address.
std::uint32_t Address::ipv4HostOrder() const
{
    return std::uint32_t(bytes[12]) << 24 | std::uint32_t(bytes[13]) << 16 |
           std::uint32_t(bytes[14]) << 8 | bytes[15];
}

bool Address::isLinkLocal() const
{
    // The link-local range is fe80::/10, so only the top two bits of the second byte count: fe80
    // to febf match, fec0 does not.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// Keeps the first 64 bits and clears the rest: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::.
Address Address::prefix64() const
{
    Address a = *this;
    std::fill(a.bytes.begin() + 8, a.bytes.end(), 0);
    return a;
}

std::string Address::text() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (isIpv4())
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

std::size_t AddressHash::operator()(const Address &address) const
{
    // FNV-1a over the bytes: spreads both families, which differ in different bytes.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t byte : address.bytes)
        h = (h ^ byte) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

// Tries IPv4 first, then IPv6 with an optional interface after '%'. bind is reset at the start and
// its text is set only on success; after a failure its address may already be filled in, so go by
// the return value.
bool parseBindAddress(std::string_view text, BindAddress &bind, std::string &error)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    bind = BindAddress{};
    const std::string whole(text);
    in_addr v4{};
    if (inet_pton(AF_INET, whole.c_str(), &v4) == 1) {
        bind.text = whole;
        bind.address = Address::ipv4(ntohl(v4.s_addr));
        return true;
    }
    const auto percent = text.find('%');
    // inet_pton does not take an interface suffix, so the host is cut off before it. Without a
    // '%', substr takes the whole text.
    const std::string host(text.substr(0, percent));
    in6_addr v6{};
    if (whole.empty() || inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        error = "not an IPv4 or IPv6 address";
        return false;
    }
    bind.address = Address::ipv6(v6.s6_addr);
    if (bind.address.isIpv4()) {
        // An IPv4-mapped address names an IPv4 one; the IPv6 socket could not
        // take it, as it takes IPv6 only.
        error = "give the IPv4 address as such: " + bind.address.text();
        return false;
    }
    if (percent != std::string_view::npos) {
        const std::string scope(text.substr(percent + 1));
        unsigned index = 0;
        // A number is taken as the interface index itself, so "fe80::1%2" gives 2 without a
        // lookup; anything else is looked up as a name. Index 0 means that no interface was found,
        // and a typed 0 is refused the same way.
        if (!parseNumber(std::string_view(scope), index))
            index = scope.empty() ? 0 : if_nametoindex(scope.c_str());
        if (index == 0) {
            error = "no interface \"" + scope + "\" on this machine";
            return false;
        }
        bind.scopeId = index;
    } else if (bind.address.isLinkLocal()) {
        error = "a link-local address needs its interface, such as " + host + "%eth0";
        return false;
    }
    bind.text = whole;
    return true;
}

std::vector<BindAddress> defaultBindAddresses()
{
    BindAddress any4;
    any4.text = "0.0.0.0";
    any4.address = Address::ipv4(0);
    BindAddress any6;
    any6.text = "::";
    return {any4, any6};
}

} // namespace Responder
