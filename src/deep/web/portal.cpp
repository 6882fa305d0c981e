/*
 * Finds out whether something between this PC and the check-up server answers web requests or name
 * lookups in its stead. PortalProbe sends one HTTP request with a random challenge while it looks
 * up two made-up names, and its callbacks collect the raw facts in m_m. When the socket is gone
 * and both lookups have ended, or the deadline fires, conclude() closes everything down and
 * report() passes m_m through judgePortal(), which weighs the facts, and renderPortal(), which
 * puts the verdict into findings, rows and advice. Both of those work on values alone, without
 * touching the network.
 */
#include "deep/web/portal.h"

#include <utility>

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include "components/ipaddrmon.h"
#include "components/probeanswer.h"
#include "components/socketerror.h"
#include "deep/streamsocket.h"

namespace Deep::Web {

namespace {

// The redirects a browser follows by itself; 300 and 304 are left out. judgePortal() also asks for
// a Location before it treats one as a sign-in page.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Unknown yields a null string, which renderPortal() hands to textOrNull(). The switch has no
// default, so a compiler can warn when a state is added without a key.
QString stateKey(PortalVerdict::State state)
{
    switch (state) {
    case PortalVerdict::State::None:
        return QStringLiteral("none");
    case PortalVerdict::State::Portal:
        return QStringLiteral("portal");
    case PortalVerdict::State::Proxy:
        return QStringLiteral("proxy");
    case PortalVerdict::State::Other:
        return QStringLiteral("other");
    case PortalVerdict::State::Blocked:
        return QStringLiteral("blocked");
    case PortalVerdict::State::Unknown:
        break;
    }
    return {};
}

} // namespace

// Weighs the measurement in a fixed order, and each branch relies on the ones before it having
// been ruled out: no connection, no bytes, no readable HTTP header, our responder's answer, the
// user's proxy refusing, some other error, and last a portal. Moving a branch up would judge a
// status that was never read. Branches that set only a cause leave the state as it was
// constructed. The DNS fields are filled first and stand whatever the HTTP part gives.
PortalVerdict judgePortal(const PortalMeasurement &m)
{
    using State = PortalVerdict::State;
    PortalVerdict v;
    v.target = m.target;
    v.hostName = m.hostName;
    v.hostAddress = m.hostAddress;
    v.proxy = m.proxy;
    v.localAddresses = m.localAddresses;
    v.wildcardName = m.wildcardName;
    v.wildcardError = m.wildcardError;
    // Only a definite answer sets v.wildcard. A lookup that failed or did not end leaves it unset,
    // which renderPortal() shows as not measured and not as a good result.
    if (m.wildcard == PortalMeasurement::Lookup::NotFound) {
        v.wildcard = false;
    } else if (m.wildcard == PortalMeasurement::Lookup::Found) {
        v.wildcard = true;
        v.wildcardAddresses = m.wildcardAddresses;
        // Only the control tells a wildcard in the domain's own zone from
        // a name server that answers every name.
        v.controlName = m.controlName;
        // When the control lookup failed or did not end, v.rewrites stays unset: the wildcard is
        // then known but not who makes it.
        if (m.control == PortalMeasurement::Lookup::Found) {
            v.rewrites = true;
            v.controlAddresses = m.controlAddresses;
        } else if (m.control == PortalMeasurement::Lookup::NotFound) {
            v.rewrites = false;
        }
    }

    // Without an address for the server no request went out, so there is nothing to judge below;
    // the DNS findings above are still returned.
    if (!m.lookupError.isEmpty()) {
        v.cause = {ProbeCause::Lookup, m.lookupError};
        return v;
    }
    // Zero stands for no HTTP status; renderPortal() writes it as null.
    v.status = m.isHttp ? m.status : 0;
    v.capped = m.bodyCapped;
    v.proxyHeader = QString::fromLatin1(m.proxyHeader);
    // True when the probe was given up before the whole header came, so that what is missing
    // proves nothing about the network. With a complete header the answer can be judged even
    // though the probe was given up.
    const bool pending = !m.abandoned.isEmpty() && !m.headerComplete;

    if (pending && m.received == 0 && m.connected) {
        v.cause = {m.abandoned, abandonedDetail(m.abandoned)};
    } else if (!m.connected) {
        // Given up while the connection was still being made and no error was seen: that is the
        // cause, and the port is not called blocked. A socket error or the deadline does count as
        // Blocked.
        if (!m.abandoned.isEmpty() && m.socketError == 0) {
            v.cause = {m.abandoned, abandonedDetail(m.abandoned)};
        } else {
            v.state = State::Blocked;
            v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::StreamConnect, m.socketError,
                                                  PortalProbe::kWaitMs);
        }
    } else if (m.received == 0) {
        // The connection opened but not one byte came back. The stage and peerClosed go along so
        // that the cause can differ from that of a failed connection.
        v.state = State::Blocked;
        v.cause = ProbeCause::fromSocketError(ProbeCause::Stage::StreamReply, m.socketError,
                                              PortalProbe::kWaitMs, m.peerClosed);
    } else if (!m.isHttp || !m.headerComplete) {
        // Something answered, but not with an HTTP header we could read.
        v.cause = {pending ? m.abandoned : ProbeCause::BadAnswer,
                   m.isHttp ? QStringLiteral("An HTTP answer began (status %1) but its header did "
                                             "not end within the limits.")
                                  .arg(m.status)
                            : QStringLiteral("%1 bytes came that are not an HTTP answer: something "
                                             "other than a web server answers on this port.")
                                  .arg(m.received)};
    } else if (const std::string expected = ProbeAnswer::response(m.challenge.toStdString());
               !m.challenge.isEmpty() && !expected.empty() &&
               m.responseHeader == QByteArray::fromStdString(expected)) {
        // Our responder answered this very request; whether it came intact.
        const QJsonObject body = QJsonDocument::fromJson(m.body).object();
        // A body that is not JSON gives an empty object, and a missing or wrongly typed value
        // reads as an empty string or 0. No separate parse check is needed, since such a body
        // fails the test for intact below.
        const QString address = body.value(QStringLiteral("address")).toString();
        const int port = body.value(QStringLiteral("port")).toInt();
        // The matching header shows that the responder saw this challenge; these tests show
        // whether the rest survived the way. Status 200 with the right header but the body swapped
        // for a page has no address, so intact is false and the state becomes Proxy.
        const bool intact = m.status == 200 && m.bodyComplete && !address.isEmpty() && port > 0;
        // A proxy that hides itself shows in the check-up's own echo on this
        // port: an HTTP answer where the echo belonged.
        v.viaHidden =
            m.proxyHeader.isEmpty() && m.proxy.isEmpty() && m.echoReply.startsWith("HTTP/");
        // The address is the responder's own view only in an answer that
        // came intact; a proxy's connection is the proxy's, not a NAT's.
        if (intact) {
            v.publicAddress = address;
            v.publicPort = port;
            if (m.proxyHeader.isEmpty() && !v.viaHidden && !m.localAddress.isEmpty()) {
                // v.nat is set only here, for a direct connection with no sign of a proxy.
                // Elsewhere it stays unset, which means unknown and not "no NAT". start() leaves
                // m.localAddress empty when the user's proxy is in use.
                v.localAddress = m.localAddress;
                v.nat = m.localAddress != address;
            }
        }
        // True even for an altered answer: the responder was reached, whatever happened to its
        // reply on the way back.
        v.serverAnswers = true;
        if (intact && m.proxyHeader.isEmpty() && !v.viaHidden) {
            v.state = State::None;
        } else {
            v.state = State::Proxy;
            // The causes are tried from the plainest sign down: a proxy that names itself, then an
            // altered answer. The last text is reached only when neither holds, so v.viaHidden
            // must be what brought us into this branch.
            v.cause = {ProbeCause::BadAnswer,
                       !m.proxyHeader.isEmpty()
                           ? QStringLiteral("The check-up server's answer came through a proxy "
                                            "(it added \"%1\").")
                                 .arg(v.proxyHeader)
                       : !intact ? QStringLiteral("The check-up server's answer came back altered "
                                                  "(status %1): something on the way rewrites web "
                                                  "traffic.")
                                       .arg(m.status)
                                 : QStringLiteral("The check-up server's answer came intact, but "
                                                  "the check-up's echo on TCP port 80 got an HTTP "
                                                  "answer (\"%1\"): a proxy on the way that does "
                                                  "not name itself handles this port.")
                                       .arg(QString::fromLatin1(m.echoReply.left(80)))};
        }
    } else if (!m.proxy.isEmpty() && m.status >= 400 && m.status != 511) {
        // The proxy the check-up uses said no (a login it asks for, a server
        // it could not reach): that proves nothing about a portal.
        v.cause = {ProbeCause::ProxyStatus,
                   QStringLiteral("The proxy %1 answered HTTP %2%3.")
                       .arg(m.proxy)
                       .arg(m.status)
                       .arg(m.status == 407 ? QStringLiteral(": it asks for a login, which the web "
                                                             "check does not give")
                                            : QString())};
    } else if (!(isRedirect(m.status) && !m.location.isEmpty()) && m.status != 511 &&
               (m.status < 200 || m.status > 299)) {
        // Not a sign-in page: a redirect, a 511 or a page of its own would
        // be. An error from something else that answers this port.
        v.state = State::Other;
        // On a direct connection a wrong answer means that something else sits at the server's
        // address. Through the user's proxy the answer may be the proxy's own, so the question
        // stays open.
        v.serverAnswers = m.proxy.isEmpty() ? std::optional<bool>(false) : std::nullopt;
        v.cause = {ProbeCause::BadAnswer,
                   QStringLiteral("HTTP status %1 came without the check-up server's answer to "
                                  "the challenge: something other than the check-up server "
                                  "answers this port, and it is not a sign-in page.")
                       .arg(m.status)};
    } else {
        // What is left here is a redirect with a Location, a 511, or a 2xx page without the
        // responder's header. A 302 with a Location is a portal, and so is a 200 with a page of
        // its own; a 302 without a Location went to Other above.
        v.state = State::Portal;
        v.serverAnswers = m.proxy.isEmpty() ? std::optional<bool>(false) : std::nullopt;
        // A Location on a status that is no redirect is ignored, since a browser would not go
        // there and the user must not be sent to it.
        if (isRedirect(m.status) && !m.location.isEmpty())
            v.location = QString::fromLatin1(m.location);
        QString detail =
            QStringLiteral("HTTP status %1 came without the check-up server's answer to the "
                           "challenge")
                .arg(m.status);
        if (!v.location.isEmpty())
            detail += QStringLiteral(", sending the browser to %1").arg(v.location);
        detail += QLatin1Char('.');
        if (m.bodyCapped) {
            detail += QStringLiteral(" Its page went on past %1 KiB; reading stopped there.")
                          .arg(HttpReply::kMaxBodyBytes / 1024);
        }
        v.cause = {ProbeCause::BadAnswer, detail};
    }
    return v;
}

// Turns the verdict into findings for the JSON, flags for the path, rows and advice. There is
// exactly one "portal" row, a "public_address" row when the address is known, and a "dns" row when
// a made-up name was formed. The number in a row is 1 for a good result and 0 for everything else,
// "not measured" included; the cause key tells those apart.
Rendering renderPortal(const PortalVerdict &v)
{
    using State = PortalVerdict::State;
    Rendering r;
    QJsonObject portal{{QStringLiteral("state"), textOrNull(stateKey(v.state))},
                       {QStringLiteral("status"),
                        v.status > 0 ? QJsonValue(v.status) : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("location"), textOrNull(v.location)}};
    r.findings[QStringLiteral("portal")] = portal;
    r.path.portal = v.state == State::Portal;
    // v.rewrites is optional, and an unset one equals neither true nor false, so "unknown" does
    // not set the flag. A name server that invents answers without a portal does not set it
    // either; that shows in the "dns" row.
    r.path.portalDns = r.path.portal && v.rewrites == true;
    r.findings[QStringLiteral("public_address")] = textOrNull(v.publicAddress);
    r.findings[QStringLiteral("nat")] = orNull(v.nat);
    QJsonArray addresses;
    for (const QString &a : v.wildcardAddresses)
        addresses.append(a);
    r.findings[QStringLiteral("dns")] =
        QJsonObject{{QStringLiteral("wildcard"), orNull(v.wildcard)},
                    {QStringLiteral("addresses"), addresses},
                    {QStringLiteral("rewrites"), orNull(v.rewrites)},
                    {QStringLiteral("server_answers"), orNull(v.serverAnswers)}};

    const QString what =
        v.proxy.isEmpty()
            ? QStringLiteral("Web access to %1 TCP port %2").arg(v.target).arg(80)
            : QStringLiteral("Web access to %1 TCP port %2 through the proxy %3")
                  .arg(v.target)
                  .arg(80)
                  .arg(v.proxy);
    switch (v.state) {
    case State::None:
        r.rows.append({QStringLiteral("portal"), 1,
                       what + QStringLiteral(": the check-up server answered, no captive portal "
                                             "or proxy in between"),
                       {}, {}});
        break;
    case State::Portal:
        r.rows.append({QStringLiteral("portal"), 0,
                       what + (v.location.isEmpty()
                                   ? QStringLiteral(": a captive portal answered (HTTP %1)")
                                         .arg(v.status)
                                   : QStringLiteral(": a captive portal answered (HTTP %1 to %2)")
                                         .arg(v.status)
                                         .arg(v.location)),
                       v.cause.key, v.cause.detail});
        r.summary.append(
            v.location.isEmpty()
                ? QStringLiteral("A captive portal answers on this network in place of the "
                                 "internet: open a browser and any web page, log in on the page "
                                 "that appears, then run the check-up again.")
                : QStringLiteral("A captive portal answers on this network in place of the "
                                 "internet: open a browser, log in at %1, then run the check-up "
                                 "again.")
                      .arg(v.location));
        break;
    case State::Proxy:
        // With the user's own proxy the row passes and carries the cause's text only as detail,
        // without its key. The early break also skips the advice below, which is meant for a proxy
        // the user may not know of.
        if (!v.proxy.isEmpty()) {
            // The proxy the user named, doing its job: nothing to act on.
            r.rows.append({QStringLiteral("portal"), 1,
                           what + QStringLiteral(": the check-up server answered through it"),
                           {}, v.cause.detail});
            break;
        }
        r.rows.append({QStringLiteral("portal"), 0,
                       what + (v.viaHidden ? QStringLiteral(": the check-up server answered, but "
                                                            "a proxy on the way handles this port")
                                           : QStringLiteral(": the answer came through a proxy")),
                       v.cause.key, v.cause.detail});
        r.summary.append(QStringLiteral("A proxy on this network handles web traffic on TCP port "
                                        "80: a VPN over TCP port 80 may not get through it. Use a "
                                        "VPN over UDP, or set the proxy in the VPN client."));
        break;
    case State::Other:
        r.rows.append(
            {QStringLiteral("portal"), 0,
             what + QStringLiteral(": something else answers port 80 (HTTP %1)").arg(v.status),
             v.cause.key, v.cause.detail});
        r.summary.append(QStringLiteral("Something other than the check-up server answers TCP "
                                        "port 80 on this network (HTTP %1): a VPN over TCP port "
                                        "80 may not get through it.")
                             .arg(v.status));
        break;
    // Blocked and Unknown get a row but no line in the summary: no answer was seen that advice
    // could be built on.
    case State::Blocked:
        r.rows.append({QStringLiteral("portal"), 0, what + QStringLiteral(": no answer"),
                       v.cause.key, v.cause.detail});
        break;
    case State::Unknown:
        r.rows.append({QStringLiteral("portal"), 0, what + QStringLiteral(": not measured"),
                       v.cause.key, v.cause.detail});
        break;
    }

    // judgePortal() sets the address only from an intact answer. Whose address it is depends on
    // the way taken: the user's proxy comes first, then a proxy found on the network, and only
    // otherwise this PC.
    if (!v.publicAddress.isEmpty()) {
        QString text =
            !v.proxy.isEmpty()
                ? QStringLiteral("Public address of the proxy %1 as the check-up server sees it: "
                                 "%2")
                      .arg(v.proxy, v.publicAddress)
            : v.state == State::Proxy
                ? QStringLiteral("Public address of the proxy on this network as the check-up "
                                 "server sees it: %1")
                      .arg(v.publicAddress)
                : QStringLiteral("Public address of this PC as the check-up server sees it: %1")
                      .arg(v.publicAddress);
        // This asks whether the NAT question was answered, and *v.nat is the answer. As
        // judgePortal() leaves it unset for every kind of proxy, the two proxy texts above get no
        // NAT remark.
        if (v.nat)
            text += *v.nat ? QStringLiteral(" (behind a NAT: this PC's own address is %1)")
                                 .arg(v.localAddress)
                           : QStringLiteral(" (no NAT: the PC's own address)");
        const QString detail =
            QStringLiteral("Public address: %1. This PC's addresses: %2.")
                .arg(v.publicAddress,
                     v.localAddresses.isEmpty() ? QStringLiteral("none")
                                                : v.localAddresses.join(QStringLiteral(", ")));
        r.rows.append({QStringLiteral("public_address"), 1, text, {}, detail});
    }

    // The name is empty when the server was given as an address or as a name without a domain. No
    // lookup was made then, so there is no row.
    if (!v.wildcardName.isEmpty()) {
        // The random label holds no dot, so everything after the first dot is the domain:
        // "vpncheckup-<digits>.example.com" gives "example.com".
        const QString domain = v.wildcardName.mid(v.wildcardName.indexOf(QLatin1Char('.')) + 1);
        const QString what = QStringLiteral("Name lookups in %1").arg(domain);
        QString serverText;
        // Only a known false counts here, not an unset value. The remark belongs to the name
        // lookups because the server's name may itself lead to the wrong machine.
        if (v.serverAnswers == false) {
            serverText = QStringLiteral("; %1 leads to %2, where something other than the "
                                        "check-up server answers")
                             .arg(v.hostName, v.hostAddress);
        }
        if (v.wildcard == false) {
            // The lookup itself went well, yet the row still fails when something other than the
            // check-up server answers at the address its name leads to. The next branch treats a
            // wildcard of the domain's own in the same way.
            r.rows.append({QStringLiteral("dns"), v.serverAnswers == false ? 0 : 1,
                           what + QStringLiteral(": a made-up name does not resolve, as it "
                                                 "should") +
                               serverText,
                           v.serverAnswers == false ? ProbeCause::BadAnswer : QString(), {}});
        } else if (v.wildcard == true && v.rewrites == false) {
            // The domain's own zone answers every name; this network's name
            // server invents nothing.
            const QString addresses = v.wildcardAddresses.join(QStringLiteral(", "));
            r.rows.append({QStringLiteral("dns"), v.serverAnswers == false ? 0 : 1,
                           what +
                               QStringLiteral(": the domain answers every name, a wildcard "
                                              "in its own zone (%1 -> %2); this network's "
                                              "name server invents no answers")
                                   .arg(v.wildcardName, addresses) +
                               serverText,
                           v.serverAnswers == false ? ProbeCause::BadAnswer : QString(),
                           QStringLiteral("%1 resolved to %2; %3 did not resolve, as it should.")
                               .arg(v.wildcardName, addresses, v.controlName)});
        } else if (v.wildcard == true) {
            const QString addresses = v.wildcardAddresses.join(QStringLiteral(", "));
            // The branch above took the case where v.rewrites is false, so a value here can only
            // be true: the name server also answered the control name.
            const bool known = v.rewrites.has_value();
            if (known) {
                r.rows.append({QStringLiteral("dns"), 0,
                               what +
                                   QStringLiteral(": the name server answers a name that cannot "
                                                  "exist (%1 -> %2)")
                                       .arg(v.wildcardName, addresses) +
                                   serverText,
                               ProbeCause::BadAnswer,
                               QStringLiteral("%1 resolved to %2, and %3 to %4.")
                                   .arg(v.wildcardName, addresses, v.controlName,
                                        v.controlAddresses.join(QStringLiteral(", ")))});
                r.summary.append(QStringLiteral("The name server of this network answers names "
                                                "that do not exist (%1 -> %2): a VPN client that "
                                                "looks up a wrong or retired server name is sent "
                                                "there instead of being told. Use the server's "
                                                "exact name, or another name server.")
                                     .arg(v.wildcardName, addresses));
            } else {
                // One made-up name that resolved: a wildcard in the
                // domain's zone and a name server that invents answers
                // look the same.
                r.rows.append(
                    {QStringLiteral("dns"), 0,
                     what +
                         QStringLiteral(": a name that cannot exist resolves (%1 -> %2): "
                                        "a wildcard in the domain's own zone, or this "
                                        "network's name server inventing answers")
                             .arg(v.wildcardName, addresses) +
                         serverText,
                     ProbeCause::BadAnswer,
                     QStringLiteral("%1 resolved to %2; the lookup of a name under a domain "
                                    "without a wildcard, which tells the two apart, did not "
                                    "end.")
                         .arg(v.wildcardName, addresses)});
                // The control lookup gave no result, so the advice names both explanations and
                // blames neither the provider nor this network.
                r.summary.append(QStringLiteral("A made-up name in %1 resolves (%2 -> %3): either "
                                                "the provider's domain answers every name, or "
                                                "this network's name server invents answers. "
                                                "Use the server's exact name.")
                                     .arg(domain, v.wildcardName, addresses));
            }
        } else {
            // v.wildcard is unset here. An error text means that the lookup failed; without one it
            // was still running when the probe ended.
            r.rows.append({QStringLiteral("dns"), 0,
                           what + QStringLiteral(": not measured") + serverText,
                           ProbeCause::Lookup,
                           v.wildcardError.isEmpty()
                               ? QStringLiteral("The lookup of %1 did not end in time.")
                                     .arg(v.wildcardName)
                               : v.wildcardError});
        }
    }
    return r;
}

// --- the probe -------------------------------------------------------------------

PortalProbe::PortalProbe(const Context &context, QObject *parent)
    : RenderedProbe(context, parent), m_deadline(new QTimer(this))
{
    // One single deadline covers the request and both lookups. When it fires, conclude() judges
    // what has come so far, and a lookup still running stays unanswered in m_m.
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kWaitMs);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        m_m.timedOut = true;
        conclude();
    });
}

PortalProbe::~PortalProbe()
{
    abortLookups();
}

// An id of -1 means that no lookup is running, and httpDone() relies on that. Resetting the ids
// also makes a second call harmless, as when the destructor runs after conclude().
void PortalProbe::abortLookups()
{
    for (int *id : {&m_lookupId, &m_controlId}) {
        if (*id >= 0)
            QHostInfo::abortHostLookup(*id);
        *id = -1;
    }
}

QString PortalProbe::controlName()
{
    // The "example" top-level domain is reserved and holds no real hosts, so an answer here comes
    // from a name server that invents them. The random label, 16 hex digits padded with zeros,
    // keeps a cached answer out of it.
    return QStringLiteral("vpncheckup-%1.example")
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

QByteArray PortalProbe::newChallenge()
{
    // Four 32-bit words are 16 random bytes, written as 32 hex digits that need no escaping in the
    // request line. Each probe draws its own, which ties the expected response header to this one
    // request.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

QByteArray PortalProbe::request(const QString &hostName, const QByteArray &challenge,
                                bool toProxy)
{
    // A proxy needs the whole URL in the request line to know where to go, while a server asked
    // directly gets the path alone. This is a plain GET, not a CONNECT tunnel, so a proxy handles
    // it as ordinary web traffic.
    const QByteArray origin = toProxy ? "http://" + hostName.toLatin1() : QByteArray();
    // no-cache asks caches on the way to go to the server, and "Connection: close" asks for a
    // close after the answer, which is what ends a body sent without a length.
    return "GET " + origin + QByteArray(ProbeAnswer::kPath.data(), ProbeAnswer::kPath.size()) +
           QByteArray(ProbeAnswer::kQuery.data(), ProbeAnswer::kQuery.size()) + challenge +
           " HTTP/1.1\r\nHost: " + hostName.toLatin1() +
           "\r\nUser-Agent: vpncheckup/" VPNCHECKUP_VERSION
           "\r\nAccept: */*\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

// Makes a random name next to the server's. "vpn.example.com" gives a name under "example.com".
// For "example.com" the parent "com" has no dot, so the name goes under "example.com" itself and
// not under the top-level domain. An empty result means that there is nothing to look up.
QString PortalProbe::madeUpName(const QString &hostName)
{
    QHostAddress literal;
    if (hostName.isEmpty() || literal.setAddress(hostName))
        return {};
    QString name = hostName;
    // The final dot of an absolute name has to go first. With it, the parent of "example.com."
    // would be "com.", which contains a dot and would pass for a domain of its own.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {};
    const QString label =
        QStringLiteral("vpncheckup-%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                            QLatin1Char('0'));
    // Beside the server: its parent domain, unless that is a top-level one.
    const QString parent = name.mid(dot + 1);
    return label + QLatin1Char('.') + (parent.contains(QLatin1Char('.')) ? parent : name);
}

// Starts the lookups, then the deadline, then the request. They run side by side, and whichever
// ends last finds httpDone() true and concludes. Without an address for the server only the
// lookups run.
void PortalProbe::start()
{
    const Context &c = context();
    m_m.hostName = c.hostName;
    m_m.hostAddress = c.host.toString();
    m_m.target = targetText();
    m_m.wildcardName = madeUpName(c.hostName);
    if (c.host.isNull())
        m_m.lookupError = c.hostError;
    if (!m_m.wildcardName.isEmpty()) {
        m_m.controlName = controlName();
        m_controlId = QHostInfo::lookupHost(m_m.controlName, this, [this](const QHostInfo &info) {
            // Cleared before anything else, because httpDone() would otherwise still count this
            // lookup as running and the probe would wait for its deadline.
            m_controlId = -1;
            if (isFinished())
                return;
            // Only "host not found" is a definite no. Other errors, such as a name server that
            // cannot be reached, become Failed, so that a broken resolver is not taken for an
            // honest one.
            if (info.error() == QHostInfo::HostNotFound) {
                m_m.control = PortalMeasurement::Lookup::NotFound;
            } else if (info.error() == QHostInfo::NoError) {
                m_m.control = PortalMeasurement::Lookup::Found;
                for (const QHostAddress &a : info.addresses())
                    m_m.controlAddresses.append(a.toString());
            } else {
                m_m.control = PortalMeasurement::Lookup::Failed;
            }
            if (httpDone())
                conclude();
        });
        m_lookupId = QHostInfo::lookupHost(m_m.wildcardName, this, [this](const QHostInfo &info) {
            m_lookupId = -1;
            if (isFinished())
                return;
            if (info.error() == QHostInfo::HostNotFound) {
                m_m.wildcard = PortalMeasurement::Lookup::NotFound;
            } else if (info.error() == QHostInfo::NoError) {
                m_m.wildcard = PortalMeasurement::Lookup::Found;
                for (const QHostAddress &a : info.addresses())
                    m_m.wildcardAddresses.append(a.toString());
            } else {
                m_m.wildcard = PortalMeasurement::Lookup::Failed;
                // Kept for the detail of the "dns" row. The control lookup keeps no such text,
                // since its failure only leaves v.rewrites unset.
                m_m.wildcardError = QStringLiteral("The lookup of %1 failed: %2")
                                        .arg(m_m.wildcardName, info.errorString());
            }
            if (httpDone())
                conclude();
        });
    }
    // Started before the check for a missing address, so that the lookups are bounded in time even
    // when no request is sent.
    m_deadline->start();
    if (c.host.isNull()) {
        // With no lookup running either, no callback would ever come, so the probe has to conclude
        // here.
        if (httpDone())
            conclude();
        return;
    }

    m_challenge = newChallenge();
    m_socket = newStreamSocket(this);
    const bool viaProxy = !c.proxyHost.isEmpty() && c.proxyPort != 0;
    if (viaProxy)
        m_m.proxy = QStringLiteral("%1:%2").arg(c.proxyHost).arg(c.proxyPort);
    connect(m_socket, &QTcpSocket::connected, this, [this, viaProxy] {
        m_m.connected = true;
        // Through a proxy this PC's own address says nothing about a NAT.
        if (!viaProxy)
            m_m.localAddress = m_socket->localAddress().toString();
        // The request waits for the connection. The Host field takes the server's address when
        // there is no name.
        m_socket->write(request(context().hostName.isEmpty() ? m_m.hostAddress
                                                             : context().hostName,
                                m_challenge, viaProxy));
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &PortalProbe::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &PortalProbe::onClosed);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // The peer's close is reported as an error too, but after "Connection: close" it is the
        // normal end of an answer. Both this signal and disconnected() may lead to onClosed(),
        // which does nothing once the socket is gone.
        if (e == QAbstractSocket::RemoteHostClosedError) {
            onClosed();
            return;
        }
        // m_reader.closed() is not called on a real error, so a body cut off by a reset stays
        // unfinished and report() does not count it as complete.
        m_m.socketError = SocketError::fromQt(e);
        release();
        if (httpDone())
            conclude();
    });
    // Through a proxy only the proxy is connected to; the server's name travels in the request
    // line.
    if (viaProxy)
        m_socket->connectToHost(c.proxyHost, c.proxyPort);
    else
        m_socket->connectToHost(c.reach(c.host), kPort);
}

void PortalProbe::onReadyRead()
{
    // Signals can still arrive after release(), for example when onClosed() follows a finished
    // answer.
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    // Counts every byte that came, HTTP or not. judgePortal() needs it to tell silence from an
    // answer it could not read.
    m_m.received += bytes.size();
    m_reader.feed(bytes);
    // The reader has all it wants, or has given up, so there is no waiting for the peer to close.
    // This also cuts off a page that runs on past the body's cap.
    if (m_reader.state() != HttpReply::Reader::State::Reading) {
        release();
        if (httpDone())
            conclude();
    }
}

void PortalProbe::onClosed()
{
    if (!m_socket)
        return;
    // The last bytes may still sit in the socket's buffer, so they are read before the reader
    // hears of the close; the other way round a complete answer could count as truncated. This
    // call may already conclude the probe. The lines after it then change nothing in the report,
    // because the reader is no longer Reading and conclude() returns at once.
    onReadyRead();
    m_m.peerClosed = true;
    m_reader.closed();
    release();
    if (httpDone())
        conclude();
}

bool PortalProbe::httpDone() const
{
    // The HTTP part is done once its socket is gone; the lookups once answered.
    return !m_socket && m_lookupId < 0 && m_controlId < 0;
}

void PortalProbe::release()
{
    dropStreamSocket(m_socket, this);
}

// Copies the reader's results into m_m, then judges and renders them. It works on a half-read
// answer too, which is what it gets after a timeout or abandon().
void PortalProbe::report()
{
    // A status above zero stands for a status line that was read. The reader sets it back to 0
    // after an interim answer, so a peer that sent nothing but "100 Continue" counts as not having
    // answered in HTTP.
    m_m.isHttp = m_reader.status() > 0;
    m_m.status = m_reader.status();
    m_m.headerComplete = m_reader.headerComplete();
    m_m.location = m_reader.header("Location");
    for (const char *name : {"Via", "X-Cache"}) {
        const QByteArray value = m_reader.header(name);
        // The first field found wins, so Via goes before X-Cache. A field that is present but
        // empty still counts, since its name alone gives the proxy away.
        if (!value.isNull() && m_m.proxyHeader.isEmpty())
            m_m.proxyHeader = QByteArray(name) + ": " + value;
    }
    m_m.challenge = m_challenge;
    // The check-up's own echo on the same port, if it ran one. Without it echoReply stays empty,
    // and judgePortal() cannot find a proxy that hides itself.
    if (const EchoOutcome *echo = context().echo(QStringLiteral("tcp"), kPort))
        m_m.echoReply = echo->reply;
    m_m.responseHeader = m_reader.header(
        QByteArrayView(ProbeAnswer::kHeader.data(), qsizetype(ProbeAnswer::kHeader.size())));
    m_m.body = m_reader.body();
    // A capped body also ends in Done, so the cap has to be ruled out before the body counts as
    // complete.
    m_m.bodyComplete = m_reader.state() == HttpReply::Reader::State::Done && !m_reader.bodyCapped();
    m_m.bodyCapped = m_reader.bodyCapped();
    m_m.localAddresses = OwnAddresses(InterfaceAddresses());
    apply(renderPortal(judgePortal(m_m)));
}

// The common end for the deadline, the socket and the lookups. Several of them may call it, and
// isFinished() lets only the first one through. The socket and the lookups are stopped before
// report(), so nothing more is gathered once the verdict is made, and finish() comes last.
void PortalProbe::conclude()
{
    if (isFinished())
        return;
    m_deadline->stop();
    release();
    abortLookups();
    report();
    finish();
}

void PortalProbe::abandon(const QString &cause)
{
    m_deadline->stop();
    // This must come before release(), which takes the socket away. If the request had already
    // ended and only lookups were left, no cause is recorded and its result stands as measured.
    if (m_socket)
        m_m.abandoned = cause;
    release();
    abortLookups();
    // The partial result is still rendered, but unlike conclude() this does not call finish().
    report();
}

} // namespace Deep::Web
