/*
 * Maps the socket error code seen during a probe to a stable key and a sentence for support. Codes
 * that mean the same at every stage are settled first; the rest are read by stage, since a refusal
 * or a silence says something different for a datagram, a connection attempt and a sent request.
 * What neither step recognises ends as a general error with its number. The result depends on the
 * arguments and on the text looked up for the code; no state is kept.
 */
#include "components/probecause.h"

#include "components/socketerror.h"

namespace ProbeCause {

namespace {

// Whole seconds are shown as seconds, anything else stays in milliseconds so nothing is rounded
// away: 3000 gives "3 s", 1500 gives "1500 ms".
QString seconds(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

bool unreachable(int code)
{
    return code == SocketError::HostUnreachable || code == SocketError::NetworkUnreachable ||
           code == SocketError::HostDown || code == SocketError::NetworkDown;
}

} // namespace

Cause fromSocketError(Stage stage, int code, int waitedMs, bool closed)
{
    // These tests come before the switch, so such a code gets the same key whatever the stage, and
    // the stage cases below need not handle it.
    if (unreachable(code)) {
        return {Unreachable, QStringLiteral("The network answered that the server cannot be "
                                            "reached (%1).")
                                 .arg(SocketError::text(code))};
    }
    if (code == SocketError::Prohibited) {
        return {Prohibited, QStringLiteral("A router or firewall on the way answered that this "
                                           "traffic is administratively prohibited (an ICMP "
                                           "refusal): the network refuses it, not this PC.")};
    }
    // Four resolver results share one key; only the text in brackets tells them apart.
    if (code == SocketError::HostNotFound || code == SocketError::TryAgain ||
        code == SocketError::NoRecovery || code == SocketError::NoData) {
        return {Lookup,
                QStringLiteral("The name does not resolve (%1).").arg(SocketError::text(code))};
    }
    if (code == SocketError::AccessDenied) {
        return {Error, QStringLiteral("This PC did not let the packet out: the system refused to "
                                      "send it (%1), as a firewall on this PC does.")
                           .arg(SocketError::text(code))};
    }
    if (code == SocketError::MessageTooLong) {
        return {TooLarge, QStringLiteral("The packet is larger than the path allows "
                                         "(%1).")
                              .arg(SocketError::text(code))};
    }
    switch (stage) {
    case Stage::DatagramReply:
        // On a connected UDP socket a refusal is how an ICMP port unreachable shows; the same code
        // under StreamConnect stands for a TCP reset.
        if (code == SocketError::ConnectionRefused) {
            return {PortClosed, QStringLiteral("The server or a firewall answered that the port "
                                               "is closed (ICMP port unreachable).")};
        }
        if (code == 0) {
            return {Timeout, QStringLiteral("No answer within %1: the packets are dropped on the "
                                            "way, or the server is down.")
                                 .arg(seconds(waitedMs))};
        }
        break;
    case Stage::StreamConnect:
        if (code == SocketError::ConnectionRefused) {
            return {Refused, QStringLiteral("The connection was refused (a reset answered the "
                                            "connection attempt): nothing listens on the port, "
                                            "or a firewall rejects it.")};
        }
        // Silence has two forms here: no code at all, or the system's own connect time-out. Both
        // give the same key, worded with waitedMs.
        if (code == 0 || code == SocketError::TimedOut) {
            return {Timeout, QStringLiteral("No answer to the connection attempt within %1: the "
                                            "port is dropped on the way, or the server is down.")
                                 .arg(seconds(waitedMs))};
        }
        break;
    case Stage::StreamReply:
        if (code == SocketError::ConnectionReset || code == SocketError::ConnectionAborted) {
            return {ResetAfterRequest,
                    QStringLiteral("The connection stood, then was reset as soon as the request "
                                   "went out: the mark of a filter that inspects the content.")};
        }
        // Must stay ahead of the plain zero test below, which would otherwise report a closed
        // connection as an unanswered request.
        if (code == 0 && closed) {
            return {Closed, QStringLiteral("The server closed the connection without an answer.")};
        }
        if (code == 0) {
            return {NoReply, QStringLiteral("The connection stood, but the request got no answer "
                                            "within %1.")
                                 .arg(seconds(waitedMs))};
        }
        break;
    }
    // Reached by each break above, for example by ConnectionRefused under StreamReply. The raw
    // number goes along with the text so that an unexpected code can still be identified.
    return {Error,
            QStringLiteral("The socket reported: %1 (%2).").arg(SocketError::text(code)).arg(code)};
}

} // namespace ProbeCause
