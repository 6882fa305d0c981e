/*
 * Tests whether WireGuard gets through from this PC: for the profile peers that name an endpoint
 * it tries a real handshake over UDP and then sends pings through the tunnel. addProfile() turns
 * such peers into attempts, start() resolves and opens them, and from there socket signals and
 * timers drive them through sendInitiation(), received(), handshakeDone() and sendPing(). An
 * attempt ends when its done flag is set; once all have ended, conclude() releases sockets and
 * keys and builds the verdict. Rows, findings, summary lines and ways are computed from that
 * verdict alone. Attempts run side by side under one clock and one deadline.
 */
#include "deep/wireguard/probe.h"

#include <algorithm>
#include <cmath>

#include <openssl/rand.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTimer>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/profile.h"
#include "deep/rendering.h"
#include "deep/udpsocket.h"
#include "deep/wireguard/noise.h"
#include "deep/wireguard/profile.h"

namespace Deep::WireGuard {

// One endpoint of one profile: its keys, socket, timers and what it measured.
struct WireGuardProbe::Attempt
{
    // The part that outlives the attempt: conclude() copies it into the verdict.
    WireGuardEndpointVerdict v;
    // ownPrivate and preshared are wiped in release(), so nothing may build an initiation from
    // them after that.
    Keys keys;
    quint32 source = 0, destination = 0; // inside the tunnel; 0: none known
    QString host;
    // -1 while no lookup runs. deadline() and release() abort the lookup when it is 0 or more, so
    // the callback sets it back to -1 first.
    int lookupId = -1;
    UdpSocket *udp = nullptr;
    // Created in start(), null before. resend repeats an unanswered initiation once, giveUp ends
    // the handshake, pinger spaces the pings, replyWait gives the last ping time to come back.
    QTimer *resend = nullptr, *giveUp = nullptr, *pinger = nullptr, *replyWait = nullptr;
    struct Sent
    {
        // Each initiation has its own ephemeral key and index, so an answer opens only with the
        // state of the initiation it names.
        Handshake state;
        // Milliseconds on m_clock; the handshake time is measured from here.
        qint64 at = 0;
    };
    std::vector<Sent> initiations; // the first, its resend, a retry with a cookie
    bool cookieRetried = false;
    // Shown by the giveUp timer in place of plain silence; a later bad message overwrites an
    // earlier one.
    QString badReason; // the last thing that came back and was not an answer
    Session session;
    bool haveSession = false;
    // An answer to an initiation that a later one followed: the server drops
    // that session once the later one reaches it, so it is used only when
    // the later one's answer does not come.
    int earlierIndex = -1;
    Session earlierSession;
    quint16 identifier = 0;
    // In microseconds on m_clock, unlike Sent::at. It grows together with answered and v.dataSent,
    // so ping n is found at index n - 1 in both lists.
    QList<qint64> sentAt; // per sequence number - 1
    QList<double> rtts;   // of the pings that came back
    QList<bool> answered; // per sequence number - 1
    // Set once the attempt has its result. Callbacks that arrive later check it and leave the
    // verdict as it is.
    bool done = false;
};

namespace {

// The first item keeps the bare id and later ones count from 2: index 0 gives "", index 1 gives
// "_2".
QString suffix(int index)
{
    return index == 0 ? QString() : QStringLiteral("_%1").arg(index + 1);
}

// A few words for a handshake that did not pass, from its cause.
QString handshakeWords(const WireGuardEndpointVerdict &v)
{
    // The order of the tests matters: a cookie reply outranks the cause, and the narrower Lookup
    // and Timeout cases come before the general ones.
    const QString &c = v.handshakeCause;
    if (v.cookieReply)
        return QStringLiteral("the server answered with a cookie (it is under load)");
    if (c == ProbeCause::PortClosed)
        return QStringLiteral("port closed");
    if (c == ProbeCause::Unreachable)
        return QStringLiteral("server unreachable");
    if (c == ProbeCause::Prohibited)
        return QStringLiteral("refused by the network (prohibited)");
    if (c == ProbeCause::BadAnswer)
        return QStringLiteral("no valid WireGuard answer");
    if (c == ProbeCause::Lookup && v.lookupUnanswered)
        return QStringLiteral("the name server did not answer for its name");
    if (c == ProbeCause::Lookup)
        return QStringLiteral("the server was not found");
    if (c == ProbeCause::Cancelled)
        return QStringLiteral("cancelled");
    // A timeout with no handshake value comes from abandon(), which clears it: the run ended, not
    // the server's time to answer. A measured silence has the value false and falls through to "no
    // answer".
    if (c == ProbeCause::Timeout && !v.handshake.has_value())
        return QStringLiteral("the deep check ran out of time");
    if (c == ProbeCause::Error)
        return QStringLiteral("local error");
    return QStringLiteral("no answer");
}

// host:port, an IPv6 address in brackets.
QString endpointText(const QString &host, quint16 port)
{
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                           : QStringLiteral("%1:%2").arg(host).arg(port);
}

QString ms(double value)
{
    // One decimal below 10 ms, none from there on: 4.26 gives "4.3", 23.4 gives "23".
    return QString::number(value, 'f', value < 10 ? 1 : 0);
}

QJsonObject endpointFinding(const WireGuardEndpointVerdict &v)
{
    // The handshake has three states: true, false, and null for one that was not measured. Readers
    // of the finding must keep null apart from false.
    const QJsonValue handshake = v.handshake ? QJsonValue(*v.handshake) : QJsonValue::Null;
    std::optional<double> loss;
    // Without a ping sent there is no loss to speak of, so it stays null, and the division by zero
    // is avoided. Rounded to one decimal: 3 sent and 2 received give round(333.3) / 10 = 33.3.
    if (v.dataSent > 0)
        loss = std::round(1000.0 * (v.dataSent - v.dataReceived) / v.dataSent) / 10.0;
    std::optional<double> rtt;
    if (v.rttMedianMs)
        rtt = std::round(*v.rttMedianMs * 10.0) / 10.0;
    return QJsonObject{
        {QStringLiteral("endpoint"), v.endpoint},
        {QStringLiteral("handshake"), handshake},
        {QStringLiteral("handshake_ms"),
         v.handshakeMs ? QJsonValue(*v.handshakeMs) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("data_sent"), v.dataSent},
        {QStringLiteral("data_received"), v.dataReceived},
        {QStringLiteral("loss_percent"), orNull(loss)},
        {QStringLiteral("rtt_median_ms"), orNull(rtt)},
    };
}

// The peer's first AllowedIPs entry as a host: itself for a /32, the first
// host of a smaller subnet; none for 0.0.0.0/0.
quint32 allowedHost(const QList<Profile::Subnet> &allowed)
{
    for (const Profile::Subnet &s : allowed) {
        // A prefix length of 0 names no host, and it would also make the shift below 32 bits wide,
        // which is undefined for a 32-bit value.
        if (s.first.protocol() != QAbstractSocket::IPv4Protocol || s.second <= 0)
            continue;
        const quint32 a = s.first.toIPv4Address();
        return s.second >= 31 ? a : (a & (~0u << (32 - s.second))) + 1;
    }
    return 0;
}

} // namespace

// The time to stamp an initiation with. A WireGuard server drops an initiation whose stamp is not
// newer than the newest it took from that key. A positive offset is therefore not added: a stamp
// ahead of this PC's clock would make the server refuse a client here, using the same key, until
// the clock caught up.
qint64 initiationTimeMs(qint64 thisPcMs, std::optional<double> clockOffsetMs)
{
    // A negative offset: this PC runs fast; the true time is earlier.
    if (clockOffsetMs && *clockOffsetMs < 0)
        return thisPcMs + qint64(std::floor(*clockOffsetMs));
    // Reached with no known offset, a zero one or a positive one. For negative ones floor rounds
    // towards the earlier time: -1500.2 takes off 1501 ms.
    return thisPcMs;
}

// --- renderings --------------------------------------------------------------

QList<Way> waysOf(const WireGuardVerdict &verdict)
{
    using E = Way::Evidence;
    using S = Way::Stop;
    // One way for each endpoint, in the verdict's order. The branches build on each other: the
    // first three deal with an endpoint that has no address yet, and the test for a missing
    // handshake value must stay ahead of the branches that read *e.handshake.
    QList<Way> ways;
    for (const WireGuardEndpointVerdict &e : verdict.endpoints) {
        Way w;
        w.protocol = Way::Protocol::WireGuard;
        w.proto = QStringLiteral("udp");
        w.port = e.port;
        // Without a resolved address the way still needs a name, so the host:port text stands in.
        w.host = e.address.isEmpty() ? e.endpoint : e.address;
        w.cause = e.handshakeCause;
        // A name server that stayed silent and a name that does not exist share the cause Lookup;
        // only this flag tells them apart, so it is tested first.
        if (e.address.isEmpty() && e.lookupUnanswered) {
            w.text = QStringLiteral("The name server did not answer for the WireGuard endpoint "
                                    "%1: nothing was sent.")
                         .arg(e.endpoint);
        } else if (e.address.isEmpty() && e.handshakeCause == ProbeCause::Lookup) {
            w.text = QStringLiteral("The WireGuard endpoint %1 was not found: nothing was sent.")
                         .arg(e.endpoint);
        } else if (e.address.isEmpty()) {
            // An attempt gets here when abandon() ended it during the lookup: the cause is then
            // the one abandon() was given, not Lookup.
            w.text = QStringLiteral("The WireGuard endpoint %1 was not looked up in full: the "
                                    "deep check ended first.")
                         .arg(e.endpoint);
        } else if (!e.handshake) {
            w.text = QStringLiteral("The WireGuard handshake with %1 did not finish: the deep "
                                    "check ended first.")
                         .arg(e.endpoint);
        } else if (e.cookieReply) {
            w.evidence = E::Answered;
            w.stop = S::ServerRefused;
            w.cause = QStringLiteral("server_busy");
            w.text = QStringLiteral("The WireGuard server at %1 answered that it is under load.")
                         .arg(e.endpoint);
        } else if (!*e.handshake && w.cause == ProbeCause::BadAnswer) {
            // The server answered, but its answer does not open with the
            // profile's keys: a preshared key that differs, or another server.
            w.evidence = E::Answered;
            w.stop = S::ServerRefused;
            w.text = QStringLiteral("The WireGuard server at %1 answered, but its answer does not "
                                    "open with the profile's keys.")
                         .arg(e.endpoint);
        } else if (!*e.handshake) {
            // Silence also follows a key the server does not know: it
            // tells nothing of the network by itself.
            w.evidence = E::None;
            // A wait that ran out, or an empty cause, counts as silence. A cause such as
            // PortClosed means that something did reply, which makes it a refusal.
            w.stop = w.cause == ProbeCause::Error                          ? S::Failed
                     : w.cause == ProbeCause::Timeout || w.cause.isEmpty() ? S::Silence
                                                                           : S::Refused;
            // Sent again as it was: a server that saw it takes it for a
            // replay, one that did not answers it as it would have the first
            // time (one client's attempt, its stamp no newer).
            w.tracePacket = e.lastInitiation;
            w.text = QStringLiteral("The WireGuard handshake with %1 got no answer: a filter, the "
                                    "server down, or a key it does not know.")
                         .arg(e.endpoint);
        } else if (e.dataReceived > 0) {
            // One returned ping is enough to show that data passes: 1 of 5 still counts as Data
            // with no stop. The loss is told in the text only.
            w.evidence = E::Data;
            w.stop = S::None;
            w.cause.clear();
            w.text = QStringLiteral("WireGuard with %1: the handshake passed and %2 of %3 pings "
                                    "came back through the tunnel.")
                         .arg(e.endpoint)
                         .arg(e.dataReceived)
                         .arg(e.dataSent);
        } else if (e.dataSent > 0 && e.dataCause == ProbeCause::Error) {
            // sendPing() counts a ping before it hands it to the socket, so dataSent is above 0
            // here even when the very first send was refused.
            w.evidence = E::Handshake;
            w.stop = S::LocalRefused;
            w.cause = e.dataCause;
            w.text = QStringLiteral("WireGuard with %1: the handshake passed; this PC did not send "
                                    "the data through the tunnel.")
                         .arg(e.endpoint);
        } else if (e.dataSent > 0) {
            // Nothing came back through a tunnel the handshake set up: the
            // network's doing, or a ping target or AllowedIPs that do not
            // answer; this run cannot tell which.
            w.evidence = E::Handshake;
            w.stop = S::Cut;
            w.cause = e.dataCause.isEmpty() ? ProbeCause::Timeout : e.dataCause;
            w.text = QStringLiteral("WireGuard with %1: the handshake passed, and the tunnel "
                                    "carried nothing back.")
                         .arg(e.endpoint);
        } else {
            // Nothing was sent, for instance because the profile gives no tunnel address to ping
            // from or to. That is no stop on the way; the reason is left to the data row.
            w.evidence = E::Handshake;
            w.stop = S::None;
            w.cause.clear();
            w.text = QStringLiteral("WireGuard with %1: the handshake passed; no data was sent "
                                    "through the tunnel.")
                         .arg(e.endpoint);
        }
        ways.append(w);
    }
    return ways;
}

// An endpoint yields a handshake row and a data row even when the handshake failed, so the two ids
// share a number: wireguard_handshake_2 and wireguard_data_2 are the same endpoint. Profile errors
// are numbered on their own.
QList<Row> wireGuardRows(const WireGuardVerdict &verdict)
{
    QList<Row> rows;
    for (int i = 0; i < verdict.profileErrors.size(); ++i) {
        rows.append(Row{QStringLiteral("wireguard_profile") + suffix(i), 0,
                        QStringLiteral("WireGuard: the profile cannot be used"), ProbeCause::Error,
                        verdict.profileErrors[i]});
    }
    for (int i = 0; i < verdict.endpoints.size(); ++i) {
        const WireGuardEndpointVerdict &v = verdict.endpoints[i];
        const QString handshakeId = QStringLiteral("wireguard_handshake") + suffix(i);
        const QString dataId = QStringLiteral("wireguard_data") + suffix(i);
        // A handshake that was not measured goes to the failure branch together with one that
        // failed; cause and detail say which it was.
        if (v.handshake.value_or(false)) {
            rows.append(Row{handshakeId,
                            1,
                            QStringLiteral("WireGuard handshake with %1: answered in %2 ms")
                                .arg(v.endpoint)
                                .arg(v.handshakeMs.value_or(0)),
                            {},
                            v.cookieReply ? QStringLiteral("The server first answered with a "
                                                           "cookie reply, as a server under load "
                                                           "does.")
                                          : QString()});
        } else {
            QString detail = v.handshakeDetail;
            // Only for a measured silence. With no handshake value the timeout means that the run
            // was cut short, and hints about filters or keys would mislead.
            if (v.handshakeCause == ProbeCause::Timeout && v.handshake.has_value()) {
                // The echo result is set in open() only when the echo went to this same address,
                // so it says something about the path to this very server.
                if (v.udpEchoPassed.value_or(false))
                    detail += QStringLiteral(" UDP %1 passed the check-up's echo in this run.")
                                  .arg(v.port);
                detail += QStringLiteral(" A WireGuard server is also silent to a key it does "
                                         "not know.");
            }
            rows.append(Row{handshakeId, 0,
                            QStringLiteral("WireGuard handshake with %1: %2")
                                .arg(v.endpoint, handshakeWords(v)),
                            v.handshakeCause.isEmpty() ? ProbeCause::Error : v.handshakeCause,
                            detail.trimmed()});
        }
        const QString via =
            QStringLiteral("WireGuard data through the tunnel via %1: ").arg(v.endpoint);
        if (!v.handshake.value_or(false)) {
            // The data row takes over the handshake's cause, so that the two rows of an endpoint
            // give the same reason.
            rows.append(
                Row{dataId, 0, via + QStringLiteral("not tried, no handshake"),
                    v.handshakeCause.isEmpty() ? ProbeCause::Error : v.handshakeCause,
                    QStringLiteral("Data goes through the tunnel only after a handshake.")});
        } else if (v.dataReceived > 0) {
            // Some loss still makes this a passed row; the text gives the counts.
            rows.append(Row{dataId,
                            1,
                            via + QStringLiteral("%1 of %2 pings to %3 came back (median %4 ms)")
                                      .arg(v.dataReceived)
                                      .arg(v.dataSent)
                                      .arg(v.pingAddress, ms(v.rttMedianMs.value_or(0))),
                            {},
                            {}});
        } else if (v.dataSent > 0) {
            rows.append(Row{dataId, 0,
                            via + QStringLiteral("none of %1 pings to %2 came back")
                                      .arg(v.dataSent)
                                      .arg(v.pingAddress),
                            v.dataCause.isEmpty() ? ProbeCause::Timeout : v.dataCause,
                            v.dataDetail});
        } else {
            // dataSent is 0 after a handshake that passed; concludeData() stores its cause and
            // detail in this case too.
            rows.append(Row{dataId, 0, via + QStringLiteral("not measured"),
                            v.dataCause.isEmpty() ? ProbeCause::Error : v.dataCause, v.dataDetail});
        }
    }
    return rows;
}

// Both keys are set in either case, null when no endpoint was tried, so a reader can tell "not
// tried" from a missing finding. Profile errors are not part of the findings.
QJsonObject wireGuardFindings(const WireGuardVerdict &verdict)
{
    QJsonObject out;
    if (verdict.endpoints.isEmpty()) {
        out[QStringLiteral("wireguard")] = QJsonValue::Null;
        out[QStringLiteral("wireguard_endpoints")] = QJsonValue::Null;
        return out;
    }
    QJsonArray all;
    for (const WireGuardEndpointVerdict &v : verdict.endpoints)
        all.append(endpointFinding(v));
    // The first endpoint is given a second time by itself, for a reader that wants one result; the
    // array holds it as well.
    out[QStringLiteral("wireguard")] = all.first();
    out[QStringLiteral("wireguard_endpoints")] = all;
    return out;
}

// One line for each profile that could not be used, then one for each endpoint. The branches go
// from the best result to the least certain.
QStringList wireGuardSummary(const WireGuardVerdict &verdict)
{
    QStringList lines;
    for (const QString &error : verdict.profileErrors)
        lines.append(QStringLiteral("A WireGuard profile was not tried: %1").arg(error));
    for (const WireGuardEndpointVerdict &v : verdict.endpoints) {
        const QString &e = v.endpoint;
        if (v.handshake.value_or(false)) {
            // Compares with the pings that were sent, not with kPings: if the deadline falls after
            // 3 pings and all 3 came back, this still counts as no loss.
            if (v.dataSent > 0 && v.dataReceived == v.dataSent) {
                lines.append(QStringLiteral("WireGuard works here: the handshake with %1 passed "
                                            "and all %2 pings through the tunnel came back "
                                            "(median %3 ms).")
                                 .arg(e)
                                 .arg(v.dataSent)
                                 .arg(ms(v.rttMedianMs.value_or(0))));
            } else if (v.dataReceived > 0) {
                lines.append(QStringLiteral("WireGuard works here, with loss: the handshake with "
                                            "%1 passed and %2 of %3 pings through the tunnel came "
                                            "back.")
                                 .arg(e)
                                 .arg(v.dataReceived)
                                 .arg(v.dataSent));
            } else if (v.dataSent > 0 && v.dataCause == ProbeCause::Error) {
                // Comes before the general "nothing came back" line, because a send that this PC
                // refused says nothing about the network or the server.
                lines.append(QStringLiteral("The WireGuard handshake with %1 passed, but this PC "
                                            "did not send the data through the tunnel: %2")
                                 .arg(e, v.dataDetail));
            } else if (v.dataSent > 0) {
                lines.append(
                    QStringLiteral("The WireGuard handshake with %1 passed, but the tunnel "
                                   "carried nothing back: none of the %2 pings came "
                                   "back. This network may drop WireGuard's data, or the "
                                   "server's ping target does not answer, or its "
                                   "AllowedIPs do not match the profile's Address. A "
                                   "WireGuard client here says \"connected\" and nothing "
                                   "flows.")
                        .arg(e)
                        .arg(v.dataSent));
            } else {
                lines.append(QStringLiteral("The WireGuard handshake with %1 passed; the data "
                                            "through the tunnel was not measured (see the "
                                            "details).")
                                 .arg(e));
            }
        } else if (v.cookieReply) {
            // Must come before the test for a missing value: concludeHandshake() clears the
            // handshake value after a cookie reply, and the answer that did come would then be
            // reported as "not measured".
            lines.append(QStringLiteral("The WireGuard server at %1 answered, but it is under load "
                                        "and did not finish the handshake: WireGuard reaches it; "
                                        "try again later to be sure.")
                             .arg(e));
        } else if (!v.handshake.has_value()) {
            // Local errors, failed lookups and runs that were cut short end here; handshakeWords()
            // supplies the reason.
            lines.append(QStringLiteral("The WireGuard handshake with %1 was not measured: %2.")
                             .arg(e, handshakeWords(v)));
        } else if (v.handshakeCause == ProbeCause::Timeout) {
            // Silence alone does not tell a filter from an unknown key. An echo that passed on the
            // same address and port makes a filter more likely, so the two cases are worded
            // differently.
            if (v.udpEchoPassed.value_or(false)) {
                lines.append(QStringLiteral("The WireGuard handshake with %1 got no answer, "
                                            "although UDP %2 passed the check-up's echo in this "
                                            "run: this network may filter WireGuard's handshake. "
                                            "A server that does not know the profile's key is "
                                            "silent as well.")
                                 .arg(e)
                                 .arg(v.port));
            } else {
                lines.append(QStringLiteral("The WireGuard server at %1 did not answer the "
                                            "handshake. A WireGuard server is also silent to a "
                                            "key it does not know: if the profile is old, get a "
                                            "new one from the provider.")
                                 .arg(e));
            }
        } else {
            lines.append(QStringLiteral("The WireGuard handshake with %1 failed: %2.")
                             .arg(e, handshakeWords(v)));
        }
    }
    return lines;
}

// The file named in the settings comes first, then the profiles recognised as WireGuard. A file
// already in the list is skipped, so that it is not probed twice.
QStringList wireGuardProfiles(const Context &context)
{
    QStringList files;
    if (const QString &config = context.settings.wireguardConfig; !config.isEmpty())
        files.append(besideProgram(config, context.programDir));
    for (const QString &file : context.settings.profiles) {
        if (Profile::kindOfFile(file, nullptr) == Profile::Kind::WireGuard && !files.contains(file))
            files.append(file);
    }
    return files;
}

// --- the probe ---------------------------------------------------------------

WireGuardProbe::WireGuardProbe(const Context &context, QObject *parent)
    : Probe(context, parent), m_deadline(new QTimer(this))
{
    // Only set up here. start() starts it, so reading the profiles does not use up any of the
    // kWaitMs.
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, &WireGuardProbe::deadline);
}

// The probe can be destroyed while attempts still run: release() aborts their lookups and wipes
// keys, and does no harm when conclude() has already called it.
WireGuardProbe::~WireGuardProbe()
{
    release();
}

// Adds one attempt for each peer that has an endpoint. A file that cannot be read becomes an entry
// in m_profileErrors, and the other profiles are still tried.
void WireGuardProbe::addProfile(const QString &fileName)
{
    WireGuardProfile profile;
    QString error;
    if (!readWireGuardFile(fileName, &profile, &error)) {
        m_profileErrors.append(error);
        return;
    }
    const Settings &s = context().settings;
    // The first IPv4 Address of the profile, as the source of the pings. With none it stays 0: the
    // handshake is still tested, and handshakeDone() then ends the data part with a reason.
    quint32 source = 0;
    for (const Profile::Subnet &a : std::as_const(profile.addresses)) {
        if (a.first.protocol() == QAbstractSocket::IPv4Protocol) {
            source = a.first.toIPv4Address();
            break;
        }
    }
    QHostAddress configured;
    // Only an IPv4 address in plain form counts. Anything else, a host name or an IPv6 address
    // included, gives 0 and leaves the choice to the profile.
    const quint32 fromSettings = configured.setAddress(s.wireguardPing) &&
                                         configured.protocol() == QAbstractSocket::IPv4Protocol
                                     ? configured.toIPv4Address()
                                     : 0;
    for (const WireGuardPeer &peer : std::as_const(profile.peers)) {
        // A peer without an endpoint waits to be contacted, so there is nowhere to send an
        // initiation.
        if (peer.endpointHost.isEmpty())
            continue;
        auto a = std::make_unique<Attempt>();
        a->keys.ownPrivate = profile.privateKey;
        if (!publicKeyOf(a->keys.ownPrivate, &a->keys.ownPublic)) {
            m_profileErrors.append(QStringLiteral("The WireGuard profile %1 cannot be used: its "
                                                  "PrivateKey is not an X25519 key.")
                                       .arg(QFileInfo(fileName).fileName()));
            // Returns instead of going on to the next peer: the private key belongs to the whole
            // profile, so the other peers would fail alike and repeat the error.
            return;
        }
        a->keys.peerPublic = peer.publicKey;
        a->keys.preshared = peer.preshared;
        a->host = peer.endpointHost;
        a->v.port = peer.endpointPort;
        a->v.endpoint = endpointText(peer.endpointHost, peer.endpointPort);
        a->source = source;
        const quint32 dns = firstIPv4(profile.dns).toIPv4Address();
        a->destination = fromSettings ? fromSettings : dns ? dns : allowedHost(peer.allowedIps);
        if (a->destination)
            a->v.pingAddress = QHostAddress(a->destination).toString();
        // Held by pointer, so an Attempt keeps its address when the vector grows. The callbacks
        // set up in start() and open() keep that address.
        m_attempts.push_back(std::move(a));
    }
}

// Reads the profiles and sets all attempts going at once; after that the event loop drives them.
// Attempts later in the loop are not done yet, so one that fails at once cannot end the probe
// early.
void WireGuardProbe::start()
{
    for (const QString &file : wireGuardProfiles(context()))
        addProfile(file);
    // No usable peer: the probe ends here, and conclude() still reports the profile errors.
    if (m_attempts.empty()) {
        conclude();
        finish();
        return;
    }
    // Sent::at, sentAt and the elapsed times in error texts are read from this clock, so it must
    // run before the first open().
    m_clock.start();
    m_deadline->start();
    for (auto &ap : m_attempts) {
        Attempt *a = ap.get();
        a->resend = new QTimer(this);
        a->resend->setSingleShot(true);
        a->resend->setInterval(kResendMs);
        connect(a->resend, &QTimer::timeout, this, [this, a] {
            // A size of 1 means that nothing followed the first initiation. After a retry with a
            // cookie the size is 2, and a resend without the cookie would be of no use to a server
            // under load.
            if (!a->haveSession && a->initiations.size() == 1)
                sendInitiation(*a);
        });
        a->giveUp = new QTimer(this);
        a->giveUp->setSingleShot(true);
        a->giveUp->setInterval(kHandshakeMs);
        // Ends the handshake when kHandshakeMs are over. The reasons are tried from the most to
        // the least telling: an earlier answer, a cookie reply, a message that was not valid, and
        // last plain silence.
        connect(a->giveUp, &QTimer::timeout, this, [this, a] {
            if (a->haveSession)
                return;
            // Only an earlier initiation was answered (a slow path): its
            // session stands if the later one never reached the server.
            if (a->earlierIndex >= 0) {
                // handshakeDone() starts pinging at once and seals with a->session, so the kept
                // session has to be in place before the call.
                a->session = a->earlierSession;
                handshakeDone(*a, a->earlierIndex);
                return;
            }
            // Error code 0 stands for no socket error: the wait just ran out. The two cases below
            // replace this cause when something did come back.
            ProbeCause::Cause c =
                ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, kHandshakeMs);
            if (a->v.cookieReply) {
                c = {ProbeCause::NoReply,
                     QStringLiteral("The server answered our initiation with a cookie reply, as "
                                    "a server under load does, but did not finish the "
                                    "handshake within %1 ms.")
                         .arg(kHandshakeMs)};
            } else if (!a->badReason.isEmpty()) {
                c = {ProbeCause::BadAnswer,
                     QStringLiteral("No valid answer within %1 ms; the server sent %2.")
                         .arg(kHandshakeMs)
                         .arg(a->badReason)};
            }
            concludeHandshake(*a, c.key, c.detail);
        });
        a->pinger = new QTimer(this);
        a->pinger->setInterval(kPingIntervalMs);
        connect(a->pinger, &QTimer::timeout, this, [this, a] { sendPing(*a); });
        a->replyWait = new QTimer(this);
        a->replyWait->setSingleShot(true);
        a->replyWait->setInterval(kReplyWaitMs);
        // Also runs when only part of the pings came back. With 3 of 5 returned the cause is
        // stored as Timeout, but rows and summary look at dataReceived first and report loss, not
        // silence.
        connect(a->replyWait, &QTimer::timeout, this, [this, a] {
            concludeData(*a, ProbeCause::Timeout,
                         QStringLiteral("No ping came back through the tunnel within %1 ms of "
                                        "the last one, after a handshake that passed. If %2 does "
                                        "not answer pings inside the tunnel, name an address "
                                        "that does in wireguard_ping.")
                             .arg(kReplyWaitMs)
                             .arg(a->v.pingAddress));
        });

        // An address is spoken to in its own family; a name by its IPv4
        // address where it has one (the family the check-up speaks), else
        // by its IPv6 one.
        if (QHostAddress literal; literal.setAddress(a->host)) {
            // Written back through QHostAddress, so that the text has one form; open() compares it
            // with the echo's address as text.
            a->v.address = literal.toString();
            open(*a);
            continue;
        }
        // With this object as the context, the callback runs in its thread and is dropped if the
        // probe is destroyed first.
        a->lookupId = QHostInfo::lookupHost(a->host, this, [this, a](const QHostInfo &info) {
            a->lookupId = -1;
            if (a->done)
                return;
            // The loop below takes the first IPv6 address, and only while no IPv4 one was found;
            // once address is set, later entries are passed over.
            QHostAddress address = firstIPv4(info.addresses());
            for (const QHostAddress &other : info.addresses()) {
                if (address.isNull() && other.protocol() == QAbstractSocket::IPv6Protocol)
                    address = other;
            }
            if (address.isNull()) {
                // Not "no such name": the name server failed or did not
                // answer in time.
                a->v.lookupUnanswered =
                    info.error() != QHostInfo::NoError && info.error() != QHostInfo::HostNotFound;
                concludeHandshake(*a, ProbeCause::Lookup,
                                  info.error() == QHostInfo::NoError
                                      ? QStringLiteral("%1 has no address.").arg(a->host)
                                      : QStringLiteral("%1 does not resolve: %2.")
                                            .arg(a->host, info.errorString()));
                return;
            }
            a->v.address = address.toString();
            open(*a);
        });
    }
    // Covers attempts that all ended inside the loop. If the last of them has already finished the
    // probe, checkDone() sees that and returns.
    checkDone();
}

// Needs a.v.address to hold a literal address, from the profile or from the lookup. Opens the
// socket, connects its signals, then starts the timers and sends the first initiation.
void WireGuardProbe::open(Attempt &a)
{
    // The check-up's echo speaks for this port only where it went to this
    // very endpoint.
    if (const EchoOutcome *echo = context().echo(QStringLiteral("udp"), a.v.port);
        echo && echo->address == a.v.address)
        a.v.udpEchoPassed = echo->passed;
    a.udp = new UdpSocket(this);
    int error = 0;
    if (!a.udp->open(context().reach(QHostAddress(a.v.address)), a.v.port,
                     UdpSocket::Fragments::SystemDefault, &error)) {
        // Ends as Error, which leaves the handshake unmeasured: a socket that this PC could not
        // open tells nothing about the server.
        concludeHandshake(a, ProbeCause::Error,
                          QStringLiteral("The UDP socket could not be opened: %1 (%2).")
                              .arg(SocketError::text(error))
                              .arg(error));
        return;
    }
    Attempt *ap = &a;
    connect(a.udp, &UdpSocket::datagramReceived, this,
            [this, ap](const QByteArray &datagram) { received(*ap, datagram); });
    connect(a.udp, &UdpSocket::errorReceived, this, [this, ap](int code) {
        // After the handshake the tunnel's own pings tell; an ICMP error
        // then is left to them.
        if (ap->done || ap->haveSession)
            return;
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                code, int(m_clock.elapsed()));
        concludeHandshake(*ap, c.key, c.detail);
    });
    // Both timers start before the send, because sendInitiation() can fail at once and end the
    // whole probe. release() then stops them; started after it, they would go on running.
    a.giveUp->start();
    a.resend->start();
    sendInitiation(a);
}

// Used for the first try, the resend and the retry with a cookie. Each call makes a new ephemeral
// key, index and stamp, and adds its state to a.initiations, so that received() can match an
// answer to any of them.
void WireGuardProbe::sendInitiation(Attempt &a, const QByteArray &cookie)
{
    if (a.done || !a.udp)
        return;
    Attempt::Sent sent;
    Key ephemeral;
    quint32 index = 0;
    // 0 is left out because it is the default of Header::receiver: a message type that carries no
    // receiver must not look like an answer to us.
    while (index == 0)
        index = QRandomGenerator::system()->generate();
    QByteArray message;
    // RAND_bytes returns 1 on success only. Otherwise the message stays empty and the attempt ends
    // below, so no initiation goes out with a key that was not drawn at random.
    if (RAND_bytes(ephemeral.data(), kKeySize) == 1) {
        const qint64 stamp =
            initiationTimeMs(QDateTime::currentMSecsSinceEpoch(), context().clockOffsetMs);
        message = buildInitiation(a.keys, index, ephemeral, tai64n(stamp), &sent.state, cookie);
    }
    if (message.isEmpty()) {
        concludeHandshake(a, ProbeCause::Error,
                          QStringLiteral("The handshake initiation could not be built: the "
                                         "profile's keys are not usable."));
        return;
    }
    // The state is stored before the send, with the time taken just ahead of it, so the measured
    // handshake time leaves out the building of the message.
    sent.at = m_clock.elapsed();
    a.initiations.push_back(sent);
    // Overwritten by each initiation; waysOf() hands the last one on as the trace packet when the
    // handshake got no answer.
    a.v.lastInitiation = message;
    // send() gives 0 on success, else an error code. A send that fails ends the attempt at once
    // instead of waiting for giveUp.
    if (const int error = a.udp->send(message)) {
        const ProbeCause::Cause c = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                                error, int(m_clock.elapsed()));
        concludeHandshake(a, c.key, c.detail);
    }
}

// Handles what the socket receives, in two phases: until there is a session it looks for the
// answer to one of our initiations, after that only for echo replies inside the tunnel.
void WireGuardProbe::received(Attempt &a, const QByteArray &datagram)
{
    if (a.done)
        return;
    Header header;
    QString reason;
    if (!readHeader(datagram, &header, &reason)) {
        // A bad message does not end the attempt: a valid answer may still follow. The reason is
        // used only if giveUp runs out.
        a.badReason = reason;
        return;
    }
    if (!a.haveSession) {
        for (int i = 0; i < int(a.initiations.size()); ++i) {
            const Handshake &state = a.initiations[size_t(i)].state;
            // The receiver index is the one we chose for that initiation, so it tells which of
            // them the server is answering.
            if (header.receiver != state.senderIndex)
                continue;
            if (header.type == Response) {
                Session session;
                if (!consumeResponse(a.keys, state, datagram, &session, &reason)) {
                    a.badReason = reason;
                    return;
                }
                // Only the answer to the newest initiation is used at once. handshakeDone() clears
                // a.initiations and with it the element that state refers to, so state must not be
                // read after the call.
                if (i == int(a.initiations.size()) - 1) {
                    a.session = session;
                    handshakeDone(a, i);
                } else if (a.earlierIndex < 0) {
                    // Kept for giveUp. Example: two initiations are out and the answer to index 0
                    // comes first; it is stored here, and the answer to index 1 still wins if it
                    // arrives in time.
                    a.earlierIndex = i;
                    a.earlierSession = session;
                }
                return;
            }
            if (header.type == CookieReply) {
                QByteArray cookie;
                if (!consumeCookieReply(a.keys.peerPublic, state, datagram, &cookie, &reason)) {
                    a.badReason = reason;
                    return;
                }
                // The server answered: under load it takes only an initiation
                // that carries its cookie. One more try with it.
                a.v.cookieReply = true;
                // One retry only. A further cookie reply changes nothing, and giveUp then ends the
                // attempt.
                if (!a.cookieRetried) {
                    a.cookieRetried = true;
                    // Adds to a.initiations, which may move its elements: state and the loop must
                    // not be used after this, hence the return below.
                    sendInitiation(a, cookie);
                }
                return;
            }
        }
        // Reached when no index matched, or when the matching message was neither a response nor a
        // cookie reply.
        a.badReason = QStringLiteral("a WireGuard message of type %1 that answers none of our "
                                     "initiations")
                          .arg(int(header.type));
        return;
    }
    QByteArray packet;
    Ping ping;
    // Whatever is not a ping packet under our session keys is dropped without a note, keepalives
    // included: with a session in place badReason is no longer read.
    if (header.type != Transport ||
        !openTransport(a.session, datagram, &packet, nullptr, &reason) || packet.isEmpty() ||
        !parsePing(packet, &ping, &reason))
        return;
    const int seq = ping.sequence;
    // The identifier and both addresses must be those of our own pings, now swapped. The range
    // check has to precede answered[seq - 1], and the last test drops duplicates, so dataReceived
    // cannot pass dataSent.
    if (!ping.reply || ping.identifier != a.identifier || ping.source != a.destination ||
        ping.destination != a.source || seq < 1 || seq > a.sentAt.size() || a.answered[seq - 1])
        return;
    a.answered[seq - 1] = true;
    // Both times are microseconds turned into milliseconds: sent at 1500250 and back at 1523750
    // gives 1523.75 - 1500.25 = 23.5 ms.
    a.rtts.append(double(m_clock.nsecsElapsed() / 1000) / 1000.0 -
                  double(a.sentAt[seq - 1]) / 1000.0);
    ++a.v.dataReceived;
    // With all pings back there is nothing to wait for. Received equals sent, so concludeData()
    // stores no cause.
    if (a.v.dataReceived == kPings)
        concludeData(a);
}

// Moves the attempt from handshake to pings. a.session must be set by the caller, and index names
// the initiation that was answered.
void WireGuardProbe::handshakeDone(Attempt &a, int index)
{
    a.haveSession = true;
    a.v.handshake = true;
    // Has to be read before a.initiations is cleared below. After a resend this counts from the
    // initiation that was answered, not from the first one.
    a.v.handshakeMs = int(m_clock.elapsed() - a.initiations[size_t(index)].at);
    a.v.handshakeCause.clear();
    a.v.handshakeDetail.clear();
    a.resend->stop();
    a.giveUp->stop();
    // The handshake states hold ephemeral keys: not needed any more.
    a.initiations.clear();
    // The handshake result stands. Only the data part ends here, as Error with dataSent at 0,
    // which the renderings show as not measured.
    if (!a.source || !a.destination) {
        concludeData(a, ProbeCause::Error,
                     !a.source ? QStringLiteral("The profile gives no IPv4 Address for this end "
                                                "of the tunnel.")
                               : QStringLiteral("No address inside the tunnel to ping: the "
                                                "profile has no DNS address and its AllowedIPs "
                                                "name no host; set wireguard_ping."));
        return;
    }
    // The upper bound is exclusive, so this gives 1 to 65535 and fits the 16-bit field.
    a.identifier = quint16(QRandomGenerator::system()->bounded(1, 65536));
    sendPing(a);
    a.pinger->start();
}

// Sends the next ping, numbered from 1, and gives up on nothing but a local refusal.
// handshakeDone() sends the first at once and the pinger timer the others, up to kPings.
void WireGuardProbe::sendPing(Attempt &a)
{
    if (a.done || !a.udp || a.v.dataSent >= kPings)
        return;
    Ping ping;
    ping.source = a.source;
    ping.destination = a.destination;
    ping.identifier = a.identifier;
    ping.sequence = quint16(a.v.dataSent + 1);
    ping.payload = QByteArray("vpncheckup tunnel ping ") + QByteArray::number(ping.sequence);
    // Sealing moves the session's counter on, so each ping goes out under its own counter. The
    // time is taken after it, to keep the encryption out of the round trip.
    const QByteArray message = sealTransport(a.session, buildPing(ping));
    a.sentAt.append(m_clock.nsecsElapsed() / 1000);
    a.answered.append(false);
    // Counted before the send on purpose of the renderings, which read dataSent above 0 with the
    // cause Error as data that this PC refused to send.
    ++a.v.dataSent;
    if (const int error = message.isEmpty() ? 0 : a.udp->send(message)) {
        const ProbeCause::Cause c =
            ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, error, 0);
        if (c.key == ProbeCause::Error) {
            // This PC refused to send it (its own filter): not the network's.
            a.pinger->stop();
            concludeData(a, c.key, c.detail);
            return;
        }
        // Any other error: counted as sent and lost, as a client sees it.
    }
    if (a.v.dataSent == kPings) {
        a.pinger->stop();
        // The wait starts with the last ping, so each ping has at least kReplyWaitMs to come back
        // unless the deadline falls first.
        a.replyWait->start();
    }
}

// Ends an attempt that has no session. The first call wins; later ones return at once, so a late
// timer or socket error cannot change the verdict.
void WireGuardProbe::concludeHandshake(Attempt &a, const QString &cause, const QString &detail)
{
    if (a.done)
        return;
    // Silence or a refusal is a handshake that failed; a local problem or a
    // name that did not resolve is one that was never tried.
    if (cause == ProbeCause::Error || cause == ProbeCause::Lookup)
        a.v.handshake.reset();
    else
        a.v.handshake = false;
    // A cookie reply proves an answer, but not what the server made of our
    // key: the handshake stays unmeasured.
    if (a.v.cookieReply)
        a.v.handshake.reset();
    a.v.handshakeCause = cause;
    a.v.handshakeDetail = detail;
    // Must be set before checkDone(), which ends the probe only when it finds the flag on all
    // attempts.
    a.done = true;
    checkDone();
}

void WireGuardProbe::concludeData(Attempt &a, const QString &cause, const QString &detail)
{
    if (a.done)
        return;
    // The cause is stored only when something is missing. If the deadline finds 3 sent and 3
    // received, the verdict carries no cause and reads as a full success.
    if (a.v.dataReceived < a.v.dataSent || a.v.dataSent == 0) {
        a.v.dataCause = cause;
        a.v.dataDetail = detail;
    }
    a.done = true;
    checkDone();
}

// Ends what is still open when kWaitMs are over, according to how far the attempt got: in the
// lookup, in the tunnel, or waiting for the handshake. The last conclude call in the loop also
// finishes the probe.
void WireGuardProbe::deadline()
{
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        if (a.done)
            continue;
        // Tested first, because an attempt still in its lookup has no socket and would otherwise
        // be reported as a silent server.
        if (a.lookupId >= 0) {
            // The name server never answered: nothing was sent, so
            // nothing about the handshake is known.
            QHostInfo::abortHostLookup(a.lookupId);
            a.lookupId = -1;
            a.v.lookupUnanswered = true;
            concludeHandshake(a, ProbeCause::Lookup,
                              QStringLiteral("The lookup of %1 got no answer within %2 s: "
                                             "nothing was sent.")
                                  .arg(a.host)
                                  .arg(kWaitMs / 1000.0));
        } else if (a.haveSession) {
            concludeData(a, ProbeCause::Timeout,
                         QStringLiteral("The probe's %1 s ran out before every ping was sent "
                                        "and answered.")
                             .arg(kWaitMs / 1000.0));
        } else {
            // Unlike abandon(), this counts as a measured silence: the probe had its full time, so
            // the handshake becomes false unless a cookie reply came.
            const ProbeCause::Cause c =
                ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply, 0, kWaitMs);
            concludeHandshake(a, c.key, c.detail);
        }
    }
}

// Called after each attempt that ends; concludes once all are done. The isFinished() test keeps
// the results from being published a second time.
void WireGuardProbe::checkDone()
{
    if (isFinished())
        return;
    for (const auto &a : m_attempts) {
        if (!a->done)
            return;
    }
    conclude();
    finish();
}

// Ends the probe from outside with what it has so far. It sets the flags itself instead of calling
// concludeHandshake(), which would turn a handshake cut short into a failed one. Attempts that are
// already done keep their verdict.
void WireGuardProbe::abandon(const QString &cause)
{
    const QString detail =
        cause == ProbeCause::Cancelled
            ? QStringLiteral("The check was cancelled before this was measured in full.")
            : QStringLiteral("The deep check ran out of time before this was measured in full.");
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        if (a.done)
            continue;
        a.done = true;
        if (a.haveSession) {
            // The same rule as in concludeData(): a cause is stored only when pings are missing or
            // none was sent.
            if (a.v.dataReceived < a.v.dataSent || a.v.dataSent == 0) {
                a.v.dataCause = cause;
                a.v.dataDetail = detail;
            }
        } else {
            a.v.handshake.reset();
            a.v.handshakeCause = cause;
            a.v.handshakeDetail = detail;
        }
    }
    conclude();
}

// Turns the attempts into the verdict and publishes it in its four forms. By now the attempts must
// be done, since release() takes their sockets and keys.
void WireGuardProbe::conclude()
{
    release();
    m_verdict = {};
    m_verdict.profileErrors = m_profileErrors;
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        if (!a.rtts.isEmpty()) {
            // Sorts a copy, which leaves a.rtts in the order of arrival.
            QList<double> sorted = a.rtts;
            std::sort(sorted.begin(), sorted.end());
            const qsizetype n = sorted.size();
            // The middle value, or the mean of the two middle ones: 10, 12, 14 and 30 give 13. One
            // slow ping hardly moves it.
            a.v.rttMedianMs = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        }
        m_verdict.endpoints.append(a.v);
    }
    for (const Row &row : wireGuardRows(m_verdict))
        addRow(row);
    const QJsonObject findings = wireGuardFindings(m_verdict);
    for (auto it = findings.begin(); it != findings.end(); ++it)
        setFinding(it.key(), it.value());
    Rendering r;
    r.summary = wireGuardSummary(m_verdict);
    r.ways = waysOf(m_verdict);
    publish(r);
}

// Can run more than once and at any stage: stopping a stopped timer does nothing, a finished
// lookup is -1, and the socket pointer is null after the first call. Timers are null when start()
// did not get to the attempt.
void WireGuardProbe::release()
{
    m_deadline->stop();
    for (auto &ap : m_attempts) {
        Attempt &a = *ap;
        if (a.lookupId >= 0) {
            QHostInfo::abortHostLookup(a.lookupId);
            a.lookupId = -1;
        }
        for (QTimer *t : {a.resend, a.giveUp, a.pinger, a.replyWait}) {
            if (t)
                t->stop();
        }
        if (a.udp) {
            a.udp->close();
            // Not deleted directly: conclude() can run inside a signal of this same socket, which
            // must live until that call has returned.
            a.udp->deleteLater();
            a.udp = nullptr;
        }
        // The keys go as soon as the tunnel does.
        a.keys.ownPrivate.wipe();
        a.keys.preshared.wipe();
        a.session.sendKey.wipe();
        a.session.receiveKey.wipe();
        // Drops the handshake states, with their ephemeral keys, of attempts that got no session;
        // handshakeDone() has cleared the others.
        a.initiations.clear();
    }
}

} // namespace Deep::WireGuard
