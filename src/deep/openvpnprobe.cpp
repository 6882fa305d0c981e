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
    QByteArray sessionId;
    UdpSocket *udp = nullptr;
    QTcpSocket *tcp = nullptr;
    QByteArray stream; // TCP bytes not yet framed
    quint32 nextPacketId = 1;
    bool connected = false;
    bool acked = false; // the server acknowledged our reset before answering it
    qint64 ackMs = 0;
    QString badReason; // the last thing that came back and was not our answer
    bool done = false;
    bool answered = false;
    qint64 ms = 0;
    QString cause, detail;
};

namespace {

QByteArray newSessionId()
{
    QByteArray id(kSessionIdSize, '\0');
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
    return QStringLiteral("no answer");
}

// "UDP 1194, TCP 1194 and TCP 443" (or "... or TCP 443" after a "not").
QString listWords(const QStringList &items, const QString &last = QStringLiteral(" and "))
{
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + last + items.last();
}

} // namespace

OpenVpnProbe::OpenVpnProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_deadline(new QTimer(this)), m_resend(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &OpenVpnProbe::deadline);
    m_resend->setInterval(kResendMs);
    connect(m_resend, &QTimer::timeout, this, &OpenVpnProbe::resend);
}

OpenVpnProbe::~OpenVpnProbe()
{
    release();
}

QString OpenVpnProbe::label(const Attempt &a) const
{
    return QStringLiteral("%1 %2").arg(a.proto.toUpper()).arg(a.port);
}

bool OpenVpnProbe::loadKey()
{
    const Settings &s = context().settings;
    const bool auth = !s.openvpnTlsAuth.isEmpty();
    const bool crypt = !s.openvpnTlsCrypt.isEmpty();
    if (!auth && !crypt)
        return true;
    auto keyError = [&](const QString &detail) {
        addRow(QStringLiteral("openvpn_key"), 0,
               QStringLiteral("OpenVPN handshake: the %1 key cannot be used")
                   .arg(crypt && !auth ? QStringLiteral("tls-crypt") : QStringLiteral("tls-auth")),
               ProbeCause::Error, detail);
        addSummary(QStringLiteral("The OpenVPN handshake was not tried: its key file cannot be "
                                  "used (see the details)."));
        setFinding(QStringLiteral("openvpn"), QJsonValue::Null);
        return false;
    };
    if (auth && crypt) {
        return keyError(QStringLiteral("Both openvpn_tls_auth and openvpn_tls_crypt are set; a "
                                       "server uses one of them: set only that one."));
    }
    QString path = auth ? s.openvpnTlsAuth : s.openvpnTlsCrypt;
    // A bare file name is the one the provider ships beside the program.
    if (QFileInfo(path).fileName() == path && !context().programDir.isEmpty())
        path = QDir(context().programDir).filePath(path);
    StaticKey key;
    QString reason;
    if (!readStaticKeyFile(path, &key, &reason))
        return keyError(reason);
    const Direction direction = s.openvpnKeyDirection == QLatin1String("0")   ? Direction::Normal
                                : s.openvpnKeyDirection == QLatin1String("1") ? Direction::Inverse
                                                                              : Direction::None;
    const Digest digest = s.openvpnAuth == QLatin1String("SHA256") ? Digest::Sha256 : Digest::Sha1;
    m_keys = clientKeys(auth ? Wrap::TlsAuth : Wrap::TlsCrypt, key, direction, digest);
    m_sealName = auth ? QStringLiteral("tls-auth") : QStringLiteral("tls-crypt");
    return true;
}

void OpenVpnProbe::start()
{
    const Context &c = context();
    if (c.openvpnHost.isNull()) {
        addRow(
            QStringLiteral("openvpn_host"), 0,
            QStringLiteral("OpenVPN handshake: the server %1 was not found").arg(c.openvpnHostName),
            ProbeCause::Lookup, c.openvpnHostError);
        setFinding(QStringLiteral("openvpn"), QJsonValue::Null);
        finish();
        return;
    }
    if (!loadKey()) {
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
    m_clock.start();
    m_deadline->start();
    m_resend->start();
    for (auto &a : m_attempts) {
        a->sessionId = newSessionId();
        if (a->proto == QLatin1String("udp"))
            startUdp(*a);
        else
            startTcp(*a);
    }
    checkDone();
}

void OpenVpnProbe::startUdp(Attempt &a)
{
    a.udp = new UdpSocket(this);
    int error = 0;
    if (!a.udp->open(context().openvpnHost, a.port, UdpSocket::Fragments::SystemDefault, &error)) {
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
    sendReset(a);
}

void OpenVpnProbe::startTcp(Attempt &a)
{
    a.tcp = new QTcpSocket(this);
    Attempt *ap = &a;
    connect(a.tcp, &QTcpSocket::connected, this, [this, ap] {
        ap->connected = true;
        sendReset(*ap);
    });
    connect(a.tcp, &QTcpSocket::readyRead, this, [this, ap] { tcpReadable(*ap); });
    connect(a.tcp, &QTcpSocket::errorOccurred, this,
            [this, ap](QAbstractSocket::SocketError e) { tcpError(*ap, int(e)); });
    a.tcp->connectToHost(context().openvpnHost, a.port);
}

void OpenVpnProbe::sendReset(Attempt &a)
{
    if (a.done)
        return;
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
        a.tcp->write(frame(packet));
    }
}

void OpenVpnProbe::resend()
{
    // UDP may lose a datagram on the way; TCP carries its own.
    for (auto &a : m_attempts) {
        if (a->udp && !a->done && !a->acked)
            sendReset(*a);
    }
}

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
    if (answersReset(packet, a.sessionId)) {
        a.answered = true;
        conclude(a, {}, {});
    } else if (acknowledges(packet, a.sessionId)) {
        // A server busy with another session acknowledges first and sends
        // its reset when it gets to us: wait on.
        if (!a.acked)
            a.ackMs = m_clock.elapsed();
        a.acked = true;
    } else {
        a.badReason = QStringLiteral("a control packet that does not answer our reset");
    }
}

void OpenVpnProbe::tcpReadable(Attempt &a)
{
    while (!a.done && a.tcp && a.tcp->bytesAvailable() > 0) {
        a.stream += a.tcp->read(2 + kMaxPacket - a.stream.size());
        for (;;) {
            QByteArray packet;
            QString reason;
            const Deframe d = deframe(&a.stream, &packet, &reason);
            if (d == Deframe::NeedMore)
                break;
            if (d == Deframe::Bad) {
                conclude(a, ProbeCause::BadAnswer,
                         QStringLiteral("The server sent something that is not OpenVPN: %1.")
                             .arg(reason));
                return;
            }
            received(a, packet);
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
    a.done = true;
    a.ms = m_clock.elapsed();
    a.cause = cause;
    a.detail = detail;
    if (a.udp) {
        a.udp->close();
        a.udp->deleteLater();
        a.udp = nullptr;
    }
    if (a.tcp) {
        a.tcp->disconnect(this);
        a.tcp->abort();
        a.tcp->deleteLater();
        a.tcp = nullptr;
    }
    checkDone();
}

void OpenVpnProbe::deadline()
{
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
    if (isFinished())
        return;
    for (const auto &a : m_attempts) {
        if (!a->done)
            return;
    }
    release();
    report();
    finish();
}

void OpenVpnProbe::abandon(const QString &cause)
{
    for (auto &a : m_attempts) {
        if (!a->done) {
            a->done = true;
            a->ms = m_clock.isValid() ? m_clock.elapsed() : 0;
            a->cause = cause;
            a->detail = cause == ProbeCause::Cancelled
                            ? QStringLiteral("The check was cancelled before the server answered.")
                            : QStringLiteral("The deep check ran out of time before the server "
                                             "answered.");
        }
    }
    release();
    report();
}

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

QString OpenVpnProbe::keyHint() const
{
    if (m_sealName.isEmpty()) {
        return QStringLiteral(" A server protected by tls-auth or tls-crypt stays silent to a "
                              "handshake without its key: if the provider ships a key file, "
                              "name it in openvpn_tls_auth or openvpn_tls_crypt.");
    }
    return QStringLiteral(" The handshake was sealed with the %1 key of the settings; a wrong key, "
                          "key direction or digest also gets silence.")
        .arg(m_sealName);
}

void OpenVpnProbe::report()
{
    const Context &c = context();
    const QString server = c.openvpnHost.toString();
    QJsonArray findings;
    QStringList answered, unanswered, filtered, busy;
    bool udpAny = false, udpAnswered = false, silent = false;
    quint16 tcpWorks = 0;
    for (const auto &ap : m_attempts) {
        const Attempt &a = *ap;
        const QString sealed =
            m_sealName.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m_sealName);
        const QString id = QStringLiteral("openvpn_%1_%2").arg(a.proto).arg(a.port);
        if (a.answered) {
            addRow(id, 1,
                   QStringLiteral("OpenVPN handshake%1 over %2 to %3: the server answered in %4 ms")
                       .arg(sealed, label(a), server)
                       .arg(a.ms),
                   {},
                   a.acked ? QStringLiteral("The server acknowledged our first packet after %1 ms "
                                            "and answered it later, as a server busy with another "
                                            "client does.")
                                 .arg(a.ackMs)
                           : QString());
            answered.append(label(a));
        } else {
            const bool noAnswer = a.cause == ProbeCause::Timeout ||
                                  a.cause == ProbeCause::NoReply || a.cause == ProbeCause::Closed;
            // A server that acknowledged us has our packet: no key problem.
            silent = silent || (noAnswer && !a.acked);
            if (a.acked)
                busy.append(label(a));
            addRow(id, 0,
                   QStringLiteral("OpenVPN handshake%1 over %2 to %3: %4")
                       .arg(sealed, label(a), server,
                            a.acked ? QStringLiteral("acknowledged, not answered in time")
                                    : failureWords(a.cause)),
                   a.cause, noAnswer && !a.acked ? a.detail + keyHint() : a.detail);
            unanswered.append(label(a));
        }
        if (a.proto == QLatin1String("udp")) {
            udpAny = true;
            udpAnswered = udpAnswered || a.answered;
        } else if (a.answered && (tcpWorks == 0 || a.port == 443)) {
            tcpWorks = a.port;
        }
        QJsonValue filteredValue = QJsonValue::Null;
        if (const EchoOutcome *echo = c.echo(a.proto, a.port)) {
            filteredValue = echo->passed && !a.answered;
            if (echo->passed && !a.answered)
                filtered.append(label(a));
        }
        findings.append(QJsonObject{{QStringLiteral("proto"), a.proto},
                                    {QStringLiteral("port"), a.port},
                                    {QStringLiteral("answered"), a.answered},
                                    {QStringLiteral("filtered"), filteredValue}});
    }
    setFinding(QStringLiteral("openvpn"), findings);
    if (m_attempts.empty())
        return;

    if (unanswered.isEmpty()) {
        addSummary(QStringLiteral("OpenVPN works here: the OpenVPN server at %1 answered on %2.")
                       .arg(server, listWords(answered)));
    } else if (!answered.isEmpty()) {
        addSummary(
            QStringLiteral("The OpenVPN server at %1 answered on %2, but not on %3.")
                .arg(server, listWords(answered), listWords(unanswered, QStringLiteral(" or "))));
    } else {
        addSummary(QStringLiteral("The OpenVPN server at %1 did not answer on %2.")
                       .arg(server, listWords(unanswered, QStringLiteral(" or "))));
    }
    if (!filtered.isEmpty()) {
        const bool one = filtered.size() == 1;
        if (c.openvpnHost == c.host && answered.isEmpty() && busy.isEmpty()) {
            // The check-up's echo service holds these very ports on this
            // address, so nothing there may speak OpenVPN at all: without a
            // port that answered the handshake, filtering is not proven.
            addSummary(QStringLiteral("The echo passed on %1, but nothing at the check-up "
                                      "server's address answered the OpenVPN handshake: either "
                                      "this network filters OpenVPN, or no OpenVPN server "
                                      "listens there (name it in openvpn_host).")
                           .arg(listWords(filtered)));
        } else if (c.openvpnHost == c.host) {
            addSummary(
                QStringLiteral("This network lets %1 through but filters OpenVPN on %2: the "
                               "echo passed, the OpenVPN handshake got no answer.")
                    .arg(listWords(filtered), one ? QStringLiteral("it") : QStringLiteral("them")));
        } else {
            addSummary(QStringLiteral("The echo to the check-up server passed on %1, but the "
                                      "OpenVPN server at %2 did not answer there: either this "
                                      "network filters OpenVPN, or that server is down.")
                           .arg(listWords(filtered), server));
        }
    }
    if (!busy.isEmpty()) {
        addSummary(QStringLiteral("On %1 the OpenVPN server got our first packet but did not "
                                  "answer it in time, as a server busy with another client "
                                  "does: OpenVPN gets through there; try again later to be sure.")
                       .arg(listWords(busy)));
    }
    if (udpAny && !udpAnswered && tcpWorks != 0) {
        addSummary(QStringLiteral("OpenVPN over UDP does not get through here: use OpenVPN over "
                                  "TCP %1.")
                       .arg(tcpWorks));
    }
    if (answered.isEmpty() && silent) {
        if (m_sealName.isEmpty()) {
            addSummary(QStringLiteral("If the provider's OpenVPN servers use tls-auth or "
                                      "tls-crypt, name its key file in the settings "
                                      "(openvpn_tls_auth or openvpn_tls_crypt): such a server "
                                      "stays silent without it."));
        } else {
            addSummary(QStringLiteral("The handshake was sealed with the %1 key of the settings: "
                                      "a server that is up stays silent to a wrong key, key "
                                      "direction or digest as well.")
                           .arg(m_sealName));
        }
    }
}

} // namespace Deep
