/*
 * Sends real IKE_SA_INIT requests to an IPsec gateway and turns its answers, or its silence, into
 * rows, a finding and a one-line summary. Two exchanges start together, one on each port, and the
 * first to be answered triggers a third, padded one to the same port. Each exchange keeps its
 * state in a slot of m_x and leaves its wait through answered(), ended() or abandon(). The first
 * two then call checkDone(), which reports and finishes once nothing waits and both port exchanges
 * have a result. It all runs on socket and timer signals, so nothing here blocks, and start() must
 * come first because the deadline counts from it.
 */
#include "deep/ikeprobe.h"

#include <QJsonValue>
#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/ikekeys.h"
#include "deep/udpsocket.h"

namespace Deep {

namespace {

// The group of the first request: the MODP group, which nearly every gateway
// allows; a gateway that wants another says so and gets one more request.
constexpr quint16 kFirstGroup = 14;

// The NAT note depends on comparing the two numbers, not on 4500 itself, so moved ports are
// labelled correctly too: with ports 5500 and 5501, only 5501 gets the note.
QString portName(quint16 port, quint16 natPort)
{
    return port == natPort ? QStringLiteral("UDP %1 (NAT traversal)").arg(port)
                           : QStringLiteral("UDP %1").arg(port);
}

// True when a NAT detection notify of the answer carries the hash of this
// address and port; null when the answer has no such notify.
QJsonValue hashMatches(const Ike::InitResponse &r, quint16 type, const QHostAddress &address,
                       quint16 port)
{
    // Three results are possible: null for no such notify, true for a match, false for a mismatch.
    // Callers must test for null first, since toBool() would turn "not told" into "does not
    // match". A sender may list several hashes, so one match among them is enough.
    const QList<QByteArray> hashes = r.notifyData(type);
    if (hashes.isEmpty())
        return QJsonValue::Null;
    return hashes.contains(Ike::natDetectionHash(r.spiI, r.spiR, address.toIPv4Address(), port));
}

} // namespace

// The timers live as long as the probe and are reused for each wait, while sockets are made per
// exchange. The lambda copies k, so each timer reports its own slot.
IkeProbe::IkeProbe(const Context &context, QObject *parent) : Probe(context, parent)
{
    for (Exchange &x : m_x) {
        x.timer = new QTimer(this);
        x.timer->setSingleShot(true);
    }
    for (int k = 0; k < kExchanges; ++k)
        connect(m_x[k].timer, &QTimer::timeout, this, [this, k] { timedOut(Kind(k)); });
}

IkeProbe::~IkeProbe() = default;

// Must run before start(): the ports are read when the requests go out, and again in report() for
// labels and in begin() for the marker, so a later change would make them disagree.
void IkeProbe::setPorts(quint16 ike, quint16 natTraversal)
{
    m_ports[0] = ike;
    m_ports[1] = natTraversal;
}

// Gives "name (address)", or the address alone when there is no name or the name is just the
// address written out, so the text never shows the same address twice.
QString IkeProbe::target() const
{
    const QString address = context().ipsecHost.toString();
    const QString name = context().ipsecHostName;
    return name.isEmpty() || name == address ? address
                                             : QStringLiteral("%1 (%2)").arg(name, address);
}

void IkeProbe::start()
{
    // Has to run before the first send(), because arm() works out the time left from this clock.
    m_clock.start();
    if (context().ipsecHost.isNull()) {
        const QString name = context().ipsecHostName;
        // This row is added here because report() adds no rows for an unresolved gateway; it only
        // sets a null finding and writes the summary.
        addRow(QStringLiteral("ike_udp500"), 0,
               QStringLiteral("IPsec gateway %1: the name does not resolve").arg(name),
               ProbeCause::Lookup, context().ipsecHostError);
        report();
        finish();
        return;
    }
    QString error;
    // Both ports share one public value and one nonce, so the costly key work is done once. What
    // tells the exchanges apart is the SPI that begin() draws for each.
    const QByteArray key = publicValue(kFirstGroup, &error);
    m_nonce = Ike::randomBytes(Ike::kNonceSize);
    Ike::InitRequest request;
    request.keGroup = kFirstGroup;
    request.keData = key;
    request.nonce = m_nonce;
    for (Kind kind : {Ike500, Ike4500}) {
        if (key.isEmpty() || m_nonce.isEmpty()) {
            // Both kinds must get a cause even though the failure is shared. checkDone() waits
            // until each port exchange has an answer or a cause, so the probe finishes on the
            // second call.
            ended(kind, ProbeCause::Error,
                  error.isEmpty() ? QStringLiteral("No random numbers from libcrypto.") : error);
            continue;
        }
        begin(kind, m_ports[kind == Ike500 ? 0 : 1], request);
    }
    // Normally returns at once, as the two requests are now waiting. If both already failed,
    // ended() has finished the probe and the isFinished() test stops a second report.
    checkDone();
}

// Fills the slot of this kind, opens its socket and sends. It returns false after a failure, which
// by then is already recorded through ended(), so callers need not handle it and may find the
// probe finished when it returns.
bool IkeProbe::begin(Kind kind, quint16 port, const Ike::InitRequest &request)
{
    Exchange &x = m_x[kind];
    x.port = port;
    // The port decides, not the kind, so a large request that follows an answer on the NAT
    // traversal port gets the marker as well.
    x.marker = port == m_ports[1];
    x.request = request;
    // A fresh SPI for each exchange lets received() match an answer to its own request, and
    // replaces the one that startLarge() copied along with the earlier request.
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
    if (!x.socket->open(context().ipsecHost, port,
                        kind == Large ? UdpSocket::Fragments::Allow
                                      : UdpSocket::Fragments::SystemDefault,
                        &code)) {
        const ProbeCause::Cause c =
            ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, code, 0);
        // Nothing has been sent yet, so a failure to open must not be filed as a timeout: report()
        // reads a timeout as silence from the gateway and, for the large request, as lost
        // fragments.
        ended(kind, c.key == ProbeCause::Timeout ? ProbeCause::Error : c.key, c.detail);
        return false;
    }
    // The NAT detection hashes name the addresses this socket really uses.
    x.request.localIp = x.socket->localAddress().toIPv4Address();
    // The local port is only known once the socket is open, so these fields are filled after
    // open() and before send() builds the message. report() later hashes the same values to
    // compare with the gateway's.
    x.request.localPort = x.socket->localPort();
    x.request.remoteIp = context().ipsecHost.toIPv4Address();
    x.request.remotePort = port;
    // Started once per exchange and not again on a retry, so the reported time covers the resends
    // too.
    x.clock.start();
    return send(kind);
}

// Builds the message anew from x.request each time, so a retry only has to change the cookie or
// the key fields and call this again. SPI and nonce stay the same, and the wait starts over.
bool IkeProbe::send(Kind kind)
{
    Exchange &x = m_x[kind];
    const QByteArray message = Ike::buildInitRequest(x.request);
    const int code = x.socket->send(x.marker ? Ike::addNonEspMarker(message) : message);
    if (code != 0) {
        const ProbeCause::Cause c =
            ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, code, 0);
        ended(kind, c.key, c.detail);
        return false;
    }
    // Set only after the system took the datagram. sent also keeps answered() from starting a
    // second large request, and lets report() tell a lost request from one that never left.
    x.sent = true;
    x.waiting = true;
    arm(kind);
    return true;
}

void IkeProbe::arm(Kind kind)
{
    // Every wait ends by the deadline, retries included, so the probe ends in
    // time even when each answer comes late.
    const qint64 left = kDeadlineMs - m_clock.elapsed();
    // The wait is the smaller of kWaitMs and the time left, but at least 1 ms. A request sent at
    // 1000 ms has 3000 left and waits 2500; one sent at 3000 ms waits 1000; at 4100 ms the rest is
    // negative, so the timer fires after 1 ms and the exchange still ends the normal way.
    m_x[kind].timer->start(int(qBound(qint64(1), left, qint64(kWaitMs))));
}

// A failed attempt is not stored, so the next call tries again. error is passed on only when a
// value has to be made; a stored value leaves it untouched. When both ports ask for the same new
// group, the second gets the value made for the first.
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

// Filters a datagram step by step: still waiting, marker present where needed, our SPI, readable.
// What passes either causes one resend or ends the exchange as answered.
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
        // The wait goes on, since a readable answer may still follow. If none does, timedOut()
        // gives this reason instead of plain silence.
        x.badAnswer = reason;
        return;
    }
    // The large request gets no second chance: its answer counts whatever it says, because a
    // refusal also shows that the fragments arrived.
    if (kind != Large && !response.accepted()) {
        // The two second chances the protocol gives: the gateway's cookie,
        // and the group it asks for. One each, never more.
        if (const Ike::Notify *cookie = response.notify(Ike::NotifyCookie);
            cookie && !x.retriedCookie) {
            x.retriedCookie = true;
            // The cookie stays in the request, so if the gateway next asks for another group, that
            // resend carries it too.
            x.request.cookie = cookie->data;
            send(kind);
            return;
        }
        const quint16 group = response.requestedGroup();
        // Zero means no group was asked for, and a group without a known size cannot be offered.
        // After sending group 14, a wish for 19 leads to a resend with 19, but a wish for 14 again
        // is taken as the answer, which prevents a loop.
        if (group && !x.retriedGroup && group != x.request.keGroup && Ike::publicValueSize(group)) {
            x.retriedGroup = true;
            QString error;
            const QByteArray key = publicValue(group, &error);
            if (!key.isEmpty()) {
                x.request.keGroup = group;
                x.request.keData = key;
                x.request.groups.clear();
                send(kind);
                return;
            }
        }
    }
    // Refusals arrive here as well and count as answered, because they prove that the path lets
    // IKE through in both directions. report() tells them apart from acceptance.
    answered(kind, response);
}

void IkeProbe::socketError(Kind kind, int code)
{
    Exchange &x = m_x[kind];
    if (!x.waiting)
        return;
    // Other errors do not end the wait, as an answer may still come. The last code is kept, and
    // timedOut() uses it to name the cause.
    x.socketError = code;
    // A closed port or an unreachable host is the network's final word.
    if (code == SocketError::ConnectionRefused || code == SocketError::HostUnreachable ||
        code == SocketError::NetworkUnreachable) {
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                code, int(x.clock.elapsed()));
        ended(kind, c.key, c.detail);
    }
}

void IkeProbe::timedOut(Kind kind)
{
    Exchange &x = m_x[kind];
    if (!x.waiting)
        return;
    // An unreadable answer is checked before the socket error because it says more: something at
    // the gateway did reply to this exchange.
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

// The order matters. The response is stored before startLarge() reads it, and the large request is
// sent before checkDone() looks, so its wait keeps the probe open even if both ports are already
// settled.
void IkeProbe::answered(Kind kind, const Ike::InitResponse &response)
{
    Exchange &x = m_x[kind];
    x.waiting = false;
    x.answered = true;
    x.response = response;
    x.ms = x.clock.elapsed();
    x.timer->stop();
    if (x.socket) {
        // Not deleted here: we are inside the socket's own signal.
        x.socket->disconnect(this);
        x.socket->deleteLater();
        x.socket = nullptr;
    }
    // Only the first answer gets this far. Once the large request was sent, or failed with a
    // cause, the answer on the other port leaves it alone.
    if (kind != Large && !m_x[Large].sent && m_x[Large].cause.isEmpty())
        startLarge(kind);
    checkDone();
}

void IkeProbe::dropSocket(Exchange &x)
{
    // Later, not now: this may run inside the socket's own signal.
    if (x.socket) {
        x.socket->disconnect(this);
        x.socket->deleteLater();
        x.socket = nullptr;
    }
}

void IkeProbe::ended(Kind kind, const QString &cause, const QString &detail)
{
    Exchange &x = m_x[kind];
    x.waiting = false;
    // An exchange that ended must have a cause: checkDone() takes an empty one to mean not started
    // and would never finish the probe.
    x.cause = cause.isEmpty() ? ProbeCause::Error : cause;
    x.detail = detail;
    x.timer->stop();
    dropSocket(x);
    // Last, because it may report and finish the probe, which needs the cause and detail set
    // above.
    checkDone();
}

void IkeProbe::startLarge(Kind from)
{
    // The large request goes where the gateway has just answered, so its
    // silence can only mean the fragments were lost.
    const Exchange &f = m_x[from];
    Ike::InitRequest request = f.request;
    // The new exchange gets its own SPI, so a cookie handed out for the earlier one is not carried
    // over.
    request.cookie.clear();
    // The 4-byte marker is added in front after padding, so it is taken off here: 2996 bytes plus
    // marker, or 3000 without it, both leave as kLargeSize.
    request.padTo = kLargeSize - (f.marker ? 4 : 0);
    if (f.response.accepted()) {
        // It offers only the group the gateway chose but carries a public
        // value of another one, so the gateway answers at once with
        // INVALID_KE_PAYLOAD and keeps no half-open connection: any answer
        // proves the fragments arrived, and repeated check-ups stay within
        // the gateway's limit of half-open connections per address.
        const quint16 chosen = f.response.keGroup;
        // Must differ from the chosen group or the gateway would accept the request. A choice of
        // 14 or 20 gives 19, and a choice of 19 gives 20.
        const quint16 other = chosen == 19 ? 20 : 19;
        QString error;
        const QByteArray key = publicValue(other, &error);
        // Without a second value the copied request goes out padded but otherwise with its own
        // group, which still tests the fragments.
        if (!key.isEmpty()) {
            request.groups = {chosen};
            request.keGroup = other;
            request.keData = key;
        }
    }
    m_x[Large].cause.clear();
    begin(Large, f.port, request);
}

// Called after each result and at the end of start(), so it must bear being called too early or
// twice. Any waiting exchange, the large one included, holds the report back.
void IkeProbe::checkDone()
{
    if (isFinished())
        return;
    for (const Exchange &x : m_x) {
        if (x.waiting)
            return;
    }
    // Nothing started yet (start() is still sending): not done.
    if (!m_x[Ike500].answered && m_x[Ike500].cause.isEmpty())
        return;
    if (!m_x[Ike4500].answered && m_x[Ike4500].cause.isEmpty())
        return;
    report();
    finish();
}

// Gives the cause to whatever is still open and leaves finished results as they are, so an answer
// on one port is still reported when time runs out on the other. A large request that was never
// begun gets no cause and therefore no row.
void IkeProbe::abandon(const QString &cause)
{
    const QString detail = cause == ProbeCause::Cancelled
                               ? QStringLiteral("The check was cancelled before the gateway "
                                                "answered.")
                               : QStringLiteral("The deep check's time ran out before the "
                                                "gateway answered.");
    for (int k = 0; k < kExchanges; ++k) {
        Exchange &x = m_x[k];
        if (x.waiting || (k != Large && !x.answered && x.cause.isEmpty())) {
            x.waiting = false;
            x.cutShort = true;
            x.cause = cause;
            x.detail = detail;
        }
        x.timer->stop();
        dropSocket(x);
    }
    // Rows mean that report() has already run, and a second run would repeat each row and the
    // summary.
    if (rows().isEmpty())
        report();
}

// Works in three passes over the same exchanges: rows for the reader, the finding as data, then
// the summary. The values worked out in between stay null while unknown, and each pass leaves
// unknown ones out or passes them on as null.
void IkeProbe::report()
{
    const bool resolved = !context().ipsecHost.isNull();
    const Exchange &a = m_x[Ike500], &b = m_x[Ike4500], &l = m_x[Large];
    const QString name = target();
    const QString natPortName = portName(m_ports[1], m_ports[1]);

    // What each answer proves, and the details support needs.
    auto portRow = [&](const QString &id, const Exchange &x, quint16 port) {
        const QString where = portName(port, m_ports[1]);
        if (!x.answered) {
            addRow(
                id, 0,
                QStringLiteral("IKE on %1: no answer from the IPsec gateway %2").arg(where, name),
                x.cause, x.detail);
            return;
        }
        const Ike::InitResponse &r = x.response;
        QStringList notes;
        notes << QStringLiteral("IKE_SA_INIT answered in %1 ms").arg(x.ms);
        if (x.retriedGroup)
            notes << QStringLiteral("after the gateway asked for %1")
                         .arg(Ike::groupName(x.request.keGroup));
        if (x.retriedCookie)
            notes << QStringLiteral("after resending with the gateway's cookie");
        if (r.accepted()) {
            addRow(id, 1,
                   QStringLiteral("IKE on %1: the IPsec gateway %2 answers (%3)")
                       .arg(where, name, r.describeChosen()),
                   {}, notes.join(QStringLiteral(", ")) + QLatin1Char('.'));
        } else if (const quint16 error = r.error()) {
            QString what = Ike::notifyName(error);
            if (error == Ike::NotifyNoProposalChosen)
                what += QStringLiteral(": it allows none of AES-CBC/AES-GCM with SHA-2 and "
                                       "groups 14, 19, 20");
            else if (error == Ike::NotifyInvalidKePayload)
                what += QStringLiteral(": it asks for %1").arg(Ike::groupName(r.requestedGroup()));
            addRow(id, 1,
                   QStringLiteral("IKE on %1: an IPsec gateway answers at %2, but refuses the "
                                  "check's offer (%3)")
                       .arg(where, name, what),
                   {},
                   notes.join(QStringLiteral(", ")) +
                       QStringLiteral(". The path is open; which algorithms the gateway takes "
                                      "is its own setting."));
        } else {
            // Left for an answer that neither accepts nor reports an error. received() resends
            // with a cookie once, so a second demand for one ends up here as the answer.
            addRow(id, 1,
                   QStringLiteral("IKE on %1: the IPsec gateway %2 answers (it asks for a "
                                  "cookie again)")
                       .arg(where, name),
                   {}, notes.join(QStringLiteral(", ")) + QLatin1Char('.'));
        }
    };

    QJsonValue nat = QJsonValue::Null, behindNat = QJsonValue::Null;
    QJsonValue fragmentation = QJsonValue::Null, group = QJsonValue::Null;
    QStringList natSeen; // ports on which the gateway saw another address
    for (const Exchange *x : {&a, &b}) {
        // A refusal is skipped, as only an accepted exchange is used for NAT, fragmentation and
        // group. If both ports refuse, all of these stay null.
        if (!x->answered || !x->response.accepted())
            continue;
        const Ike::InitResponse &r = x->response;
        if (group.isNull())
            group = int(r.keGroup);
        const bool frag = r.notify(Ike::NotifyFragmentationSupported);
        // toBool(false) reads null as false, so the first accepted answer turns unknown into a
        // real yes or no, and a yes from either port stands.
        fragmentation = fragmentation.toBool(false) || frag;
        // The gateway hashes the address it saw us at: another one than our
        // socket's own means a NAT rewrote it on the way.
        const QJsonValue sameUs =
            hashMatches(r, Ike::NotifyNatDetectionDestinationIp, QHostAddress(x->request.localIp),
                        x->request.localPort);
        if (!sameUs.isNull()) {
            if (!sameUs.toBool())
                natSeen << portName(x->port, m_ports[1]);
            // A NAT seen on one port is enough. If a socket's port 50000 reaches the gateway as
            // 61000, the hashes differ, sameUs is false and nat becomes true, even if the other
            // port showed no change.
            nat = nat.toBool(false) || !sameUs.toBool();
        }
        const QJsonValue sameThem =
            hashMatches(r, Ike::NotifyNatDetectionSourceIp, context().ipsecHost, x->port);
        if (!sameThem.isNull())
            behindNat = behindNat.toBool(false) || !sameThem.toBool();
    }
    // A silent large request right after the gateway demanded a cookie
    // proves nothing: the gateway may be turning away this address.
    const bool cookieDemanded = a.retriedCookie || b.retriedCookie;
    // Null stands for no verdict: the large request was never sent, was cut short, or ended for
    // another reason than a timeout.
    QJsonValue large = QJsonValue::Null;
    if (l.answered)
        large = true;
    else if (l.sent && l.cause == ProbeCause::Timeout && !l.cutShort && !cookieDemanded)
        large = false;

    if (resolved) {
        portRow(QStringLiteral("ike_udp500"), a, m_ports[0]);
        portRow(QStringLiteral("ike_udp4500"), b, m_ports[1]);
        if (!nat.isNull()) {
            QString text;
            int state = 1;
            QString cause, detail;
            if (!nat.toBool()) {
                text = QStringLiteral("NAT detection: no NAT between this PC and the IPsec "
                                      "gateway");
                detail = QStringLiteral("The gateway saw this PC at its own address.");
            } else if (b.answered) {
                text = QStringLiteral("NAT detection: a NAT is between this PC and the IPsec "
                                      "gateway; IPsec will use %1")
                           .arg(natPortName);
                detail = QStringLiteral("The gateway saw this PC at another address or port "
                                        "than its own (on %1).")
                             .arg(natSeen.join(QStringLiteral(" and ")));
            } else {
                // IPsec moves to the NAT traversal port once a NAT is found, so silence there
                // makes this a failure although the detection itself worked. The row takes over
                // that port's cause.
                state = 0;
                text = QStringLiteral("NAT detection: a NAT is between this PC and the IPsec "
                                      "gateway, and %1 gets no answer: IPsec cannot pass the NAT")
                           .arg(natPortName);
                cause = b.cause;
                detail = b.detail;
            }
            if (behindNat.toBool(false))
                text += QStringLiteral("; the gateway itself is behind a NAT");
            addRow(QStringLiteral("ike_nat"), state, text, cause, detail);
        }
        if (l.sent || !l.cause.isEmpty()) {
            const QString where = portName(l.port, m_ports[1]);
            const QString fragNote =
                fragmentation.isNull() ? QString()
                : fragmentation.toBool()
                    ? QStringLiteral(" The gateway supports IKE fragmentation, so large "
                                     "messages can travel without IP fragments.")
                    : QStringLiteral(" The gateway does not announce IKE fragmentation.");
            if (l.answered) {
                addRow(QStringLiteral("ike_large"), 1,
                       QStringLiteral("Large IKE message (%1 bytes, in IP fragments) on %2: "
                                      "answered")
                           .arg(kLargeSize)
                           .arg(where),
                       {}, QStringLiteral("Answered in %1 ms.").arg(l.ms) + fragNote);
            } else if (l.cutShort) {
                addRow(QStringLiteral("ike_large"), 0,
                       QStringLiteral("Large IKE message (%1 bytes, in IP fragments) on %2: the "
                                      "check ended before an answer came")
                           .arg(kLargeSize)
                           .arg(where),
                       l.cause, l.detail);
            } else if (large.isNull() && l.cause == ProbeCause::Timeout) {
                addRow(QStringLiteral("ike_large"), 0,
                       QStringLiteral("Large IKE message (%1 bytes, in IP fragments) on %2: no "
                                      "answer, but the gateway was already turning this address "
                                      "away (it asked for a cookie); repeat the check in a minute")
                           .arg(kLargeSize)
                           .arg(where),
                       l.cause, l.detail);
            } else {
                addRow(QStringLiteral("ike_large"), 0,
                       QStringLiteral("Large IKE message (%1 bytes, in IP fragments) on %2: no "
                                      "answer, the IP fragments are lost on the way")
                           .arg(kLargeSize)
                           .arg(where),
                       l.cause, l.detail + fragNote);
            }
        }
    }

    // Null for the whole finding means nothing was tested, unlike an object whose udp500 and
    // udp4500 are false, which means the gateway was tried and did not answer.
    if (!resolved)
        setFinding(QStringLiteral("ike"), QJsonValue::Null);
    else
        setFinding(QStringLiteral("ike"),
                   QJsonObject{{QStringLiteral("udp500"), a.answered},
                               {QStringLiteral("udp4500"), b.answered},
                               {QStringLiteral("nat"), nat},
                               {QStringLiteral("gateway_behind_nat"), behindNat},
                               {QStringLiteral("large_message"), large},
                               {QStringLiteral("ike_fragmentation"), fragmentation},
                               {QStringLiteral("group"), group}});

    // The summary: what works, what does not, and what to do about it.
    QStringList parts;
    if (!resolved) {
        parts << QStringLiteral("the gateway's name %1 does not resolve")
                     .arg(context().ipsecHostName);
    } else if (a.answered && b.answered) {
        parts << QStringLiteral("the gateway answers on UDP %1 and %2")
                     .arg(m_ports[0])
                     .arg(m_ports[1]);
    } else if (a.answered) {
        parts << QStringLiteral("the gateway answers on UDP %1, but UDP %2 gets no answer: IPsec "
                                "fails wherever a NAT is in the way")
                     .arg(m_ports[0])
                     .arg(m_ports[1]);
    } else if (b.answered) {
        // QString::arg replaces each occurrence of the lowest marker, so the first call fills both
        // %1 places with the NAT traversal port.
        parts << QStringLiteral("the gateway answers on UDP %1 only; UDP %2 gets no answer, so "
                                "only a client that starts on UDP %1 gets through")
                     .arg(m_ports[1])
                     .arg(m_ports[0]);
    } else if (a.cutShort || b.cutShort) {
        parts << QStringLiteral("the check ended before the gateway at %1 answered").arg(name);
    } else {
        QString line = QStringLiteral("no IPsec gateway answers at %1 on UDP %2 or %3")
                           .arg(name)
                           .arg(m_ports[0])
                           .arg(m_ports[1]);
        const EchoOutcome *echo = context().echo(QStringLiteral("udp"), m_ports[0]);
        if (a.cause == ProbeCause::PortClosed && b.cause == ProbeCause::PortClosed)
            line += QStringLiteral(" (the ports are closed there)");
        else if (echo && echo->passed)
            line += QStringLiteral(", although the check-up's echo on UDP %1 passed: the network "
                                   "filters IKE by its content, or no IPsec gateway runs there")
                        .arg(m_ports[0]);
        parts << line;
    }
    for (const Exchange *x : {&a, &b}) {
        if (x->answered && x->response.error() == Ike::NotifyNoProposalChosen) {
            parts << QStringLiteral("the gateway refused the check's algorithms "
                                    "(NO_PROPOSAL_CHOSEN), its own setting: the path is open");
            // Both ports usually lead to the same gateway, so one mention of its refusal is
            // enough.
            break;
        }
    }
    if (nat.toBool(false)) {
        parts << (b.answered ? QStringLiteral("a NAT is in the way, so IPsec will use UDP %1")
                                   .arg(m_ports[1])
                             : QStringLiteral("a NAT is in the way and UDP %1 is blocked: IPsec "
                                              "cannot work from here")
                                   .arg(m_ports[1]));
    } else if (!nat.isNull()) {
        parts << QStringLiteral("no NAT is in the way");
    }
    if (behindNat.toBool(false))
        parts << QStringLiteral("the gateway itself is behind a NAT");
    // A null verdict adds nothing to the summary, so an untested or cut short large request is not
    // presented as a loss.
    if (large.isBool()) {
        if (large.toBool())
            parts << QStringLiteral("large IKE messages pass");
        else if (fragmentation.toBool(false))
            parts << QStringLiteral("large IKE messages are dropped on the way: turn on IKE "
                                    "fragmentation in the client (the gateway supports it), or "
                                    "use a pre-shared key");
        else
            parts << QStringLiteral("large IKE messages are dropped on the way: use IKE "
                                    "fragmentation or a pre-shared key");
    }
    addSummary(QStringLiteral("IPsec: ") + parts.join(QStringLiteral("; ")) + QLatin1Char('.'));
}

} // namespace Deep
