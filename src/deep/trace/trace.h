#pragma once

#include <optional>

#include <QHostAddress>
#include <QList>
#include <QString>

#include "deep/probe.h"
#include "deep/way.h"

// Where a way that did not get through is stopped: its own packet sent
// with the hop limit raised 1, 2, 3 ... beside the check-up's echo, traced
// the same way, and the last hop each reached compared. The pure part: the
// traces as measured, the judgement, and every word said about them.
namespace Deep::Trace {

// One hop limit of a flow's trace.
struct Hop
{
    int ttl = 0;
    QHostAddress address; // who answered at this hop limit; null: nothing did
    std::optional<double> rttMs;
    // A router that refused the packet (prohibited, unreachable) rather
    // than passing it on: the trace ends there.
    bool refused = false;
};

// One flow as traced.
struct FlowTrace
{
    QHostAddress target;
    QList<Hop> hops; // every hop limit sent, in order
    // The target itself answered: a datagram, a connection, a reset, or an
    // ICMP error of its own (nothing listens on that port, its own filter).
    enum class Reach { None, Answer, Reset, PortUnreachable, Refused };
    Reach reach = Reach::None;
    int reachedTtl = 0;
    std::optional<double> reachedRttMs;
    QString problem; // why it could not be traced at all; empty when it was

    bool reached() const { return reach != Reach::None; }
    // The highest hop limit something answered at (the target's when it
    // answered); 0 when nothing did.
    int lastTtl() const;
    // Who answered there: the target's own address when it answered.
    QHostAddress lastHop() const;
    // The address that answered at this hop limit; null when none did.
    QHostAddress at(int ttl) const;
};

enum class StoppedAt {
    Unknown,     // the traces do not tell
    ThisNetwork, // at this PC's gateway, or a private hop right behind it
    OnTheWay,    // past this network, before the server
    Server,      // at the server: it got the packet, or every router before it passed it
};
QString stoppedAtKey(StoppedAt at); // "this_network", "on_the_way", "server"; empty: unknown

struct Judgement
{
    StoppedAt at = StoppedAt::Unknown;
    // The network, not the server: two or more hops that answered the echo
    // stayed silent for the way (one silent hop may be a router's ICMP rate
    // limit, never a finding by itself).
    bool networkProven = false;
};

// The way's trace against the echo's. sameHost: both went to the same
// address. gateway: this PC's router for the way's target (null: on-link or
// not known); the first hop is the gateway whenever there is one.
Judgement judge(const FlowTrace &way, const FlowTrace &control, bool sameHost,
                const QHostAddress &gateway);

// One way of the run and its trace.
struct WayTrace
{
    Way way;
    FlowTrace trace;
    std::optional<FlowTrace> control; // the check-up's echo; none: not traced
    quint16 controlPort = 0;          // the port the echo went to
    bool sameHost = false;
    QHostAddress gateway;
    QString notTraced; // why the way was not traced; empty when it was
    bool unavailable = false; // ... because this system cannot trace at all
    QString cutShort;  // a cause ("cancelled", "timeout") when the run ended it first
};

// The address a way went to: its host, or the address in "name (address)".
QHostAddress addressOf(const Way &way);

// The ways a trace follows: UDP ways that were silent, or cut after an
// answer, with the packet that went unanswered; TCP ways whose connection
// got no answer, traced by their connection attempts.
bool traceable(const Way &way);
// The ways the run has that are worth a row, even when not traced (a TCP
// way cut after its connection was made: an unprivileged program cannot
// follow what comes after).
bool wanted(const Way &way);

// Rows (one per way), the finding "trace", summary lines, and the ways with
// where they are stopped laid on them.
Rendering render(const QList<WayTrace> &traces);

} // namespace Deep::Trace
