/*
 * Plays an OpenVPN client against each server and port of the settings or profile and turns what
 * comes back into rows, findings and summary lines. start() loads keys, CA and credentials and
 * makes one Attempt per target; after that sockets, timers and lookups drive each attempt from the
 * reset through TLS to the certificate, and with credentials on to a login and pings through the
 * tunnel. Logins take turns in a queue, so one session at a time uses the customer's credentials.
 * conclude() ends an attempt and may open one on the name's next address; when all are done, end()
 * releases sockets and keys and publishes render(verdict()). What follows verdict() works on the
 * collected results alone.
 */
#include "deep/openvpn/probe.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/openvpn/control.h"
#include "deep/openvpn/credentials.h"
#include "deep/icmp.h"
#include "deep/openvpn/data.h"
#include "deep/openvpn/profile.h"
#include "deep/profile.h"
#include "deep/udpsocket.h"

namespace Deep::OpenVpn {

// One port of one protocol: its own session id, socket and outcome.
struct OpenVpnProbe::Attempt
{
    QString hostName; // as the settings or the profile name it
    QHostAddress address;
    // A name's further addresses, in the lookup's order: tried one after
    // another, as a client does, while this one does not answer.
    QList<QHostAddress> next;
    int target = 0;            // which of the settings' servers and ports: the rows' order
    qint64 startMs = 0;        // when this address's attempt began; its times count from it
    QTimer *giveWay = nullptr; // ends the wait here when another address is left
    int lookupId = -1; // a name the engine did not look up is looked up here
    QString proto;     // "udp" or "tcp"
    quint16 port = 0;
    // Made anew for each attempt; an answer counts only when it names this id.
    QByteArray sessionId;
    QByteArray theirSession; // the server's, from its reset
    UdpSocket *udp = nullptr;
    QTcpSocket *tcp = nullptr;
    QByteArray stream; // TCP bytes not yet framed
    // Goes up with every control packet sealed, resends included, and is not set back during the
    // attempt.
    quint32 nextPacketId = 1;
    // TCP only: tells a connection that failed to open from one that opened and then got no proper
    // answer.
    bool connected = false;
    bool acked = false; // the server acknowledged our reset before answering it
    qint64 ackMs = 0;
    QString badReason; // the last thing that came back and was not our answer
    // Set once and not taken back. The callbacks hold a plain pointer to the attempt and test this
    // flag first, since an event may still arrive after the end.
    bool done = false;
    bool cutShort = false; // ended by the deep check, not by its own wait
    // The server's reset matched ours. It stays true whatever goes wrong later, and the verdict
    // then reports resetMs in place of ms.
    bool answered = false;
    qint64 resetMs = 0; // when the server's reset came
    qint64 ms = 0;
    // An empty cause means that the exchange came to its own end, which includes a failed TLS
    // handshake; verdict() reads that from tls.
    QString cause, detail;
    // UDP: the first packet, and the first after the server's reset, as
    // they went out (a path trace sends the one that went unanswered).
    QByteArray firstSent, firstAfterAnswer;
    // The TLS exchange after the server's reset.
    std::unique_ptr<ControlChannel> channel;
    // This attempt's own TLS session, set up from the context in m_tls that all attempts share.
    std::unique_ptr<TlsClient> tls;
    // Fires when the control channel has something due again; pump() sets it anew each time.
    QTimer *retransmit = nullptr;
    bool tlsAnswered = false; // the server's TLS bytes came back
    qint64 tlsMs = 0, certMs = 0;
    CertificateFinding certificate;
    // The login and the data channel that follow a certificate of the
    // provider's, with the customer's credentials.
    bool certificateDone = false; // the certificate stage is over for this attempt
    bool queued = false;          // waits for its turn to log in
    bool loggingIn = false;       // its turn: the login or the pings run
    QString dataNotTried;         // why the login was not tried here
    ClientKeySource keySource;
    ServerKeySource serverSource;
    // Which halves of the key exchange are done. They pick the words when a login times out, and
    // decide whether a refusal is put down to the certificate or to the login.
    bool keyMethodSent = false, keyMethodReceived = false;
    QByteArray text; // the server's control text not yet taken apart
    PushReply push;
    bool pushed = false;
    // Null until the login needs them, so each place that stops them tests the pointer first.
    QTimer *pushRequest = nullptr, *loginTimer = nullptr, *pingTimer = nullptr;
    OpenVpnPortVerdict::Auth auth = OpenVpnPortVerdict::Auth::NotTried;
    QString authReason;
    bool certificateRefused = false;
    OpenVpnPortVerdict::Data data = OpenVpnPortVerdict::Data::NotTried;
    QString dataDetail;
    // Exists from the server's options until the pings end. While it is there, received() sorts
    // out data packets before it tries the control channel's seal.
    std::unique_ptr<DataChannel> channelData;
    QString cipher, pingTarget;
    quint32 pingSource = 0, pingDestination = 0;
    quint16 pingId = 0;
    QList<qint64> pingSentNs; // by sequence
    QList<qint64> rtts;       // microseconds
    // Runs parallel to pingSentNs by sequence number, and lets a second reply to the same ping be
    // ignored. rtts has no such order: it grows as replies come in.
    QList<bool> pingAnswered;
    int dataSent = 0;
    // Empty until the first echo returns. It leaves out the wait in the login queue: a certificate
    // at 300 ms and an echo 450 ms after the login's turn began give 750, however long the turn
    // took to come.
    std::optional<qint64> dataMs;
    qint64 lastPingMs = 0;
    qint64 loginStartMs = 0; // its turn came: the wait for it does not count
};

namespace {

// Fills the eight bytes as two 32-bit words from the system's generator, and draws again if all of
// them are zero.
QByteArray newSessionId()
{
    QByteArray id(kSessionIdSize, '\0');
    do {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()),
                                              kSessionIdSize / 4);
    } while (id == QByteArray(kSessionIdSize, '\0'));
    return id;
}

// "4 s", "1997 ms": a wait as the rows say it.
QString waitWords(int ms)
{
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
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
    if (cause == ProbeCause::Prohibited)
        return QStringLiteral("refused by the network (prohibited)");
    if (cause == ProbeCause::BadAnswer)
        return QStringLiteral("no valid OpenVPN answer");
    if (cause == ProbeCause::TooLarge)
        return QStringLiteral("packet refused as too large");
    if (cause == ProbeCause::Cancelled)
        return QStringLiteral("cancelled");
    if (cause == ProbeCause::Error)
        return QStringLiteral("local error");
    // Timeouts and missing replies end here, as does any cause not named above.
    return QStringLiteral("no answer");
}

QString certificateWords(CertificateFinding::State state)
{
    switch (state) {
    case CertificateFinding::State::Ok:
        return QStringLiteral("certificate ok: the provider's CA signed it");
    case CertificateFinding::State::Mismatch:
        return QStringLiteral("certificate mismatch: not the provider's");
    case CertificateFinding::State::Unchecked:
        return QStringLiteral("certificate unchecked: no CA given");
    case CertificateFinding::State::None:
        break;
    }
    return {};
}

// The certificate as it came: its subject and issuer, TLS's version, and
// for a mismatch what failed.
QString certificateDetail(const OpenVpnPortVerdict &p)
{
    QString detail = QStringLiteral("The certificate that came: subject \"%1\", issuer \"%2\" "
                                    "(%3).")
                         .arg(p.certificate.subject, p.certificate.issuer, p.tlsVersion);
    if (p.certificate.state == CertificateFinding::State::Mismatch)
        detail += QStringLiteral(" It is not the provider's: %1.").arg(p.certificate.problem);
    return detail;
}

// "UDP 1194, TCP 1194 and TCP 443" (or "... or TCP 443" after a "not").
QString listWords(const QStringList &items, const QString &last = QStringLiteral(" and "))
{
    // Covers the empty list as well, for which last() below must not be called.
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + last + items.last();
}

} // namespace

// Only sets the timers up. The deadline and the resends start with the first packet, the data
// stage with the first login that is queued.
OpenVpnProbe::OpenVpnProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_deadline(new QTimer(this)), m_resend(new QTimer(this)),
      m_dataStage(new QTimer(this))
{
    m_dataStage->setSingleShot(true);
    m_dataStage->setInterval(kDataStageMs);
    connect(m_dataStage, &QTimer::timeout, this, &OpenVpnProbe::dataStageOver);
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &OpenVpnProbe::deadline);
    m_resend->setInterval(kResendMs);
    connect(m_resend, &QTimer::timeout, this, &OpenVpnProbe::resend);
}

// Lets go of sockets and lookups without publishing anything, unlike end().
OpenVpnProbe::~OpenVpnProbe()
{
    release();
}

QString OpenVpnPortVerdict::label() const
{
    return QStringLiteral("%1 %2").arg(proto.toUpper()).arg(port);
}

// Three values: null when TLS was not tried, false when it met silence, and true once any TLS
// answer came, even one that ended in a failed handshake.
QJsonValue OpenVpnPortVerdict::tls() const
{
    switch (tlsStage) {
    case Tls::NotTried:
        break;
    case Tls::Unanswered:
        return false;
    case Tls::Answered:
    case Tls::Failed:
    case Tls::Certificate:
        return true;
    }
    return QJsonValue::Null;
}

// Fills the certificate rules, the CA and the shared TLS context. Without a CA in settings or
// profile m_caPem stays empty, and loadCredentials() may still fill it from a PKCS#12 file, so it
// has to run after this.
bool OpenVpnProbe::loadCa(QString *problem)
{
    const Settings &s = context().settings;
    m_rules = {s.openvpnRemoteCertTls, s.openvpnVerifyX509Name, s.openvpnVerifyX509Type};
    // A CA file named in the settings goes before one a profile carries.
    if (!s.openvpnCa.isEmpty()) {
        const QString path = besideProgram(s.openvpnCa, context().programDir);
        if (!readCaFile(path, &m_caPem, problem))
            return false;
    } else {
        m_caPem = s.openvpnCaPem;
    }
    // A CA that holds no certificate is found now, before anything is sent.
    // The context every connection shares, made before the first packet; a
    // CA that holds no certificate is found here.
    m_tls = std::make_unique<TlsClient>();
    return m_tls->setUp(m_caPem, s.openvpnTlsVersionMin, problem);
}

// True with m_keys untouched means that no key was named and the handshake goes out unsealed.
// Otherwise the key is read, parsed and turned into the client's WrapKeys, or *problem says why
// not.
bool OpenVpnProbe::loadKey(QString *problem)
{
    const Settings &s = context().settings;
    const bool auth = !s.openvpnTlsAuth.isEmpty();
    const bool crypt = !s.openvpnTlsCrypt.isEmpty();
    const bool v2 = !s.openvpnTlsCryptV2.isEmpty();
    const QString inlineKey = s.openvpnInlineKey;
    if (!auth && !crypt && !v2 && inlineKey.isEmpty())
        return true;
    // A key block inside the profile goes before the files. The name is set before anything can
    // fail because verdict() puts it into the message about an unusable key; it also names the
    // block looked up below.
    m_sealName = !inlineKey.isEmpty() ? inlineKey
                 : v2                 ? QStringLiteral("tls-crypt-v2")
                 : crypt              ? QStringLiteral("tls-crypt")
                                      : QStringLiteral("tls-auth");
    auto keyError = [&](const QString &detail) {
        *problem = detail;
        return false;
    };
    if (int(auth) + int(crypt) + int(v2) > 1) {
        return keyError(QStringLiteral("More than one of openvpn_tls_auth, openvpn_tls_crypt and "
                                       "openvpn_tls_crypt_v2 is set; a server uses one of them: "
                                       "set only that one."));
    }
    // The key's text: its file, or the block of the profile that holds it.
    // It is wiped on every way out of here.
    QByteArray text;
    // Declared after text, so it runs while text still exists.
    const auto wipeText = qScopeGuard([&text] { wipeBytes(text); });
    QString reason, source;
    if (!inlineKey.isEmpty()) {
        if (!Profile::readProfileText(s.openvpnProfile, &text, &reason))
            return keyError(reason);
        source = QStringLiteral("The <%1> block of the profile %2")
                     .arg(inlineKey, QFileInfo(s.openvpnProfile).fileName());
    } else {
        // Only one of the three settings can be filled at this point, so the order of the tests
        // does not matter here.
        const QString path = besideProgram(auth    ? s.openvpnTlsAuth
                                           : crypt ? s.openvpnTlsCrypt
                                                   : s.openvpnTlsCryptV2,
                                           context().programDir);
        if (!readKeyFileText(path, &text, &reason))
            return keyError(reason);
        source = QStringLiteral("The key file %1").arg(QFileInfo(path).fileName());
    }
    // In place: no copy of the key outlives the text, which goes with it.
    // A profile holds its key in the block of that name, whether it came as
    // the profile or in place of a key file.
    const bool profile = !inlineKey.isEmpty() || Profile::kindOf(text) == Profile::Kind::OpenVpn;
    const QByteArrayView block =
        profile ? inlineBlock(text, m_sealName.toLatin1()) : QByteArrayView(text);
    // Wraps the bytes of text without copying them. keyText is valid only as long as text lives
    // unchanged, which is why parsing happens within this scope.
    const QByteArray keyText = QByteArray::fromRawData(block.data(), block.size());
    bool ok = false;
    if (m_sealName == QLatin1String("tls-crypt-v2")) {
        TlsCryptV2ClientKey key;
        ok = parseTlsCryptV2ClientKey(keyText, &key, &reason);
        if (ok)
            m_keys = clientKeys(key);
    } else {
        StaticKey key;
        ok = parseStaticKey(keyText, &key, &reason);
        // Anything but "0" or "1" gives None, with which both ways use the first half of the key.
        // For tls-crypt the direction has no effect.
        const Direction direction = s.openvpnKeyDirection == QLatin1String("0") ? Direction::Normal
                                    : s.openvpnKeyDirection == QLatin1String("1")
                                        ? Direction::Inverse
                                        : Direction::None;
        Digest digest;
        const bool tlsAuth = m_sealName == QLatin1String("tls-auth");
        // The digest is looked up for tls-auth alone, so a digest name that only concerns other
        // uses does not stop a tls-crypt key.
        if (ok && tlsAuth && !digestByName(s.openvpnAuth, &digest, &reason)) {
            return keyError(QStringLiteral("The digest %1 cannot sign tls-auth: %2.")
                                .arg(s.openvpnAuth, reason));
        }
        if (ok)
            m_keys = clientKeys(tlsAuth ? Wrap::TlsAuth : Wrap::TlsCrypt, key, direction, digest);
    }
    if (!ok)
        return keyError(QStringLiteral("%1 is not %2: %3.")
                            .arg(source,
                                 m_sealName == QLatin1String("tls-crypt-v2")
                                     ? QStringLiteral("a tls-crypt-v2 client key")
                                     : QStringLiteral("a static key"),
                                 reason));
    return true;
}

// Key and CA come first, as nothing can be measured when they are unusable: the run then ends with
// a row that says why. Credentials come last, and trouble with them costs only the login. All this
// happens before the clock starts, so reading files does not eat into the measured times.
void OpenVpnProbe::start()
{
    const Context &c = context();
    const QList<Settings::OpenVpnRemote> &remotes = c.settings.openvpnRemotes;
    QString problem;
    if ((remotes.isEmpty() && c.openvpnHost.isNull()) ||
        c.settings.hasProblem(QStringLiteral("openvpn_")) || !loadKey(&problem)) {
        // Empty when the host or the settings were the obstacle; verdict() finds those two out by
        // itself from the context.
        m_notChecked = problem;
        end();
        finish();
        return;
    }
    if (!loadCa(&m_caProblem)) {
        end();
        finish();
        return;
    }
    // Credentials that cannot be used leave the handshake as it is: the
    // check stops at the certificate and says why it went no further.
    if (!loadCredentials(&m_credentialsProblem))
        m_credentials.reset();
    // Only prepares the attempt. Connecting waits until all targets are listed and the clock runs,
    // so one that fails at once cannot end the run before the others exist.
    auto add = [&](const QString &host, const QString &proto, quint16 port) {
        auto a = std::make_unique<Attempt>();
        a->hostName = host;
        a->proto = proto;
        a->port = port;
        a->target = int(m_attempts.size());
        a->sessionId = newSessionId();
        // The engine looked up the settings' server; a literal needs no lookup.
        QList<QHostAddress> addresses;
        // The engine's address list is used where it has one, with its single address as the
        // fallback.
        if (host == c.openvpnHostName) {
            addresses = c.openvpnHostAddresses;
            if (addresses.isEmpty() && !c.openvpnHost.isNull())
                addresses = {c.openvpnHost};
        } else if (QHostAddress literal; literal.setAddress(host)) {
            addresses = {literal};
        }
        // The first address is tried now and the rest wait in next. A name without any address
        // keeps a null address, which sends it to lookUp() below.
        if (!addresses.isEmpty()) {
            a->address = addresses.takeFirst();
            a->next = addresses;
        }
        m_attempts.push_back(std::move(a));
    };
    if (!remotes.isEmpty()) {
        // Every server of the profile, each on its own protocol and port.
        for (const Settings::OpenVpnRemote &r : remotes)
            add(r.host, r.proto, r.port);
    } else {
        for (quint16 port : c.settings.openvpnUdp)
            add(c.openvpnHostName, QStringLiteral("udp"), port);
        for (quint16 port : c.settings.openvpnTcp)
            add(c.openvpnHostName, QStringLiteral("tcp"), port);
    }
    // Started before the first connection, since sinceStart() measures against this clock. These
    // first attempts keep startMs at 0.
    m_clock.start();
    m_deadline->start();
    m_resend->start();
    // By index: an address that fails at once adds the attempt on the next.
    const size_t targets = m_attempts.size();
    // The count is taken before the loop: attempts that tryNext() adds meanwhile are already
    // connecting and must not be connected twice. References stay valid while the vector grows, as
    // it holds pointers.
    for (size_t i = 0; i < targets; ++i) {
        Attempt &a = *m_attempts[i];
        // The engine already failed on this name, so its error is reported and no second lookup is
        // made.
        if (a.address.isNull() && a.hostName == c.openvpnHostName && !remotes.isEmpty()) {
            conclude(a, ProbeCause::Lookup, c.openvpnHostError);
        } else if (a.address.isNull()) {
            lookUp(a);
        } else {
            connectAttempt(a);
        }
    }
    // With no port in either list there is no attempt whose end could trigger this test, and the
    // run would stay open.
    checkDone();
}

void OpenVpnProbe::connectAttempt(Attempt &a)
{
    // The shorter wait applies only while another address is left. The last address may use all
    // the time up to the deadline.
    if (!a.next.isEmpty()) {
        a.giveWay = new QTimer(this);
        a.giveWay->setSingleShot(true);
        // Its row says how long it waited: never less.
        a.giveWay->setTimerType(Qt::PreciseTimer);
        Attempt *ap = &a;
        connect(a.giveWay, &QTimer::timeout, this, [this, ap] { giveWay(*ap); });
        a.giveWay->start(kAddressMs);
    }
    if (a.proto == QLatin1String("udp"))
        startUdp(a);
    else
        startTcp(a);
}

// For a later address of a name this leaves out the time spent on the earlier ones: begun at 4000
// ms, with the clock at 4250, it gives 250.
qint64 OpenVpnProbe::sinceStart(const Attempt &a) const
{
    return m_clock.elapsed() - a.startMs;
}

// The wait for this address is over. conclude() does the actual move to the next one, once it has
// seen that the deadline is still running.
void OpenVpnProbe::giveWay(Attempt &a)
{
    // An address that answered, or acknowledged us, keeps the attempt: the
    // server is there.
    if (a.done || a.answered || a.acked || a.channel)
        return;
    const ProbeCause::Cause c = silence(a, kAddressMs);
    conclude(a, c.key, c.detail);
}

// Each address gets an Attempt of its own and so a row of its own. The target number is handed on,
// which lets verdict() sort the rows of one server together even though this attempt stands at the
// end of the list.
void OpenVpnProbe::tryNext(Attempt &a)
{
    auto next = std::make_unique<Attempt>();
    next->hostName = a.hostName;
    next->proto = a.proto;
    next->port = a.port;
    next->target = a.target;
    next->sessionId = newSessionId();
    next->startMs = m_clock.elapsed();
    next->address = a.next.first();
    next->next = a.next.mid(1);
    // The addresses now belong to the new attempt. Left here too, they would be reported twice as
    // untried.
    a.next.clear();
    // The reference outlives the move, because only the pointer moves into the vector and not the
    // attempt.
    Attempt &b = *next;
    m_attempts.push_back(std::move(next));
    // May fail at once and come back here through conclude(). That ends, as each round takes one
    // address off the list.
    connectAttempt(b);
}

void OpenVpnProbe::lookUp(Attempt &a)
{
    Attempt *ap = &a;
    // The id stays at 0 or more while the lookup is pending, which tells deadline() and release()
    // that there is something to abort. With this as the context object no result is delivered
    // after the probe is gone.
    a.lookupId = QHostInfo::lookupHost(a.hostName, this, [this, ap](const QHostInfo &info) {
        ap->lookupId = -1;
        if (ap->done)
            return;
        // Only IPv4 addresses are tried; a name that has none ends as not found.
        if (QList<QHostAddress> addresses = allIPv4(info.addresses()); !addresses.isEmpty()) {
            ap->address = addresses.takeFirst();
            ap->next = addresses;
            // startMs is left as it was, so the times reported for this address include the
            // lookup.
            connectAttempt(*ap);
            return;
        }
        conclude(*ap, ProbeCause::Lookup,
                 info.error() != QHostInfo::NoError
                     ? QStringLiteral("The name %1 was not found: %2.")
                           .arg(ap->hostName, info.errorString())
                     : QStringLiteral("The name %1 has no IPv4 address.").arg(ap->hostName));
    });
}

// There is no connection to wait for, so the reset goes out as soon as the signals are connected.
// An error sent back by the network arrives later through errorReceived and ends the attempt
// without waiting for the deadline.
void OpenVpnProbe::startUdp(Attempt &a)
{
    a.udp = new UdpSocket(this);
    int error = 0;
    if (!a.udp->open(context().reach(a.address), a.port, UdpSocket::Fragments::SystemDefault,
                     &error)) {
        conclude(a, ProbeCause::Error,
                 QStringLiteral("The UDP socket could not be opened: %1 (%2).")
                     .arg(SocketError::text(error))
                     .arg(error));
        return;
    }
    Attempt *ap = &a;
    connect(a.udp, &UdpSocket::datagramReceived, this,
            [this, ap](const QByteArray &datagram) { received(*ap, datagram); });
    // The attempt may have ended while this report was on its way; its outcome must then stay as
    // it is.
    connect(a.udp, &UdpSocket::errorReceived, this, [this, ap](int code) {
        if (ap->done)
            return;
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                code, int(sinceStart(*ap)));
        conclude(*ap, c.key, c.detail);
    });
    sendReset(a);
}

void OpenVpnProbe::startTcp(Attempt &a)
{
    a.tcp = new QTcpSocket(this);
    // Small packets go at once, as OpenVPN's own TCP client sends them.
    a.tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Attempt *ap = &a;
    // The reset has to wait for the connection. From here on an error counts as one of the reply
    // and no longer as one of connecting.
    connect(a.tcp, &QTcpSocket::connected, this, [this, ap] {
        ap->connected = true;
        sendReset(*ap);
    });
    connect(a.tcp, &QTcpSocket::readyRead, this, [this, ap] { tcpReadable(*ap); });
    connect(a.tcp, &QTcpSocket::errorOccurred, this,
            [this, ap](QAbstractSocket::SocketError e) { tcpError(*ap, int(e)); });
    a.tcp->connectToHost(context().reach(a.address), a.port);
}

// Used for the first packet and for every resend. Each is built anew for a fresh replay id, while
// the session id stays the same, so the server sees one client and not several.
void OpenVpnProbe::sendReset(Attempt &a)
{
    if (a.done)
        return;
    // A tls-crypt-v2 client's first packet carries its wrapped key as well.
    transmit(a, firstPacket(m_keys, a.sessionId, nextReplay(a)));
}

// For everything after the reset. With tls-crypt-v2 these packets are sealed with Kc and no longer
// carry the wrapped key.
void OpenVpnProbe::sendPacket(Attempt &a, const QByteArray &plain)
{
    transmit(a, wrap(m_keys, plain, nextReplay(a)));
}

Replay OpenVpnProbe::nextReplay(Attempt &a)
{
    // Every packet gets its own replay id, a resent one too, as the
    // server's replay window wants.
    return {a.nextPacketId++, quint32(QDateTime::currentSecsSinceEpoch())};
}

// Sends over whichever socket the attempt has. A failed UDP send concludes the attempt and sets
// a.udp to null, so callers must look at a.done before they go on with it.
void OpenVpnProbe::transmit(Attempt &a, const QByteArray &packet)
{
    if (a.udp) {
        // Keeps the first packet of each phase exactly as sent, for a later path trace. Resends do
        // not replace it, and TCP packets are not kept.
        QByteArray &kept = a.answered ? a.firstAfterAnswer : a.firstSent;
        if (kept.isEmpty())
            kept = packet;
        const int error = a.udp->send(packet);
        if (error != 0) {
            const ProbeCause::Cause c = ProbeCause::fromSocketError(
                ProbeCause::Stage::DatagramReply, error, int(sinceStart(a)));
            conclude(a, c.key, c.detail);
        }
    } else if (a.tcp) {
        // Only puts the packet into the socket's buffer; a failure shows up later through
        // errorOccurred.
        a.tcp->write(frame(packet));
    }
}

void OpenVpnProbe::resend()
{
    // UDP may lose a datagram on the way; TCP carries its own. By index: a
    // send that fails moves on to the name's next address, a new attempt.
    const size_t attempts = m_attempts.size();
    for (size_t i = 0; i < attempts; ++i) {
        Attempt &a = *m_attempts[i];
        // Once the server acknowledged the reset, another one would be of no use. After its answer
        // the control channel repeats its own packets.
        if (a.udp && !a.done && !a.acked && !a.answered)
            sendReset(a);
    }
}

// Entry point for every packet of both protocols, already without its TCP length. The state
// decides what it may be: data once the data channel exists, TLS once the control channel exists,
// and before that only an answer to our reset.
void OpenVpnProbe::received(Attempt &a, const QByteArray &wire)
{
    if (a.done)
        return;
    // The data channel's packets carry no control channel seal.
    if (a.channelData && isDataPacket(wire)) {
        dataReceived(a, wire);
        return;
    }
    QByteArray plain;
    QString reason;
    Packet packet;
    // A packet that cannot be opened or read does not end the attempt, as a valid answer may still
    // follow. The reason is kept, so that the final row can say what came in place of an answer.
    if (!unwrap(m_keys, wire, &plain, &reason) || !parse(plain, &packet, &reason)) {
        a.badReason = reason;
        return;
    }
    // Tested first, so a reset that the server sends again goes to the control channel and does
    // not start TLS a second time.
    if (a.channel) {
        tlsReceived(a, packet);
    } else if (answersReset(packet, a.sessionId)) {
        a.answered = true;
        a.resetMs = sinceStart(a);
        startTls(a, packet.sessionId);
    } else if (acknowledges(packet, a.sessionId)) {
        // A server busy with another session acknowledges first and sends
        // its reset when it gets to us: wait on.
        if (!a.acked)
            a.ackMs = sinceStart(a);
        a.acked = true;
    } else {
        a.badReason = QStringLiteral("a control packet that does not answer our reset");
    }
}

// Joins the two session ids in a control channel and starts TLS on top of it. From here on
// a.channel is set, which keeps giveWay() from leaving this address.
void OpenVpnProbe::startTls(Attempt &a, const QByteArray &theirSession)
{
    a.theirSession = theirSession;
    a.channel = std::make_unique<ControlChannel>(a.sessionId, theirSession);
    a.tls = std::make_unique<TlsClient>();
    QString reason;
    if (!a.tls->setUpFrom(*m_tls, &reason)) {
        conclude(a, ProbeCause::Error, reason);
        return;
    }
    a.retransmit = new QTimer(this);
    a.retransmit->setSingleShot(true);
    Attempt *ap = &a;
    connect(a.retransmit, &QTimer::timeout, this, [this, ap] { pump(*ap); });
    // A step without input gives TLS's opening bytes. They only wait in the channel until pump()
    // sends them.
    a.channel->write(a.tls->step({}));
    pump(a);
}

// Takes one control packet through the channel into TLS, then goes on according to the stage:
// login running, waiting for its turn, or still on the way to the certificate. Each path ends in
// pump() or in the end of the attempt, because acknowledgements have to go out even when the
// packet brought no TLS bytes.
void OpenVpnProbe::tlsReceived(Attempt &a, const Packet &packet)
{
    QString reason;
    if (!a.channel->receive(packet, &reason)) {
        a.badReason = reason;
        return;
    }
    const QByteArray bytes = a.channel->read();
    if (!bytes.isEmpty()) {
        // The time of the first TLS bytes only; later ones leave it as it is.
        if (!a.tlsAnswered)
            a.tlsMs = sinceStart(a);
        a.tlsAnswered = true;
        a.channel->write(a.tls->step(bytes));
    }
    if (a.loggingIn) {
        loginProgress(a);
        if (!a.done)
            pump(a);
        return;
    }
    if (a.certificateDone) {
        // Waits for its turn to log in: the server's messages are
        // acknowledged meanwhile.
        pump(a);
        return;
    }
    // Running is over either because the certificate is there or because TLS failed; endTls()
    // tells the two apart.
    if (a.tls->state() != TlsClient::State::Running) {
        endTls(a);
        return;
    }
    pump(a);
}

// The one place where queued channel packets go out, first sends and repeats alike. Whoever writes
// into the channel has to call this afterwards, or the bytes stay where they are.
void OpenVpnProbe::pump(Attempt &a)
{
    if (a.done || !a.channel)
        return;
    const qint64 now = m_clock.elapsed();
    for (const QByteArray &plain : a.channel->take(now)) {
        sendPacket(a, plain);
        // A failed send concluded the attempt, so neither the rest of the packets nor the timer
        // may be touched.
        if (a.done)
            return;
    }
    const qint64 next = a.channel->nextMs();
    // With the clock at 5000 and the next packet due at 5600 the timer gets 600 ms; a time already
    // past gives 0. A negative value means that nothing waits to be repeated.
    if (next >= 0)
        a.retransmit->start(int(qMax<qint64>(0, next - now)));
    else
        a.retransmit->stop();
}

// The TLS stage ended with a certificate or with a failure. A certificate of the provider's leads
// on to the login if there are credentials; all other cases say goodbye and conclude without a
// cause, since the server did answer.
void OpenVpnProbe::endTls(Attempt &a)
{
    if (a.tls->state() == TlsClient::State::Certificate) {
        a.certMs = sinceStart(a);
        a.certificate = a.tls->certificate(m_rules);
        // From now on deadline() passes this attempt over, and being cut off later no longer
        // counts as a handshake cut short.
        a.certificateDone = true;
        // Null both when no credentials were given and when they could not be used; either way the
        // attempt ends at the certificate.
        if (m_credentials) {
            // The customer's credentials go only to a server that proved
            // itself the provider's.
            if (a.certificate.state == CertificateFinding::State::Ok) {
                queueLogin(a);
                return;
            }
            a.dataNotTried =
                a.certificate.state == CertificateFinding::State::Unchecked
                    ? QStringLiteral("no CA of the provider is known to check the server's "
                                     "certificate with, and the customer's credentials go to no "
                                     "server that has not proved itself the provider's")
                    : QStringLiteral("the server's certificate is not the provider's, and the "
                                     "customer's credentials go to no other");
        }
        // What TLS would send next stays here; the server's messages are
        // acknowledged so that it stops sending them again.
        for (QByteArray ack; !a.done && !(ack = a.channel->takeAcks()).isEmpty();)
            sendPacket(a, ack);
    } else {
        // Our alert, if TLS wrote one, tells the server why we go.
        pump(a);
    }
    // conclude() aborts the connection, which throws away anything still in the socket's buffer.
    if (a.tcp)
        a.tcp->flush();
    conclude(a, {}, {});
}

// Collects stream bytes and hands each whole frame to received(). The outer loop goes on while the
// socket has more than one read's worth.
void OpenVpnProbe::tcpReadable(Attempt &a)
{
    while (!a.done && a.tcp && a.tcp->bytesAvailable() > 0) {
        // Keeps the buffer at 2050 bytes or less, the largest frame with its length: with 50 bytes
        // left over, at most 2000 are read. After the inner loop only an incomplete frame can
        // remain, so the amount asked for stays above zero.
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
            // The packet may have ended the attempt, and a.tcp is null then.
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
    const int waited = int(sinceStart(a));
    ProbeCause::Cause c;
    // A failure before the connection stood is judged as one of connecting, such as a refused or
    // closed port.
    if (!a.connected) {
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamConnect,
                                        SocketError::fromQt(error), waited);
    } else if (error == QAbstractSocket::RemoteHostClosedError) {
        // Whatever was still buffered has been read by now.
        tcpReadable(a);
        // The bytes just read may have completed the exchange; the close that came with them is
        // then no failure.
        if (a.done)
            return;
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, 0, waited, true);
    } else {
        c = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, SocketError::fromQt(error),
                                        waited);
    }
    // Something did come back, so the row speaks of a bad answer and mentions the close or error
    // only as what followed.
    if (!a.badReason.isEmpty()) {
        c = {ProbeCause::BadAnswer,
             QStringLiteral("%1 Before that it sent %2.").arg(c.detail, a.badReason)};
    }
    conclude(a, c.key, c.detail);
}

// The common end of an attempt from its own events; a second call changes nothing. done is set
// first, so whatever closing the sockets triggers finds the attempt finished. An empty cause means
// an orderly end, any other cause a failure.
void OpenVpnProbe::conclude(Attempt &a, const QString &cause, const QString &detail)
{
    if (a.done)
        return;
    a.done = true;
    a.ms = sinceStart(a);
    a.cause = cause;
    a.detail = detail;
    if (a.loggingIn && !cause.isEmpty()) {
        // The path or the server ended the login or the pings: what came
        // back counts, and the next server gets its turn.
        using Data = OpenVpnPortVerdict::Data;
        // One echo is enough to count as passed. Options without an echo mean dropped data, and
        // without options the login itself stayed unanswered.
        a.data = !a.rtts.isEmpty() ? Data::Passed : a.pushed ? Data::Dropped : Data::Unanswered;
        a.dataDetail = detail;
        a.loggingIn = false;
        a.channelData.reset();
        if (m_login == &a)
            m_login = nullptr;
        // Put off to the event loop because this may run deep inside a send of the attempt now
        // ending; the next login should not start on top of that.
        QTimer::singleShot(0, this, [this] { startNextLogin(); });
    } else if (a.queued && !cause.isEmpty()) {
        // Its entry may stay in m_loginQueue, since startNextLogin() skips attempts that are done.
        a.queued = false;
        a.dataNotTried =
            QStringLiteral("the connection ended while it waited for its turn: %1").arg(detail);
    }
    if (a.retransmit)
        a.retransmit->stop();
    if (a.giveWay)
        a.giveWay->stop();
    for (QTimer *t : {a.pushRequest, a.loginTimer, a.pingTimer}) {
        if (t)
            t->stop();
    }
    // deleteLater() and not delete, as this may be running inside a signal of that very socket.
    if (a.udp) {
        a.udp->close();
        a.udp->deleteLater();
        a.udp = nullptr;
    }
    if (a.tcp) {
        // The signals are cut before the connection is closed, so the close does not come back to
        // tcpError().
        a.tcp->disconnect(this);
        // After the server's certificate the connection ends as a client's
        // does; anything else ends it at once.
        if (cause.isEmpty() && a.tls)
            a.tcp->disconnectFromHost();
        a.tcp->abort();
        a.tcp->deleteLater();
        a.tcp = nullptr;
    }
    // No server answered at this address: the client goes on to the name's
    // next one, and so does the check while its time lasts.
    if (!a.next.isEmpty() && !a.answered && !a.acked && m_deadline->isActive()) {
        // Reached only while the deadline still runs. A single-shot timer is no longer active when
        // its own handler is called, so attempts that deadline() ends do not open further
        // addresses.
        a.detail = QStringLiteral("%1 The check went on to the next address of %2, %3, as an "
                                  "OpenVPN client does.")
                       .arg(a.detail, a.hostName, a.next.first().toString())
                       .trimmed();
        // Comes before checkDone(): the new, unfinished attempt keeps the run open.
        tryNext(a);
    }
    checkDone();
}

namespace {

// A VPN tunnel up on this PC: an interface that is up, point to point and
// has an address (tun devices and their kin). Empty when there is none.
QString tunnelUp()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsPointToPoint) ||
            (flags & QNetworkInterface::IsLoopBack) || i.addressEntries().isEmpty())
            continue;
        return i.humanReadableName();
    }
    return {};
}

} // namespace

// There are three outcomes. True with m_credentials set means a login will follow; true without
// them means none were given; false means they were given or asked for but cannot be used, and
// *problem says why. m_credentialsGiven keeps the last two apart for the verdict.
bool OpenVpnProbe::loadCredentials(QString *problem)
{
    m_credentials = std::make_unique<Credentials>();
    if (!OpenVpn::loadCredentials(context().settings, context().programDir, m_credentials.get(),
                                  problem)) {
        m_credentialsGiven = true;
        return false;
    }
    if (m_credentials->userPassNeeded && !m_credentials->hasUserPass()) {
        *problem = QStringLiteral("the profile asks for a username and password (auth-user-pass) "
                                  "and no file gives them (openvpn_auth_user_pass, or "
                                  "--auth-user-pass FILE)");
        m_credentialsGiven = true;
        return false;
    }
    // Nothing to log in with is no problem. The flag stays false, and verdict() later says that no
    // credentials were given.
    if (!m_credentials->hasCertificate() && !m_credentials->hasUserPass()) {
        m_credentials.reset();
        return true;
    }
    m_credentialsGiven = true;
    // A server that allows one session per certificate or account ends the
    // older one when a new one logs in: with a tunnel up here, that could be
    // the customer's own connection.
    if (const QString tunnel = tunnelUp(); !tunnel.isEmpty()) {
        *problem = QStringLiteral("a VPN tunnel is up on this PC (%1), and a second login with "
                                  "the customer's credentials could end the customer's own "
                                  "connection; disconnect the VPN and run the check-up again to "
                                  "test the tunnel")
                       .arg(tunnel);
        return false;
    }
    // A PKCS#12 file's own CA is the one its client trusts when the
    // profile and settings name none.
    const QString minVersion = context().settings.openvpnTlsVersionMin;
    // Comes before the client certificate is loaded, as that context is built with m_caPem. The
    // PKCS#12 file's CA is taken over only if a context can be made with it; otherwise the CA
    // stays unknown.
    if (m_caPem.isEmpty() && !m_credentials->pkcs12CaPem.isEmpty()) {
        auto tls = std::make_unique<TlsClient>();
        QString reason;
        if (tls->setUp(m_credentials->pkcs12CaPem, minVersion, &reason)) {
            m_caPem = m_credentials->pkcs12CaPem;
            m_tls = std::move(tls);
        }
    }
    if (m_credentials->hasCertificate()) {
        // On a context of its own until it is known to be good: a
        // certificate the server is bound to refuse is found here, as the
        // server would drop the session without a word.
        auto tls = std::make_unique<TlsClient>();
        QString reason;
        if (!tls->setUp(m_caPem, minVersion, &reason) ||
            !tls->setCredentials(m_credentials->certPem, m_credentials->keyPem, &reason)) {
            *problem = QStringLiteral("the client certificate cannot be used: %1").arg(reason);
            return false;
        }
        if (!tls->checkOwnCertificate(problem))
            return false;
        // Replaced only after every test passed, so with an unusable certificate the handshake
        // still has the context made before. It has to happen before the first attempt starts TLS,
        // because startTls() takes its settings from m_tls.
        m_tls = std::move(tls);
    }
    return true;
}

// Puts a server whose certificate checked out in line for the login. If another login is running,
// this one starts when that one ends.
void OpenVpnProbe::queueLogin(Attempt &a)
{
    a.queued = true;
    m_loginQueue.push_back(&a);
    // The stage's time starts with the first login and covers those that follow. A server that
    // joins while it runs does not extend it.
    if (!m_dataStage->isActive() && m_loginQueue.size() == 1 && !m_login)
        m_dataStage->start();
    if (!m_login)
        startNextLogin();
}

// Takes the next attempt that is still alive and starts its login. The loop tests m_login anew
// each round, because a login can end at once within loginProgress() and leave the place free
// again.
void OpenVpnProbe::startNextLogin()
{
    while (!m_login && !m_loginQueue.empty()) {
        Attempt *next = m_loginQueue.front();
        m_loginQueue.erase(m_loginQueue.begin());
        if (next->done)
            continue;
        Attempt &a = *next;
        // Set before any progress is made, as endData() and conclude() compare against it to free
        // the place.
        m_login = &a;
        a.queued = false;
        a.loggingIn = true;
        a.loginTimer = new QTimer(this);
        a.loginTimer->setSingleShot(true);
        Attempt *ap = &a;
        connect(a.loginTimer, &QTimer::timeout, this, [this, ap] {
            // One timer serves two waits. startData() stops it when the options came, and
            // sendPing() starts it again after the last ping, so with options in hand it can only
            // be the wait for replies.
            if (ap->pushed) {
                // The pings' wait after the last one is over.
                endData(*ap, ap->rtts.isEmpty() ? OpenVpnPortVerdict::Data::Dropped
                                                : OpenVpnPortVerdict::Data::Passed);
                return;
            }
            // A server that acknowledged the login has it and is still
            // checking it; one that refuses a certificate acknowledges nothing.
            const bool taken = ap->keyMethodSent && ap->channel->allAcknowledged();
            // Picks the words by how far the exchange got: acknowledged but not answered, nothing
            // at all, or the key exchange done and the options missing.
            endData(*ap, OpenVpnPortVerdict::Data::Unanswered,
                    taken && !ap->keyMethodReceived
                        ? QStringLiteral("the server acknowledged the client's certificate and "
                                         "login but did not answer them within %1: its login "
                                         "check is slow")
                              .arg(waitWords(kLoginMs))
                    : !ap->keyMethodReceived
                        ? QStringLiteral("nothing came back for the client's certificate and "
                                         "login within %1: a server that refuses them drops "
                                         "the session without a word, and a server busy with a "
                                         "slow login check or an exchange cut on the way looks "
                                         "the same")
                              .arg(waitWords(kLoginMs))
                        : QStringLiteral("the server took the login but sent no options within "
                                         "%1")
                              .arg(waitWords(kLoginMs)));
        });
        a.loginTimer->start(kLoginMs);
        // Start of this server's own time; dataMs counts from here, without the wait in the queue.
        a.loginStartMs = m_clock.elapsed();
        // endTls() held TLS back at the server's certificate. These are the bytes that take the
        // handshake on, with our own certificate where there is one.
        a.channel->write(a.tls->proceed());
        loginProgress(a);
        if (!a.done)
            pump(a);
    }
}

// Moves the login as far as the bytes received so far allow, and is called again after each
// packet. The flags in the attempt tell which steps are done: TLS established, our key message
// sent, the server's received, options asked for, control messages handled. The caller pumps the
// channel afterwards.
void OpenVpnProbe::loginProgress(Attempt &a)
{
    using Auth = OpenVpnPortVerdict::Auth;
    using Data = OpenVpnPortVerdict::Data;
    if (a.done)
        return;
    if (a.tls->state() == TlsClient::State::Failed) {
        // The server ended TLS once it had our certificate (or our login):
        // its word on the customer's credentials, not the network's.
        a.auth = Auth::Refused;
        // A failure before the server's key message is put down to the client certificate, a later
        // one to the login.
        a.certificateRefused = !a.keyMethodReceived;
        a.authReason = a.tls->error();
        endData(a, Data::NotTried, QStringLiteral("the server refused the customer's credentials"));
        return;
    }
    // The TLS handshake still needs packets from the server; the next one leads back here.
    if (a.tls->state() != TlsClient::State::Established)
        return;
    if (!a.keyMethodSent) {
        // Kept in the attempt because prfKeys() needs it later, together with the server's part,
        // to make the data keys.
        a.keySource.randomize();
        ClientHello hello;
        hello.tcp = a.proto == QLatin1String("tcp");
        // The same list that startData() names when the server picks a cipher outside it.
        hello.ciphers = dataCipherNames();
        hello.version = QStringLiteral(VPNCHECKUP_VERSION);
        QByteArray message =
            keyMethod2(a.keySource, hello, m_credentials->username, m_credentials->password);
        a.channel->write(a.tls->writeText(message));
        // The message holds the password. Once TLS has taken it, this plain copy is wiped.
        wipeBytes(message);
        a.keyMethodSent = true;
    }
    // TLS may deliver a message in pieces, so the text is gathered across calls.
    a.text += a.tls->readText();
    // Without a limit a server that keeps sending would make the text grow until the login's time
    // ran out.
    if (a.text.size() > kMaxControlMessage) {
        endData(a, Data::Unanswered,
                QStringLiteral("the server sent more control text than a server sends"));
        return;
    }
    if (!a.keyMethodReceived) {
        QString reason;
        switch (takeServerKeyMethod2(&a.text, &a.serverSource, nullptr, &reason)) {
        case Take::NeedMore:
            // The text stays as it is until more arrives.
            return;
        case Take::Bad:
            endData(a, Data::Unanswered,
                    QStringLiteral("the server's answer to the login is not OpenVPN's: %1")
                        .arg(reason));
            return;
        case Take::Done:
            break;
        }
        a.keyMethodReceived = true;
        // Its options follow the login's check; a client asks for them
        // until they come.
        a.pushRequest = new QTimer(this);
        a.pushRequest->setInterval(kPushRequestMs);
        Attempt *ap = &a;
        connect(a.pushRequest, &QTimer::timeout, this, [this, ap] {
            if (ap->done || ap->pushed)
                return;
            ap->channel->write(
                ap->tls->writeText(controlMessage(QByteArrayLiteral("PUSH_REQUEST"))));
            // This runs from a timer and not from a packet, so nobody else would send what was
            // just written.
            pump(*ap);
        });
        a.pushRequest->start();
        // The first request goes at once and the timer only repeats it. Here the caller does the
        // pumping.
        a.channel->write(a.tls->writeText(controlMessage(QByteArrayLiteral("PUSH_REQUEST"))));
    }
    for (const QByteArray &message : takeControlMessages(&a.text)) {
        handleControl(a, message);
        // A refusal or the server's options may have ended the attempt, and the remaining messages
        // no longer matter.
        if (a.done)
            return;
    }
}

// Acts on one whole control message of the server. Options lead to the data channel; a refusal, a
// halt or a restart ends the login with auth set to Refused. Each ending goes through endData(),
// which frees the place for the next login.
void OpenVpnProbe::handleControl(Attempt &a, const QByteArray &message)
{
    using Auth = OpenVpnPortVerdict::Auth;
    using Data = OpenVpnPortVerdict::Data;
    QString reason;
    switch (controlKind(message)) {
    case ControlKind::PushReply:
        // The request is repeated until options come, so the server may well answer more than
        // once.
        if (a.pushed)
            return;
        if (!parsePushReply(message, &a.push, &reason)) {
            endData(a, Data::NotSent,
                    QStringLiteral("the server's options cannot be read: %1").arg(reason));
            return;
        }
        // Options may be spread over several messages, all read into the same a.push. The login
        // counts as passed only when the last part is in.
        if (a.push.complete) {
            a.pushed = true;
            a.auth = Auth::Ok;
            if (a.pushRequest)
                a.pushRequest->stop();
            startData(a);
        }
        return;
    case ControlKind::AuthFailed:
        a.auth = Auth::Refused;
        a.authReason = authFailedReason(message);
        endData(a, Data::NotTried, QStringLiteral("the server refused the login"));
        return;
    case ControlKind::Halt:
    case ControlKind::Restart:
        // The server ends the session before its options: as good as a no.
        a.auth = Auth::Refused;
        // Cut to 80 bytes, as the text comes from the server and ends up in a row.
        a.authReason = QString::fromLatin1(message.left(80));
        endData(a, Data::NotTried, QStringLiteral("the server ended the session"));
        return;
    // These do not end anything: the login timer runs on, and a server that is still waiting for a
    // confirmation ends as unanswered.
    case ControlKind::AuthPending:
    case ControlKind::Info:
    case ControlKind::Other:
        return;
    }
}

// Checks what the server pushed, makes the keys and starts the pings. Whatever is missing ends the
// attempt as NotSent: the login passed, and the row says why no packet went through the tunnel.
void OpenVpnProbe::startData(Attempt &a)
{
    using Data = OpenVpnPortVerdict::Data;
    DataCipher cipher;
    if (a.push.cipher.isEmpty()) {
        endData(a, Data::NotSent,
                QStringLiteral("the server pushed no data channel cipher (an OpenVPN server "
                               "older than 2.4), and the check speaks only %1")
                    .arg(listWords(dataCipherNames(), QStringLiteral(" and "))));
        return;
    }
    a.cipher = a.push.cipher;
    if (!dataCipherByName(a.push.cipher, &cipher)) {
        endData(a, Data::NotSent,
                QStringLiteral("the server's data channel cipher %1 is not one the check "
                               "speaks (%2)")
                    .arg(a.push.cipher, listWords(dataCipherNames(), QStringLiteral(" and "))));
        return;
    }
    // An address named in the settings goes before the gateway that the server pushed.
    const QString ping = context().settings.openvpnPing.isEmpty() ? a.push.gateway()
                                                                  : context().settings.openvpnPing;
    const QHostAddress source(a.push.ifconfigLocal), target(ping);
    // Both ends must be IPv4 because the pings are built as IPv4 packets. An empty ping address
    // fails here too and gets words of its own.
    if (source.protocol() != QAbstractSocket::IPv4Protocol ||
        target.protocol() != QAbstractSocket::IPv4Protocol) {
        endData(a, Data::NotSent,
                ping.isEmpty() ? QStringLiteral("the server pushed no gateway to ping inside the "
                                                "tunnel: name one in openvpn_ping")
                               : QStringLiteral("the server pushed no IPv4 address for this "
                                                "client"));
        return;
    }
    Key2 keys;
    // The server's options decide where the keys come from: from TLS's own keying material, or
    // from the random parts that both sides exchanged, mixed with the two session ids. The other
    // choice would give keys the server does not have.
    const bool derived =
        a.push.tlsEkm ? ekmKeys(a.tls->ssl(), &keys)
                      : prfKeys(a.keySource, a.serverSource, a.sessionId, a.theirSession, &keys);
    a.channelData = std::make_unique<DataChannel>();
    QString reason;
    if (!derived || !a.channelData->setUp(cipher, keys, true, 0, a.push.peerId, &reason)) {
        a.channelData.reset();
        endData(
            a, Data::NotSent,
            QStringLiteral("the data channel's keys could not be made: %1")
                .arg(reason.isEmpty() ? QStringLiteral("TLS gave no keying material") : reason));
        return;
    }
    a.pingTarget = ping;
    a.pingSource = source.toIPv4Address();
    a.pingDestination = target.toIPv4Address();
    // The upper bound is exclusive, so the identifier lies between 1 and 65535.
    a.pingId = quint16(QRandomGenerator::global()->bounded(1, 0x10000));
    a.pingTimer = new QTimer(this);
    a.pingTimer->setInterval(kPingIntervalMs);
    a.pingTimer->setTimerType(Qt::PreciseTimer);
    Attempt *ap = &a;
    connect(a.pingTimer, &QTimer::timeout, this, [this, ap] { sendPing(*ap); });
    a.pingTimer->start();
    // The login's wait is over; the timer is used again for the replies after the last ping.
    a.loginTimer->stop();
    // The first ping goes at once, the timer sends the others.
    sendPing(a);
}

// The compression framing lies inside the seal; dataReceived() undoes the two in the opposite
// order. Nothing is sealed for the control channel here.
void OpenVpnProbe::sendData(Attempt &a, const QByteArray &payload)
{
    transmit(a, a.channelData->seal(frameCompression(a.push.compression, payload)));
}

void OpenVpnProbe::sendPing(Attempt &a)
{
    if (a.done)
        return;
    Ip::Ping ping;
    ping.source = a.pingSource;
    ping.destination = a.pingDestination;
    ping.identifier = a.pingId;
    // Taken before the count goes up, so the sequence is also the index of this ping in pingSentNs
    // and pingAnswered.
    ping.sequence = quint16(a.dataSent);
    ping.payload = QByteArrayLiteral("vpncheckup-openvpn-data");
    // Both lists get their entry before the packet leaves, so a reply always finds its sending
    // time.
    a.pingSentNs.append(m_clock.nsecsElapsed());
    a.pingAnswered.append(false);
    ++a.dataSent;
    a.lastPingMs = m_clock.elapsed();
    sendData(a, Ip::buildPing(ping));
    // Sending may have ended the attempt. Otherwise the last ping stops the interval and starts
    // the final wait for replies.
    if (!a.done && a.dataSent >= kPings) {
        a.pingTimer->stop();
        a.loginTimer->start(kReplyWaitMs);
    }
}

// Packets that cannot be opened or are not one of our echoes are dropped without a word, as they
// say nothing about the pings.
void OpenVpnProbe::dataReceived(Attempt &a, const QByteArray &wire)
{
    QByteArray plain, packet;
    if (!a.channelData->open(wire, &plain) ||
        !unframeCompression(a.push.compression, plain, &packet, nullptr))
        return;
    // The server's own keepalives and option messages are no traffic of the tunnel.
    if (isKeepalivePing(packet) || isOccMessage(packet))
        return;
    Ip::Ping ping;
    // The sequence is compared with the list's size before it is used as an index. A reply that
    // arrives twice is counted once.
    if (!Ip::parsePing(packet, &ping, nullptr) || !ping.reply || ping.identifier != a.pingId ||
        ping.sequence >= a.pingAnswered.size() || a.pingAnswered.at(ping.sequence))
        return;
    a.pingAnswered[ping.sequence] = true;
    // From nanoseconds to microseconds: 23456789 ns become 23456.
    a.rtts.append((m_clock.nsecsElapsed() - a.pingSentNs.at(ping.sequence)) / 1000);
    // From the first packet, as if this server had been the only one: its
    // wait for the others' logins is left out.
    if (!a.dataMs)
        a.dataMs = a.certMs + (m_clock.elapsed() - a.loginStartMs);
    // With every ping answered there is nothing to wait for, and the next login can start sooner.
    if (a.dataSent >= kPings && a.rtts.size() == a.dataSent)
        endData(a, OpenVpnPortVerdict::Data::Passed);
}

// Ends the login or the pings with a result, says goodbye to the server and hands the place to the
// next login. The goodbye has to come while the data channel and the socket still exist, and the
// attempt is concluded after it.
void OpenVpnProbe::endData(Attempt &a, OpenVpnPortVerdict::Data data, const QString &detail)
{
    if (a.done)
        return;
    a.data = data;
    a.dataDetail = detail;
    for (QTimer *t : {a.pushRequest, a.loginTimer, a.pingTimer}) {
        if (t)
            t->stop();
    }
    // A client that goes tells a UDP server so, and the server frees the
    // customer's slot at once; over TCP the connection's end says it.
    if (a.udp && a.channelData)
        sendData(a, occExit());
    // Sending the goodbye may itself have failed and concluded the attempt.
    if (!a.done) {
        for (QByteArray ack; !a.done && !(ack = a.channel->takeAcks()).isEmpty();)
            sendPacket(a, ack);
    }
    // Cleared before conclude(), whose failure branch would otherwise work out a.data anew and
    // overwrite the result set above.
    a.loggingIn = false;
    a.channelData.reset();
    if (m_login == &a)
        m_login = nullptr;
    if (!a.done) {
        if (a.tcp)
            a.tcp->flush();
        conclude(a, {}, {});
    }
    // conclude() was called without a cause and so has not arranged for the next login. If it
    // ended the whole run, the queue is already empty and this does nothing.
    startNextLogin();
}

// The common time for all logins is over. Servers still in line are concluded with their
// certificate as the result, and the login that is running ends with what it has.
void OpenVpnProbe::dataStageOver()
{
    using Data = OpenVpnPortVerdict::Data;
    for (Attempt *a : m_loginQueue) {
        if (a->done)
            continue;
        a->queued = false;
        a->dataNotTried = QStringLiteral("the deep check's time for logins ran out before this "
                                         "server's turn");
        conclude(*a, {}, {});
    }
    // Emptied before the running login is ended, because endData() starts the next login from this
    // queue.
    m_loginQueue.clear();
    if (m_login) {
        Attempt &a = *m_login;
        // With at least one echo the data did pass. Without one the result is cut short and not
        // dropped, as the replies did not get their full time.
        endData(a, a.pushed && !a.rtts.isEmpty() ? Data::Passed : Data::CutShort,
                QStringLiteral("the deep check's time for the login and the pings (%1) ran out")
                    .arg(waitWords(kDataStageMs)));
    }
}

// Ends every attempt that has not reached a certificate, with words for how far it came: lookup,
// first packet, TLS without a certificate. No attempt is added during this loop, since conclude()
// opens further addresses only while the deadline is active.
void OpenVpnProbe::deadline()
{
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        // Past the certificate, the data stage keeps its own time.
        if (a.done || a.certificateDone)
            continue;
        // A name's later address had only the rest of the time.
        const int waited = kWaitMs - int(a.startMs);
        if (a.channel) {
            // Tells a certificate that did not arrive whole from silence after the reset; the
            // verdict makes two different TLS stages of them.
            if (a.tlsAnswered) {
                conclude(a, ProbeCause::Timeout,
                         QStringLiteral("The server's TLS answer came after %1 ms, but not its "
                                        "whole certificate within %2.")
                             .arg(a.tlsMs)
                             .arg(waitWords(waited)));
            } else {
                conclude(a, ProbeCause::Timeout,
                         QStringLiteral("The server answered our first packet after %1 ms, but "
                                        "nothing came back for our TLS packets within %2.")
                             .arg(a.resetMs)
                             .arg(waitWords(waited)));
            }
            continue;
        }
        ProbeCause::Cause c;
        if (a.lookupId >= 0) {
            // Aborted so that its result does not arrive later for an attempt that has ended.
            QHostInfo::abortHostLookup(a.lookupId);
            a.lookupId = -1;
            c = {ProbeCause::Lookup, QStringLiteral("The lookup of %1 did not end within %2 s.")
                                         .arg(a.hostName)
                                         .arg(kWaitMs / 1000)};
        } else {
            c = silence(a, waited);
        }
        conclude(a, c.key, c.detail);
    }
}

// Puts a wait without an answer into words, with the strongest sign first: an acknowledgement
// proves that the server is there, an unreadable packet proves that something is, and only then
// does it count as plain silence. For TCP it matters whether the connection ever stood.
ProbeCause::Cause OpenVpnProbe::silence(const Attempt &a, int waitedMs) const
{
    const QString waited = waitWords(waitedMs);
    if (a.acked) {
        return {ProbeCause::NoReply,
                QStringLiteral("The server acknowledged our first packet but did not answer it "
                               "within %1: it may be busy with another client.")
                    .arg(waited)};
    }
    if (!a.badReason.isEmpty()) {
        return {ProbeCause::BadAnswer,
                QStringLiteral("No valid answer within %1; the server sent %2.")
                    .arg(waited, a.badReason)};
    }
    if (a.udp)
        return ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, waitedMs);
    return ProbeCause::fromSocketError(a.connected ? ProbeCause::Stage::StreamReply
                                                   : ProbeCause::Stage::StreamConnect,
                                       0, waitedMs);
}

// Called whenever an attempt ends. The first test is needed because the run may be finished
// already, for example when the last attempt failed while start() was still in its loop.
void OpenVpnProbe::checkDone()
{
    if (isFinished())
        return;
    for (const auto &a : m_attempts) {
        if (!a->done)
            return;
    }
    // Publishing comes before finishing, so the results are there when the probe reports itself
    // done.
    end();
    finish();
}

// Stops the run from outside. It does not use conclude(), which would move on to further addresses
// and logins. Attempts that are done keep their results, and the others are marked with the cause
// given.
void OpenVpnProbe::abandon(const QString &cause)
{
    const ProbeCause::Cause c = cutShort(cause);
    for (auto &a : m_attempts) {
        if (!a->done) {
            if (a->loggingIn || a->queued) {
                a->data = OpenVpnPortVerdict::Data::CutShort;
                a->dataDetail = c.detail;
            }
            a->done = true;
            // Past the certificate the handshake is measured, and only the data part was cut
            // short.
            a->cutShort = !a->certificateDone;
            // The clock has not started if the run is stopped before any packet went out.
            a->ms = m_clock.isValid() ? sinceStart(*a) : 0;
            a->cause = c.key;
            a->detail = c.detail;
        }
    }
    end();
}

// The sockets go first: once m_keys is wiped, wrap() would pass packets through unsealed. The
// attempts and their TLS clients stay, as verdict() still reads state and certificate from them.
void OpenVpnProbe::end()
{
    release();
    // The keys are needed no more: they go now, not with the next check.
    m_keys.wipe();
    m_credentials.reset();
    m_tls.reset();
    publish(render(verdict()));
}

// Stops timers, lookups and sockets but keeps the attempts with their results. It may run twice,
// from end() and again from the destructor; the second time it finds null pointers.
void OpenVpnProbe::release()
{
    m_deadline->stop();
    m_resend->stop();
    m_dataStage->stop();
    m_login = nullptr;
    m_loginQueue.clear();
    for (auto &a : m_attempts) {
        if (a->lookupId >= 0) {
            QHostInfo::abortHostLookup(a->lookupId);
            a->lookupId = -1;
        }
        if (a->udp) {
            a->udp->close();
            a->udp->deleteLater();
            a->udp = nullptr;
        }
        if (a->tcp) {
            // Cut off from our slots first, so that the abort does not arrive as an error of the
            // attempt.
            a->tcp->disconnect(this);
            a->tcp->abort();
            a->tcp->deleteLater();
            a->tcp = nullptr;
        }
    }
}

// Copies the attempts into plain values that need no socket. What kept the check from running is
// looked for first, and such a verdict has no ports: host not found, bad settings, CA, key.
OpenVpnVerdict OpenVpnProbe::verdict() const
{
    const Context &c = context();
    OpenVpnVerdict v;
    v.server = c.openvpnHost.isNull() ? c.openvpnHostName : c.openvpnHost.toString();
    v.seal = m_sealName;
    v.credentials = m_credentialsGiven;
    // A concrete problem goes first. Credentials that were given and loaded leave this empty, as
    // each port then has a reason of its own.
    v.dataNotTried = !m_credentialsProblem.isEmpty() ? m_credentialsProblem
                     : m_credentialsGiven
                         ? QString()
                         : QStringLiteral("the profile and settings give none of the customer's "
                                          "own credentials (a client certificate, or a username "
                                          "and password)");
    v.profileNotes = c.settings.openvpnProfileNotes;
    if (c.openvpnHost.isNull() && c.settings.openvpnRemotes.isEmpty()) {
        v.notCheckedId = QStringLiteral("openvpn_host");
        v.notCheckedText =
            QStringLiteral("OpenVPN handshake: the server %1 was not found").arg(c.openvpnHostName);
        v.notChecked = {ProbeCause::Lookup, c.openvpnHostError};
        return v;
    }
    if (c.settings.hasProblem(QStringLiteral("openvpn_"))) {
        // Names every setting that cannot be used, so that all of them can be put right in one go.
        QStringList keys;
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
    if (!m_caProblem.isEmpty()) {
        v.notCheckedId = QStringLiteral("openvpn_ca");
        v.notCheckedText = QStringLiteral("OpenVPN handshake: the provider's CA cannot be used");
        v.notChecked = {ProbeCause::Error, m_caProblem};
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
    // In the settings' order, each server's addresses in the order tried.
    std::vector<const Attempt *> attempts;
    for (const auto &ap : m_attempts)
        attempts.push_back(ap.get());
    // Later addresses were added at the end of the list. With servers A and B and a second address
    // of A, the order A1, B1, A2 becomes A1, A2, B1; the stable sort keeps the addresses in the
    // order they were tried.
    std::stable_sort(attempts.begin(), attempts.end(),
                     [](const Attempt *x, const Attempt *y) { return x->target < y->target; });
    for (const Attempt *ap : attempts) {
        const Attempt &a = *ap;
        OpenVpnPortVerdict p;
        p.host = a.address.isNull() ? a.hostName : a.address.toString();
        // Only a real name is kept; for a literal address name stays empty, which leaves it out of
        // addressTrials().
        if (QHostAddress(a.hostName).isNull())
            p.name = a.hostName;
        // Left untried only where no address answered: once one did, the
        // others were never needed.
        if (!a.answered && !a.acked) {
            for (const QHostAddress &address : a.next)
                p.untried << address.toString();
        }
        p.proto = a.proto;
        p.port = a.port;
        // For a server that answered, the time of its answer counts and not the later end of the
        // exchange.
        p.ms = a.answered ? a.resetMs : a.ms;
        p.acked = a.acked;
        p.ackMs = a.ackMs;
        p.cause = {a.cause, a.detail};
        p.firstSent = a.firstSent;
        p.firstAfterAnswer = a.firstAfterAnswer;
        if (a.tls) {
            using Tls = OpenVpnPortVerdict::Tls;
            p.tlsMs = a.tlsMs;
            p.certMs = a.certMs;
            p.tlsVersion = a.tlsAnswered ? a.tls->version() : QString();
            p.certificate = a.certificate;
            p.tlsError = a.tls->error();
            // The certificate is tested first: TLS may fail afterwards, during the login, and that
            // must not hide the stage already reached. If nothing matches, the stage stays at its
            // default and is looked at again below.
            if (a.certificateDone)
                p.tlsStage = Tls::Certificate;
            else if (a.tls->state() == TlsClient::State::Failed)
                p.tlsStage = Tls::Failed;
            else if (a.tlsAnswered)
                p.tlsStage = Tls::Answered;
        }
        p.auth = a.auth;
        p.authReason = a.authReason;
        p.certificateRefused = a.certificateRefused;
        p.data = a.data;
        p.dataDetail = a.data == OpenVpnPortVerdict::Data::NotTried ? a.dataNotTried : a.dataDetail;
        p.cipher = a.cipher;
        p.pingTarget = a.pingTarget;
        p.dataSent = a.dataSent;
        p.dataReceived = int(a.rtts.size());
        p.dataMs = a.dataMs;
        p.compression = a.push.compressionOption;
        p.keysFromTls = a.push.tlsEkm;
        if (!a.rtts.isEmpty()) {
            // A sorted copy, as rtts is in the order of arrival. For 20100, 20400, 20600 and 30000
            // microseconds the median is 20500; dividing by 100, rounding and dividing by 10 gives
            // 20.5 ms, with one decimal.
            QList<qint64> sorted = a.rtts;
            std::sort(sorted.begin(), sorted.end());
            const qsizetype n = sorted.size();
            const double us =
                n % 2 ? double(sorted.at(n / 2)) : (sorted.at(n / 2 - 1) + sorted.at(n / 2)) / 2.0;
            p.rttMedianMs = std::round(us / 100.0) / 10.0;
        }
        // Answered, then the path or the port ended it before anything of TLS
        // came back: not a check cut short, whether or not TLS had begun.
        if (a.answered && p.tlsStage == OpenVpnPortVerdict::Tls::NotTried && !a.cutShort &&
            (a.cause == ProbeCause::Timeout || a.cause == ProbeCause::Closed ||
             a.cause == ProbeCause::ResetAfterRequest || a.cause == ProbeCause::PortClosed ||
             a.cause == ProbeCause::Unreachable || a.cause == ProbeCause::Refused ||
             a.cause == ProbeCause::Prohibited))
            p.tlsStage = OpenVpnPortVerdict::Tls::Unanswered;
        // The first match wins. An answer counts whatever followed it, and an acknowledgement goes
        // before the causes of silence. What is left, such as an unreachable host, a closed port
        // or a local error, is Failed.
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
        else if (a.cause == ProbeCause::Lookup)
            p.outcome = Outcome::NotFound;
        else
            p.outcome = Outcome::Failed;
        v.ports.append(p);
    }
    proveFiltering(v, c.echoes);
    return v;
}

// Sets filtered to one of three values. True needs three proofs: silence on this port, an answer
// from the same host on another one, and an echo that passed to this host on this protocol and
// port. If UDP 1194 is silent while TCP 443 of that host answers and the echo on UDP 1194 passed,
// UDP 1194 is filtered. False needs TLS in both directions; everything else stays null, for
// unknown.
void proveFiltering(OpenVpnVerdict &verdict, const QList<EchoOutcome> &echoes)
{
    for (OpenVpnPortVerdict &p : verdict.ports) {
        if (p.answered()) {
            // The server answered our first packet here. Silence to the TLS
            // packets that followed proves no filter: a server at its limit of
            // new sessions (connect-freq) answers the reset statelessly and
            // then drops the session just the same.
            // Only a TLS exchange that went both ways (a certificate, or the
            // server's own TLS refusal) proves the path does not filter it.
            const bool bothWays = p.tlsStage == OpenVpnPortVerdict::Tls::Certificate ||
                                  p.tlsStage == OpenVpnPortVerdict::Tls::Failed;
            p.filtered = bothWays ? QJsonValue(false) : QJsonValue(QJsonValue::Null);
            continue;
        }
        p.filtered = QJsonValue::Null;
        // Only the same server's answer elsewhere proves it is up: another
        // server of the profile answering says nothing about this one.
        bool serverAnswered = false;
        for (const OpenVpnPortVerdict &q : std::as_const(verdict.ports))
            serverAnswered = serverAnswered || (q.answered() && q.host == p.host);
        // A bad answer, a refusal or a busy server is not the silence a filter leaves, so filtered
        // stays null for them.
        if (p.outcome != OpenVpnPortVerdict::Outcome::NoAnswer || !serverAnswered)
            continue;
        // The echo counts only where it went to this very server: one that
        // reached the check-up server says nothing about this one's port.
        for (const EchoOutcome &e : echoes) {
            if (e.proto == p.proto && e.port == p.port && e.passed && !e.address.isEmpty() &&
                e.address == p.host)
                p.filtered = true;
        }
    }
}

// Puts each port into the form shared with other protocols: evidence says how far the exchange
// got, stop says what ended it, and text is the sentence for both. A verdict that was not checked
// gives no ways.
QList<Way> waysOf(const OpenVpnVerdict &v)
{
    using Outcome = OpenVpnPortVerdict::Outcome;
    using Tls = OpenVpnPortVerdict::Tls;
    using E = Way::Evidence;
    using S = Way::Stop;
    QList<Way> ways;
    if (!v.checked())
        return ways;
    for (const OpenVpnPortVerdict &p : v.ports) {
        Way w;
        w.protocol = Way::Protocol::OpenVpn;
        w.proto = p.proto;
        w.port = p.port;
        w.host = p.host;
        w.cause = p.cause.key;
        // An unknown result counts as not proven.
        w.networkProven = p.filtered.toBool(false);
        const QString where = QStringLiteral("%1 on %2").arg(p.host, p.label());
        auto set = [&](E evidence, S stop, const QString &text) {
            w.evidence = evidence;
            w.stop = stop;
            w.text = text;
        };
        switch (p.outcome) {
        case Outcome::NotFound:
            set(E::NotMeasured, S::NotMeasured,
                QStringLiteral("The OpenVPN server's name %1 was not found: nothing was sent.")
                    .arg(p.host));
            break;
        case Outcome::CutShort:
            set(E::NotMeasured, S::NotMeasured,
                QStringLiteral("The OpenVPN handshake with %1 did not finish: the deep check "
                               "ended first.")
                    .arg(where));
            break;
        case Outcome::Failed:
            // A local error kept the packet on this PC: nothing was sent.
            set(E::None, p.cause.key == ProbeCause::Error ? S::LocalRefused : S::Refused,
                QStringLiteral("The OpenVPN handshake with %1 failed: %2")
                    .arg(where, p.cause.detail));
            break;
        case Outcome::BadAnswer:
            set(E::None, S::Failed,
                QStringLiteral("Something answered OpenVPN's first packet at %1, but not an "
                               "OpenVPN server.")
                    .arg(where));
            break;
        case Outcome::NoAnswer:
            // The packet that got no answer, for a path trace. For TCP it is empty, as transmit()
            // keeps only what went out over UDP.
            w.tracePacket = p.firstSent;
            set(E::None, S::Silence,
                w.networkProven
                    ? QStringLiteral("OpenVPN's first packet to %1 got no answer, while the "
                                     "check-up's echo passed there and the same server answered "
                                     "elsewhere.")
                          .arg(where)
                    : QStringLiteral("OpenVPN's first packet to %1 got no answer.").arg(where));
            break;
        case Outcome::Acknowledged:
            // The attempt's own cause would say no reply, which hides that the server did react.
            w.cause = QStringLiteral("server_busy");
            set(E::Answered, S::ServerRefused,
                QStringLiteral("The OpenVPN server at %1 acknowledged the first packet but did "
                               "not answer it: busy, or at its limit of new sessions.")
                    .arg(where));
            break;
        case Outcome::Answered:
            switch (p.tlsStage) {
            case Tls::NotTried:
                // Here the obstacle lies on this PC: the first packet was answered, so nothing is
                // said against the path.
                if (p.cause.key == ProbeCause::Error) {
                    // This PC refused to send the TLS packets (its own filter).
                    set(E::Answered, S::LocalRefused,
                        QStringLiteral("The OpenVPN server at %1 answered the first packet; this "
                                       "PC did not send the TLS exchange: %2")
                            .arg(where, p.cause.detail));
                    break;
                }
                w.cause = ProbeCause::Timeout;
                set(E::Answered, S::NotMeasured,
                    QStringLiteral("The OpenVPN server at %1 answered the first packet; the "
                                   "TLS exchange did not finish before the deep check ended.")
                        .arg(where));
                break;
            case Tls::Unanswered:
                w.cause = QStringLiteral("tls_cut");
                // Here the first TLS packet is the one that went unanswered, not the reset.
                w.tracePacket = p.firstAfterAnswer;
                set(E::Answered, S::Cut,
                    QStringLiteral("The OpenVPN server at %1 answered the first packet, and its "
                                   "TLS exchange got no answer: cut on the way, or the server "
                                   "refused a new session (its own limit).")
                        .arg(where));
                break;
            case Tls::Answered:
                w.cause = QStringLiteral("tls_cut");
                set(E::Answered, S::Cut,
                    QStringLiteral("The OpenVPN server at %1 began the TLS exchange, and its "
                                   "certificate did not come in time.")
                        .arg(where));
                break;
            case Tls::Failed:
                w.cause = QStringLiteral("tls_failed");
                set(E::Answered, S::Failed,
                    QStringLiteral("The OpenVPN TLS exchange with %1 failed before the "
                                   "certificate: %2")
                        .arg(where, p.tlsError));
                break;
            case Tls::Certificate:
                // The order matters. A foreign certificate goes before everything, as what follows
                // it says nothing about the provider; then comes a refusal by the server, and only
                // then what happened to the data.
                if (p.certificate.state == CertificateFinding::State::Mismatch) {
                    w.cause = QStringLiteral("certificate_mismatch");
                    set(E::Handshake, S::ServerRefused,
                        QStringLiteral("The OpenVPN server at %1 sent a certificate that is not "
                                       "the provider's: %2")
                            .arg(where, p.certificate.problem));
                } else if (p.auth == OpenVpnPortVerdict::Auth::Refused) {
                    w.cause = QStringLiteral("auth_failed");
                    set(E::Handshake, S::ServerRefused,
                        QStringLiteral("The OpenVPN server at %1 sent the provider's certificate "
                                       "and refused the customer's %2: the account's matter, not "
                                       "the network's.")
                            .arg(where, p.certificateRefused ? QStringLiteral("client certificate")
                                                             : QStringLiteral("login")));
                } else if (p.data == OpenVpnPortVerdict::Data::Passed) {
                    // The connection may have broken after some echoes had returned. Data went
                    // through, so that later cause is dropped.
                    w.cause.clear();
                    set(E::Data, S::None,
                        QStringLiteral("OpenVPN at %1 carried data: %2 of %3 pings came back "
                                       "through the tunnel.")
                            .arg(where)
                            .arg(p.dataReceived)
                            .arg(p.dataSent));
                } else if (p.data == OpenVpnPortVerdict::Data::Dropped) {
                    w.cause = QStringLiteral("data_dropped");
                    set(E::Handshake, S::Cut,
                        QStringLiteral("The OpenVPN server at %1 sent the provider's certificate "
                                       "and took the login, but none of %2 pings came back "
                                       "through the tunnel.")
                            .arg(where)
                            .arg(p.dataSent));
                } else if (p.data == OpenVpnPortVerdict::Data::Unanswered) {
                    w.cause = QStringLiteral("login_unanswered");
                    set(E::Handshake, S::Cut,
                        QStringLiteral("The OpenVPN server at %1 sent the provider's certificate; "
                                       "then the login got no answer in time.")
                            .arg(where));
                } else {
                    // Covers data not tried, not sent and cut short alike: the handshake is
                    // proven, and nothing is known to have stopped it.
                    w.cause.clear();
                    set(E::Handshake, S::None,
                        QStringLiteral("The OpenVPN server at %1 sent its certificate through "
                                       "TLS (%2).")
                            .arg(where, p.certificate.state == CertificateFinding::State::Ok
                                            ? QStringLiteral("the provider's")
                                            : QStringLiteral("not checked: no CA known")));
                }
                break;
            }
            break;
        }
        ways.append(w);
    }
    return ways;
}

namespace {
// Declared ahead for render(). The unnamed namespace further down is the same one, so these are
// the functions defined there.
QStringList summaryOf(const OpenVpnVerdict &v, const QString &server, bool someAnswered);
QStringList addressTrials(const OpenVpnVerdict &v);

// Findings carry null for a text that is not known, rather than an empty string.
QJsonValue orNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QString authKey(OpenVpnPortVerdict::Auth auth)
{
    switch (auth) {
    case OpenVpnPortVerdict::Auth::Ok:
        return QStringLiteral("ok");
    case OpenVpnPortVerdict::Auth::Refused:
        return QStringLiteral("refused");
    case OpenVpnPortVerdict::Auth::NotTried:
        break;
    }
    return QStringLiteral("not_tried");
}

// A sentence of a cause's detail as a clause inside another: "Network is
// unreachable." -> "network is unreachable".
QString asClause(QString text)
{
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    // Only a capital followed by a small letter is lowered, so "Network is" becomes "network is"
    // while "TLS gave" keeps its capitals.
    if (text.size() > 1 && text.at(0).isUpper() && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    return text;
}

// "AES-256-GCM, keys from TLS, comp-lzo no": how the data channel was set up.
QString dataSetup(const OpenVpnPortVerdict &p)
{
    QStringList parts{p.cipher, p.keysFromTls ? QStringLiteral("keys from TLS (tls-ekm)")
                                              : QStringLiteral("keys from OpenVPN's own PRF")};
    if (!p.compression.isEmpty())
        parts << QStringLiteral("the server pushed \"%1\"").arg(p.compression);
    return parts.join(QStringLiteral(", "));
}

// The row of the login and the data through the tunnel, where they were
// tried, or where the credentials were given and could not go there.
void dataRow(Rendering &r, const QString &portId, const OpenVpnPortVerdict &p,
             const OpenVpnVerdict &v)
{
    using Data = OpenVpnPortVerdict::Data;
    using Auth = OpenVpnPortVerdict::Auth;
    // Without credentials there is no row at all. With them a port that reached the certificate
    // gets one even if the login was not tried, so that the reason shows.
    if (!p.dataTried() && (!v.credentials || p.tlsStage != OpenVpnPortVerdict::Tls::Certificate))
        return;
    const QString id = portId + QStringLiteral("_data");
    const QString head =
        QStringLiteral("OpenVPN login and data over %1 to %2: ").arg(p.label(), p.host);
    // Stands before the switch because a refusal leaves data at NotTried, which would otherwise
    // read as if nobody had tried to log in.
    if (p.auth == Auth::Refused) {
        const QString reason =
            p.authReason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(p.authReason);
        r.row(id, 0,
              head +
                  (p.certificateRefused
                       ? QStringLiteral("the server refused the client certificate%1").arg(reason)
                       : QStringLiteral("the server refused the login%1").arg(reason)),
              QStringLiteral("auth_failed"),
              QStringLiteral("The server's certificate came and is the provider's; then the "
                             "server refused %1. That is the account's matter (its username, "
                             "password, certificate, or its limit of devices), not this "
                             "network's.")
                  .arg(p.certificateRefused ? QStringLiteral("the customer's client certificate")
                                            : QStringLiteral("the customer's login")));
        return;
    }
    // Shared by the passed and the cut short rows, which both tell how many pings returned.
    const QString pings = QStringLiteral("%1 of %2 pings to %3 came back through the tunnel")
                              .arg(p.dataReceived)
                              .arg(p.dataSent)
                              .arg(p.pingTarget);
    switch (p.data) {
    case Data::Passed:
        r.row(id, 1,
              head + QStringLiteral("logged in, %1 (median %2 ms)")
                         .arg(pings)
                         .arg(p.rttMedianMs.value_or(0)),
              {},
              QStringLiteral("The first echo came back %1 ms after the first packet; %2.%3")
                  .arg(p.dataMs.value_or(0))
                  .arg(dataSetup(p))
                  .arg(p.dataDetail.isEmpty()
                           ? QString()
                           : QStringLiteral(" It ended early: %1.").arg(asClause(p.dataDetail))));
        break;
    case Data::Dropped:
        r.row(id, 0,
              head + QStringLiteral("logged in, none of %1 pings came back through the tunnel")
                         .arg(p.dataSent),
              QStringLiteral("data_dropped"),
              QStringLiteral("The TLS exchange and the login passed and the server pushed its "
                             "options (%1); %2 pings to %3 went through the data channel and "
                             "nothing came back within %4 ms. This network may let OpenVPN's "
                             "handshake through and drop its data, or the server's tunnel does "
                             "not answer pings to that address (openvpn_ping names another).%5")
                  .arg(dataSetup(p))
                  .arg(p.dataSent)
                  .arg(p.pingTarget)
                  .arg(OpenVpnProbe::kReplyWaitMs)
                  .arg(p.dataDetail.isEmpty()
                           ? QString()
                           : QStringLiteral(" It ended early: %1.").arg(asClause(p.dataDetail))));
        break;
    case Data::Unanswered:
        r.row(id, 0, head + QStringLiteral("the login got no answer"),
              QStringLiteral("login_unanswered"),
              QStringLiteral("The server's certificate came and is the provider's; then %1.")
                  .arg(asClause(p.dataDetail)));
        break;
    case Data::NotSent:
        r.row(id, 0, head + QStringLiteral("logged in; data not tried"), ProbeCause::NotTested,
              QStringLiteral("The login passed; %1.").arg(asClause(p.dataDetail)));
        break;
    case Data::CutShort:
        // A login that ran out of time before any ping has no counts to tell.
        r.row(id, 0, head + QStringLiteral("not measured"), ProbeCause::NotTested,
              p.dataSent > 0
                  ? QStringLiteral("%1: %2 before %3.")
                        .arg(p.auth == Auth::Ok ? QStringLiteral("Logged in")
                                                : QStringLiteral("Not logged in"),
                             pings, asClause(p.dataDetail))
                  : QStringLiteral("It did not finish: %1.").arg(asClause(p.dataDetail)));
        break;
    case Data::NotTried:
        // The port's own reason goes first; the general one stands in when the port has none, for
        // instance when no credentials could be loaded.
        r.row(id, 0, head + QStringLiteral("not tried"), ProbeCause::NotTested,
              QStringLiteral("Not tried: %1.")
                  .arg(asClause(p.dataDetail.isEmpty() ? v.dataNotTried : p.dataDetail)));
        break;
    }
}
} // namespace

// Turns the verdict into everything the report shows: the rows first, then the findings, the ways
// and the summary. It reads nothing but the verdict, so the same verdict gives the same text.
Rendering render(const OpenVpnVerdict &v)
{
    using Outcome = OpenVpnPortVerdict::Outcome;
    Rendering r;
    // What the profile asked for and the check could not do comes first: the
    // rows below were measured without it.
    for (int i = 0; i < v.profileNotes.size(); ++i) {
        const QString &note = v.profileNotes.at(i);
        r.row(i == 0 ? QStringLiteral("openvpn_profile_note")
                     : QStringLiteral("openvpn_profile_note_%1").arg(i + 1),
              3,
              QStringLiteral("OpenVPN profile: %1 is not honoured by the check")
                  .arg(note.section(QLatin1Char(':'), 0, 0)),
              {}, note.section(QLatin1Char(':'), 1).trimmed());
    }
    // One row and a null finding replace the ports. A name that was not found gets no summary line
    // here, as the line below speaks of unusable settings.
    if (!v.checked()) {
        r.row(v.notCheckedId, 0, v.notCheckedText, v.notChecked.key, v.notChecked.detail);
        r.findings[QStringLiteral("openvpn")] = QJsonValue::Null;
        if (v.notChecked.key != ProbeCause::Lookup) {
            r.summary << QStringLiteral("The OpenVPN handshake was not tried: the check's "
                                        "OpenVPN settings cannot be used (see the details).");
        }
        return r;
    }
    const QString sealed = v.seal.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(v.seal);
    // A server that answered this very handshake proves the keys right: the
    // silence elsewhere is not theirs.
    bool someAnswered = false;
    for (const OpenVpnPortVerdict &p : v.ports)
        someAnswered = someAnswered || p.answered();
    // A server protected by a key does not answer a handshake without the right one, so silence
    // may be the key's fault. The hint depends on what is known: an answer elsewhere clears the
    // key, no key given suggests naming one, and a given key may be the wrong one.
    const QString keyHint =
        someAnswered
            ? QStringLiteral(" The same handshake was answered elsewhere, so the key settings are "
                             "not why it got no answer here.")
        : v.seal.isEmpty()
            ? QStringLiteral(" A server protected by tls-auth or tls-crypt stays silent to a "
                             "handshake without its key: if the provider ships a key file, "
                             "name it in openvpn_tls_auth or openvpn_tls_crypt "
                             "(openvpn_tls_crypt_v2 for a tls-crypt-v2 client key), or give the "
                             "provider's profile.")
            : QStringLiteral(" The handshake was sealed with the %1 key given; a wrong key, key "
                             "direction or digest also gets silence.")
                  .arg(v.seal);
    QJsonArray findings;
    QStringList ids;
    for (const OpenVpnPortVerdict &p : v.ports) {
        // Two servers of a profile on the same protocol and port: the second
        // row's id tells them apart.
        QString id = QStringLiteral("openvpn_%1_%2").arg(p.proto).arg(p.port);
        // Two servers on UDP 1194 get openvpn_udp_1194 and openvpn_udp_1194_2, a third one ends in
        // _3.
        for (int n = 2; ids.contains(id); ++n)
            id = QStringLiteral("openvpn_%1_%2_%3").arg(p.proto).arg(p.port).arg(n);
        ids << id;
        const QString head =
            QStringLiteral("OpenVPN handshake%1 over %2 to %3: ").arg(sealed, p.label(), p.host);
        switch (p.outcome) {
        case Outcome::Answered: {
            using Tls = OpenVpnPortVerdict::Tls;
            // Added to the rows of servers that acknowledged first, since their answer time would
            // otherwise look like a slow network.
            const QString busyFirst =
                p.acked ? QStringLiteral(" The server acknowledged our first packet after %1 ms "
                                         "and answered it later, as a server busy with another "
                                         "client does.")
                              .arg(p.ackMs)
                        : QString();
            const QString reset = QStringLiteral("the server answered in %1 ms").arg(p.ms);
            switch (p.tlsStage) {
            case Tls::Certificate:
                r.row(id, 1,
                      head + reset +
                          QStringLiteral(", its certificate came through TLS in %1 ms (%2)")
                              .arg(p.certMs)
                              .arg(certificateWords(p.certificate.state)),
                      {}, (certificateDetail(p) + busyFirst).trimmed());
                break;
            case Tls::Answered:
                // The exchange began and went silent before the certificate:
                // no way in yet, whoever cut it.
                r.row(id, 0,
                      head + reset +
                          QStringLiteral(", its TLS answer came in %1 ms, its certificate not")
                              .arg(p.tlsMs),
                      p.cause.key.isEmpty() ? ProbeCause::Timeout : p.cause.key,
                      (p.cause.detail + busyFirst).trimmed());
                break;
            case Tls::Failed:
                r.row(id, 1,
                      head + reset +
                          QStringLiteral(", its TLS answer came in %1 ms, the TLS handshake "
                                         "failed before the certificate")
                              .arg(p.tlsMs),
                      {}, (QStringLiteral("TLS said: %1.").arg(p.tlsError) + busyFirst).trimmed());
                break;
            case Tls::Unanswered:
                r.row(id, 0,
                      head + QStringLiteral("the first packet was answered in %1 ms, the TLS "
                                            "exchange got no answer")
                                 .arg(p.ms),
                      p.cause.key, (p.cause.detail + busyFirst).trimmed());
                break;
            case Tls::NotTried:
                r.row(id, 0, head + reset + QStringLiteral(", the TLS exchange was not finished"),
                      p.cause.key, p.cause.detail);
                break;
            }
            break;
        }
        case Outcome::Acknowledged:
            r.row(id, 0, head + QStringLiteral("acknowledged, not answered in time"),
                  ProbeCause::NoReply,
                  QStringLiteral("The server acknowledged our first packet after %1 ms but did "
                                 "not answer it in time: it may be busy with another client.")
                      .arg(p.ackMs));
            break;
        case Outcome::NoAnswer:
            // Only silence gets the hint about keys; the other failures have a cause that a key
            // cannot explain.
            r.row(id, 0, head + failureWords(p.cause.key), p.cause.key, p.cause.detail + keyHint);
            break;
        case Outcome::CutShort:
            r.row(id, 0, head + QStringLiteral("not measured"), p.cause.key, p.cause.detail);
            break;
        case Outcome::NotFound:
            r.row(id, 0, head + QStringLiteral("server not found"), p.cause.key, p.cause.detail);
            break;
        case Outcome::Failed:
        case Outcome::BadAnswer:
            r.row(id, 0, head + failureWords(p.cause.key), p.cause.key, p.cause.detail);
            break;
        }
        // The same facts as the rows, for programs to read. Loss is given only where the pings ran
        // their course: 10 sent and 7 back make 30 percent. After a cut the missing replies would
        // wrongly count as lost.
        const QString certificate = CertificateFinding::key(p.certificate.state);
        findings.append(QJsonObject{
            {QStringLiteral("proto"), p.proto},
            {QStringLiteral("port"), p.port},
            {QStringLiteral("host"), p.host},
            {QStringLiteral("answered"), p.answered()},
            {QStringLiteral("tls"), p.tls()},
            {QStringLiteral("certificate"),
             certificate.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(certificate)},
            {QStringLiteral("filtered"), p.filtered},
            {QStringLiteral("auth"), authKey(p.auth)},
            {QStringLiteral("auth_reason"), orNull(p.authReason)},
            {QStringLiteral("cipher"), orNull(p.cipher)},
            {QStringLiteral("data_sent"), p.dataSent},
            {QStringLiteral("data_received"), p.dataReceived},
            {QStringLiteral("loss_percent"),
             p.dataSent > 0 && (p.data == OpenVpnPortVerdict::Data::Passed ||
                                p.data == OpenVpnPortVerdict::Data::Dropped)
                 ? QJsonValue(100.0 * (p.dataSent - p.dataReceived) / p.dataSent)
                 : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("rtt_median_ms"),
             p.rttMedianMs ? QJsonValue(*p.rttMedianMs) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("tls_ms"), p.tlsStage == OpenVpnPortVerdict::Tls::Certificate
                                           ? QJsonValue(p.certMs)
                                           : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("data_ms"),
             p.dataMs ? QJsonValue(*p.dataMs) : QJsonValue(QJsonValue::Null)}});
        dataRow(r, id, p, v);
    }
    r.findings[QStringLiteral("openvpn")] = findings;
    r.ways = waysOf(v);
    // The summary speaks of each server on its own: one server's answer
    // proves nothing about another's silence.
    QStringList hosts;
    // Collects each host once, in the order of the rows, which is also the order of the summary.
    for (const OpenVpnPortVerdict &p : v.ports) {
        if (!hosts.contains(p.host))
            hosts << p.host;
    }
    for (const QString &host : std::as_const(hosts))
        r.summary += summaryOf(v, host, someAnswered);
    r.summary += addressTrials(v);
    // Where the certificate came and nothing went further, say why the
    // tunnel itself was not tried.
    const bool certificateCame =
        std::any_of(v.ports.begin(), v.ports.end(), [](const OpenVpnPortVerdict &p) {
            return p.tlsStage == OpenVpnPortVerdict::Tls::Certificate;
        });
    // The general reason is given once for the whole check and not for each port, and only if some
    // server got as far as the certificate.
    if (certificateCame && !v.dataNotTried.isEmpty()) {
        r.summary << QStringLiteral("Data through the OpenVPN tunnel was not tried: %1.")
                         .arg(v.dataNotTried);
    }
    return r;
}

namespace {

// The summary lines of one server; someAnswered: any server answered.
QStringList summaryOf(const OpenVpnVerdict &v, const QString &server, bool someAnswered)
{
    using Outcome = OpenVpnPortVerdict::Outcome;
    // One pass over the server's ports sorts their labels into lists, then the sentences follow in
    // a fixed order. A port may stand in several lists, for instance with a certificate that came
    // and a login that was refused.
    QStringList summary;
    QStringList answered, unanswered, filtered, busy, cut, notFound, tlsCut, tlsFailed, tlsLocal,
        certMissing, dataPassed, dataDropped, loginRefused, loginUnanswered;
    QString refusal, dropTarget;
    QString failure;    // what TLS said where the handshake failed
    QString localError; // why this PC could not go on with the TLS exchange
    // Points into v.ports, which does not change while this runs.
    const OpenVpnPortVerdict *mismatch = nullptr;
    bool unchecked = false;
    bool udpAny = false, udpAnswered = false, silent = false;
    quint16 tcpWorks = 0;
    for (const OpenVpnPortVerdict &p : v.ports) {
        if (p.host != server)
            continue;
        // Answered means here that the certificate came; a port where only the reset was answered
        // goes into one of the TLS lists below.
        if (p.tlsStage == OpenVpnPortVerdict::Tls::Certificate)
            answered << p.label();
        if (p.data == OpenVpnPortVerdict::Data::Passed)
            dataPassed << QStringLiteral("%1 (%2 of %3 pings came back)")
                              .arg(p.label())
                              .arg(p.dataReceived)
                              .arg(p.dataSent);
        if (p.data == OpenVpnPortVerdict::Data::Dropped) {
            dataDropped << p.label();
            dropTarget = p.pingTarget;
        }
        if (p.data == OpenVpnPortVerdict::Data::Unanswered)
            loginUnanswered << p.label();
        if (p.auth == OpenVpnPortVerdict::Auth::Refused) {
            loginRefused << p.label();
            refusal = p.certificateRefused ? QStringLiteral("client certificate")
                                           : QStringLiteral("login");
            if (!p.authReason.isEmpty())
                refusal += QStringLiteral(" (%1)").arg(p.authReason);
        }
        if (p.outcome == Outcome::Acknowledged)
            busy << p.label();
        if (p.outcome == Outcome::NoAnswer)
            silent = true;
        if (p.outcome == Outcome::CutShort)
            cut << p.label();
        if (p.outcome == Outcome::NotFound)
            notFound << p.label();
        else if (!p.answered() && p.outcome != Outcome::CutShort)
            unanswered << p.label();
        if (!p.answered() && p.filtered.toBool(false))
            filtered << p.label();
        if (p.proto == QLatin1String("udp")) {
            udpAny = true;
            udpAnswered = udpAnswered || p.works();
        } else if (p.works() && (tcpWorks == 0 || p.port == 443)) {
            // The first TCP port that works is kept, and only 443 replaces it: 1194 followed by
            // 443 gives 443, and 443 followed by 1194 stays 443. Zero means that none worked.
            tcpWorks = p.port;
        }
        if (p.outcome == Outcome::Answered) {
            using Tls = OpenVpnPortVerdict::Tls;
            if (p.tlsStage == Tls::Failed) {
                tlsFailed << p.label();
                failure = p.tlsError;
            } else if (p.tlsStage == Tls::Unanswered) {
                tlsCut << p.label();
            } else if (p.tlsStage == Tls::Answered) {
                certMissing << p.label();
            } else if (p.tlsStage == Tls::NotTried && p.cause.key != ProbeCause::Error) {
                // Joins the ports that the deep check ended early: the reset was answered, but
                // nothing is known about TLS.
                cut << p.label();
            } else if (p.tlsStage == Tls::NotTried) {
                tlsLocal << p.label();
                localError = p.cause.detail;
            }
            // The first mismatch is the one described; one foreign certificate is enough for the
            // warning.
            if (p.certificate.state == CertificateFinding::State::Mismatch && !mismatch)
                mismatch = &p;
            unchecked = unchecked || p.certificate.state == CertificateFinding::State::Unchecked;
        }
    }
    if (!notFound.isEmpty()) {
        summary << QStringLiteral("The OpenVPN server %1 of the profile was not found: its "
                                  "name did not resolve, so nothing was sent to it.")
                       .arg(server);
        // No port of this server gave anything else to report, so the sentence above says it all.
        if (answered.isEmpty() && unanswered.isEmpty() && cut.isEmpty())
            return summary;
    }

    // A certificate that is not the provider's says by itself who answered;
    // that is no "works here".
    if (!answered.isEmpty() && unanswered.isEmpty() && cut.isEmpty() && tlsCut.isEmpty() &&
        tlsFailed.isEmpty() && tlsLocal.isEmpty() && certMissing.isEmpty() && !mismatch &&
        dataDropped.isEmpty() && loginRefused.isEmpty() && loginUnanswered.isEmpty()) {
        // Said only when every list that holds trouble is empty. A single port with a refused
        // login or dropped data is enough to leave this out and let the sentences below speak.
        summary << QStringLiteral("OpenVPN works here: the OpenVPN server at %1 answered on %2.")
                       .arg(server, listWords(answered));
    } else if (!answered.isEmpty() && !unanswered.isEmpty()) {
        summary << QStringLiteral("The OpenVPN server at %1 answered on %2, but not on %3.")
                       .arg(server, listWords(answered),
                            listWords(unanswered, QStringLiteral(" or ")));
    } else if (!unanswered.isEmpty()) {
        summary << QStringLiteral("The OpenVPN server at %1 did not answer on %2.")
                       .arg(server, listWords(unanswered, QStringLiteral(" or ")));
    }
    if (!dataPassed.isEmpty()) {
        summary << QStringLiteral("Data went through the OpenVPN tunnel to %1 with the customer's "
                                  "own login on %2.")
                       .arg(server, listWords(dataPassed));
    }
    if (!loginRefused.isEmpty()) {
        summary << QStringLiteral("The OpenVPN server at %1 refused the customer's %2 on %3: the "
                                  "network lets OpenVPN through there; the account (its username, "
                                  "password, certificate or limit of devices) is the matter for "
                                  "the provider.")
                       .arg(server, refusal, listWords(loginRefused));
    }
    if (!dataDropped.isEmpty()) {
        summary << QStringLiteral("On %1 the TLS exchange with the OpenVPN server at %2 and the "
                                  "login passed, but nothing came back through the tunnel (TLS "
                                  "passes, data dropped): this network may let OpenVPN's "
                                  "handshake through and drop its data packets, or the server's "
                                  "tunnel does not answer pings to %3.")
                       .arg(listWords(dataDropped), server, dropTarget);
    }
    if (!loginUnanswered.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server at %2 sent the provider's "
                                  "certificate, then the customer's login got no answer in time: "
                                  "a slow login check at the server, or the exchange cut on the "
                                  "way.")
                       .arg(listWords(loginUnanswered), server);
    }
    if (!tlsCut.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server at %2 answered our first packet, but "
                                  "nothing came back for the TLS packets that followed: the "
                                  "network may cut OpenVPN's TLS exchange there, or the server "
                                  "refused a new session (its own limit of new connections); a "
                                  "second check-up in a few minutes tells them apart only if the "
                                  "server's limit has passed.")
                       .arg(listWords(tlsCut), server);
    }
    if (!certMissing.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server at %2 began the TLS exchange, but its "
                                  "certificate did not come: the network may cut the exchange "
                                  "there, or the server refused a new session (its own limit); "
                                  "OpenVPN is not shown to work there.")
                       .arg(listWords(certMissing), server);
    }
    if (!tlsLocal.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server at %2 answered our first packet, but "
                                  "this PC could not send the TLS packets that followed: %3")
                       .arg(listWords(tlsLocal), server, localError);
    }
    if (!tlsFailed.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server at %2 answered through TLS, but the "
                                  "TLS handshake failed before its certificate (TLS said: %3): "
                                  "the network lets OpenVPN through there; the TLS settings of "
                                  "the check and of the server do not meet.")
                       .arg(listWords(tlsFailed), server, failure);
    }
    // The warning goes before the remark about an unchecked certificate, and only one of the two
    // is given.
    if (mismatch) {
        summary << QStringLiteral("The certificate that came from the OpenVPN server at %1 on "
                                  "%2 (\"%3\") is not the provider's: %4. Someone else "
                                  "answers in the server's place, or the CA or profile is not "
                                  "this provider's: do not connect until that is cleared up.")
                       .arg(server, mismatch->label(), mismatch->certificate.subject,
                            mismatch->certificate.problem);
    } else if (unchecked) {
        summary << QStringLiteral("The OpenVPN server's certificate came but was not checked: "
                                  "no CA of the provider is known (openvpn_ca).");
    }
    if (!cut.isEmpty()) {
        summary << QStringLiteral("The deep check ended before the OpenVPN server answered on "
                                  "%1: nothing is known about it there.")
                       .arg(listWords(cut));
    }
    if (!filtered.isEmpty()) {
        summary << QStringLiteral("This network filters OpenVPN on %1: the check-up's echo "
                                  "passed there, and the same OpenVPN server answered the "
                                  "handshake on %2, but not there.")
                       .arg(listWords(filtered), listWords(answered));
    }
    if (!busy.isEmpty()) {
        summary << QStringLiteral("On %1 the OpenVPN server got our first packet but did not "
                                  "answer it in time, as a server busy with another client "
                                  "does: OpenVPN's first packet gets through there; try again "
                                  "later to be sure.")
                       .arg(listWords(busy));
    }
    // Advises TCP only when UDP was tried and failed on all its ports. With a port cut short it
    // stays silent, as UDP might have worked there.
    if (udpAny && !udpAnswered && tcpWorks != 0 && cut.isEmpty()) {
        summary << QStringLiteral("OpenVPN over UDP got no answer here while TCP %1 did: use "
                                  "OpenVPN over TCP %1.")
                       .arg(tcpWorks);
    }
    // The hint about keys is of use only when no server of the whole check answered. One answer
    // anywhere shows that the handshake is sealed as the servers want it.
    if (answered.isEmpty() && busy.isEmpty() && tlsCut.isEmpty() && silent && !someAnswered) {
        if (v.seal.isEmpty()) {
            summary << QStringLiteral("If the provider's OpenVPN servers use tls-auth, "
                                      "tls-crypt or tls-crypt-v2, name its key file in the "
                                      "settings (openvpn_tls_auth, openvpn_tls_crypt or "
                                      "openvpn_tls_crypt_v2), or give the provider's profile: "
                                      "such a server stays silent without it.");
        } else {
            summary << QStringLiteral("The handshake was sealed with the %1 key given: a "
                                      "server that is up stays silent to a wrong key, key "
                                      "direction or digest as well.")
                           .arg(v.seal);
        }
    }
    return summary;
}

// For each name with more than one address: on each of its ports, which
// address answered after which did not, in the order they were tried.
QStringList addressTrials(const OpenVpnVerdict &v)
{
    using Outcome = OpenVpnPortVerdict::Outcome;
    QStringList lines;
    // Holds the ports already told as part of a group. A group is one name on one protocol and
    // port, so a name with two addresses on UDP 1194 and TCP 443 gives two lines.
    QList<const OpenVpnPortVerdict *> done;
    for (const OpenVpnPortVerdict &first : v.ports) {
        if (first.name.isEmpty() || first.outcome == Outcome::NotFound || done.contains(&first))
            continue;
        QStringList tried, untried;
        for (const OpenVpnPortVerdict &p : v.ports) {
            if (p.name != first.name || p.proto != first.proto || p.port != first.port)
                continue;
            done << &p;
            tried << (p.answered() ? QStringLiteral("%1 answered").arg(p.host)
                      : p.outcome == Outcome::Acknowledged
                          ? QStringLiteral("%1 acknowledged our first packet").arg(p.host)
                      : p.outcome == Outcome::CutShort
                          ? QStringLiteral("%1 was cut short by the deep check").arg(p.host)
                          : QStringLiteral("%1 did not answer").arg(p.host));
            // Only the last attempt of a group can still hold untried addresses, because tryNext()
            // hands the list on.
            untried += p.untried;
        }
        // A single address with none left over is no sequence worth telling.
        if (tried.size() < 2 && untried.isEmpty())
            continue;
        QString line = QStringLiteral("On %1 the addresses of %2 were tried one after another, "
                                      "as an OpenVPN client tries them: %3.")
                           .arg(first.label(), first.name, tried.join(QStringLiteral(", then ")));
        if (!untried.isEmpty())
            line +=
                QStringLiteral(" The deep check ended before it tried %1.").arg(listWords(untried));
        lines << line;
    }
    return lines;
}

} // namespace

} // namespace Deep::OpenVpn
