/*
 * Measures how a server answers over IPv6 and turns the result, with what is known of the
 * network's way to IPv4, into findings, rows and plain-language summary lines. A run has two
 * halves that go on side by side, UDP echoes in several sizes and one TCP exchange, and each half
 * records its own end. The half that ends last makes maybeConclude() collect the state in
 * verdict(), pass it to render(), publish and finish. When a run is cut short, abandon() publishes
 * through the same two functions, with a cause that marks the open parts as not measured. render()
 * works on the verdict alone, so its wording does not depend on sockets or timers.
 */
#include "deep/ip/ipv6.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include "components/resolver.h"
#include "components/socketerror.h"
#include "deep/ip/echo.h"
#include "deep/rendering.h"
#include "deep/tcpsocket.h"
#include "deep/udpsocket.h"

namespace Deep::Ip {

namespace {

// The responder answers a line that starts with "PING?"; it never sends more
// bytes than it got, so the request carries its line end.
const QByteArray kTcpRequest = QByteArrayLiteral("PING?\r\n");
const QByteArray kTcpAnswer = QByteArrayLiteral("PONG!");
constexpr int kMaxTcpBytes = 4096;

// Whether any echo of the check-up before passed on proto; null when none ran.
std::optional<bool> anyPassed(const QList<EchoOutcome> &echoes, const QString &proto)
{
    // Starts as null and becomes a value at the first echo of this protocol, so "none ran" stays
    // apart from "all failed". One pass is enough: failed, passed, failed gives true.
    std::optional<bool> passed;
    for (const EchoOutcome &e : echoes) {
        if (e.proto == proto)
            passed = passed.value_or(false) || e.passed;
    }
    return passed;
}

} // namespace

// The biggest size that came back, or 0 when none did. It does not ask that the smaller ones came
// back too: with 1232 and 1400 answered and 1280 lost it gives 1400.
int Ipv6Verdict::largest() const
{
    int largest = 0;
    for (const auto &[bytes, answered] : sizes) {
        if (answered)
            largest = qMax(largest, bytes);
    }
    return largest;
}

// Builds the output in two parts: the network's way to IPv4 first, then the server over IPv6. The
// first part stands on its own, since the second is left out when the server has no IPv6 address.
Rendering render(const Ipv6Verdict &v)
{
    Rendering r;
    const QJsonValue null(QJsonValue::Null);

    // The network: an IPv4 route, or a translator to IPv4, or neither.
    r.findings[QStringLiteral("ipv4")] = orNull(v.ipv4Route);
    QJsonArray prefixes;
    QStringList others;
    if (v.nat64) {
        // The prefix in use goes first in the findings' list; the others follow in the order they
        // were given.
        prefixes.append(v.nat64->text());
        for (const Nat64::Prefix &p : v.nat64Others) {
            prefixes.append(p.text());
            others << p.text();
        }
    }
    r.findings[QStringLiteral("nat64")] =
        v.nat64 ? QJsonValue(QJsonObject{{QStringLiteral("prefix"), v.nat64->text()},
                                         {QStringLiteral("prefixes"), prefixes}})
                : null;
    // Comparing the optional with false matters: a route that was not checked is null, does not
    // equal false, and so gets neither a row nor a summary line.
    if (v.ipv4Route == false) {
        if (v.nat64) {
            // The prefix the checks went through, and the others the
            // network's DNS names too.
            const QString prefix =
                others.isEmpty() ? QStringLiteral("prefix %1").arg(v.nat64->text())
                                 : QStringLiteral("prefix %1; its DNS names %2 as well")
                                       .arg(v.nat64->text(), others.join(QStringLiteral(" and ")));
            r.row(QStringLiteral("nat64"), 1,
                  QStringLiteral("IPv6-only network: IPv4 addresses are reached through its "
                                 "NAT64 translator (%1)")
                      .arg(prefix),
                  {},
                  others.isEmpty()
                      ? QStringLiteral("This PC has no IPv4 route. The network's DNS names the "
                                       "translator's prefix for ipv4only.arpa; the checks of %1 "
                                       "went through it.")
                            .arg(v.ipv4Target)
                      : QStringLiteral("This PC has no IPv4 route. The network's DNS names "
                                       "several translator prefixes for ipv4only.arpa (%1, %2), "
                                       "each of them a way to IPv4; the checks of %3 went "
                                       "through %1.")
                            .arg(v.nat64->text(), others.join(QStringLiteral(", ")), v.ipv4Target));
            r.summary << QStringLiteral(
                             "This network is IPv6-only: it reaches IPv4 servers through a "
                             "NAT64 translator (%1), and the checks of %2 went that way. "
                             "A VPN client that connects to the server's IPv4 address goes the "
                             "same way; the lines above say which ports get through. A "
                             "translator always looks like NAT to the VPN server.")
                             .arg(prefix, v.ipv4Target);
        } else {
            r.row(QStringLiteral("nat64"), 0,
                  QStringLiteral("No IPv4 route on this PC, and no NAT64 translator found"),
                  ProbeCause::Unreachable, v.nat64Problem);
            r.summary << QStringLiteral("This PC has no IPv4 route and the network shows no "
                                        "NAT64 translator (%1), so the server's IPv4 address "
                                        "%2 cannot be reached from here. A VPN needs the "
                                        "server's IPv6 address, or another network.")
                             .arg(v.nat64Problem, v.ipv4Target);
        }
    }

    // No IPv6 address means nothing was measured. The finding is set to null rather than left out,
    // and the rows about the network added above are kept.
    if (v.address.isEmpty()) {
        r.findings[QStringLiteral("ipv6")] = null;
        return r;
    }
    const int largest = v.largest();
    // largest_udp_bytes stays null when the size rounds were cut short, even if some sizes had
    // answered by then, because a larger one might still have come back.
    r.findings[QStringLiteral("ipv6")] = QJsonObject{
        {QStringLiteral("address"), v.address},
        {QStringLiteral("udp"), orNull(v.udp)},
        {QStringLiteral("tcp"), orNull(v.tcp)},
        {QStringLiteral("largest_udp_bytes"),
         v.sizesKnown && largest > 0 ? QJsonValue(largest) : null},
    };
    const QString port = QString::number(v.port);
    // Silence is "no answer"; a send this PC refused, a closed port or an
    // unreachable server is said as what it was.
    auto isSilence = [](const ProbeCause::Cause &cause) {
        return cause.key != ProbeCause::Error && cause.key != ProbeCause::PortClosed &&
               cause.key != ProbeCause::Refused && cause.key != ProbeCause::Unreachable &&
               cause.key != ProbeCause::Prohibited;
    };
    // Puts one protocol's result into words. The order counts: the cause is looked at only for a
    // measured failure, and "port closed" is what remains once silence and the four other named
    // causes have been ruled out.
    auto stateText = [&isSilence](const std::optional<bool> &passed,
                                  const ProbeCause::Cause &cause) {
        if (!passed)
            return QStringLiteral("not measured");
        if (*passed)
            return QStringLiteral("answered");
        if (isSilence(cause))
            return QStringLiteral("no answer");
        if (cause.key == ProbeCause::Error)
            return QStringLiteral("not sent from this PC");
        if (cause.key == ProbeCause::Unreachable)
            return QStringLiteral("unreachable");
        if (cause.key == ProbeCause::Prohibited)
            return QStringLiteral("refused by the network (prohibited)");
        if (cause.key == ProbeCause::Refused)
            return QStringLiteral("connection refused");
        return QStringLiteral("port closed");
    };
    r.row(QStringLiteral("ipv6_udp"), v.udp.value_or(false) ? 1 : 0,
          QStringLiteral("IPv6 UDP echo to %1 port %2: %3")
              .arg(v.target, port, stateText(v.udp, v.udpCause)),
          v.udpCause.key, v.udpCause.detail);
    r.row(QStringLiteral("ipv6_tcp"), v.tcp.value_or(false) ? 1 : 0,
          QStringLiteral("IPv6 TCP echo to %1 port %2: %3")
              .arg(v.target, port, stateText(v.tcp, v.tcpCause)),
          v.tcpCause.key, v.tcpCause.detail);
    // Sizes are reported only when some UDP echo came back. Without that, a lost large packet
    // would say nothing about size, as the small ones were lost as well.
    if (v.udp == true) {
        // A size above the MTU a router named was refused with a word; one
        // that got no answer on a path that named none was lost without one.
        auto tooBig = [&v](int bytes) { return v.pathMtu && bytes + 48 > *v.pathMtu; };
        QStringList outcomes;
        // An unanswered size gets the most definite reason there is: too big for a known MTU, else
        // no answer if the rounds ran to their end, else still open because the run was cut short.
        for (const auto &[bytes, answered] : v.sizes) {
            outcomes << QStringLiteral("%1 bytes: %2")
                            .arg(bytes)
                            .arg(answered        ? QStringLiteral("answered")
                                 : tooBig(bytes) ? QStringLiteral("too big for the path")
                                 : v.sizesKnown  ? QStringLiteral("no answer")
                                                 : QStringLiteral("still open"));
        }
        QString detail = QStringLiteral("Sent with don't-fragment over IPv6: %1.")
                             .arg(outcomes.join(QStringLiteral("; ")));
        if (v.pathMtu) {
            detail += v.pathMtuFromRouter
                          ? QStringLiteral(" A router on the way answered \"packet too big\": "
                                           "the path's IPv6 MTU is %1 bytes.")
                                .arg(*v.pathMtu)
                          : QStringLiteral(" This PC's own link or route carries at most %1 "
                                           "bytes.")
                                .arg(*v.pathMtu);
        }
        const QString what =
            QStringLiteral("Largest UDP packet over IPv6 to %1 port %2").arg(v.target, port);
        const QString mtu =
            !v.pathMtu ? QString()
            : v.pathMtuFromRouter
                ? QStringLiteral(" (path MTU %1 bytes, as a router said)").arg(*v.pathMtu)
                : QStringLiteral(" (MTU %1 bytes on this PC's own link)").arg(*v.pathMtu);
        // Every size that fit the path the router named came back: the path
        // says what it carries, as a VPN needs to learn.
        bool allThatFit = v.pathMtu.has_value() && v.sizesKnown && largest > 0;
        for (const auto &[bytes, answered] : v.sizes)
            allThatFit = allThatFit && (answered || tooBig(bytes));
        // Reaching kPassingSize is enough by itself, even if 1452 bytes were lost or the run was
        // cut short before the last answers.
        if (largest >= Ipv6Probe::kPassingSize || allThatFit)
            r.row(QStringLiteral("ipv6_udp_sizes"), 1,
                  what + QStringLiteral(": %1 bytes").arg(largest) + mtu, {}, detail);
        else
            r.row(QStringLiteral("ipv6_udp_sizes"), 0,
                  what +
                      (largest > 0 ? QStringLiteral(": %1 bytes").arg(largest)
                                   : QStringLiteral(": none of %1 to %2 bytes answered")
                                         .arg(Ipv6Probe::kSizes[0])
                                         .arg(std::end(Ipv6Probe::kSizes)[-1])) +
                      (v.pathMtu || !v.sizesKnown
                           ? mtu
                           : QStringLiteral(", larger ones were lost without a word (no "
                                            "\"packet too big\" came)")),
                  !v.sizesKnown ? ProbeCause::Cancelled
                  : v.pathMtu   ? ProbeCause::TooLarge
                                : ProbeCause::Timeout,
                  detail);
    }

    // Plain words: IPv6 blocked while IPv4 gets through is what makes a VPN
    // client hang. Silence on both is said once ("UDP and TCP got no answer");
    // any other way of failing is said for its protocol.
    QStringList silent, blocked;
    // Files a failed protocol under silent or blocked. Both true and null differ from false, so a
    // protocol that passed or was not measured leaves no trace in the summary.
    auto sort = [&](const QString &proto, const std::optional<bool> &passed,
                    const ProbeCause::Cause &cause) {
        if (passed != false)
            return;
        if (isSilence(cause))
            silent << proto;
        else
            blocked << proto + QStringLiteral(": ") + stateText(passed, cause);
    };
    sort(QStringLiteral("UDP"), v.udp, v.udpCause);
    sort(QStringLiteral("TCP"), v.tcp, v.tcpCause);
    // The silent protocols become one phrase at the front. UDP without an answer and TCP refused
    // give "UDP got no answer; TCP: connection refused".
    if (!silent.isEmpty())
        blocked.prepend(silent.join(QStringLiteral(" and ")) + QStringLiteral(" got no answer"));
    if (blocked.isEmpty())
        return r;
    // The comparison is made per protocol: IPv4 has to have passed on the same protocol that
    // failed over IPv6. UDP failing over IPv6 while only TCP passed over IPv4 does not count.
    const bool v4Passes =
        (v.udp == false && v.ipv4Udp == true) || (v.tcp == false && v.ipv4Tcp == true);
    const QString what = blocked.join(QStringLiteral("; "));
    // Has to be asked before v4Passes. Without a route both protocols are marked as failed, so a
    // working IPv4 echo would otherwise lead to the text that calls IPv6 blocked, though nothing
    // was sent.
    if (v.noRoute) {
        r.summary << QStringLiteral("This PC has no IPv6 route to %1, so IPv6 was not tried.")
                         .arg(v.target);
    } else if (v4Passes) {
        // Who can open IPv6: this PC's firewall when it refused the send,
        // else the network.
        const bool refusedHere = (v.udp == false && v.udpCause.key == ProbeCause::Error) ||
                                 (v.tcp == false && v.tcpCause.key == ProbeCause::Error);
        r.summary << QStringLiteral(
                         "IPv6 to %1 is blocked (%2) while IPv4 gets through: a "
                         "VPN client that tries the server's IPv6 address first may stall "
                         "before it falls back to IPv4. Set the VPN client to use IPv4, or %3.")
                         .arg(v.target, what,
                              refusedHere
                                  ? QStringLiteral("let IPv6 out on this PC (see the details)")
                                  : QStringLiteral("ask the network's provider to let "
                                                   "IPv6 through"));
    } else {
        r.summary << QStringLiteral("IPv6 echoes to %1 did not pass (%2).").arg(v.target, what);
    }
    return r;
}

// Sets up the timers without starting them. The retry timer repeats and drives the UDP rounds; the
// two deadlines fire once and end their own half of the run.
Ipv6Probe::Ipv6Probe(const Context &context, QObject *parent)
    : Probe(context, parent), m_retry(new QTimer(this)), m_udpDeadline(new QTimer(this)),
      m_tcpDeadline(new QTimer(this))
{
    m_retry->setInterval(kRetryMs);
    connect(m_retry, &QTimer::timeout, this, &Ipv6Probe::sendRound);
    m_udpDeadline->setSingleShot(true);
    m_udpDeadline->setInterval(kWaitMs);
    connect(m_udpDeadline, &QTimer::timeout, this, &Ipv6Probe::udpDone);
    m_tcpDeadline->setSingleShot(true);
    m_tcpDeadline->setInterval(kTcpWaitMs);
    // Code 0 stands for "no socket error, the time ran out". The stage tells whether the
    // connection never came about or the answer to the request was missing.
    connect(m_tcpDeadline, &QTimer::timeout, this, [this] {
        tcpFailed(0, m_tcpConnected ? ProbeCause::Stage::StreamReply
                                    : ProbeCause::Stage::StreamConnect);
    });
}

// Starts both halves, or concludes at once when there is no address or no route. Each early way
// out leaves the state such that maybeConclude() sees nothing running.
void Ipv6Probe::start()
{
    const QHostAddress &to = context().host6;
    if (to.isNull()) {
        // Nothing to measure over IPv6; the network's findings still stand.
        maybeConclude();
        return;
    }
    // Without an IPv6 route nothing is sent, and there is nothing a VPN
    // client could stall on here: IPv6 fails at once on this PC.
    if (!Resolver::hasRoute(to.toString())) {
        m_noRoute = true;
        // Both halves are marked as ended by hand, since no socket will report an end;
        // maybeConclude() would otherwise wait for them without end.
        m_udpEnded = true;
        m_tcpPassed = false;
        maybeConclude();
        return;
    }
    const quint16 port = context().settings.echoPort;
    m_tag = MirrorEcho::newTag();
    // One entry per sequence number: 0 for the small echo and 1 to 4 for the four sizes. It is
    // filled before the first round because sendRound() and received() take their range from its
    // length.
    m_answered = QList<bool>(1 + int(std::size(kSizes)), false);
    m_udp = new UdpSocket(this);
    // A socket that does not open ends only the UDP half. The TCP half below still runs and
    // concludes the probe, so there is no call to maybeConclude() here.
    if (int error = 0; !m_udp->open(to, port, UdpSocket::Fragments::DontFragment, &error)) {
        m_udpError = error;
        m_udpEnded = true;
    } else {
        connect(m_udp, &UdpSocket::datagramReceived, this, &Ipv6Probe::received);
        connect(m_udp, &UdpSocket::errorReceived, this, [this](int code) {
            // A closed port or no way there: no later try would change that.
            if (code == SocketError::MessageTooLong) {
                tooBig(true);
            } else {
                m_udpError = code;
                udpDone();
            }
        });
        sendRound();
        m_retry->start();
    }

    m_tcp = new TcpSocket(this);
    connect(m_tcp, &TcpSocket::connected, this, [this] {
        m_tcpConnected = true;
        m_tcp->write(kTcpRequest);
    });
    connect(m_tcp, &TcpSocket::bytesReceived, this, &Ipv6Probe::tcpRead);
    // An end without an error code is handed on as closed. That flag keeps it apart from the
    // deadline, which passes code 0 as well.
    connect(m_tcp, &TcpSocket::ended, this, [this](int code) {
        tcpFailed(code,
                  m_tcpConnected ? ProbeCause::Stage::StreamReply
                                 : ProbeCause::Stage::StreamConnect,
                  code == 0);
    });
    // Started before connectTo(), so that a connection that fails at once finds the timer running
    // and tcpDone() stops it. In the other order it would be started after the TCP half had ended.
    m_tcpDeadline->start();
    if (int error = 0; !m_tcp->connectTo(to, port, &error))
        tcpFailed(error, ProbeCause::Stage::StreamConnect);
}

// Records that a size did not fit and reads the MTU the socket now knows. A value that is not
// positive leaves the one learnt earlier in place.
void Ipv6Probe::tooBig(bool fromRouter)
{
    // Once set, this stays set. After a router's message this PC may itself refuse the next large
    // send, which arrives here with fromRouter false, yet the limit still came from the router.
    m_routerSaidTooBig = m_routerSaidTooBig || fromRouter;
    // The system keeps the MTU the router named for this destination.
    if (m_udp) {
        if (const int mtu = m_udp->pathMtu(); mtu > 0)
            m_pathMtu = mtu;
    }
}

// Sends one round of all echoes not answered yet. start() calls it once and the retry timer calls
// it again, so rounds go out at about 0, 300, 600 and 900 ms. The tick at 1200 ms finds four tries
// made and starts the deadline, which ends the UDP half at about 2200 ms.
void Ipv6Probe::sendRound()
{
    if (m_udpEnded || !m_udp)
        return;
    if (m_tries >= kTries) {
        m_retry->stop();
        m_udpDeadline->start();
        return;
    }
    // Counted before anything is sent, so that m_tries is 0 only if no round ever began. verdict()
    // relies on this to tell a socket that did not open from a failed send.
    ++m_tries;
    for (int n = 0; n < m_answered.size(); ++n) {
        if (m_answered[n])
            continue;
        // Sequence number 0 asks for no extra size; the others are shifted by one against kSizes,
        // so n = 4 means kSizes[3], 1452 bytes. received() has to use the same mapping.
        const int size = n == 0 ? 0 : kSizes[n - 1];
        const int error = m_udp->send(MirrorEcho::request(m_tag, n, size));
        // Larger than the path as this PC knows it (its link, or what a
        // router said before): that size does not go.
        if (error == SocketError::MessageTooLong)
            tooBig(false);
        // Only the small echo's failure ends the half: if even that cannot be sent, the larger
        // ones have no chance. An error on a larger size is passed over and the size is tried
        // again in the next round. The return is needed because udpDone() has closed the socket.
        if (error != 0 && error != SocketError::MessageTooLong && n == 0) {
            m_udpError = error;
            udpDone();
            return;
        }
    }
}

// Marks an echo as answered. The sequence number picks the entry, and the whole datagram is then
// compared with the answer expected for that number and size, so a shortened or changed one does
// not count. A second copy of an answer changes nothing.
void Ipv6Probe::received(const QByteArray &datagram)
{
    const int n = MirrorEcho::sequenceOf(datagram, m_tag);
    if (n < 0 || n >= m_answered.size())
        return;
    const int size = n == 0 ? 0 : kSizes[n - 1];
    if (datagram != MirrorEcho::answerTo(MirrorEcho::request(m_tag, n, size)))
        return;
    m_answered[n] = true;
    // With all five answered there is nothing left to wait for, so the half ends without the
    // deadline.
    if (!m_answered.contains(false))
        udpDone();
}

// The common end of the UDP half, reached from the deadline, an error or the last answer. The
// first call wins. The socket is closed but not deleted, since this may run inside one of its own
// signals.
void Ipv6Probe::udpDone()
{
    if (m_udpEnded)
        return;
    m_udpEnded = true;
    m_retry->stop();
    m_udpDeadline->stop();
    if (m_udp)
        m_udp->close();
    maybeConclude();
}

// Gathers the stream until the answer shows up. Searching the whole buffer matters because TCP
// keeps no message borders: "PO" and "NG!" may arrive in two reads.
void Ipv6Probe::tcpRead(const QByteArray &bytes)
{
    if (!m_tcp)
        return;
    // Keeps the buffer at 4096 bytes at most. With 4000 held and 200 arriving, 96 are taken. Once
    // it is full without the answer the half ends, so the remaining room is above 0 whenever this
    // line runs.
    m_tcpBuffer += bytes.left(kMaxTcpBytes - m_tcpBuffer.size());
    if (m_tcpBuffer.contains(kTcpAnswer)) {
        m_tcpPassed = true;
        tcpDone();
    } else if (m_tcpBuffer.size() >= kMaxTcpBytes) {
        m_tcpPassed = false;
        m_tcpCause = {ProbeCause::BadAnswer, QStringLiteral("An answer came, but not \"PONG!\".")};
        tcpDone();
    }
}

void Ipv6Probe::tcpFailed(int code, ProbeCause::Stage stage, bool closed)
{
    // This asks whether there is a result at all, not whether it was a pass: the optional counts
    // as true even when it holds false. The first outcome stands, and a later end of the stream or
    // a deadline cannot overwrite its cause.
    if (m_tcpPassed)
        return;
    m_tcpPassed = false;
    m_tcpCause = ProbeCause::fromSocketError(stage, code, kTcpWaitMs, closed);
    tcpDone();
}

void Ipv6Probe::dropTcp()
{
    if (!m_tcp)
        return;
    // Disconnected before abort(), so that an end reported by the abort does not come back as a
    // failure. deleteLater() is used because this can run inside a signal of the same socket, and
    // the null pointer makes a second call harmless.
    m_tcp->disconnect(this);
    m_tcp->abort();
    m_tcp->deleteLater();
    m_tcp = nullptr;
}

// Callers must set m_tcpPassed first; without it maybeConclude() takes the TCP half as still
// running.
void Ipv6Probe::tcpDone()
{
    m_tcpDeadline->stop();
    dropTcp();
    maybeConclude();
}

// Called at the end of each half, and the later of the two gets past the check. Without an IPv6
// address nothing counts as running. The isFinished() guard keeps the result from being published
// twice.
void Ipv6Probe::maybeConclude()
{
    if (isFinished())
        return;
    const bool running = !context().host6.isNull() && (!m_udpEnded || !m_tcpPassed.has_value());
    if (running)
        return;
    // The empty cause tells verdict() that the run was not cut short.
    publish(render(verdict({})));
    finish();
}

// Stops timers and sockets without going through udpDone() or tcpDone(). Those would mark the
// halves as ended and could conclude the run, and verdict() could no longer tell an open
// measurement from a failed one.
void Ipv6Probe::release()
{
    m_retry->stop();
    m_udpDeadline->stop();
    m_tcpDeadline->stop();
    if (m_udp)
        m_udp->close();
    dropTcp();
}

// Releases first, so that no late answer or timer changes the state, then publishes what was
// measured up to then. Halves still open carry the given cause.
void Ipv6Probe::abandon(const QString &cause)
{
    release();
    publish(render(verdict(cause)));
}

// Turns the probe's state into a verdict without changing it, for a full run and for one cut
// short. A non-empty cause means cut short; it is used only for halves without a result.
Ipv6Verdict Ipv6Probe::verdict(const QString &cutShortCause) const
{
    const Context &c = context();
    Ipv6Verdict v;
    v.ipv4Route = c.ipv4Route;
    v.nat64 = c.nat64;
    v.nat64Others = c.nat64Others;
    v.nat64Problem = c.nat64Problem;
    v.ipv4Target = targetText(c.hostName, c.host);
    // The network's facts are filled in above this line because they hold without an IPv6 address
    // too. The empty address left in the verdict is what render() checks.
    if (c.host6.isNull())
        return v;
    v.address = c.host6.toString();
    v.target = targetText(c.host6Name.isEmpty() ? c.hostName : c.host6Name, c.host6);
    v.port = c.settings.echoPort;
    v.ipv4Udp = anyPassed(c.echoes, QStringLiteral("udp"));
    v.ipv4Tcp = anyPassed(c.echoes, QStringLiteral("tcp"));
    const bool cut = !cutShortCause.isEmpty();
    if (m_noRoute) {
        v.noRoute = true;
        v.udp = v.tcp = false;
        v.udpCause = v.tcpCause = {ProbeCause::Unreachable,
                                   QStringLiteral("This PC has no IPv6 route to %1: nothing was "
                                                  "sent.")
                                       .arg(v.address)};
        return v;
    }

    const bool anyAnswer = m_answered.contains(true);
    // Any answered echo proves that UDP passes, whatever came later. That holds for an error after
    // the answer and for a run cut short, so this is asked before m_udpEnded.
    if (anyAnswer) {
        v.udp = true;
    } else if (m_udpEnded) {
        v.udp = false;
        // An error with no round begun can only come from opening the socket. All other failures,
        // silence included, go through fromSocketError().
        v.udpCause = m_tries == 0 && m_udpError != 0
                         ? ProbeCause::Cause{ProbeCause::Error,
                                             QStringLiteral("The UDP socket could not be opened: "
                                                            "%1 (%2).")
                                                 .arg(SocketError::text(m_udpError))
                                                 .arg(m_udpError)}
                         : ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, m_udpError,
                                                       kWaitMs);
    } else if (cut) {
        v.udpCause = cutShort(cutShortCause);
    }
    v.sizesKnown = m_udpEnded && !cut;
    v.pathMtu = m_pathMtu;
    v.pathMtuFromRouter = m_routerSaidTooBig;
    // The index is checked because m_answered is empty until start() fills it; sizes then count as
    // unanswered. The i + 1 steps over the small echo at index 0.
    for (int i = 0; i < int(std::size(kSizes)); ++i)
        v.sizes.append({kSizes[i], i + 1 < m_answered.size() && m_answered[i + 1]});

    // Tests for a result, pass or fail. Without one v.tcp stays null, which render() words as "not
    // measured".
    if (m_tcpPassed) {
        v.tcp = *m_tcpPassed;
        v.tcpCause = m_tcpCause;
    } else if (cut) {
        v.tcpCause = cutShort(cutShortCause);
    }
    return v;
}

} // namespace Deep::Ip
