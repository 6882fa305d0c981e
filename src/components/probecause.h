#pragma once

#include <QString>

// Why a probe failed, taken from what its socket saw. The keys are stable:
// scripts and support tools read them from the CLI's JSON.
namespace ProbeCause {

inline const QString Timeout = QStringLiteral("timeout");         // silence
inline const QString PortClosed = QStringLiteral("port_closed");  // ICMP port unreachable (UDP)
inline const QString Unreachable = QStringLiteral("unreachable"); // ICMP host/network unreachable
inline const QString Prohibited = QStringLiteral("prohibited"); // ICMP administratively prohibited
inline const QString Refused = QStringLiteral("refused");         // RST to the SYN (TCP)
inline const QString ResetAfterRequest = QStringLiteral("reset_after_request");
inline const QString Closed = QStringLiteral("closed");            // FIN without an answer
inline const QString NoReply = QStringLiteral("no_reply");         // connected, request unanswered
inline const QString ProxyStatus = QStringLiteral("proxy_status"); // the proxy said no
inline const QString BadAnswer = QStringLiteral("bad_answer"); // an answer, but not the right one
inline const QString TooLarge =
    QStringLiteral("too_large");                        // refused locally: larger than the link
inline const QString Lookup = QStringLiteral("lookup"); // the name did not resolve
inline const QString Cancelled = QStringLiteral("cancelled");
inline const QString NotTested = QStringLiteral("not_tested"); // the run was cancelled before it
inline const QString Error = QStringLiteral("error"); // a local error (socket, key file, ...)

struct Cause
{
    QString key;    // empty: no cause (the probe passed)
    QString detail; // plain words for support
};

// Where in an exchange a socket error showed.
enum class Stage {
    DatagramReply, // a connected UDP socket, waiting for the answer
    StreamConnect, // a TCP connection attempt
    StreamReply,   // a standing TCP connection, after the request went out
};

// The cause of a failure from the classic socket error code seen at that
// stage (0: none seen, i.e. silence, or a plain close for StreamReply when
// closed is true). waitedMs goes into the wording of a time-out.
Cause fromSocketError(Stage stage, int code, int waitedMs, bool closed = false);

} // namespace ProbeCause
