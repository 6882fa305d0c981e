#include "deep/ike/probe.h"

#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/ike/keys.h"
#include "deep/udpsocket.h"

namespace Deep::Ike {

namespace {

// The group of the request that asks for a connection: the MODP group,
// which nearly every gateway allows; a gateway that wants another says so
// and gets one more request.
constexpr quint16 kFirstGroup = 14;

QString portName(quint16 port, quint16 natPort)
{
    return port == natPort ? QStringLiteral("UDP %1 (NAT traversal)").arg(port)
                           : QStringLiteral("UDP %1").arg(port);
}

// True when a NAT detection notify of the answer carries the hash of this
// address and port; null when the answer has no such notify.
QJsonValue hashMatches(const Ike::InitResponse &r, quint16 type, quint32 address, quint16 port)
{
    const QList<QByteArray> hashes = r.notifyData(type);
    if (hashes.isEmpty())
        return QJsonValue::Null;
    return hashes.contains(Ike::natDetectionHash(r.spiI, r.spiR, address, port));
}

QJsonValue orValue(const QJsonValue &a, bool b)
{
    return a.toBool(false) || b;
}

// Whether two answers ask for the same second chance: a cookie (its value
// may differ: a gateway may stamp its cookies with the second they were
// made), or the same group.
bool sameQuestion(const Ike::InitResponse &a, const Ike::InitResponse &b)
{
    const bool ca = a.notify(Ike::NotifyCookie), cb = b.notify(Ike::NotifyCookie);
    if (ca || cb)
        return ca && cb;
    return a.requestedGroup() != 0 && a.requestedGroup() == b.requestedGroup();
}

} // namespace

// --- the verdict --------------------------------------------------------------------

QJsonValue IkeVerdict::largeMessage() const
{
    switch (large) {
    case Large::Answered:
        return true;
    case Large::Lost:
        return false;
    default:
        return QJsonValue::Null;
    }
}

QList<Way> waysOf(const IkeVerdict &v)
{
    using E = Way::Evidence;
    using S = Way::Stop;
    QList<Way> ways;
    const IkeVerdict::Port *ports[] = {&v.udp500, &v.udp4500};
    for (const IkeVerdict::Port *p : ports) {
        const IkeVerdict::Port &other = p == &v.udp500 ? v.udp4500 : v.udp500;
        Way w;
        w.protocol = Way::Protocol::Ipsec;
        w.proto = QStringLiteral("udp");
        w.port = p == &v.udp500 ? 500 : v.natPort;
        w.host = v.target.isEmpty() ? v.name : v.target;
        const QString where = QStringLiteral("%1 on UDP %2").arg(w.host).arg(w.port);
        if (!v.resolved) {
            w.cause = v.lookup.key;
            w.text = QStringLiteral("The IPSec gateway's name %1 does not resolve: nothing was "
                                    "sent.")
                         .arg(v.name);
        } else if (p->answered) {
            // The gateway's own IKE answer, whether it takes the check's
            // offer or not (the check offers what makes it answer at once,
            // and the customer's client brings its own proposals): IKE gets
            // through to the gateway and back.
            w.evidence = E::Handshake;
            w.stop = S::None;
            w.text = p->response.accepted()
                         ? QStringLiteral("The IPSec gateway %1 answered IKE_SA_INIT.").arg(where)
                         : QStringLiteral("The IPSec gateway %1 answered IKE_SA_INIT, refusing the "
                                          "check's own offer: the path is open.")
                               .arg(where);
            // IKE_AUTH with its certificates travels in large messages: a
            // path that loses them stalls IPSec after this first exchange.
            if (v.large == IkeVerdict::Large::Lost) {
                w.stop = S::TooLarge;
                w.cause = ProbeCause::TooLarge;
                w.text += QStringLiteral(" Its large messages were lost on the way, which stalls "
                                         "IPSec's next exchange.");
            }
        } else if (p->cutShort) {
            w.cause = p->cause.key.isEmpty() ? ProbeCause::Timeout : p->cause.key;
            w.text = QStringLiteral("The IKE exchange with %1 did not finish: the deep check "
                                    "ended first.")
                         .arg(where);
        } else {
            w.evidence = E::None;
            w.cause = p->cause.key;
            w.stop = p->cause.key == ProbeCause::Timeout || p->cause.key.isEmpty() ? S::Silence
                     : p->cause.key == ProbeCause::Error                           ? S::Failed
                                                                                   : S::Refused;
            // Only the same gateway answering IKE on its other port shows it
            // up and speaking IKE: then the silence here is the path's. An
            // echo that passed to its address shows the port open, not that
            // anything there speaks IKE.
            w.networkProven = other.answered && w.stop != S::Failed;
            w.tracePacket = p->firstSent;
            w.text = w.networkProven
                         ? QStringLiteral("IKE_SA_INIT to %1 got no answer, while the same "
                                          "gateway answered on its other port.")
                               .arg(where)
                         : QStringLiteral("IKE_SA_INIT to %1 got no answer.").arg(where);
        }
        ways.append(w);
    }
    return ways;
}

// The rows, findings and summary of a verdict.
static Rendering renderWords(const IkeVerdict &v)
{
    Rendering r;
    if (!v.resolved) {
        r.row(QStringLiteral("ike_udp500"), 0,
              QStringLiteral("IPSec gateway %1: the name does not resolve").arg(v.name),
              v.lookup.key, v.lookup.detail);
        r.findings[QStringLiteral("ike")] = QJsonValue::Null;
        r.summary << QStringLiteral("IPSec: the gateway's name %1 does not resolve.").arg(v.name);
        return r;
    }
    const QString natPortName = portName(v.natPort, v.natPort);
    bool refused = false;

    auto portRow = [&](const QString &id, const IkeVerdict::Port &p) {
        const QString where = portName(p.port, v.natPort);
        if (!p.answered) {
            r.row(id, 0,
                  p.cutShort ? QStringLiteral("IKE on %1: not measured, the check ended before "
                                              "the IPSec gateway %2 answered")
                                   .arg(where, v.target)
                             : QStringLiteral("IKE on %1: no answer from the IPSec gateway %2")
                                   .arg(where, v.target),
                  p.cause.key, p.cause.detail);
            return;
        }
        const Ike::InitResponse &resp = p.response;
        QStringList notes;
        notes << QStringLiteral("IKE_SA_INIT answered in %1 ms").arg(p.ms);
        if (p.retryUnanswered) {
            // The answer that asked for the retry: the gateway's own, so IKE
            // gets through; what it asked for was not answered in time.
            const bool cookie = resp.notify(Ike::NotifyCookie);
            const QString asked =
                cookie ? QStringLiteral("a cookie") : Ike::groupName(resp.requestedGroup());
            if (p.retriedCookie && !cookie)
                notes << QStringLiteral("after resending with the gateway's cookie");
            if (p.retriedGroup && cookie)
                notes << QStringLiteral("after the gateway asked for %1")
                             .arg(Ike::groupName(p.group));
            r.row(id, 1,
                  QStringLiteral("IKE on %1: the IPSec gateway %2 answers (it asks for %3)")
                      .arg(where, v.target, asked),
                  {},
                  notes.join(QStringLiteral(", ")) +
                      QStringLiteral(". The request sent again with %1 got no answer in the time "
                                     "the check had; the gateway's answer shows the path is open.")
                          .arg(cookie ? QStringLiteral("its cookie") : asked));
            return;
        }
        if (p.retriedGroup)
            notes << QStringLiteral("after the gateway asked for %1").arg(Ike::groupName(p.group));
        if (p.retriedCookie)
            notes << QStringLiteral("after resending with the gateway's cookie");
        const QString noted = notes.join(QStringLiteral(", ")) + QLatin1Char('.');
        const quint16 error = resp.error();
        if (resp.accepted()) {
            r.row(id, 1,
                  QStringLiteral("IKE on %1: the IPSec gateway %2 answers (%3)")
                      .arg(where, v.target, resp.describeChosen()),
                  {}, noted);
        } else if (p.stateless && error == Ike::NotifyInvalidKePayload) {
            // The answer this request was made for: the gateway chose from
            // our offer and asks for its group's key exchange value.
            r.row(id, 1,
                  QStringLiteral("IKE on %1: the IPSec gateway %2 answers (it would use %3)")
                      .arg(where, v.target, Ike::groupName(resp.requestedGroup())),
                  {},
                  noted + QStringLiteral(" The request offered what the gateway answers at once, "
                                         "so it keeps no half-open connection for this check."));
        } else if (error) {
            QString what = Ike::notifyName(error);
            if (error == Ike::NotifyNoProposalChosen) {
                refused = true;
                what += QStringLiteral(": it may need other algorithms, IKEv1, or a connection "
                                       "set up for this client");
            } else if (error == Ike::NotifyInvalidKePayload) {
                what +=
                    QStringLiteral(": it asks for %1").arg(Ike::groupName(resp.requestedGroup()));
            }
            r.row(id, 1,
                  QStringLiteral("IKE on %1: an IPSec gateway answers at %2, but refuses the "
                                 "check's offer (%3)")
                      .arg(where, v.target, what),
                  {},
                  noted + QStringLiteral(" The path is open: the gateway's answer came back. Why "
                                         "it refused is not known from outside."));
        } else {
            r.row(id, 1,
                  QStringLiteral("IKE on %1: the IPSec gateway %2 answers (it asks for a "
                                 "cookie again)")
                      .arg(where, v.target),
                  {}, noted);
        }
    };
    portRow(QStringLiteral("ike_udp500"), v.udp500);
    portRow(QStringLiteral("ike_udp4500"), v.udp4500);

    if (!v.nat.isNull()) {
        QString text, cause, detail;
        int state = 1;
        if (!v.nat.toBool()) {
            text = QStringLiteral("NAT detection: no NAT between this PC and the IPSec gateway");
            detail = QStringLiteral("The gateway saw this PC at its own address.");
        } else if (v.udp4500.answered) {
            text = QStringLiteral("NAT detection: a NAT is between this PC and the IPSec "
                                  "gateway; IPSec will use %1")
                       .arg(natPortName);
            detail = QStringLiteral("The gateway saw this PC at another address or port than its "
                                    "own (on %1).")
                         .arg(v.natSeen.join(QStringLiteral(" and ")));
        } else if (v.udp4500.cutShort) {
            text = QStringLiteral("NAT detection: a NAT is between this PC and the IPSec gateway; "
                                  "%1 was not measured")
                       .arg(natPortName);
            detail = QStringLiteral("The gateway saw this PC at another address or port than its "
                                    "own (on %1).")
                         .arg(v.natSeen.join(QStringLiteral(" and ")));
        } else {
            state = 0;
            text = QStringLiteral("NAT detection: a NAT is between this PC and the IPSec "
                                  "gateway, and %1 gets no answer: IPSec cannot pass the NAT")
                       .arg(natPortName);
            cause = v.udp4500.cause.key;
            detail = v.udp4500.cause.detail;
        }
        if (v.behindNat.toBool(false))
            text += QStringLiteral("; the gateway itself is behind a NAT");
        if (v.nat.toBool() && v.translated) {
            text += QStringLiteral(" (this network's NAT64 translator)");
            detail += QStringLiteral(" This PC has no IPv4 route and reaches the gateway through "
                                     "the network's NAT64 translator, which always looks like "
                                     "NAT to the gateway.");
        }
        r.row(QStringLiteral("ike_nat"), state, text, cause, detail);
    }

    using Large = IkeVerdict::Large;
    if (v.large != Large::NotSent) {
        const QString head = QStringLiteral("Large IKE message (%1 bytes, in IP fragments) on %2: ")
                                 .arg(IkeProbe::kLargeSize)
                                 .arg(portName(v.largePort, v.natPort));
        const QString fragNote =
            v.fragmentation.isNull() ? QString()
            : v.fragmentation.toBool()
                ? QStringLiteral(" The gateway supports IKE fragmentation, so large messages can "
                                 "travel without IP fragments.")
                : QStringLiteral(" The gateway does not announce IKE fragmentation.");
        switch (v.large) {
        case Large::Answered:
            r.row(QStringLiteral("ike_large"), 1, head + QStringLiteral("answered"), {},
                  QStringLiteral("Answered in %1 ms.").arg(v.largeMs) + fragNote);
            break;
        case Large::Lost:
            r.row(QStringLiteral("ike_large"), 0,
                  head + QStringLiteral("no answer, the IP fragments are lost on the way"),
                  v.largeCause.key,
                  QStringLiteral("No answer within %1 ms, while the gateway answered the small "
                                 "request well within that.")
                          .arg(v.largeMs) +
                      fragNote);
            break;
        case Large::TooSlow:
            r.row(QStringLiteral("ike_large"), 0,
                  head + QStringLiteral("not measured, the gateway answered too slowly"),
                  v.largeCause.key,
                  QStringLiteral("The gateway took long to answer the small request, so the "
                                 "large one needed %1 ms to be judged; the check had %2 ms left.")
                      .arg(v.largeNeededMs)
                      .arg(v.largeMs));
            break;
        case Large::TurnedAway:
            r.row(QStringLiteral("ike_large"), 0,
                  head + QStringLiteral("no answer, but the gateway was already turning this "
                                        "address away (it asked for a cookie); repeat the check "
                                        "in a minute"),
                  v.largeCause.key, v.largeCause.detail);
            break;
        case Large::CutShort:
            r.row(QStringLiteral("ike_large"), 0,
                  head + QStringLiteral("the check ended before an answer came"), v.largeCause.key,
                  v.largeCause.detail);
            break;
        case Large::Failed:
            r.row(QStringLiteral("ike_large"), 0, head + QStringLiteral("not measured"),
                  v.largeCause.key, v.largeCause.detail);
            break;
        case Large::NotSent:
            break;
        }
    }

    r.findings[QStringLiteral("ike")] =
        QJsonObject{{QStringLiteral("udp500"), v.udp500.answered},
                    {QStringLiteral("udp4500"), v.udp4500.answered},
                    {QStringLiteral("nat"), v.nat},
                    {QStringLiteral("gateway_behind_nat"), v.behindNat},
                    {QStringLiteral("large_message"), v.largeMessage()},
                    {QStringLiteral("ike_fragmentation"), v.fragmentation},
                    {QStringLiteral("group"), v.group}};

    // The summary: what works, what does not, and what to do about it.
    const IkeVerdict::Port &a = v.udp500, &b = v.udp4500;
    QStringList parts;
    if (a.answered && b.answered) {
        parts << QStringLiteral("the gateway answers on UDP %1 and %2").arg(a.port).arg(b.port);
    } else if (a.answered && b.cutShort) {
        parts << QStringLiteral("the gateway answers on UDP %1; UDP %2 was not measured")
                     .arg(a.port)
                     .arg(b.port);
    } else if (a.answered) {
        parts << QStringLiteral("the gateway answers on UDP %1, but UDP %2 gets no answer: IPSec "
                                "fails wherever a NAT is in the way")
                     .arg(a.port)
                     .arg(b.port);
    } else if (b.answered && a.cutShort) {
        parts << QStringLiteral("the gateway answers on UDP %1; UDP %2 was not measured")
                     .arg(b.port)
                     .arg(a.port);
    } else if (b.answered) {
        parts << QStringLiteral("the gateway answers on UDP %1 only; UDP %2 gets no answer, so "
                                "only a client that starts on UDP %1 gets through")
                     .arg(b.port)
                     .arg(a.port);
    } else if (a.cutShort || b.cutShort) {
        parts << QStringLiteral("the check ended before the gateway at %1 answered").arg(v.target);
    } else {
        QString line = QStringLiteral("no IPSec gateway answers at %1 on UDP %2 or %3")
                           .arg(v.target)
                           .arg(a.port)
                           .arg(b.port);
        if (a.cause.key == ProbeCause::PortClosed && b.cause.key == ProbeCause::PortClosed)
            line += QStringLiteral(" (the ports are closed there)");
        else if (v.echo500Passed)
            line += QStringLiteral(", although the check-up's echo on UDP %1 passed: the network "
                                   "may filter IKE by its content, or no IPSec gateway runs "
                                   "there")
                        .arg(a.port);
        parts << line;
    }
    if (refused) {
        parts << QStringLiteral("the gateway answered and refused this offer "
                                "(NO_PROPOSAL_CHOSEN): the path is open; the gateway may need "
                                "other algorithms, IKEv1, or a connection set up for this client");
    }
    if (v.nat.toBool(false)) {
        if (b.answered)
            parts << QStringLiteral("a NAT is in the way, so IPSec will use UDP %1").arg(b.port);
        else if (!b.cutShort)
            parts << QStringLiteral("a NAT is in the way and UDP %1 is blocked: IPSec cannot work "
                                    "from here")
                         .arg(b.port);
        else
            parts << QStringLiteral("a NAT is in the way");
    } else if (!v.nat.isNull()) {
        parts << QStringLiteral("no NAT is in the way");
    }
    if (v.behindNat.toBool(false))
        parts << QStringLiteral("the gateway itself is behind a NAT");
    if (v.large == IkeVerdict::Large::Answered) {
        parts << QStringLiteral("large IKE messages pass");
    } else if (v.large == IkeVerdict::Large::Lost) {
        parts << (v.fragmentation.toBool(false)
                      ? QStringLiteral("large IKE messages are dropped on the way: turn on IKE "
                                       "fragmentation in the client (the gateway supports it), or "
                                       "use a pre-shared key")
                      : QStringLiteral("large IKE messages are dropped on the way: use IKE "
                                       "fragmentation or a pre-shared key"));
    }
    r.summary << QStringLiteral("IPSec: ") + parts.join(QStringLiteral("; ")) + QLatin1Char('.');
    return r;
}

Rendering render(const IkeVerdict &v)
{
    Rendering r = renderWords(v);
    r.ways = waysOf(v);
    return r;
}

// --- the exchanges ------------------------------------------------------------------

IkeProbe::IkeProbe(const Context &context, QObject *parent) : Probe(context, parent)
{
    for (int k = 0; k < kExchanges; ++k) {
        m_x[k].timer = new QTimer(this);
        m_x[k].timer->setSingleShot(true);
        connect(m_x[k].timer, &QTimer::timeout, this, [this, k] { tick(Kind(k)); });
    }
}

IkeProbe::~IkeProbe() = default;

void IkeProbe::setPorts(quint16 ike, quint16 natTraversal)
{
    m_ports[0] = ike;
    m_ports[1] = natTraversal;
}

QString IkeProbe::target() const
{
    return targetText(context().ipsecHostName, context().ipsecHost);
}

void IkeProbe::start()
{
    m_clock.start();
    if (context().ipsecHost.isNull()) {
        checkDone();
        return;
    }
    QString error;
    const QByteArray key = publicValue(kFirstGroup, &error);
    const QByteArray unoffered = publicValue(Ike::kUnofferedGroup, &error);
    m_nonce = Ike::randomBytes(Ike::kNonceSize);
    if (key.isEmpty() || unoffered.isEmpty() || m_nonce.isEmpty()) {
        const QString why =
            error.isEmpty() ? QStringLiteral("No random numbers from libcrypto.") : error;
        ended(Full500, ProbeCause::Error, why);
        ended(Probe4500, ProbeCause::Error, why);
        return;
    }
    Ike::InitRequest full;
    full.keGroup = kFirstGroup;
    full.keData = key;
    full.nonce = m_nonce;
    Ike::InitRequest offer = full;
    offer.groups = QList<quint16>(std::begin(Ike::kGroups), std::end(Ike::kGroups));
    offer.keGroup = Ike::kUnofferedGroup;
    offer.keData = unoffered;
    m_x[Probe4500].stateless = true;
    begin(Full500, m_ports[0], full);
    begin(Probe4500, m_ports[1], offer);
    checkDone();
}

bool IkeProbe::begin(Kind kind, quint16 port, const Ike::InitRequest &request)
{
    Exchange &x = m_x[kind];
    x.port = port;
    x.marker = port == m_ports[1];
    x.request = request;
    x.request.spiI = Ike::randomBytes(Ike::kSpiSize);
    if (x.request.spiI.isEmpty()) {
        ended(kind, ProbeCause::Error, QStringLiteral("No random numbers from libcrypto."));
        return false;
    }
    x.socket = new UdpSocket(this);
    connect(x.socket, &UdpSocket::datagramReceived, this,
            [this, kind](const QByteArray &d) { received(kind, d); });
    connect(x.socket, &UdpSocket::errorReceived, this,
            [this, kind](int code) { socketError(kind, code); });
    int code = 0;
    // The large request must leave as IP fragments, as a large IKE message
    // without IKE fragmentation does; the others take the system's default.
    if (!x.socket->open(context().reach(context().ipsecHost), port,
                        kind == Large ? UdpSocket::Fragments::Allow
                                      : UdpSocket::Fragments::SystemDefault,
                        &code)) {
        const ProbeCause::Cause c =
            ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, code, 0);
        ended(kind, c.key == ProbeCause::Timeout ? ProbeCause::Error : c.key, c.detail);
        return false;
    }
    // The NAT detection hashes name the addresses this socket really uses.
    // Through a translator that is an IPv6 address, which an IPv4 hash
    // cannot name: the gateway sees the translator's IPv4 address instead.
    x.request.localIp = x.socket->localAddress().toIPv4Address();
    x.request.localPort = x.socket->localPort();
    x.request.remoteIp = context().ipsecHost.toIPv4Address();
    x.request.remotePort = port;
    x.clock.start();
    return send(kind);
}

bool IkeProbe::send(Kind kind)
{
    Exchange &x = m_x[kind];
    const QByteArray message = Ike::buildInitRequest(x.request);
    const QByteArray datagram = x.marker ? Ike::addNonEspMarker(message) : message;
    if (x.firstSent.isEmpty())
        x.firstSent = datagram;
    const int code = x.socket->send(datagram);
    if (code != 0) {
        const ProbeCause::Cause c =
            ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, code, 0);
        ended(kind, c.key, c.detail);
        return false;
    }
    x.sent = true;
    x.waiting = true;
    x.lastSendMs = x.clock.elapsed();
    if (!x.resent)
        x.messageSentMs = x.lastSendMs;
    arm(kind);
    return true;
}

void IkeProbe::arm(Kind kind)
{
    Exchange &x = m_x[kind];
    // The next moment this exchange has something to do: send its request
    // once more, or give up. Every wait ends by the deadline, retries
    // included, so the probe ends in time even when each answer comes late.
    qint64 next = x.waitMs - x.clock.elapsed();
    if (!x.resent)
        next = qMin(next, resendAfter(x) - (x.clock.elapsed() - x.lastSendMs));
    next = qMin(next, kDeadlineMs - m_clock.elapsed());
    x.timer->start(int(qMax(qint64(1), next)));
}

int IkeProbe::resendAfter(const Exchange &x)
{
    return qMin(kResendMs, x.waitMs / 2);
}

void IkeProbe::tick(Kind kind)
{
    Exchange &x = m_x[kind];
    if (!x.waiting)
        return;
    const bool timeLeft = x.clock.elapsed() < x.waitMs - 1 && m_clock.elapsed() < kDeadlineMs - 1;
    if (!x.resent && timeLeft && x.clock.elapsed() - x.lastSendMs >= resendAfter(x) - 1) {
        // One lost datagram must not read as a blocked port: the same
        // request once more (a gateway answers a repeat with its answer).
        x.resent = true;
        send(kind);
        return;
    }
    if (timeLeft) {
        arm(kind);
        return;
    }
    timedOut(kind);
}

QByteArray IkeProbe::publicValue(quint16 group, QString *error)
{
    auto it = m_keys.constFind(group);
    if (it != m_keys.constEnd())
        return *it;
    const QByteArray key = Ike::newPublicValue(group, error);
    if (!key.isEmpty())
        m_keys.insert(group, key);
    return key;
}

void IkeProbe::received(Kind kind, const QByteArray &datagram)
{
    Exchange &x = m_x[kind];
    if (!x.waiting)
        return;
    QByteArray message = datagram;
    if (x.marker && !Ike::stripNonEspMarker(datagram, &message))
        return;
    // Only the answer to our own request counts; anything else on the port
    // is ignored while the wait goes on.
    if (!Ike::isResponseTo(message, x.request.spiI))
        return;
    Ike::InitResponse response;
    QString reason;
    if (!Ike::parseInitResponse(message, &response, &reason)) {
        x.badAnswer = reason;
        return;
    }
    // The same question as the one the retry answers, while a copy of the
    // request before the retry is still unanswered: the gateway's answer to
    // that copy (on a slow path a resend crosses the gateway's first
    // answer). The retry's own answer is still to come.
    if (x.staleAnswers > 0 && x.earlier && sameQuestion(response, *x.earlier)) {
        --x.staleAnswers;
        return;
    }
    // Counted from the first copy of this message: an answer after a
    // resend may answer either, and a round trip must not be taken for
    // shorter than it may have been.
    const qint64 rtt = x.clock.elapsed() - x.messageSentMs;
    if (kind != Large && !response.accepted()) {
        // The two second chances the protocol gives: the gateway's cookie,
        // and the group it asks for. One each, never more; the stateless
        // offer wants exactly the group question as its answer.
        if (const Ike::Notify *cookie = response.notify(Ike::NotifyCookie);
            cookie && !x.retriedCookie) {
            x.retriedCookie = true;
            x.request.cookie = cookie->data;
            retry(kind, response, rtt);
            return;
        }
        const quint16 group = response.requestedGroup();
        if (!x.stateless && group && !x.retriedGroup && group != x.request.keGroup &&
            Ike::publicValueSize(group)) {
            x.retriedGroup = true;
            QString error;
            const QByteArray key = publicValue(group, &error);
            if (!key.isEmpty()) {
                x.request.keGroup = group;
                x.request.keData = key;
                x.request.groups.clear();
                retry(kind, response, rtt);
                return;
            }
        }
    }
    x.rttMs = rtt;
    answered(kind, response);
}

void IkeProbe::retry(Kind kind, const Ike::InitResponse &response, qint64 rtt)
{
    Exchange &x = m_x[kind];
    // The gateway has answered: kept, so that a retry that gets no answer
    // in time does not turn that answer into silence.
    x.earlier = response;
    x.earlierMs = x.clock.elapsed();
    x.earlierRttMs = rtt;
    // Every copy of the request before the retry may be answered; one was.
    x.staleAnswers = x.resent ? 1 : 0;
    // A new message with a wait of its own: on a slow path the first answer
    // comes late, and the retry needs a round trip as long.
    x.resent = false;
    x.waitMs = int(qMax<qint64>(x.waitMs, x.earlierMs + kWaitMs));
    send(kind);
}

void IkeProbe::socketError(Kind kind, int code)
{
    Exchange &x = m_x[kind];
    if (!x.waiting)
        return;
    x.socketError = code;
    // A closed port or an unreachable host is the network's final word.
    if (code == SocketError::ConnectionRefused || code == SocketError::HostUnreachable ||
        code == SocketError::NetworkUnreachable || code == SocketError::Prohibited) {
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                code, int(x.clock.elapsed()));
        ended(kind, c.key, c.detail);
    }
}

void IkeProbe::timedOut(Kind kind)
{
    Exchange &x = m_x[kind];
    if (x.earlier) {
        earlierAnswerCounts(kind);
        return;
    }
    x.ms = x.clock.elapsed(); // how long it waited
    if (!x.badAnswer.isEmpty()) {
        ended(kind, ProbeCause::BadAnswer,
              QStringLiteral("An answer with our exchange's SPI came, but it is no valid IKE "
                             "answer: %1.")
                  .arg(x.badAnswer));
        return;
    }
    const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                            x.socketError, int(x.clock.elapsed()));
    ended(kind, c.key, c.detail);
}

void IkeProbe::answered(Kind kind, const Ike::InitResponse &response)
{
    Exchange &x = m_x[kind];
    x.waiting = false;
    x.answered = true;
    x.response = response;
    x.ms = x.retryUnanswered ? x.earlierMs : x.clock.elapsed();
    x.timer->stop();
    dropSocket(x);
    // Not after a retry that went unanswered: the gateway has just left a
    // small request without an answer, so a large one's silence would prove
    // nothing.
    if (kind != Large && !x.retryUnanswered && !m_x[Large].sent && m_x[Large].cause.isEmpty())
        startLarge(kind);
    checkDone();
}

void IkeProbe::earlierAnswerCounts(Kind kind)
{
    // The retry's wait is over; the gateway's answer before it shows that
    // IKE gets there and back all the same.
    Exchange &x = m_x[kind];
    x.retryUnanswered = true;
    x.rttMs = x.earlierRttMs;
    answered(kind, *x.earlier);
}

void IkeProbe::dropSocket(Exchange &x)
{
    // Later, not now: this may run inside the socket's own signal.
    if (x.socket) {
        x.socket->disconnect(this);
        x.socket->close();
        x.socket->deleteLater();
        x.socket = nullptr;
    }
}

void IkeProbe::ended(Kind kind, const QString &cause, const QString &detail)
{
    Exchange &x = m_x[kind];
    x.waiting = false;
    x.cause = cause.isEmpty() ? ProbeCause::Error : cause;
    x.detail = detail;
    x.timer->stop();
    dropSocket(x);
    checkDone();
}

void IkeProbe::startLarge(Kind from)
{
    // The large request goes where the gateway has just answered, so its
    // silence can only mean the fragments were lost. It is an offer the
    // gateway answers at once (INVALID_KE_PAYLOAD) and keeps no half-open
    // connection for: any answer proves the fragments arrived.
    const Exchange &f = m_x[from];
    Ike::InitRequest request = f.request;
    request.cookie.clear();
    request.padTo = kLargeSize - (f.marker ? 4 : 0);
    const quint16 chosen = f.response.accepted() ? f.response.keGroup : f.response.requestedGroup();
    QString error;
    if (chosen && Ike::publicValueSize(chosen)) {
        const quint16 other = chosen == 19 ? 20 : 19;
        request.groups = {chosen};
        request.keGroup = other;
        request.keData = publicValue(other, &error);
    } else {
        request.groups = QList<quint16>(std::begin(Ike::kGroups), std::end(Ike::kGroups));
        request.keGroup = Ike::kUnofferedGroup;
        request.keData = publicValue(Ike::kUnofferedGroup, &error);
    }
    Exchange &l = m_x[Large];
    // Judged only after a wait the gateway's own pace allows.
    l.waitMs = int(qMax<qint64>(kLargeMinWaitMs, 2 * f.rttMs));
    l.stateless = true;
    if (request.keData.isEmpty()) {
        l.port = f.port;
        ended(Large, ProbeCause::Error, error);
        return;
    }
    begin(Large, f.port, request);
}

void IkeProbe::followUp()
{
    // NAT detection needs an accepted answer. UDP 500 gave none, UDP 4500
    // answered the stateless offer: ask there for the accepted one, once.
    const Exchange &a = m_x[Full500], &b = m_x[Probe4500], &n = m_x[Full4500];
    if (a.waiting || a.answered || a.cutShort || !b.answered || n.sent || !n.cause.isEmpty())
        return;
    if (m_clock.elapsed() + kResendMs >= kDeadlineMs)
        return;
    Ike::InitRequest request = a.request;
    request.cookie.clear();
    if (const quint16 g = b.response.requestedGroup(); g && Ike::publicValueSize(g)) {
        QString error;
        const QByteArray key = publicValue(g, &error);
        if (!key.isEmpty()) {
            request.keGroup = g;
            request.keData = key;
            request.groups.clear();
        }
    }
    begin(Full4500, m_ports[1], request);
}

void IkeProbe::checkDone()
{
    if (isFinished() || m_reported)
        return;
    followUp();
    for (const Exchange &x : m_x) {
        if (x.waiting)
            return;
    }
    // Nothing started yet (start() is still sending): not done.
    if (!context().ipsecHost.isNull()) {
        for (Kind k : {Full500, Probe4500}) {
            if (!m_x[k].answered && m_x[k].cause.isEmpty())
                return;
        }
    }
    m_reported = true;
    publish(render(verdict()));
    finish();
}

void IkeProbe::abandon(const QString &cause)
{
    const ProbeCause::Cause c = cutShort(cause);
    for (int k = 0; k < kExchanges; ++k) {
        Exchange &x = m_x[k];
        if (x.waiting && x.earlier) {
            // The gateway answered before the retry: that answer stands.
            x.waiting = false;
            x.answered = true;
            x.retryUnanswered = true;
            x.response = *x.earlier;
            x.ms = x.earlierMs;
        } else if (x.waiting ||
                   ((k == Full500 || k == Probe4500) && !x.answered && x.cause.isEmpty())) {
            x.waiting = false;
            x.cutShort = true;
            x.cause = c.key;
            x.detail = c.detail;
        }
        x.timer->stop();
        dropSocket(x);
    }
    if (!m_reported) {
        m_reported = true;
        publish(render(verdict()));
    }
}

IkeVerdict IkeProbe::verdict() const
{
    IkeVerdict v;
    const Context &c = context();
    v.name = c.ipsecHostName;
    v.target = target();
    v.natPort = m_ports[1];
    v.resolved = !c.ipsecHost.isNull();
    v.translated = c.translated(c.ipsecHost);
    if (!v.resolved) {
        v.lookup = {ProbeCause::Lookup, c.ipsecHostError};
        return v;
    }
    // The echo speaks for the gateway's port only where it went to the gateway.
    if (const EchoOutcome *echo = c.echo(QStringLiteral("udp"), m_ports[0]);
        echo && echo->address == c.ipsecHost.toString())
        v.echo500Passed = echo->passed;

    auto port = [](const Exchange &x) {
        IkeVerdict::Port p;
        p.port = x.port;
        p.answered = x.answered;
        p.cutShort = x.cutShort;
        p.response = x.response;
        p.ms = x.ms;
        p.stateless = x.stateless;
        p.retriedGroup = x.retriedGroup;
        p.retriedCookie = x.retriedCookie;
        p.retryUnanswered = x.retryUnanswered;
        p.group = x.request.keGroup;
        p.cause = {x.cause, x.detail};
        p.firstSent = x.firstSent;
        return p;
    };
    const Exchange &a = m_x[Full500], &b = m_x[Probe4500], &n = m_x[Full4500], &l = m_x[Large];
    v.udp500 = port(a);
    v.udp500.port = m_ports[0];
    // UDP 4500 shows its accepted answer when one was asked for and came.
    v.udp4500 = n.answered ? port(n) : port(b);
    v.udp4500.port = m_ports[1];

    for (const Exchange *x : {&a, &n}) {
        if (!x->answered || !x->response.accepted())
            continue;
        const Ike::InitResponse &r = x->response;
        if (v.group.isNull())
            v.group = int(r.keGroup);
        v.fragmentation = orValue(v.fragmentation, r.notify(Ike::NotifyFragmentationSupported));
        // The gateway hashes the address it saw us at: another one than our
        // socket's own means a NAT rewrote it on the way.
        const QJsonValue sameUs = hashMatches(r, Ike::NotifyNatDetectionDestinationIp,
                                              x->request.localIp, x->request.localPort);
        if (!sameUs.isNull()) {
            if (!sameUs.toBool())
                v.natSeen << portName(x->port, m_ports[1]);
            v.nat = orValue(v.nat, !sameUs.toBool());
        }
        const QJsonValue sameThem =
            hashMatches(r, Ike::NotifyNatDetectionSourceIp, c.ipsecHost.toIPv4Address(), x->port);
        if (!sameThem.isNull())
            v.behindNat = orValue(v.behindNat, !sameThem.toBool());
    }
    if (v.group.isNull() && b.answered && b.response.requestedGroup())
        v.group = int(b.response.requestedGroup());

    using Large = IkeVerdict::Large;
    v.largePort = l.port;
    v.largeMs = l.ms;
    v.largeNeededMs = l.waitMs;
    v.largeCause = {l.cause, l.detail};
    // A silent large request right after the gateway demanded a cookie
    // proves nothing: the gateway may be turning away this address.
    const bool cookieDemanded = a.retriedCookie || b.retriedCookie || n.retriedCookie;
    if (l.answered)
        v.large = Large::Answered;
    else if (!l.sent && l.cause.isEmpty())
        v.large = Large::NotSent;
    else if (l.cutShort)
        v.large = Large::CutShort;
    else if (l.cause != ProbeCause::Timeout)
        v.large = Large::Failed;
    else if (cookieDemanded)
        v.large = Large::TurnedAway;
    else if (l.ms + 1 < l.waitMs)
        v.large = Large::TooSlow;
    else
        v.large = Large::Lost;
    return v;
}

} // namespace Deep::Ike
