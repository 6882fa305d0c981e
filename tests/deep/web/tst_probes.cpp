// The web checks' verdicts: what was measured on the way to the check-up
// server's TCP 80 and 443 in, the finding and the words out.

#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "components/probeanswer.h"
#include "deep/web/portal.h"
#include "deep/web/tls.h"
#include "support/responderprocess.h"

using namespace Deep;
using namespace Deep::Web;
// Checks the web probes at two levels. The table tests fill a measurement by hand, pass it through
// the judge and render functions, and compare the findings as compact JSON, the rows as short
// codes and a part of the summary, all without a network. The live tests run PortalProbe and
// TlsProbe on the event loop against servers on loopback addresses, and are skipped unless run as
// root. Many measurements are copies of an earlier one with a few fields changed, so editing one
// also changes the cases derived from it.
Q_DECLARE_METATYPE(Deep::Web::PortalMeasurement)
Q_DECLARE_METATYPE(Deep::Web::TlsMeasurement)

namespace {

// Both answered() and rightResponse() use this one value; a measurement passes as the server's own
// because its challenge and response belong together.
const QByteArray kChallenge = "00112233445566778899aabbccddeeff";

// Computes the header with ProbeAnswer::response() instead of holding a fixed text, so the tables
// follow that function if its result changes.
QByteArray rightResponse()
{
    return QByteArray::fromStdString(ProbeAnswer::response(kChallenge.toStdString()));
}

// An answered exchange, as the responder gives it.
PortalMeasurement answered()
{
    PortalMeasurement m;
    m.target = QStringLiteral("checkup.lab.test (10.1.0.2)");
    m.hostName = QStringLiteral("checkup.lab.test");
    m.hostAddress = QStringLiteral("10.1.0.2");
    m.connected = true;
    m.received = 300;
    m.isHttp = true;
    m.headerComplete = true;
    m.status = 200;
    m.challenge = kChallenge;
    m.responseHeader = rightResponse();
    m.body = "{\"address\":\"10.1.0.9\",\"port\":40000,\"version\":\"1\"}\n";
    m.bodyComplete = true;
    // Equal to the address in the body above, which is why the clean path has nat false.
    m.localAddress = QStringLiteral("10.1.0.9");
    m.localAddresses = {QStringLiteral("10.1.0.9")};
    m.wildcardName = QStringLiteral("vpncheckup-0123456789abcdef.lab.test");
    // NotFound is the good outcome here: a name made up for the check is not supposed to resolve.
    m.wildcard = PortalMeasurement::Lookup::NotFound;
    return m;
}

// Wraps the value in an object because a JSON document's top level here must be an object or an
// array, not a bare string or null. QJsonObject keeps its keys sorted, so the expected texts list
// theirs alphabetically. A finding that is absent would print as {} and not as {"v":null}, so the
// tables tell the two apart.
QString compact(const QJsonValue &v)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("v"), v}}).toJson(QJsonDocument::Compact));
}

// A row without a cause ends in a bare colon, as in "portal:1:". The rows are joined in the order
// given, so the comparison also fixes their order.
QString rowsText(const QList<Row> &rows)
{
    QStringList out;
    for (const Row &r : rows)
        out << QStringLiteral("%1:%2:%3").arg(r.id).arg(r.state).arg(r.cause);
    return out.join(QLatin1Char(' '));
}

// The address serves as the host name as well, so a live portal run has no domain to make up a
// name in and gives no dns row.
Context liveContext(const char *address)
{
    Context c;
    c.hostName = QString::fromLatin1(address);
    c.host = QHostAddress(c.hostName);
    return c;
}

// Runs a probe to its end on the event loop; its findings, rows by id.
QJsonObject run(Probe &probe, QMap<QString, Row> *rows = nullptr)
{
    // The spy is attached before start(), so a probe that finishes inside start() is still
    // recorded.
    QSignalSpy done(&probe, &Probe::finished);
    probe.start();
    // wait() waits for a new signal and returns false if the only one came during start(); the
    // second condition catches that case. On a real timeout the empty object makes the caller's
    // comparisons fail.
    if (!done.wait(6000) && done.isEmpty())
        return {};
    // Rows replace those with the same id, but the map is not cleared: one reused for several runs
    // still holds rows of the earlier ones.
    if (rows) {
        for (const Row &r : probe.rows())
            rows->insert(r.id, r);
    }
    return probe.findings();
}

// A finding that is null, missing or has a null state comes out as an empty string; callers that
// must tell these apart look at the value itself.
QString state(const QJsonObject &findings, const char *key)
{
    return findings.value(QLatin1String(key)).toObject().value(QStringLiteral("state")).toString();
}

} // namespace

class TestWebProbes : public QObject
{
    Q_OBJECT

private slots:
    void portal_data();
    void portal();
    void tls_data();
    void tls();
    void tlsSettings_data();
    void tlsSettings();
    void againstTheResponder();
    void againstAPortalWithoutEnd();
    void madeUpNameSitsBesideTheServer_data();
    void madeUpNameSitsBesideTheServer();
};

// Two chains run through these rows: redirect leads to page, forbidden and login, and refused
// leads to silent, notHttp and budget. A field left unchanged keeps the value of the measurement
// it was copied from.
void TestWebProbes::portal_data()
{
    QTest::addColumn<PortalMeasurement>("m");
    QTest::addColumn<QString>("portal");  // findings.portal, compact JSON
    QTest::addColumn<QString>("address"); // findings.public_address
    QTest::addColumn<QString>("dns");     // findings.dns
    QTest::addColumn<QString>("rows");    // id:state:cause each
    QTest::addColumn<QString>("summary"); // a part of the summary; empty: none at all

    const QString none = R"({"v":{"location":null,"state":"none","status":200}})";
    // server_answers has three values in this table: true when the server's own response came
    // back, false when something else answered over HTTP, null when nothing was learned. rewrites
    // stays null unless a control lookup gave an answer.
    const QString dnsClean = R"({"v":{"addresses":[],"rewrites":null,"server_answers":true,"wildcard":false}})";
    QTest::newRow("clean path")
        << answered() << none << R"({"v":"10.1.0.9"})" << dnsClean
        << "portal:1: public_address:1: dns:1:" << QString();

    PortalMeasurement nat = answered();
    nat.body = "{\"address\":\"198.51.100.7\",\"port\":1,\"version\":\"1\"}";
    QTest::newRow("behind a NAT") << nat << none << R"({"v":"198.51.100.7"})" << dnsClean
                                  << "portal:1: public_address:1: dns:1:" << QString();

    // Without the response header the answer is not the server's, so no address is taken and the
    // public_address row is left out. The dns row fails too, even though the made-up name was not
    // found, because server_answers is false.
    PortalMeasurement redirect = answered();
    redirect.status = 302;
    redirect.responseHeader = {};
    redirect.location = "http://portal.test/login?x=1";
    redirect.body = "<html>";
    QTest::newRow("redirect")
        << redirect
        << R"({"v":{"location":"http://portal.test/login?x=1","state":"portal","status":302}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer"
        << "log in at http://portal.test/login?x=1, then run the check-up again";

    // The stale location must be dropped for a 200, and the advice then falls back to the general
    // wording. A capped body does not change the verdict.
    PortalMeasurement page = redirect;
    page.status = 200;
    page.location = "http://ignored.test/"; // not a redirect: no location
    page.bodyCapped = true;
    QTest::newRow("a page that is not ours, endless")
        << page << R"({"v":{"location":null,"state":"portal","status":200}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer" << "log in on the page that appears";

    PortalMeasurement forged = answered();
    forged.responseHeader = "0000";
    QTest::newRow("our body, wrong response: not ours")
        << forged << R"({"v":{"location":null,"state":"portal","status":200}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer" << "captive portal";

    // A proxy's connection is the proxy's: its address, never a NAT claim.
    PortalMeasurement via = answered();
    // The response is right, so the address from the body is kept, but the added header alone
    // turns the state from none to proxy.
    via.proxyHeader = "Via: 1.1 squid";
    QTest::newRow("through a proxy")
        << via << R"({"v":{"location":null,"state":"proxy","status":200}})"
        << R"({"v":"10.1.0.9"})" << dnsClean << "portal:0:bad_answer public_address:1: dns:1:"
        << "A proxy on this network";
    PortalMeasurement hidden = answered();
    // No header gives this proxy away. An HTTP page where an echo was due is the only sign, and
    // portal() tests for the same "HTTP/" prefix.
    hidden.echoReply = "HTTP/1.1 400 Bad Request";
    QTest::newRow("intact, but the echo got an HTTP page: a proxy that hides itself")
        << hidden << R"({"v":{"location":null,"state":"proxy","status":200}})"
        << R"({"v":"10.1.0.9"})" << dnsClean << "portal:0:bad_answer public_address:1: dns:1:"
        << "A proxy on this network";
    PortalMeasurement altered = answered();
    // The response header still proves the server, so server_answers stays true; the incomplete
    // body costs only the address and its row.
    altered.bodyComplete = false;
    QTest::newRow("our answer altered: no address taken from it")
        << altered << R"({"v":{"location":null,"state":"proxy","status":200}})"
        << R"({"v":null})" << dnsClean << "portal:0:bad_answer dns:1:"
        << "A proxy on this network";

    // Something else answers port 80: only a redirect, a 511 or a page of its
    // own is a sign-in page.
    PortalMeasurement forbidden = redirect;
    // The same foreign page as in the redirect case, with the location gone: the status alone now
    // moves the state from portal to other.
    forbidden.status = 403;
    forbidden.location.clear();
    QTest::newRow("HTTP 403 from something else: not a portal")
        << forbidden << R"({"v":{"location":null,"state":"other","status":403}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer" << "Something other than the check-up server";
    PortalMeasurement badGateway = forbidden;
    // The summary has to carry the status, so the user can see what kind of answer came instead.
    badGateway.status = 502;
    QTest::newRow("HTTP 502 from something else: not a portal")
        << badGateway << R"({"v":{"location":null,"state":"other","status":502}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer" << "(HTTP 502)";
    PortalMeasurement network = forbidden;
    // 511 is the standard status for a network that wants a login, so it counts as a portal
    // without any redirect.
    network.status = 511;
    QTest::newRow("HTTP 511: a portal")
        << network << R"({"v":{"location":null,"state":"portal","status":511}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":false,"wildcard":false}})"
        << "portal:0:bad_answer dns:0:bad_answer" << "captive portal";

    // The status, body and response copied from answered() are still set here. With isHttp and
    // headerComplete false they must not count, hence the null status and address. server_answers
    // is null, not false, because nobody answered at all.
    PortalMeasurement refused = answered();
    refused.connected = false;
    refused.received = 0;
    refused.isHttp = refused.headerComplete = false;
    // The value these tables use for a refused connection; it gives the row its cause.
    refused.socketError = 10061;
    QTest::newRow("refused")
        << refused << R"({"v":{"location":null,"state":"blocked","status":null}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":false}})"
        << "portal:0:refused dns:1:" << QString();

    PortalMeasurement silent = refused;
    // The state stays blocked; only the cause moves from refused to no_reply, since the connection
    // itself now succeeds.
    silent.connected = true;
    silent.socketError = 0;
    QTest::newRow("connected, no answer")
        << silent << R"({"v":{"location":null,"state":"blocked","status":null}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":false}})"
        << "portal:0:no_reply dns:1:" << QString();

    PortalMeasurement notHttp = silent;
    // Seven bytes are enough to turn blocked into null: something did come through, though it
    // cannot be read as an answer.
    notHttp.received = 7;
    QTest::newRow("bytes that are not HTTP: nothing proven")
        << notHttp << R"({"v":{"location":null,"state":null,"status":null}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":false}})"
        << "portal:0:bad_answer dns:1:" << QString();

    PortalMeasurement budget = silent;
    // Without this the case would be judged like the silent one, as blocked. An abandoned run
    // proves nothing, so the state is null and the reason becomes the cause.
    budget.abandoned = QStringLiteral("timeout");
    // A lookup still pending gives a null wildcard and fails the dns row with the cause lookup.
    budget.wildcard = PortalMeasurement::Lookup::Pending;
    QTest::newRow("budget ran out: null, not blocked")
        << budget << R"({"v":{"location":null,"state":null,"status":null}})"
        << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":null}})"
        << "portal:0:timeout dns:0:lookup" << QString();

    // The made-up name beside the server's resolves: the control name (under
    // a domain that has no servers) tells who answers it.
    PortalMeasurement wildcard = answered();
    wildcard.wildcard = PortalMeasurement::Lookup::Found;
    wildcard.wildcardAddresses = {QStringLiteral("10.9.9.9")};
    wildcard.controlName = QStringLiteral("vpncheckup-0123456789abcdef.example");
    PortalMeasurement zone = wildcard;
    // The control name does not resolve, so the resolver invents nothing; the wildcard is the
    // domain's own and the dns row passes.
    zone.control = PortalMeasurement::Lookup::NotFound;
    QTest::newRow("a wildcard in the domain's own zone: not the network's")
        << zone << none << R"({"v":"10.1.0.9"})"
        << R"({"v":{"addresses":["10.9.9.9"],"rewrites":false,"server_answers":true,"wildcard":true}})"
        << "portal:1: public_address:1: dns:1:" << QString();
    PortalMeasurement rewriting = wildcard;
    rewriting.control = PortalMeasurement::Lookup::Found;
    rewriting.controlAddresses = {QStringLiteral("10.9.9.9")};
    QTest::newRow("resolver answers every name")
        << rewriting << none << R"({"v":"10.1.0.9"})"
        << R"({"v":{"addresses":["10.9.9.9"],"rewrites":true,"server_answers":true,"wildcard":true}})"
        << "portal:1: public_address:1: dns:0:bad_answer" << "answers names that do not exist";
    // With neither reading proven, the row still fails and the summary has to name both.
    QTest::newRow("no control answer: both causes said")
        << wildcard << none << R"({"v":"10.1.0.9"})"
        << R"({"v":{"addresses":["10.9.9.9"],"rewrites":null,"server_answers":true,"wildcard":true}})"
        << "portal:1: public_address:1: dns:0:bad_answer"
        << "either the provider's domain answers every name, or this network's name server "
           "invents answers";

    PortalMeasurement byAddress = answered();
    // An empty made-up name means there was nothing to look up, so the row is left out. In the
    // budget case the name is set and the same Pending fails the row.
    byAddress.wildcardName.clear();
    byAddress.wildcard = PortalMeasurement::Lookup::Pending;
    QTest::newRow("server named by address: no dns row")
        << byAddress << none << R"({"v":"10.1.0.9"})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":true,"wildcard":null}})"
        << "portal:1: public_address:1:" << QString();

    // Via was a finding against the network above. With a proxy the user named it is expected: the
    // state is still proxy, but the row passes and there is no summary.
    PortalMeasurement proxied = via;
    proxied.proxy = QStringLiteral("proxy.lab.test:3128");
    proxied.localAddress.clear();
    QTest::newRow("through the proxy the user named: no NAT claim, nothing to do")
        << proxied << R"({"v":{"location":null,"state":"proxy","status":200}})"
        << R"({"v":"10.1.0.9"})" << dnsClean << "portal:1: public_address:1: dns:1:" << QString();

    // A 407 here comes from the named proxy and not from something posing as the server, so both
    // the state and server_answers are null, where redirect has portal and false.
    PortalMeasurement login = redirect;
    login.proxy = QStringLiteral("proxy.lab.test:3128");
    login.status = 407;
    login.location.clear();
    QTest::newRow("the named proxy asks for a login: not a portal")
        << login << R"({"v":{"location":null,"state":null,"status":407}})" << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":false}})"
        << "portal:0:proxy_status dns:1:" << QString();

    // Built from defaults, since nothing could be tried without an address. The portal row carries
    // the lookup failure, and with no made-up name there is no dns row.
    PortalMeasurement lookup;
    lookup.target = QStringLiteral("checkup.lab.test");
    lookup.lookupError = QStringLiteral("checkup.lab.test does not resolve");
    QTest::newRow("server name does not resolve")
        << lookup << R"({"v":{"location":null,"state":null,"status":null}})" << R"({"v":null})"
        << R"({"v":{"addresses":[],"rewrites":null,"server_answers":null,"wildcard":null}})" << "portal:0:lookup"
        << QString();
}

void TestWebProbes::portal()
{
    QFETCH(PortalMeasurement, m);
    QFETCH(QString, portal);
    QFETCH(QString, address);
    QFETCH(QString, dns);
    QFETCH(QString, rows);
    QFETCH(QString, summary);

    // Judging and rendering work on the measurement alone, so these cases need no sockets and no
    // root.
    const Rendering r = renderPortal(judgePortal(m));
    QCOMPARE(compact(r.findings.value(QStringLiteral("portal"))), portal);
    QCOMPARE(compact(r.findings.value(QStringLiteral("public_address"))), address);
    QCOMPARE(compact(r.findings.value(QStringLiteral("dns"))), dns);
    QCOMPARE(rowsText(r.rows), rows);
    // An empty expectation means no summary at all. It needs its own branch, as contains() with an
    // empty string is true for any text.
    if (summary.isEmpty())
        QVERIFY2(r.summary.isEmpty(), qPrintable(r.summary.join(QLatin1Char('\n'))));
    else
        QVERIFY2(r.summary.join(QLatin1Char('\n')).contains(summary),
                 qPrintable(r.summary.join(QLatin1Char('\n'))));
    // The NAT is named only when both ends of the connection are known (not
    // through a proxy).
    const QJsonValue nat = r.findings.value(QStringLiteral("nat"));
    // A null finding reads as an empty string here, which the comparison below takes as address
    // unknown.
    const QString publicAddress = r.findings.value(QStringLiteral("public_address")).toString();
    // The two signs of a proxy that the table uses: a header it added, or an HTTP page in place of
    // the echo.
    const bool proxied = !m.proxyHeader.isEmpty() || m.echoReply.startsWith("HTTP/");
    QCOMPARE(nat.isNull(), publicAddress.isEmpty() || m.localAddress.isEmpty() || proxied);
    if (!nat.isNull())
        QCOMPARE(nat.toBool(), publicAddress != m.localAddress);
}

// The same certificate facts are judged under three modes: Pin compares with the pins column,
// while Ca and System go by the trusted flag and get an empty list. Several measurements are
// copied from one another, so their leftover fields matter.
void TestWebProbes::tls_data()
{
    QTest::addColumn<TlsMeasurement>("m");
    QTest::addColumn<QStringList>("pins");
    QTest::addColumn<QString>("tls"); // findings.tls, compact JSON
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("summary");

    TlsMeasurement pinned;
    pinned.mode = TlsMeasurement::Mode::Pin;
    pinned.target = QStringLiteral("checkup.lab.test (10.1.0.2)");
    pinned.connected = true;
    pinned.received = 900;
    pinned.handshakeDone = true;
    pinned.certificate = true;
    pinned.issuer = QStringLiteral("CN=Lab CA");
    pinned.subject = QStringLiteral("CN=checkup.lab.test");
    pinned.pin = QStringLiteral("sha256//AAAA");
    // The matching pin stands second, so a judgement that looked only at the first would fail.
    const QStringList pins{QStringLiteral("sha256//BBBB"), QStringLiteral("sha256//AAAA")};
    QTest::newRow("pin matches")
        << pinned << pins
        << R"({"v":{"issuer":"CN=Lab CA","state":"ok","subject":"CN=checkup.lab.test"}})"
        << "tls:1:" << QString();

    // One changed pin makes the verdict. The issuer is changed as well, because the summary has to
    // name who signed the certificate that came instead.
    TlsMeasurement other = pinned;
    other.pin = QStringLiteral("sha256//CCCC");
    other.issuer = QStringLiteral("CN=Corporate Inspection CA");
    QTest::newRow("pin differs: intercepted, its issuer named")
        << other << pins
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"intercepted","subject":"CN=checkup.lab.test"}})"
        << "tls:0:bad_answer" << "issued by \"CN=Corporate Inspection CA\"";

    // The pin that matched nothing is still set from the copy, but in this mode the verdict rests
    // on trusted.
    TlsMeasurement ca = other;
    ca.mode = TlsMeasurement::Mode::Ca;
    ca.trusted = false;
    ca.trustError = QStringLiteral("unable to get local issuer certificate");
    QTest::newRow("CA does not sign it: intercepted")
        << ca << QStringList()
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"intercepted","subject":"CN=checkup.lab.test"}})"
        << "tls:0:bad_answer" << "SSL-VPN";

    // The trust error is still set from the copy; trusted being true is what decides, so the row
    // passes and no summary appears.
    TlsMeasurement caOk = ca;
    caOk.trusted = true;
    QTest::newRow("CA signs it")
        << caOk << QStringList()
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"ok","subject":"CN=checkup.lab.test"}})"
        << "tls:1:" << QString();

    // The facts are those of the CA case, the verdict is milder: a certificate the system store
    // does not know may still be the server's, so the summary asks for a pin or a CA file that
    // could settle it.
    TlsMeasurement system = ca;
    system.mode = TlsMeasurement::Mode::System;
    QTest::newRow("system does not trust it: untrusted, not intercepted")
        << system << QStringList()
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"untrusted","subject":"CN=checkup.lab.test"}})"
        << "tls:0:bad_answer" << "set tls_pin or tls_ca";

    // Judged on its arrival: a certificate that is not the server's is
    // intercepted however the handshake goes on.
    TlsMeasurement forgedCut = other;
    // Compare with the late case below: an unfinished handshake takes away an ok verdict, but not
    // an intercepted one.
    forgedCut.handshakeDone = false;
    forgedCut.socketError = 10054;
    QTest::newRow("pin differs, reset before the handshake finished: intercepted")
        << forgedCut << pins
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"intercepted","subject":"CN=checkup.lab.test"}})"
        << "tls:0:bad_answer" << "intercepts TLS";

    // The server's own certificate, and then no finished handshake: a slow
    // path or a reset proves nothing either way.
    TlsMeasurement late = pinned;
    // The state drops from ok to null, yet issuer and subject are still reported, since the
    // certificate did arrive.
    late.handshakeDone = false;
    QTest::newRow("own certificate, handshake not finished in time: not measured")
        << late << pins
        << R"({"v":{"issuer":"CN=Lab CA","state":null,"subject":"CN=checkup.lab.test"}})"
        << "tls:0:no_reply" << QString();
    TlsMeasurement cut = late;
    // Stands for a reset in these tables. Against the late case only the cause changes, from
    // no_reply to reset_after_request.
    cut.socketError = 10054;
    QTest::newRow("own certificate, then a reset: not measured, a reset")
        << cut << pins
        << R"({"v":{"issuer":"CN=Lab CA","state":null,"subject":"CN=checkup.lab.test"}})"
        << "tls:0:reset_after_request" << QString();
    TlsMeasurement caLate = caOk;
    caLate.handshakeDone = false;
    // The peer ended the connection without a socket error, which gives a third cause, closed, for
    // the same null state.
    caLate.peerClosed = true;
    QTest::newRow("CA signs it, closed before the handshake finished: not measured")
        << caLate << QStringList()
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":null,"subject":"CN=checkup.lab.test"}})"
        << "tls:0:closed" << QString();

    // The findings equal those of the CA case; the difference lies in the row's wording, which
    // tls() checks for this mode.
    TlsMeasurement systemOk = caOk;
    systemOk.mode = TlsMeasurement::Mode::System;
    QTest::newRow("system trusts it: ok, and only that this PC trusts it")
        << systemOk << QStringList()
        << R"({"v":{"issuer":"CN=Corporate Inspection CA","state":"ok","subject":"CN=checkup.lab.test"}})"
        << "tls:1:" << QString();

    // Starts from defaults so that no certificate is set; issuer and subject must then be null,
    // not empty strings.
    TlsMeasurement refused;
    refused.mode = TlsMeasurement::Mode::Pin;
    refused.target = pinned.target;
    refused.socketError = 10061;
    QTest::newRow("refused: blocked")
        << refused << pins << R"({"v":{"issuer":null,"state":"blocked","subject":null}})"
        << "tls:0:refused" << "will not connect";

    // Bytes did come, but the handshake ended in an error and the peer closed: that is an answer
    // that is not TLS, so the state is blocked, unlike the slow case below.
    TlsMeasurement notTls = refused;
    notTls.connected = true;
    notTls.socketError = 0;
    notTls.received = 120;
    notTls.peerClosed = true;
    notTls.handshakeError = QStringLiteral("wrong version number");
    QTest::newRow("not TLS: blocked")
        << notTls << pins << R"({"v":{"issuer":null,"state":"blocked","subject":null}})"
        << "tls:0:bad_answer" << "will not connect";

    TlsMeasurement resetAtHello = refused;
    resetAtHello.connected = true;
    resetAtHello.socketError = 10054;
    QTest::newRow("reset as the hello went out: blocked, a reset")
        << resetAtHello << pins << R"({"v":{"issuer":null,"state":"blocked","subject":null}})"
        << "tls:0:reset_after_request" << "will not connect";

    // 90 bytes and neither an error nor a close: the answer had begun, so the missing certificate
    // may only be late and the state is null, not blocked.
    TlsMeasurement slow = refused;
    slow.connected = true;
    slow.socketError = 0;
    slow.received = 90;
    QTest::newRow("the answer began, no certificate in time: not measured")
        << slow << pins << R"({"v":{"issuer":null,"state":null,"subject":null}})"
        << "tls:0:no_reply" << QString();

    // Connected with nothing received; the abandoned reason keeps this at null and becomes the
    // row's cause.
    TlsMeasurement budget = refused;
    budget.connected = true;
    budget.socketError = 0;
    budget.abandoned = QStringLiteral("timeout");
    QTest::newRow("budget ran out: null")
        << budget << pins << R"({"v":{"issuer":null,"state":null,"subject":null}})"
        << "tls:0:timeout" << QString();

    // The setup failed on this PC, before any connection. That says nothing about the network, so
    // the state is null and no summary blames it.
    TlsMeasurement badCa;
    badCa.mode = TlsMeasurement::Mode::Ca;
    badCa.setupError = QStringLiteral("The CA file x cannot be read");
    QTest::newRow("CA file unreadable: null, local error")
        << badCa << QStringList() << R"({"v":{"issuer":null,"state":null,"subject":null}})"
        << "tls:0:error" << QString();
}

void TestWebProbes::tls()
{
    QFETCH(TlsMeasurement, m);
    QFETCH(QStringList, pins);
    QFETCH(QString, tls);
    QFETCH(QString, rows);
    QFETCH(QString, summary);

    const Rendering r = renderTls(judgeTls(m, pins));
    QCOMPARE(compact(r.findings.value(QStringLiteral("tls"))), tls);
    QCOMPARE(rowsText(r.rows), rows);
    // The system's store vouches for whatever it trusts, an inspection
    // authority installed on this PC included: never "the server's own".
    if (m.mode == TlsMeasurement::Mode::System && r.rows.first().state == 1) {
        // first() needs at least one row, which holds because each case above expects a tls row.
        QVERIFY(r.rows.first().text.contains(
            QStringLiteral("a certificate this PC trusts came (issued by %1)").arg(m.issuer)));
    }
    // Goes through every row and not just the passing ones, so a failing System case may not claim
    // the server's own certificate either.
    for (const Row &row : r.rows) {
        if (m.mode == TlsMeasurement::Mode::System)
            QVERIFY2(!row.text.contains(QStringLiteral("own certificate")), qPrintable(row.text));
    }
    if (summary.isEmpty())
        QVERIFY2(r.summary.isEmpty(), qPrintable(r.summary.join(QLatin1Char('\n'))));
    else
        QVERIFY2(r.summary.join(QLatin1Char('\n')).contains(summary),
                 qPrintable(r.summary.join(QLatin1Char('\n'))));
}

void TestWebProbes::tlsSettings_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<QStringList>("pins");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("system");
    QTest::addColumn<int>("problems");

    // A SHA-256 digest is 32 bytes, so these are well-formed pins even though they belong to no
    // certificate.
    const QString a = QStringLiteral("sha256//") + QString::fromLatin1(QByteArray(32, 'a').toBase64());
    const QString b = QStringLiteral("sha256//") + QString::fromLatin1(QByteArray(32, 'b').toBase64());
    QTest::newRow("none: the check does not run") << "" << QStringList() << "" << false << 0;
    // The blanks around the semicolon are not part of the pins.
    QTest::newRow("two pins") << "tls_pin=" + a + " ; " + b << QStringList{a, b} << "" << false
                              << 0;
    // "AAAA" decodes to three bytes where 32 are needed. One bad entry costs one problem and does
    // not discard the rest of the list.
    QTest::newRow("a pin of the wrong length is named, the good one kept")
        << "tls_pin=sha256//AAAA;" + a << QStringList{a} << "" << false << 1;
    // mid(8) cuts off "sha256//", leaving a digest of the right length, so the hash name is the
    // only thing wrong.
    QTest::newRow("another hash") << "tls_pin=sha1//" + a.mid(8) << QStringList() << "" << false
                                  << 1;
    // Two settings lines in one value. "System" with a capital is accepted, so the word's case
    // does not matter.
    QTest::newRow("CA file and system")
        << "tls_ca=lab-ca.pem\ntls=System" << QStringList() << "lab-ca.pem" << true << 0;
    QTest::newRow("tls not system") << "tls=yes" << QStringList() << "" << false << 1;
}

void TestWebProbes::tlsSettings()
{
    QFETCH(QString, lines);
    QFETCH(QStringList, pins);
    QFETCH(QString, ca);
    QFETCH(bool, system);
    QFETCH(int, problems);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("s.INI")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[DEEPCHECK]\n" + lines.toLatin1() + "\n");
    // Closing flushes the buffered bytes; read() opens the file by its name and could otherwise
    // find it empty.
    file.close();
    QStringList found;
    const Settings s = Settings::read(file.fileName(), &found);
    QCOMPARE(s.tlsPins, pins);
    QCOMPARE(s.tlsCa, ca);
    QCOMPARE(s.tlsSystem, system);
    // Only the number of problems is compared, so their wording can change without touching the
    // table.
    QCOMPARE(found.size(), problems);
}

void TestWebProbes::againstTheResponder()
{
    // Ports below 1024 are normally closed to ordinary users, so without root the test is skipped
    // and not failed.
    if (::geteuid() != 0)
        QSKIP("TCP 80 and 443 need root");
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "2", "-subj", "/CN=127.0.13.21", "-keyout", dir.filePath("s.key"),
                   "-out", dir.filePath("s.crt")});
    // waitForFinished() is also true when openssl ran and failed, so the exit code has to be
    // checked as well.
    QVERIFY(openssl.waitForFinished(20000) && openssl.exitCode() == 0);
    ResponderProcess responder;
    QVERIFY2(responder.start({"--bind", "127.0.13.21", "--udp", "", "--tcp", "80,443",
                              "--tls-cert", dir.filePath("s.crt"), "--tls-key",
                              dir.filePath("s.key")}),
             qPrintable(responder.log()));

    Context context = liveContext("127.0.13.21");
    PortalProbe portal(context);
    QMap<QString, Row> rows;
    const QJsonObject web = run(portal, &rows);
    QCOMPARE(state(web, "portal"), QStringLiteral("none"));
    QCOMPARE(web.value(QStringLiteral("public_address")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(web.value(QStringLiteral("nat")), QJsonValue(false));
    QVERIFY(!rows.contains(QStringLiteral("dns"))); // named by its address

    // The pin of the certificate it sends is that one's, nothing else's.
    context.settings.tlsPins = {QStringLiteral("sha256//") +
                                QString::fromLatin1(QByteArray(32, 'x').toBase64())};
    // The pin has the right form but fits no certificate here, so the probe completes its check
    // and must call the responder's own certificate intercepted.
    TlsProbe wrong(context);
    QJsonObject tls = run(wrong, &rows);
    QCOMPARE(state(tls, "tls"), QStringLiteral("intercepted"));
    QCOMPARE(tls.value(QStringLiteral("tls")).toObject().value(QStringLiteral("issuer")),
             QJsonValue(QStringLiteral("CN=127.0.13.21")));
    // The real pin is read back from the row's detail: the text from "sha256//" up to the next
    // closing bracket. Changing how the detail words or brackets the pin breaks this test.
    const QString detail = rows.value(QStringLiteral("tls")).detail;
    const qsizetype at = detail.indexOf(QLatin1String("sha256//"));
    // indexOf() gives -1 when the detail holds no pin; stopping here keeps the cut below from
    // using that.
    QVERIFY2(at > 0, qPrintable(detail));
    context.settings.tlsPins = {detail.mid(at, detail.indexOf(QLatin1Char(')'), at) - at)};
    TlsProbe right(context);
    // No map is passed, so rows still holds the tls row of the wrong pin.
    tls = run(right);
    QCOMPARE(state(tls, "tls"), QStringLiteral("ok"));

    // Not configured: not run, no row, null.
    context.settings.tlsPins.clear();
    TlsProbe idle(context);
    tls = run(idle, &rows);
    // Asks the probe itself, because the map still has a tls row from the earlier run.
    QVERIFY(idle.rows().isEmpty());
    // The key has to be present and null: a missing key reads as undefined, for which isNull() is
    // false, so a run that timed out fails here.
    QVERIFY(tls.value(QStringLiteral("tls")).isNull());
}

void TestWebProbes::againstAPortalWithoutEnd()
{
    if (::geteuid() != 0)
        QSKIP("TCP 80 needs root");
    // A portal that answers every request with a page that never ends.
    QTcpServer server;
    // An address of its own, apart from the one the responder uses, so the two tests do not
    // compete for port 80.
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.13.22")), 80));
    qint64 sent = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *client = server.nextPendingConnection();
        // Tops the socket's buffer up to 256 KiB, 64 writes of 4096 bytes from empty, and returns.
        // write() only queues, so without that limit the loop would fill memory while the event
        // loop, and the probe on it, stood still.
        auto more = [client, &sent] {
            while (client->bytesToWrite() < 256 * 1024 &&
                   client->state() == QAbstractSocket::ConnectedState)
                sent += client->write(QByteArray(4096, 'p'));
        };
        // The page starts once a request has come in. Its header gives no length, so the body
        // would end only with the connection.
        connect(client, &QTcpSocket::readyRead, client, [client, more] {
            client->readAll();
            client->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
            more();
        });
        // Each time some bytes have gone out the buffer is filled again, which is what makes the
        // page endless.
        connect(client, &QTcpSocket::bytesWritten, client, more);
        // The socket is deleted through the event loop, since it is still emitting its own signal
        // at this point.
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    });

    PortalProbe portal(liveContext("127.0.13.22"));
    QMap<QString, Row> rows;
    const QJsonObject web = run(portal, &rows);
    QCOMPARE(state(web, "portal"), QStringLiteral("portal"));
    // The user has to be told that the page was cut off; the portal verdict alone would not show
    // it.
    QVERIFY2(rows.value(QStringLiteral("portal")).detail.contains(QLatin1String("reading stopped")),
             qPrintable(rows.value(QStringLiteral("portal")).detail));
    QVERIFY(web.value(QStringLiteral("public_address")).isNull());
    // Counts what was handed to the socket, not what the probe read. It shows that the server
    // offered more than the cap, so the page did not simply run out.
    QVERIFY2(sent > HttpReply::kMaxBodyBytes, qPrintable(QString::number(sent)));
}

void TestWebProbes::madeUpNameSitsBesideTheServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("suffix"); // empty: no name to make up
    // The first label is replaced and the rest is kept.
    QTest::newRow("three labels") << "checkup.example.net" << ".example.net";
    QTest::newRow("trailing dot") << "checkup.example.net." << ".example.net";
    // With two labels nothing is dropped: replacing the first would leave only ".net", so the new
    // label goes in front of the whole name.
    QTest::newRow("two labels") << "example.net" << ".example.net";
    QTest::newRow("one label") << "localhost" << "";
    // An address also has dots, but no domain; treated as a name it would give the suffix
    // ".1.0.2".
    QTest::newRow("address") << "10.1.0.2" << "";
}

void TestWebProbes::madeUpNameSitsBesideTheServer()
{
    QFETCH(QString, host);
    QFETCH(QString, suffix);
    const QString name = PortalProbe::madeUpName(host);
    if (suffix.isEmpty()) {
        QVERIFY(name.isEmpty());
        return;
    }
    QVERIFY2(name.endsWith(suffix) && name.startsWith(QLatin1String("vpncheckup-")),
             qPrintable(name));
    // Equal dot counts mean that exactly one label stands before the suffix: ".example.net" has
    // two dots, and so has a made-up name under it.
    QCOMPARE(name.count(QLatin1Char('.')), suffix.count(QLatin1Char('.')));
    QVERIFY(name != PortalProbe::madeUpName(host)); // fresh each time
}

QTEST_MAIN(TestWebProbes)
#include "tst_probes.moc"
