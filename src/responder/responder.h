#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The check-up server's side of the echo exchange: what it answers, to whom
// and how often. Pure logic on bytes and numbers; the sockets live in server.h.
namespace Responder {

inline constexpr std::string_view kRequestWord = "PING?";
inline constexpr std::string_view kReply = "PONG!\r\n";
// A datagram that begins with this asks for a mirror answer: the same bytes
// with the request word turned into kAnswerWord. The deep check's loss and
// size probes use it to match answers by their sequence numbers and to carry
// a datagram of full size both ways.
inline constexpr std::string_view kMirrorRequest = "PING?#";
inline constexpr std::string_view kAnswerWord = "PONG!";
// The largest datagram the responder reads whole (the size probe sends 3000
// bytes). A longer one is cut on reading and never mirrored.
inline constexpr std::size_t kMaxDatagram = 4096;

// An address of either family. IPv4 is held in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so one table holds clients of both.
struct Address
{
    std::array<std::uint8_t, 16> bytes{};

    static Address ipv4(std::uint32_t hostOrder);
    static Address ipv6(const std::uint8_t *sixteenBytes);
    bool isIpv4() const;
    std::uint32_t ipv4HostOrder() const; // for an IPv4 address
    bool isLinkLocal() const;            // fe80::/10
    // The /64 an IPv6 address belongs to: its first eight bytes, the rest zero.
    Address prefix64() const;
    // Dotted for IPv4, the short form of RFC 5952 for IPv6.
    std::string text() const;
    bool operator==(const Address &) const = default;
};

struct AddressHash
{
    std::size_t operator()(const Address &address) const;
};

// An address to listen on, as --bind names it.
struct BindAddress
{
    std::string text; // as given, without brackets: "0.0.0.0", "::1", "fe80::1%eth0"
    Address address;
    std::uint32_t scopeId = 0; // interface of a link-local IPv6 address
    bool ipv6() const { return !address.isIpv4(); }
    // As the log names it: IPv6 in brackets, so a port can follow.
    std::string logName() const { return ipv6() ? '[' + text + ']' : text; }
};

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "fe80::1%eth0" (the interface by
// name or number). false with a reason for anything else, for a link-local
// address without its interface, and for an interface this machine lacks.
bool parseBindAddress(std::string_view text, BindAddress &bind, std::string &error);

// Where the responder listens without --bind: every IPv4 and every IPv6
// address, on two sockets per port.
std::vector<BindAddress> defaultBindAddresses();

struct Options
{
    std::vector<std::uint16_t> udpPorts{80, 1194, 500, 4500};
    std::vector<std::uint16_t> tcpPorts{80, 443, 1194};
    std::vector<BindAddress> binds; // empty: defaultBindAddresses()
    bool quiet = false;
    int idleMs = 10000;        // a TCP client has this long to send its line
    int maxConnections = 1024; // open TCP connections in all
    int maxPerSource = 32;     // open TCP connections from one address
    double rate = 20;          // UDP replies per second to one address; 0: unlimited
    double burst = 40;         // replies one address may get at once
    std::string tlsCert;       // PEM certificate chain; with tlsKey: TCP clients may speak TLS
    std::string tlsKey;        // PEM private key
};

struct ParsedArguments
{
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    Options options;
    std::string error;
};

// args are the command line without the program name.
ParsedArguments parseArguments(const std::vector<std::string> &args);
std::string helpText();
std::string versionText();

// "80,443" -> {80, 443}; "" -> {}; false on anything that is not a port.
bool parsePorts(std::string_view text, std::vector<std::uint16_t> &ports);

// What one datagram gets back. Every answer is at most as long as the
// datagram it answers, so a forged source address gains nothing.
enum class UdpAnswer {
    None,
    Pong,   // kReply: the datagram holds the request word and is at least as long as kReply
    Mirror, // the datagram itself, made over by mirror(): it begins with kMirrorRequest
};
// truncated: the datagram was longer than what was read of it; a mirror of
// the part would claim a size that never arrived, so it gets no answer.
UdpAnswer udpAnswer(std::string_view datagram, bool truncated = false);
// Turns a mirror request into its answer in place: the first five bytes
// become kAnswerWord, the rest stays as it came.
void mirror(std::span<char> datagram);

// Collects the request of a TCP client and decides what to do with it. The
// first line decides: our HTTP probe request (see components/probeanswer.h)
// is read on to the end of its header and then answered; any other line is
// answered with kReply when it holds the request word, else closed.
class LineReader
{
public:
    static constexpr std::size_t kMaxLine = 512;
    // The whole header of an HTTP request, first line included.
    static constexpr std::size_t kMaxHeader = 4096;
    enum class Decision { NeedMore, Answer, AnswerHttp, Close };

    // Where the next received bytes go; empty once the line is full.
    std::span<char> space();
    // n bytes were written into space().
    Decision commit(std::size_t n);
    // The client shut its sending side: what it sent so far is its request.
    Decision atEndOfStream() const;
    // After AnswerHttp: the challenge of the request.
    const std::string &challenge() const { return m_challenge; }

private:
    Decision judge(std::size_t lineLength);
    Decision scanHeader(const char *data, std::size_t n);
    char m_buffer[kMaxLine];
    std::size_t m_length = 0;
    bool m_http = false;            // the first line was our request: reading its header
    std::size_t m_headerBytes = 0;  // of the HTTP request, so far
    std::size_t m_lineBytes = 0;    // of the header line being read, without CR
    std::string m_challenge;
};

// "GET /vpncheckup/probe?c=<challenge> HTTP/1.x" (CR LF or LF taken off):
// true with the challenge when the line is exactly that and the challenge
// is valid.
bool parseProbeRequest(std::string_view line, std::string &challenge);

// The whole HTTP answer to a probe request from address:port: status 200, the
// challenge's response header, and a JSON body with the address (text()), the
// port and the responder's version. A few hundred bytes.
std::string httpAnswer(std::string_view challenge, const Address &address, std::uint16_t port);

// Token bucket per source address for the UDP replies. The table of sources is
// bounded: when it is full, sources that have been quiet long enough to have a
// full bucket again are forgotten, and if none can be, new sources share one
// bucket, so a flood of forged addresses cannot grow memory.
class RateLimiter
{
public:
    enum class Verdict {
        Allow,
        Drop,      // the source is over its rate
        DropNewly, // the same, and it has just gone over: worth one log line
    };

    RateLimiter(double rate, double burst, std::size_t maxSources = 4096);
    Verdict take(const Address &source, std::int64_t nowNs);
    std::size_t trackedSources() const { return m_buckets.size(); }

private:
    struct Bucket
    {
        double tokens = 0;
        std::int64_t last = 0;
        bool limited = false;
    };
    Verdict take(Bucket &bucket, std::int64_t nowNs);
    void forgetIdle(std::int64_t nowNs);

    double m_rate;
    double m_burst;
    std::size_t m_maxSources;
    std::int64_t m_lastForget = 0;
    std::unordered_map<Address, Bucket, AddressHash> m_buckets;
    Bucket m_shared;
};

// How much a whole IPv6 /64 may have, in times the limit of one address. A
// /64 is one site: its hosts share it, and one host may use any number of
// addresses in it, so the address alone limits nothing.
inline constexpr int kPrefixShare = 4;

// Who a limit is held against: an IPv4 client's address; an IPv6 client's
// address, or its /64 as a whole (kPrefixShare times the limit).
struct Limited
{
    Address who;
    bool prefix = false; // who is a /64
    std::string text() const { return prefix ? who.text() + "/64" : who.text(); }
};

// The UDP reply limit per source of either family.
class UdpLimiter
{
public:
    UdpLimiter(double rate, double burst, std::size_t maxSources = 4096);
    struct Outcome
    {
        RateLimiter::Verdict verdict = RateLimiter::Verdict::Allow;
        Limited over; // whose limit dropped it, when it was dropped
    };
    Outcome take(const Address &source, std::int64_t nowNs);

private:
    RateLimiter m_addresses;
    RateLimiter m_prefixes;
};

// Open TCP connections per source of either family.
class ConnectionCounter
{
public:
    explicit ConnectionCounter(int perSource) : m_perSource(perSource) {}
    // True and counted when source may open one more; else false with whose
    // limit is reached.
    bool admit(const Address &source, Limited *over = nullptr);
    // One admitted connection from source has closed.
    void release(const Address &source);
    std::size_t trackedSources() const { return m_byAddress.size() + m_byPrefix.size(); }

private:
    int m_perSource;
    std::unordered_map<Address, int, AddressHash> m_byAddress;
    std::unordered_map<Address, int, AddressHash> m_byPrefix;
};

// Lets through at most `perSecond` log lines per second and counts the rest,
// so a flood cannot turn into a flood of log lines.
class LogThrottle
{
public:
    explicit LogThrottle(int perSecond = 5) : m_perSecond(perSecond) {}
    // True when a line may be written now; suppressed() then tells how many
    // were held back before it (and resets the count).
    bool allow(std::int64_t nowNs);
    int takeSuppressed();

private:
    int m_perSecond;
    std::int64_t m_windowStart = 0;
    int m_inWindow = 0;
    int m_suppressed = 0;
};

} // namespace Responder
