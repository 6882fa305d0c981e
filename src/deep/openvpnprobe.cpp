/*
 * Tries an OpenVPN opening packet on each configured UDP and TCP port at once and reports where
 * the server answers. start() builds one Attempt per port; socket signals, a resend timer and a
 * deadline then drive them until conclude() ends each, or abandon() cuts them off. When none is
 * open, checkDone() calls end(), which frees the sockets, wipes the key and publishes
 * render(verdict()). verdict() turns the attempts into plain data, proveFiltering() weighs that
 * against the echo results, and render() words it. The attempts share one clock and one set of
 * keys, so loadKey() has to succeed before a socket opens.
 */
#include "deep/openvpnprobe.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/udpsocket.h"

namespace Deep {

using namespace OpenVpn;

// One port of one protocol: its own session id, socket and outcome.
struct OpenVpnProbe::Attempt
{
    QString proto; // "udp" or "tcp"
    quint16 port = 0;
    // Drawn once in start() and kept over resends, so an answer to an earlier copy of the reset
    // still matches.
    QByteArray sessionId;
    // At most one of the two sockets is set, and other methods tell the protocol by it. Both are
    // null once the attempt has ended.
    UdpSocket *udp = nullptr;
    QTcpSocket *tcp = nullptr;
    QByteArray stream; // TCP bytes not yet framed
    // Goes up with each packet sent, resends included.
    quint32 nextPacketId = 1;
    // TCP only: separates a failure to connect from a failure to get a reply.
    bool connected = false;
    bool acked = false; // the server acknowledged our reset before answering it
    qint64 ackMs = 0;
    QString badReason; // the last thing that came back and was not our answer
    // Set once and never cleared. Handlers test it first, so late signals cannot change the
    // outcome.
    bool done = false;
    bool cutShort = false; // ended by the deep check, not by its own wait
    bool answered = false;
    qint64 ms = 0;
    // Both stay empty for a port that answered.
    QString cause, detail;
};

namespace {

QByteArray newSessionId()
{
    QByteArray id(kSessionIdSize, '\0');
    // The fill works in 32-bit words, so kSessionIdSize must be a multiple of 4 or the last bytes
    // would stay zero. An all-zero draw is thrown away.
    do {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()),
                                              kSessionIdSize / 4);
    } while (id == QByteArray(kSessionIdSize, '\0'));
    return id;
}

// A few words for a failed row, from its cause.
QString failureWords(const QString &cause)
{
    if (cause == ProbeCause::PortClosed)
        return QStringLiteral("port closed");
    if (cause == ProbeCause::Refused)
        return QStringLiteral("connection refused");
    if (cause == ProbeCause::Closed)
        return QStringLiteral("closed without an answer");
    if (cause == ProbeCause::ResetAfterRequest)
        return QStringLiteral("reset after the first packet");
    if (cause == ProbeCause::Unreachable)
        return QStringLiteral("server unreachable");
    if (cause == ProbeCause::BadAnswer)
        return QStringLiteral("no valid OpenVPN answer");
    if (cause == ProbeCause::TooLarge)
        return QStringLiteral("packet refused as too large");
    if (cause == ProbeCause::Cancelled)
        return QStringLiteral("cancelled");
    if (cause == ProbeCause::Error)
        return QStringLiteral("local error");
    // Timeout and NoReply end up here, and so does a key not listed above: a new cause reads as
    // silence until it gets words of its own.
    return QStringLiteral("no answer");
}

// "UDP 1194, TCP 1194 and TCP 443" (or "... or TCP 443" after a "not").
QString listWords(const QStringList &items, const QString &last = QStringLiteral(" and "))
{
    // Takes the empty list too, for which items.last() below would be invalid.
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + last + items.last();
}

} // namespace

// The timers are set up here and armed in start(). The deadline fires once and the resend timer
// repeats, so with 4000 and 1000 ms a silent UDP port gets a reset at about 0, 1, 2 and 3 s.
OpenVpnProbe::OpenVpnProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_deadline(new QTimer(this)), m_resend(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &OpenVpnProbe::deadline);
    m_resend->setInterval(kResendMs);
    connect(m_resend, &QTimer::timeout, this, &OpenVpnProbe::resend);
}

// The sockets are children of this object and would outlive m_attempts, into which their handlers
// hold raw pointers. They are therefore shut down while the attempts still exist.
OpenVpnProbe::~OpenVpnProbe()
{
    release();
}

// "udp" and 1194 give "UDP 1194", the form used in rows and summary lines.
QString OpenVpnPortVerdict::label() const
{
    return QStringLiteral("%1 %2").arg(proto.toUpper()).arg(port);
}

// With no key set this succeeds and leaves m_keys as built. On failure the text in problem must
// not be empty: start() keeps it as m_notChecked, and verdict() takes an empty one to mean that
// the key was fine.
bool OpenVpnProbe::loadKey(QString *problem)
{
    const Settings &s = context().settings;
    const bool auth = !s.openvpnTlsAuth.isEmpty();
    const bool crypt = !s.openvpnTlsCrypt.isEmpty();
    if (!auth && !crypt)
        return true;
    // Set before the checks below, because verdict() names the key type when one of them fails.
    // With both keys set it reads "tls-auth".
    m_sealName = crypt && !auth ? QStringLiteral("tls-crypt") : QStringLiteral("tls-auth");
    auto keyError = [&](const QString &detail) {
        *problem = detail;
        return false;
    };
    if (auth && crypt) {
        return keyError(QStringLiteral("Both openvpn_tls_auth and openvpn_tls_crypt are set; a "
                                       "server uses one of them: set only that one."));
    }
    // With programDir "/opt/app", "ta.key" becomes "/opt/app/ta.key", while "keys/ta.key" has a
    // folder and is used as written.
    QString path = auth ? s.openvpnTlsAuth : s.openvpnTlsCrypt;
    // A bare file name is the one the provider ships beside the program.
    if (QFileInfo(path).fileName() == path && !context().programDir.isEmpty())
        path = QDir(context().programDir).filePath(path);
    StaticKey key;
    QString reason;
    if (!readStaticKeyFile(path, &key, &reason))
        return keyError(reason);
    // Any value other than "0" or "1" means that no direction is set.
    const Direction direction = s.openvpnKeyDirection == QLatin1String("0")   ? Direction::Normal
                                : s.openvpnKeyDirection == QLatin1String("1") ? Direction::Inverse
                                                                              : Direction::None;
    // The digest name is looked up for a tls-crypt key as well, so an unknown one stops the probe
    // in both modes.
    Digest digest = Digest::Sha1;
    if (!digestByName(s.openvpnAuth, &digest))
        return keyError(
            QStringLiteral("The digest %1 is not one the check can sign with.").arg(s.openvpnAuth));
    m_keys = clientKeys(auth ? Wrap::TlsAuth : Wrap::TlsCrypt, key, direction, digest);
    return true;
}

void OpenVpnProbe::start()
{
    const Context &c = context();
    QString problem;
    // The order matters. loadKey() runs only when the host and the settings are usable, so problem
    // stays empty in the first two cases, and verdict(), which tests in the same order, states
    // their reason itself.
    if (c.openvpnHost.isNull() || c.settings.hasProblem(QStringLiteral("openvpn_")) ||
        !loadKey(&problem)) {
        m_notChecked = problem;
        end();
        finish();
        return;
    }
    for (quint16 port : c.settings.openvpnUdp) {
        auto a = std::make_unique<Attempt>();
        a->proto = QStringLiteral("udp");
        a->port = port;
        m_attempts.push_back(std::move(a));
    }
    for (quint16 port : c.settings.openvpnTcp) {
        auto a = std::make_unique<Attempt>();
        a->proto = QStringLiteral("tcp");
        a->port = port;
        m_attempts.push_back(std::move(a));
    }
    // Has to run before a socket opens: a failure inside startUdp() already reads the clock
    // through conclude().
    m_clock.start();
    m_deadline->start();
    m_resend->start();
    // The list is complete before the first attempt starts. A UDP port that fails inside this loop
    // calls checkDone(), which sees the later ports still open and returns; adding and starting
    // ports in one loop could end the probe after the first. The handlers keep pointers to the
    // attempts, which stay valid because the vector holds them by unique_ptr.
    for (auto &a : m_attempts) {
        a->sessionId = newSessionId();
        if (a->proto == QLatin1String("udp"))
            startUdp(*a);
        else
            startTcp(*a);
    }
    // Ends the probe when no port is configured. If the last attempt failed at once and has ended
    // it already, this does nothing.
    checkDone();
}

void OpenVpnProbe::startUdp(Attempt &a)
{
    a.udp = new UdpSocket(this);
    int error = 0;
    // reach() may turn the IPv4 address into its translated form; the rows keep showing
    // openvpnHost.
    if (!a.udp->open(context().reach(context().openvpnHost), a.port,
                     UdpSocket::Fragments::SystemDefault, &error)) {
        conclude(a, ProbeCause::Error,
                 QStringLiteral("The UDP socket could not be opened: %1 (%2).")
                     .arg(SocketError::text(error))
                     .arg(error));
        return;
    }
    Attempt *ap = &a;
    connect(a.udp, &UdpSocket::datagramReceived, this,
            [this, ap](const QByteArray &datagram) { received(*ap, datagram); });
    connect(a.udp, &UdpSocket::errorReceived, this, [this, ap](int code) {
        if (ap->done)
            return;
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                code, int(m_clock.elapsed()));
        conclude(*ap, c.key, c.detail);
    });
    // Comes after the handlers are connected. A send error concludes the attempt inside this call
    // and leaves a.udp null.
    sendReset(a);
}

void OpenVpnProbe::startTcp(Attempt &a)
{
    a.tcp = new QTcpSocket(this);
    Attempt *ap = &a;
    // The reset has to wait for the connection. From here on tcpError() and deadline() blame the
    // reply stage, not the connect stage.
    connect(a.tcp, &QTcpSocket::connected, this, [this, ap] {
        ap->connected = true;
        sendReset(*ap);
    });
    connect(a.tcp, &QTcpSocket::readyRead, this, [this, ap] { tcpReadable(*ap); });
    connect(a.tcp, &QTcpSocket::errorOccurred, this,
            [this, ap](QAbstractSocket::SocketError e) { tcpError(*ap, int(e)); });
    a.tcp->connectToHost(context().reach(context().openvpnHost), a.port);
}

void OpenVpnProbe::sendReset(Attempt &a)
{
    if (a.done)
        return;
    // The session id stays the same, but each copy gets a new packet id and the current time. A
    // server with replay protection may drop an exact repeat of a packet it has already seen.
    const Replay replay{a.nextPacketId++, quint32(QDateTime::currentSecsSinceEpoch())};
    const QByteArray packet = wrap(m_keys, clientHardReset(a.sessionId), replay);
    if (a.udp) {
        const int error = a.udp->send(packet);
        if (error != 0) {
            const ProbeCause::Cause c = ProbeCause::fromSocketError(
                ProbeCause::Stage::DatagramReply, error, int(m_clock.elapsed()));
            conclude(a, c.key, c.detail);
        }
    } else if (a.tcp) {
        // A TCP stream keeps no packet borders, so frame() adds them. A failed write shows up
        // later through errorOccurred.
        a.tcp->write(frame(packet));
    }
}

void OpenVpnProbe::resend()
{
    // UDP may lose a datagram on the way; TCP carries its own.
    for (auto &a : m_attempts) {
        // An acknowledged port is left alone, as the server already has the reset. A send error
        // may conclude the last open attempt and end the probe from within this loop; end() keeps
        // m_attempts, so the iteration stays valid.
        if (a->udp && !a->done && !a->acked)
            sendReset(*a);
    }
}

// Takes one whole packet from either protocol. One that does not unwrap or parse does not end the
// attempt, since a valid answer may still follow: its reason is kept, and tcpError() or deadline()
// uses it if nothing better comes.
void OpenVpnProbe::received(Attempt &a, const QByteArray &wire)
{
    if (a.done)
        return;
    QByteArray plain;
    QString reason;
    Packet packet;
    if (!unwrap(m_keys, wire, &plain, &reason) || !parse(plain, &packet, &reason)) {
        a.badReason = reason;
        return;
    }
    // Tested before the plain acknowledgement, because the server's reset acknowledges our session
    // too.
    if (answersReset(packet, a.sessionId)) {
        a.answered = true;
        conclude(a, {}, {});
    } else if (acknowledges(packet, a.sessionId)) {
        // A server busy with another session acknowledges first and sends
        // its reset when it gets to us: wait on.
        if (!a.acked)
            a.ackMs = m_clock.elapsed();
        // Stops further resends and makes a missing answer count as a busy server instead of
        // silence. ackMs keeps the time of the first acknowledgement.
        a.acked = true;
    } else {
        a.badReason = QStringLiteral("a control packet that does not answer our reset");
    }
}

// One read may bring part of a packet or several, so the inner loop takes out whole packets until
// more bytes are needed, and the rest stays in a.stream for the next call.
void OpenVpnProbe::tcpReadable(Attempt &a)
{
    while (!a.done && a.tcp && a.tcp->bytesAvailable() > 0) {
        // Caps the buffer at one largest frame, two length bytes plus kMaxPacket. With 100 bytes
        // waiting, at most kMaxPacket - 98 more are read, and the outer loop comes back for the
        // rest.
        a.stream += a.tcp->read(2 + kMaxPacket - a.stream.size());
        for (;;) {
            QByteArray packet;
            QString reason;
            const Deframe d = deframe(&a.stream, &packet, &reason);
            if (d == Deframe::NeedMore)
                break;
            if (d == Deframe::Bad) {
                // Unlike a bad packet, a bad frame ends the attempt: the borders of whatever
                // follows can no longer be found.
                conclude(a, ProbeCause::BadAnswer,
                         QStringLiteral("The server sent something that is not OpenVPN: %1.")
                             .arg(reason));
                return;
            }
            received(a, packet);
            // The attempt's socket is gone by now, and the whole probe may have ended.
            if (a.done)
                return;
        }
    }
}

void OpenVpnProbe::tcpError(Attempt &a, int qtError)
{
    if (a.done)
        return;
    const auto error = QAbstractSocket::SocketError(qtError);
    const int waited = int(m_clock.elapsed());
    ProbeCause::Cause c;
    if (!a.connected) {
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamConnect,
                                        SocketError::fromQt(error), waited);
    } else if (error == QAbstractSocket::RemoteHostClosedError) {
        // Whatever was still buffered has been read by now.
        tcpReadable(a);
        if (a.done)
            return;
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, 0, waited, true);
    } else {
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, SocketError::fromQt(error),
                                        waited);
    }
    // What the server sent outweighs how the connection ended, so the cause becomes BadAnswer. The
    // text about the ending is kept and put first.
    if (!a.badReason.isEmpty()) {
        c = {ProbeCause::BadAnswer,
             QStringLiteral("%1 Before that it sent %2.").arg(c.detail, a.badReason)};
    }
    conclude(a, c.key, c.detail);
}

void OpenVpnProbe::conclude(Attempt &a, const QString &cause, const QString &detail)
{
    if (a.done)
        return;
    // Set before the socket is closed, so a signal raised by closing finds the attempt over and
    // cannot replace its outcome.
    a.done = true;
    a.ms = m_clock.elapsed();
    a.cause = cause;
    a.detail = detail;
    if (a.udp) {
        a.udp->close();
        // This often runs inside a signal of the same socket, so deleting it directly would
        // destroy the object in the middle of its own call.
        a.udp->deleteLater();
        a.udp = nullptr;
    }
    if (a.tcp) {
        // Disconnected first, so nothing that abort() emits comes back into the handlers.
        a.tcp->disconnect(this);
        a.tcp->abort();
        a.tcp->deleteLater();
        a.tcp = nullptr;
    }
    checkDone();
}

void OpenVpnProbe::deadline()
{
    // Concluding the last open attempt ends the probe while this loop still runs. That works
    // because end() releases the sockets but leaves the attempts in place.
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        if (a.done)
            continue;
        ProbeCause::Cause c;
        if (a.udp) {
            c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, kWaitMs);
        } else {
            c = ProbeCause::fromSocketError(a.connected ? ProbeCause::Stage::StreamReply
                                                        : ProbeCause::Stage::StreamConnect,
                                            0, kWaitMs);
        }
        // An acknowledgement outranks a bad packet, because it shows that the server got our
        // reset. verdict() ranks the two the same way.
        if (a.acked) {
            c = {ProbeCause::NoReply,
                 QStringLiteral("The server acknowledged our first packet but did not answer it "
                                "within %1 s: it may be busy with another client.")
                     .arg(kWaitMs / 1000)};
        } else if (!a.badReason.isEmpty()) {
            c = {ProbeCause::BadAnswer,
                 QStringLiteral("No valid answer within %1 s; the server sent %2.")
                     .arg(kWaitMs / 1000)
                     .arg(a.badReason)};
        }
        conclude(a, c.key, c.detail);
    }
}

void OpenVpnProbe::checkDone()
{
    // Keeps end() from running twice, which would publish every row a second time.
    if (isFinished())
        return;
    for (const auto &a : m_attempts) {
        if (!a->done)
            return;
    }
    end();
    finish();
}

void OpenVpnProbe::abandon(const QString &cause)
{
    const ProbeCause::Cause c = cutShort(cause);
    // abort() has already marked the probe finished, so open attempts are filled in directly and
    // not through conclude(), and finished() is not emitted. Ports that ended earlier keep their
    // outcome.
    for (auto &a : m_attempts) {
        if (!a->done) {
            a->done = true;
            a->cutShort = true;
            a->ms = m_clock.isValid() ? m_clock.elapsed() : 0;
            a->cause = c.key;
            a->detail = c.detail;
        }
    }
    end();
}

void OpenVpnProbe::end()
{
    // Timers and sockets stop first, so no resend or late packet meets wiped keys. verdict() needs
    // just m_sealName and the attempts, so it can run after the wipe.
    release();
    // The key is needed no more: it goes now, not with the next check.
    m_keys.wipe();
    publish(render(verdict()));
}

// Can be called again: freed sockets leave null pointers behind, so the destructor may run this
// after end() or after single attempts have concluded.
void OpenVpnProbe::release()
{
    m_deadline->stop();
    m_resend->stop();
    for (auto &a : m_attempts) {
        if (a->udp) {
            a->udp->close();
            a->udp->deleteLater();
            a->udp = nullptr;
        }
        if (a->tcp) {
            a->tcp->disconnect(this);
            a->tcp->abort();
            a->tcp->deleteLater();
            a->tcp = nullptr;
        }
    }
}

// Reads the probe's state and changes nothing. The three early returns mirror the checks in
// start() and leave v.ports empty.
OpenVpnVerdict OpenVpnProbe::verdict() const
{
    const Context &c = context();
    OpenVpnVerdict v;
    v.server = c.openvpnHost.isNull() ? c.openvpnHostName : c.openvpnHost.toString();
    v.seal = m_sealName;
    if (c.openvpnHost.isNull()) {
        v.notCheckedId = QStringLiteral("openvpn_host");
        v.notCheckedText =
            QStringLiteral("OpenVPN handshake: the server %1 was not found").arg(c.openvpnHostName);
        v.notChecked = {ProbeCause::Lookup, c.openvpnHostError};
        return v;
    }
    if (c.settings.hasProblem(QStringLiteral("openvpn_"))) {
        QStringList keys;
        // Problems with other settings are left out, since start() stops for openvpn_ keys alone.
        for (const Settings::Problem &p : c.settings.problems) {
            if (p.key.startsWith(QLatin1String("openvpn_")))
                keys << QStringLiteral("%1 \"%2\"").arg(p.key, p.value);
        }
        v.notCheckedId = QStringLiteral("openvpn_settings");
        v.notCheckedText = QStringLiteral("OpenVPN handshake: not checked, its settings cannot be "
                                          "used");
        v.notChecked = {ProbeCause::Error,
                        QStringLiteral("The settings give %1, which the check cannot use; it "
                                       "would prove nothing about the network to try with "
                                       "something else.")
                            .arg(keys.join(QStringLiteral(", ")))};
        return v;
    }
    if (!m_notChecked.isEmpty()) {
        v.notCheckedId = QStringLiteral("openvpn_key");
        v.notCheckedText =
            QStringLiteral("OpenVPN handshake: the %1 key cannot be used").arg(m_sealName);
        v.notChecked = {ProbeCause::Error, m_notChecked};
        return v;
    }
    using Outcome = OpenVpnPortVerdict::Outcome;
    for (const auto &ap : m_attempts) {
        const Attempt &a = *ap;
        OpenVpnPortVerdict p;
        p.proto = a.proto;
        p.port = a.port;
        p.ms = a.ms;
        p.acked = a.acked;
        p.ackMs = a.ackMs;
        p.cause = {a.cause, a.detail};
        // The order decides. An answered port may have been acknowledged before, so the answer
        // comes first. A port cut off after an acknowledgement is not measured, not busy. An
        // acknowledged TCP port whose connection was then reset still counts as acknowledged,
        // whatever its cause says.
        if (a.answered)
            p.outcome = Outcome::Answered;
        else if (a.cutShort)
            p.outcome = Outcome::CutShort;
        else if (a.acked)
            p.outcome = Outcome::Acknowledged;
        else if (a.cause == ProbeCause::Timeout || a.cause == ProbeCause::NoReply ||
                 a.cause == ProbeCause::Closed || a.cause == ProbeCause::ResetAfterRequest)
            p.outcome = Outcome::NoAnswer;
        else if (a.cause == ProbeCause::BadAnswer)
            p.outcome = Outcome::BadAnswer;
        else
            p.outcome = Outcome::Failed;
        v.ports.append(p);
    }
    proveFiltering(v, c.echoes);
    return v;
}

// Sets filtered to false for a port that answered, to true when filtering is shown, and to null
// when nothing can be said. True takes three things: no answer on this port, an answer from the
// same server on another one, and a passed echo on the same protocol and port. If UDP 1194 is
// silent, TCP 443 answered and the echo on UDP 1194 passed, UDP 1194 is filtered. Had TCP 443 been
// silent too, it would be null, as the server may be down.
void proveFiltering(OpenVpnVerdict &verdict, const QList<EchoOutcome> &echoes)
{
    // Needs a pass of its own, because the port that answered may come later in the list than the
    // silent one.
    bool serverAnswered = false;
    for (const OpenVpnPortVerdict &p : std::as_const(verdict.ports))
        serverAnswered = serverAnswered || p.answered();
    for (OpenVpnPortVerdict &p : verdict.ports) {
        if (p.answered()) {
            p.filtered = false;
            continue;
        }
        p.filtered = QJsonValue::Null;
        if (p.outcome != OpenVpnPortVerdict::Outcome::NoAnswer || !serverAnswered)
            continue;
        for (const EchoOutcome &e : echoes) {
            if (e.proto == p.proto && e.port == p.port && e.passed)
                p.filtered = true;
        }
    }
}

Rendering render(const OpenVpnVerdict &v)
{
    using Outcome = OpenVpnPortVerdict::Outcome;
    Rendering r;
    if (!v.checked()) {
        r.row(v.notCheckedId, 0, v.notCheckedText, v.notChecked.key, v.notChecked.detail);
        // Null says that nothing was tried; a check that ran with no ports gives an empty array
        // instead.
        r.findings[QStringLiteral("openvpn")] = QJsonValue::Null;
        if (v.notChecked.key != ProbeCause::Lookup) {
            r.summary << QStringLiteral("The OpenVPN handshake was not tried: the check's "
                                        "OpenVPN settings cannot be used (see the details).");
        }
        return r;
    }
    const QString sealed = v.seal.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(v.seal);
    // Added to silent ports only, where a missing or wrong key would look the same as a filter.
    const QString keyHint =
        v.seal.isEmpty()
            ? QStringLiteral(" A server protected by tls-auth or tls-crypt stays silent to a "
                             "handshake without its key: if the provider ships a key file, "
                             "name it in openvpn_tls_auth or openvpn_tls_crypt.")
            : QStringLiteral(" The handshake was sealed with the %1 key of the settings; a wrong "
                             "key, key direction or digest also gets silence.")
                  .arg(v.seal);
    QJsonArray findings;
    QStringList answered, unanswered, filtered, busy, cut;
    bool udpAny = false, udpAnswered = false, silent = false;
    quint16 tcpWorks = 0;
    for (const OpenVpnPortVerdict &p : v.ports) {
        const QString id = QStringLiteral("openvpn_%1_%2").arg(p.proto).arg(p.port);
        const QString head =
            QStringLiteral("OpenVPN handshake%1 over %2 to %3: ").arg(sealed, p.label(), v.server);
        switch (p.outcome) {
        case Outcome::Answered:
            r.row(id, 1, head + QStringLiteral("the server answered in %1 ms").arg(p.ms), {},
                  p.acked ? QStringLiteral("The server acknowledged our first packet after %1 ms "
                                           "and answered it later, as a server busy with another "
                                           "client does.")
                                .arg(p.ackMs)
                          : QString());
            answered << p.label();
            break;
        case Outcome::Acknowledged:
            r.row(id, 0, head + QStringLiteral("acknowledged, not answered in time"),
                  ProbeCause::NoReply,
                  QStringLiteral("The server acknowledged our first packet after %1 ms but did "
                                 "not answer it in time: it may be busy with another client.")
                      .arg(p.ackMs));
            busy << p.label();
            break;
        case Outcome::NoAnswer:
            silent = true;
            r.row(id, 0, head + failureWords(p.cause.key), p.cause.key, p.cause.detail + keyHint);
            break;
        case Outcome::CutShort:
            cut << p.label();
            // Row::measuredNothing() recognises this row by the text ": not measured", which head
            // and these words form together. Changing either breaks that.
            r.row(id, 0, head + QStringLiteral("not measured"), p.cause.key, p.cause.detail);
            break;
        case Outcome::Failed:
        case Outcome::BadAnswer:
            r.row(id, 0, head + failureWords(p.cause.key), p.cause.key, p.cause.detail);
            break;
        }
        // Acknowledged ports count as unanswered and are also listed in busy; cut ports go in
        // neither list.
        if (!p.answered() && p.outcome != Outcome::CutShort)
            unanswered << p.label();
        if (p.filtered.toBool(false))
            filtered << p.label();
        if (p.proto == QLatin1String("udp")) {
            udpAny = true;
            udpAnswered = udpAnswered || p.answered();
        } else if (p.answered() && (tcpWorks == 0 || p.port == 443)) {
            tcpWorks = p.port;
        }
        findings.append(QJsonObject{{QStringLiteral("proto"), p.proto},
                                    {QStringLiteral("port"), p.port},
                                    {QStringLiteral("answered"), p.answered()},
                                    {QStringLiteral("filtered"), p.filtered}});
    }
    r.findings[QStringLiteral("openvpn")] = findings;
    if (v.ports.isEmpty())
        return r;

    // When some ports answered and the others were cut short, none of these three lines is added
    // and the line about the cut ports stands alone.
    if (unanswered.isEmpty() && cut.isEmpty()) {
        r.summary << QStringLiteral("OpenVPN works here: the OpenVPN server at %1 answered on %2.")
                         .arg(v.server, listWords(answered));
    } else if (!answered.isEmpty() && !unanswered.isEmpty()) {
        r.summary << QStringLiteral("The OpenVPN server at %1 answered on %2, but not on %3.")
                         .arg(v.server, listWords(answered),
                              listWords(unanswered, QStringLiteral(" or ")));
    } else if (!unanswered.isEmpty()) {
        r.summary << QStringLiteral("The OpenVPN server at %1 did not answer on %2.")
                         .arg(v.server, listWords(unanswered, QStringLiteral(" or ")));
    }
    if (!cut.isEmpty()) {
        r.summary << QStringLiteral("The deep check ended before the OpenVPN server answered on "
                                    "%1: nothing is known about it there.")
                         .arg(listWords(cut));
    }
    // proveFiltering() marks a port only when another one answered, so the list of answered ports
    // in this line is never empty.
    if (!filtered.isEmpty()) {
        r.summary << QStringLiteral("This network filters OpenVPN on %1: the check-up's echo "
                                    "passed there, and the same OpenVPN server answered the "
                                    "handshake on %2, but not there.")
                         .arg(listWords(filtered), listWords(answered));
    }
    if (!busy.isEmpty()) {
        r.summary << QStringLiteral("On %1 the OpenVPN server got our first packet but did not "
                                    "answer it in time, as a server busy with another client "
                                    "does: OpenVPN's first packet gets through there; try again "
                                    "later to be sure.")
                         .arg(listWords(busy));
    }
    // Held back when a port was cut short, since a UDP port among them might still have answered.
    if (udpAny && !udpAnswered && tcpWorks != 0 && cut.isEmpty()) {
        r.summary << QStringLiteral("OpenVPN over UDP got no answer here while TCP %1 did: use "
                                    "OpenVPN over TCP %1.")
                         .arg(tcpWorks);
    }
    // An answer or an acknowledgement had to pass unwrap() with our keys, so the hint about keys
    // is given only when neither came.
    if (answered.isEmpty() && busy.isEmpty() && silent) {
        if (v.seal.isEmpty()) {
            r.summary << QStringLiteral("If the provider's OpenVPN servers use tls-auth or "
                                        "tls-crypt, name its key file in the settings "
                                        "(openvpn_tls_auth or openvpn_tls_crypt): such a server "
                                        "stays silent without it.");
        } else {
            r.summary << QStringLiteral("The handshake was sealed with the %1 key of the "
                                        "settings: a server that is up stays silent to a wrong "
                                        "key, key direction or digest as well.")
                             .arg(v.seal);
        }
    }
    return r;
}

} // namespace Deep
