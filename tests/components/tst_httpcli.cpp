// The tunnel client against a scripted proxy on loopback: what goes on the
// wire, how the answer is read, the logins, and every way a request ends.

#include <QtTest>

#include "components/application.h"
#include "components/exceptions.h"
#include "components/httpcli.h"
#include "support/fakeproxy.h"

namespace {

// Proxy, target and the address without a listener are separate loopback addresses, so a
// connection that goes to the wrong party meets the wrong listener or none.
const QString kProxyAddress = QStringLiteral("127.0.2.1");
const QString kTargetAddress = QStringLiteral("127.0.2.2");
const QString kNobody = QStringLiteral("127.0.2.9"); // nothing listens here

// What the caller of Head() gets to see: whether it raised, plus the status code and reason
// phrase. request() fills code on both paths, so the -1 does not survive a normal return.
struct Outcome
{
    bool raised = false;
    int code = -1;
    QString reason;
};

// One request; a raised error must carry what the client holds.
Outcome request(THttpCli &cli)
{
    // Only EHttpException is caught here; an exception of another type passes through to the test
    // function.
    Outcome o;
    try {
        cli.Head();
    } catch (const EHttpException &e) {
        o.raised = true;
        // A mismatch is put into the reason text because this helper returns a value and QCOMPARE
        // can only be used where a plain return is allowed. The caller's comparison of the reason
        // then fails and prints this sentence.
        if (e.ErrorCode() != cli.StatusCode() || e.Message() != cli.ReasonPhrase())
            o.reason = QStringLiteral("exception differs from the client's status");
        o.code = e.ErrorCode();
        // The reason is still empty only if the exception and the client agreed, so the mismatch
        // text is not overwritten.
        if (o.reason.isEmpty())
            o.reason = e.Message();
        return o;
    }
    o.code = cli.StatusCode();
    o.reason = cli.ReasonPhrase();
    return o;
}

void setUp(THttpCli &cli, const QString &proxy, const QString &proxyPort, int port = 443)
{
    cli.URL = QStringLiteral("https://127.0.2.250:") + QString::number(port);
    cli.Proxy = proxy;
    cli.ProxyPort = proxyPort;
}

// Must be called before the request, because Head() does not return until the request has ended.
// The timer fires only if events are handled while Head() waits. With cli as the context object, a
// call still pending is dropped when the client is destroyed, as happens when a request ends
// before ms is over.
void abortAfter(THttpCli &cli, int ms)
{
    QTimer::singleShot(ms, &cli, [&cli] { cli.Abort(); });
}

// By default the proxy closes after sending the bytes. With close set to false the connection
// stays open, and the client has to end it.
FakeProxy::Reply reply(const QByteArray &bytes, bool close = true)
{
    return FakeProxy::Reply{bytes, close, false};
}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls a test once for each row of
// the function with the same name plus _data. Each call builds its own client, so status, login
// and timeout do not leak from row to row; only the application object is shared.
class TestHttpCli : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void reasonPhraseStaysWithoutStatusLine();
    void requestBytes_data();
    void requestBytes();
    void proxyNameCarriesItsPort();
    void failures_data();
    void failures();
    void withoutProxyOnlyConnects();
    void logins_data();
    void logins();
    void malformedChallenges_data();
    void malformedChallenges();
    void ntlmChallengeBody_data();
    void ntlmChallengeBody();
    void keepAliveProxyStillGetsOneConnectionPerRequest();
    void ownTimeoutWithoutActivity();
    void abortWhenIdleChangesNothing();
    void requestVersion();
    // Leaves the application marked as ending: keep it last.
    void applicationEndingAbortsTheRequest();
};

void TestHttpCli::answers_data()
{
    // The columns pair the proxy's raw bytes with what request() must report. A QFETCH in
    // answers() has to use the same name and type as the column here.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("proxyCloses");
    QTest::addColumn<bool>("raised");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");

    // bigLine has 9010 bytes before its line end and tests the limit on one line. Each line of
    // manyLines has only 92 bytes with its end, but a thousand of them make 92,000, which tests
    // the limit on the whole header.
    const QByteArray bigLine = "X-Filler: " + QByteArray(9000, 'x') + "\r\n";
    QByteArray manyLines;
    for (int i = 0; i < 1000; ++i)
        manyLines += "X-Filler: " + QByteArray(80, 'y') + "\r\n";

    QTest::newRow("established") << QByteArray("HTTP/1.0 200 Connection established\r\n\r\n")
                                 << true << false << 200 << "Connection established";
    // The header promises to keep the connection, and the proxy does keep it. The request must
    // still end after the blank line and not wait for a close.
    QTest::newRow("established, proxy keeps the connection")
        << QByteArray("HTTP/1.1 200 Connection established\r\nProxy-Connection: keep-alive\r\n"
                      "Connection: keep-alive\r\n\r\n")
        << false << false << 200 << "Connection established";
    // Together with the rows below, this fixes which statuses raise: 403 and 502 do, while 302,
    // 401 and 407 come back as plain results. Callers have to look at the code even when nothing
    // was raised.
    QTest::newRow("forbidden") << QByteArray(
                                      "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!")
                               << true << true << 403 << "Forbidden";
    QTest::newRow("login asked, none given")
        << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n")
        << true << false << 407 << "Proxy Authentication Required";
    QTest::newRow("redirect not followed")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.2.1/elsewhere\r\n\r\n") << true
        << false << 302 << "Found";
    QTest::newRow("401") << QByteArray("HTTP/1.0 401 Unauthorized\r\n\r\n") << true << false << 401
                         << "Unauthorized";
    QTest::newRow("server error") << QByteArray("HTTP/1.0 502 Bad Gateway\r\n\r\nbody") << true
                                  << true << 502 << "Bad Gateway";
    // All blanks before the code are skipped, but the blank inside the reason phrase is kept: the
    // result is 200 and "OK then".
    QTest::newRow("blanks before the code")
        << QByteArray("HTTP/1.1    200 OK then\r\n\r\n") << true << false << 200 << "OK then";
    // The status line ends right after the code, which gives an empty reason and still counts as a
    // valid 200.
    QTest::newRow("no reason phrase")
        << QByteArray("HTTP/1.0 200\r\n\r\n") << true << false << 200 << "";
    // The blank line that ends a header does not come here. The status line has already been read
    // when the proxy closes, so its 200 stands and the cut-off line is no error.
    QTest::newRow("header cut off after the status line")
        << QByteArray("HTTP/1.1 200 Connection established\r\nVia: 1.1 fake") << true << false
        << 200 << "Connection established";
    // Without a status line the code stays 0 (and the reason phrase is not
    // touched: still empty on a fresh client).
    QTest::newRow("OK without status line") << QByteArray("OK\r\n\r\n") << true << false << 0 << "";
    QTest::newRow("other version not counted")
        << QByteArray("HTTP/2 200 OK\r\n\r\n") << true << false << 0 << "";
    QTest::newRow("closed without a word") << QByteArray() << true << false << 0 << "";
    // The cap is on a line without its end, whichever end it has.
    const QByteArray atCap = "X-Filler: " + QByteArray(HttpAnswer::MaxLineBytes - 10, 'x');
    // The name, colon and blank take 10 bytes and the filler MaxLineBytes - 10, so atCap is
    // exactly MaxLineBytes long. The two bytes of CR LF come on top and must not count.
    QTest::newRow("line at the cap, CR LF")
        << QByteArray("HTTP/1.1 200 OK\r\n") + atCap + "\r\n\r\n"
        << true << false << 200 << "OK";
    QTest::newRow("line at the cap, LF") << QByteArray("HTTP/1.1 200 OK\n") + atCap + "\n\n"
                                         << true << false << 200 << "OK";
    // One more x makes the line MaxLineBytes + 1. The 200 was already read by then, yet the
    // client's own 404 and reason must replace it. The proxy keeps the connection open, so the
    // client has to hang up.
    QTest::newRow("line one over the cap, CR LF")
        << QByteArray("HTTP/1.1 200 OK\r\n") + atCap + "x\r\n\r\n"
        << false << true << 404 << "Answer header too large";
    // A CR counts as part of the line end only with a LF behind it. Here an x follows, so both
    // belong to the line, which is then MaxLineBytes + 2 long.
    QTest::newRow("line at the cap with a stray CR")
        << QByteArray("HTTP/1.1 200 OK\r\n") + atCap + "\rx\r\n\r\n"
        << false << true << 404 << "Answer header too large";
    QTest::newRow("line too long") << QByteArray("HTTP/1.1 200 OK\r\n") + bigLine + "\r\n"
                                   << false << true << 404 << "Answer header too large";
    QTest::newRow("header too large") << QByteArray("HTTP/1.1 200 OK\r\n") + manyLines + "\r\n"
                                      << false << true << 404 << "Answer header too large";
}

void TestHttpCli::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, proxyCloses);
    QFETCH(bool, raised);
    QFETCH(int, code);
    QFETCH(QString, reason);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({reply(answer, proxyCloses)});
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));

    const Outcome o = request(cli);
    // The reason is compared first because it also carries the mismatch text from request(), which
    // says more than a wrong code would.
    QCOMPARE(o.reason, reason);
    QCOMPARE(o.code, code);
    QCOMPARE(o.raised, raised);
    // One request for every row: a redirect is not followed, and a 407 without a login set is not
    // tried again.
    QCOMPARE(proxy.requests.size(), 1);
    // The close reaches the proxy through the event loop, possibly after Head() has returned, so
    // the count is polled and not read once.
    if (!proxyCloses) // the client ends the connection itself
        QTRY_COMPARE(proxy.closedByPeer, 1);
}

void TestHttpCli::reasonPhraseStaysWithoutStatusLine()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    // The replies are used in order, one for each request: the 403 leaves a reason phrase behind,
    // and the second answer has no status line to replace it.
    proxy.setScript({reply("HTTP/1.1 403 Forbidden\r\n\r\n"), reply("OK\r\n\r\n")});
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));
    QCOMPARE(request(cli).code, 403);
    // The code goes from 403 back to 0, but "Forbidden" is left over from the first request. A
    // reason phrase therefore means nothing while the code is 0.
    const Outcome o = request(cli);
    QVERIFY(!o.raised);
    QCOMPARE(o.code, 0);
    QCOMPARE(o.reason, QStringLiteral("Forbidden"));
}

void TestHttpCli::requestBytes_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("bytes");
    // The request is compared byte for byte, so the order of the lines, their spelling and the
    // closing blank line are all part of the expectation.
    const QByteArray tail = "Proxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    const QByteArray agent = "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";
    QTest::newRow("443") << 443
                         << "CONNECT 127.0.2.250:443 HTTP/1.0\r\n" + agent +
                                "Host: 127.0.2.250:443\r\n" + tail;
    QTest::newRow("1194") << 1194
                          << "CONNECT 127.0.2.250:1194 HTTP/1.0\r\n" + agent +
                                 "Host: 127.0.2.250:1194\r\n" + tail;
    // Port 80 is left out of the Host line although the URL is https, while 443 is written out.
    // The CONNECT line carries the port in every case, because the proxy needs it to open the
    // tunnel.
    QTest::newRow("80: host line without port")
        << 80 << "CONNECT 127.0.2.250:80 HTTP/1.0\r\n" + agent + "Host: 127.0.2.250\r\n" + tail;
}

void TestHttpCli::requestBytes()
{
    QFETCH(int, port);
    QFETCH(QByteArray, bytes);
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({reply("HTTP/1.0 200 Connection established\r\n\r\n")});
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()), port);
    // Settings of ordinary requests must stay out of the tunnel request.
    cli.Connection = QStringLiteral("Keep-Alive");
    cli.AcceptLanguage = QStringLiteral("en, de");
    cli.ProxyUsername = QStringLiteral("user"); // no challenge: no credentials sent
    cli.ProxyPassword = QStringLiteral("secret");

    QCOMPARE(request(cli).code, 200);
    QCOMPARE(proxy.requests.size(), 1);
    QCOMPARE(proxy.requests[0].bytes, bytes);
}

void TestHttpCli::proxyNameCarriesItsPort()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({reply("HTTP/1.0 200 Connection established\r\n\r\n")});
    THttpCli cli;
    // A port inside the proxy's name wins over ProxyPort. If it did not, the client would go to
    // port 1 and the 200 below could not come.
    setUp(cli, proxy.hostPort(), QStringLiteral("1")); // port 1 would be refused
    QCOMPARE(request(cli).code, 200);
    QCOMPARE(proxy.requests.size(), 1);

    // A service name is a port too: "tcpmux" is port 1, where nobody listens.
    setUp(cli, kNobody, QStringLiteral("tcpmux"));
    // Being refused shows that the name was turned into a port and a connection was tried. A
    // service name that is not known gives no refusal; see the rows of failures().
    const Outcome o = request(cli);
    QCOMPARE(o.reason, QStringLiteral("Connection refused (Error #10061)"));
}

void TestHttpCli::failures_data()
{
    // The fake proxy's port is known only once it listens, which happens in the test itself, so
    // the row can hold no more than a placeholder.
    QTest::addColumn<QString>("proxy"); // "FAKE" stands for a proxy that never answers
    QTest::addColumn<QString>("proxyPort");
    QTest::addColumn<QString>("reason");
    const QString aborted = QStringLiteral("Connection aborted on request");
    QTest::newRow("refused") << kNobody << "1"
                             << "Connection refused (Error #10061)";
    // The top-level name "invalid" is reserved and resolves nowhere, so the row does not depend on
    // the network's names.
    QTest::newRow("name does not resolve") << "proxy.invalid"
                                           << "8080"
                                           << "can't resolve hostname to IP address";
    // With no usable port there is no early error: the request stays pending until something ends
    // it, here the abort. The next two rows behave alike.
    QTest::newRow("empty port: waits for the abort") << kProxyAddress << "" << aborted;
    QTest::newRow("unknown service: waits for the abort")
        << kProxyAddress << "no-such-service" << aborted;
    // The highest port is 65535. The number must not be cut to 16 bits, which would turn 70000
    // into 4464 and start a real connection attempt.
    QTest::newRow("port out of range: waits for the abort") << kProxyAddress << "70000" << aborted;
    QTest::newRow("never answers") << "FAKE"
                                   << "" << aborted;
}

void TestHttpCli::failures()
{
    QFETCH(QString, proxy);
    QFETCH(QString, proxyPort);
    QFETCH(QString, reason);

    FakeProxy silent; // accepts and never answers
    QVERIFY(silent.listen(kProxyAddress));
    if (proxy == QLatin1String("FAKE")) {
        proxy = kProxyAddress;
        proxyPort = QString::number(silent.port());
    }
    THttpCli cli;
    setUp(cli, proxy, proxyPort);
    // The abort is armed for every row, also for those that should fail on their own; the elapsed
    // time below tells the two kinds apart.
    abortAfter(cli, 300);
    QElapsedTimer clock;
    clock.start();
    const Outcome o = request(cli);
    QCOMPARE(o.reason, reason);
    // Failures without any answer from a proxy are reported as 404 too, so only the reason phrase
    // tells them from a 404 sent by a proxy.
    QCOMPARE(o.code, 404);
    QVERIFY(o.raised);
    // The limit of 250 ms lies just below the abort at 300 ms. An aborted row must really have
    // waited that long, and a row with its own error must be over before the abort could have
    // caused it.
    if (reason.startsWith(QLatin1String("Connection aborted")))
        QVERIFY(clock.elapsed() >= 250);
    else
        QVERIFY(clock.elapsed() < 250);
}

// With an empty Proxy the client connects straight to the URL's host, sends nothing and closes.
// The scripted 403 is there to show that no answer is read: the code stays 0 and nothing is
// raised.
void TestHttpCli::withoutProxyOnlyConnects()
{
    FakeProxy target;
    QVERIFY(target.listen(kTargetAddress));
    target.setScript({reply("HTTP/1.0 403 Forbidden\r\n\r\n")});
    THttpCli cli;
    cli.URL = QStringLiteral("https://") + kTargetAddress + QLatin1Char(':') +
              QString::number(target.port());
    cli.Proxy = QString();
    cli.ProxyPort = QStringLiteral("1");
    const Outcome o = request(cli);
    QVERIFY(!o.raised);
    QCOMPARE(o.code, 0);
    QCOMPARE(target.connections, 1);
    // Waiting for the close first makes the next check meaningful: once the connection has ended,
    // no late request can still arrive on it.
    QTRY_COMPARE(target.closedByPeer, 1);
    QCOMPARE(target.requests.size(), 0);

    // A connection that fails is still an error without a proxy, so this mode can tell whether the
    // target accepts connections.
    cli.URL = QStringLiteral("https://") + kNobody + QStringLiteral(":443");
    const Outcome refused = request(cli);
    QVERIFY(refused.raised);
    QCOMPARE(refused.code, 404);
    QCOMPARE(refused.reason, QStringLiteral("Connection refused (Error #10061)"));
}

void TestHttpCli::logins_data()
{
    // The requests column shows how a login runs. Basic and Digest take two, the bare request and
    // the one with credentials. NTLM takes three: the bare request, the negotiate message and the
    // answer to the challenge.
    QTest::addColumn<QString>("proxyKind");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QByteArray>("lastAuthorization"); // how the last request logs in

    QTest::newRow("basic") << "basic"
                           << "ada"
                           << "s3cret:x" << 200 << 2 << QByteArray("Basic ");
    // A refused login is not repeated: there is no third request, and the second 407 is the
    // result.
    QTest::newRow("basic, wrong password: second 407 stands")
        << "basic"
        << "ada"
        << "wrong" << 407 << 2 << QByteArray("Basic ");
    // Without both a user and a password the challenge is not answered at all, hence a single
    // request and no authorization line.
    QTest::newRow("basic, no password: first 407 stands") << "basic"
                                                          << "ada"
                                                          << "" << 407 << 1 << QByteArray();
    QTest::newRow("basic, no user: first 407 stands") << "basic"
                                                      << ""
                                                      << "s3cret:x" << 407 << 1 << QByteArray();
    QTest::newRow("digest over basic") << "digest"
                                       << "ada"
                                       << "s3cret:x" << 200 << 2 << QByteArray("Digest ");
    QTest::newRow("digest without qop") << "digest-noqop"
                                        << "ada"
                                        << "s3cret:x" << 200 << 2 << QByteArray("Digest ");
    QTest::newRow("digest, wrong password") << "digest"
                                            << "ada"
                                            << "wrong" << 407 << 2 << QByteArray("Digest ");
    // In the source the backslash is doubled; the client gets Domain\User. This and the
    // user@domain form of the next row must lead to the same account at the proxy.
    QTest::newRow("ntlm, DOMAIN\\user") << "ntlm"
                                        << "Domain\\User"
                                        << "Password" << 200 << 3 << QByteArray("NTLM ");
    QTest::newRow("ntlm, user@domain") << "ntlm"
                                       << "User@Domain"
                                       << "Password" << 200 << 3 << QByteArray("NTLM ");
    // The proxy offers NTLM, Digest and Basic together here, and the client has to pick NTLM.
    QTest::newRow("ntlm over digest and basic") << "ntlm-all"
                                                << "Domain\\User"
                                                << "Password" << 200 << 3 << QByteArray("NTLM ");
    QTest::newRow("ntlm, wrong password") << "ntlm"
                                          << "Domain\\User"
                                          << "nope" << 407 << 3 << QByteArray("NTLM ");
}

void TestHttpCli::logins()
{
    QFETCH(QString, proxyKind);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, code);
    QFETCH(int, requests);
    QFETCH(QByteArray, lastAuthorization);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    if (proxyKind == QLatin1String("basic"))
        proxy.setResponder(FakeProxy::basicLogin("ada", "s3cret:x"));
    else if (proxyKind == QLatin1String("digest"))
        proxy.setResponder(FakeProxy::digestLogin("ada", "s3cret:x"));
    else if (proxyKind == QLatin1String("digest-noqop"))
        proxy.setResponder(FakeProxy::digestLogin("ada", "s3cret:x", false));
    else if (proxyKind == QLatin1String("ntlm"))
        proxy.setResponder(FakeProxy::ntlmLogin(QStringLiteral("User"), QStringLiteral("Domain"),
                                                QStringLiteral("Password")));
    else
        proxy.setResponder(FakeProxy::ntlmLogin(
            QStringLiteral("User"), QStringLiteral("Domain"), QStringLiteral("Password"),
            {"Digest realm=\"x\", nonce=\"y\"", "Basic realm=\"x\""}));

    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));
    cli.ProxyUsername = user;
    cli.ProxyPassword = password;
    const Outcome o = request(cli);
    QCOMPARE(o.code, code);
    QVERIFY(!o.raised);
    // QCOMPARE leaves the function when it fails, so the fixed indexes further down are in range
    // once the count is right.
    QCOMPARE(proxy.requests.size(), requests);
    const QByteArray auth = FakeProxy::header(proxy.requests.last().bytes, "Proxy-Authorization");
    QVERIFY2(auth.startsWith(lastAuthorization), auth.constData());
    // Credentials go out only after a challenge. In the rows with a single request this is also
    // the last one, so it proves that no login was sent; an empty prefix in the check above would
    // match anything.
    QVERIFY(FakeProxy::header(proxy.requests.first().bytes, "Proxy-Authorization").isEmpty());
    // Every repetition is the same tunnel request plus its login line.
    for (const FakeProxy::Request &r : std::as_const(proxy.requests))
        QCOMPARE(FakeProxy::connectTarget(r.bytes), QByteArray("127.0.2.250:443"));
    // The prefix covers both "ntlm" and "ntlm-all". NTLM logs in a connection and not a single
    // request, so the challenge and its answer must share one.
    if (proxyKind.startsWith(QLatin1String("ntlm"))) {
        // negotiate on a fresh connection, the answer to the challenge on the same one
        QVERIFY(proxy.requests[1].connection != proxy.requests[0].connection);
        QCOMPARE(proxy.requests[2].connection, proxy.requests[1].connection);
    }
    // Looks for the password as plain text in every request. Basic passes because its credentials
    // are in base64. An empty password is contained in any bytes and has to be exempt.
    for (const FakeProxy::Request &r : std::as_const(proxy.requests))
        QVERIFY(!r.bytes.contains(password.toUtf8()) || password.isEmpty());
}

void TestHttpCli::malformedChallenges_data()
{
    // Each list ends with a 200 that should not be fetched. A client that answered a bad challenge
    // would send one request more and end with 200 in place of 407.
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<int>("requests");
    const QByteArray ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    QTest::newRow("digest without nonce")
        << QList<QByteArray>{FakeProxy::answer407({"Digest realm=\"x\""}), ok} << 1;
    // An algorithm the client does not know must leave the challenge unanswered; a digest computed
    // with another one would be useless to the proxy.
    QTest::newRow("digest with an unknown algorithm")
        << QList<QByteArray>{FakeProxy::answer407({"Digest realm=\"x\", nonce=\"n\", "
                                                   "algorithm=SHA-512-256"}),
                             ok}
        << 1;
    QTest::newRow("ntlm challenge not base64")
        << QList<QByteArray>{FakeProxy::answer407({"NTLM"}), FakeProxy::answer407({"NTLM %%%%"}),
                             ok}
        << 2;
    // Twelve bytes hold just the signature with its NUL (8) and the message type 2 (4), so the
    // server's challenge is missing. The explicit length is needed because the literal contains
    // NULs.
    QTest::newRow("ntlm challenge too short")
        << QList<QByteArray>{FakeProxy::answer407({"NTLM"}),
                             FakeProxy::answer407(
                                 {"NTLM " + QByteArray("NTLMSSP\0\2\0\0\0", 12).toBase64()}),
                             ok}
        << 2;
    // The proxy repeats the bare offer after the negotiate message. Without a challenge there is
    // nothing to answer, and starting over could go on forever.
    QTest::newRow("ntlm without a challenge the second time")
        << QList<QByteArray>{FakeProxy::answer407({"NTLM"}), FakeProxy::answer407({"NTLM"}), ok}
        << 2;
}

void TestHttpCli::malformedChallenges()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(int, requests);
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    QList<FakeProxy::Reply> script;
    // The proxy keeps each connection open, so the client gives up because of the challenge itself
    // and not because the connection is gone.
    for (const QByteArray &a : answers)
        script.append(reply(a, false));
    proxy.setScript(script);
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));
    cli.ProxyUsername = QStringLiteral("ada");
    cli.ProxyPassword = QStringLiteral("pw");
    const Outcome o = request(cli);
    QCOMPARE(o.code, 407);
    QVERIFY(!o.raised);
    QCOMPARE(proxy.requests.size(), requests);
}

// The NTLM answer goes on the connection of the challenge, after its body:
// a body that is too large, or never ends, must not hold the request.
void TestHttpCli::ntlmChallengeBody_data()
{
    QTest::addColumn<QByteArray>("contentLength");
    QTest::addColumn<int>("bodyBytes"); // what the proxy sends of it
    QTest::addColumn<bool>("raised");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("requests");

    const int cap = int(HttpAnswer::MaxSkippedBody);
    // The whole body is skipped and the answer follows on the same connection as the third
    // request. With one byte more, in the next row, the third request is not sent and the client
    // raises.
    QTest::newRow("at the cap: answered on the same connection")
        << QByteArray::number(cap) << cap << false << 200 << 3;
    QTest::newRow("one byte over the cap")
        << QByteArray::number(cap + 1) << cap + 1 << true << 404 << 2;
    // The announced length does not fit a signed 32-bit number, whose maximum is 2147483647;
    // wrapped, it would be negative and look small. Only 1 MiB of it is sent, so waiting for the
    // rest would not end.
    QTest::newRow("a body that never ends")
        << QByteArray("4000000000") << 1024 * 1024 << true << 404 << 2;
}

void TestHttpCli::ntlmChallengeBody()
{
    QFETCH(QByteArray, contentLength);
    QFETCH(int, bodyBytes);
    QFETCH(bool, raised);
    QFETCH(int, code);
    QFETCH(int, requests);

    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    const FakeProxy::Responder login = FakeProxy::ntlmLogin(
        QStringLiteral("User"), QStringLiteral("Domain"), QStringLiteral("Password"));
    // The normal NTLM login runs first and only its challenge is changed. The captures are
    // references to locals, which is fine because they outlive the request made below.
    proxy.setResponder([&](const FakeProxy::Request &r) {
        FakeProxy::Reply reply = login(r);
        const qsizetype end = reply.bytes.indexOf("\r\n\r\n");
        // An NTLM message starts with "NTLMSSP", which is "TlRM..." in base64. The T therefore
        // tells a real challenge from the bare offer "NTLM" in the first 407.
        if (reply.bytes.contains("Proxy-Authenticate: NTLM T")) { // the challenge
            QByteArray head = reply.bytes.left(end);
            // Everything from Content-Length on is cut and written anew, so the challenge line has
            // to stand before it in the reply.
            head.truncate(head.indexOf("Content-Length:"));
            reply.bytes =
                head + "Content-Length: " + contentLength + "\r\n\r\n" + QByteArray(bodyBytes, 'b');
        }
        return reply;
    });
    THttpCli cli;
    // A client that kept waiting for the body would end with the timeout's reason, and the
    // comparison of the reason below would fail.
    cli.Timeout = 10;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));
    cli.ProxyUsername = QStringLiteral("Domain\\User");
    cli.ProxyPassword = QStringLiteral("Password");
    const Outcome o = request(cli);
    QCOMPARE(o.raised, raised);
    QCOMPARE(o.code, code);
    if (raised)
        QCOMPARE(o.reason, QStringLiteral("Proxy challenge body too large"));
    QCOMPARE(proxy.requests.size(), requests);
}

void TestHttpCli::keepAliveProxyStillGetsOneConnectionPerRequest()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    // This one reply has to serve all three requests of the loop.
    proxy.setScript({reply("HTTP/1.1 200 Connection established\r\n"
                           "Connection: keep-alive\r\n\r\n",
                           false)});
    THttpCli cli;
    // The same client is used throughout; only there could a connection be reused. A tunnel
    // request to another port must not travel on the old connection, even though the proxy offers
    // to keep it.
    for (int port : {1194, 80, 443}) {
        setUp(cli, kProxyAddress, QString::number(proxy.port()), port);
        QCOMPARE(request(cli).code, 200);
    }
    QCOMPARE(proxy.connections, 3);
    QCOMPARE(proxy.requests.size(), 3);
    // Connections are numbered from 1, so the third request came in on the third connection.
    QCOMPARE(proxy.requests[2].connection, 3);
    QCOMPARE(FakeProxy::connectTarget(proxy.requests[2].bytes), QByteArray("127.0.2.250:443"));
    QTRY_COMPARE(proxy.closedByPeer, 3);
}

void TestHttpCli::ownTimeoutWithoutActivity()
{
    FakeProxy silent;
    QVERIFY(silent.listen(kProxyAddress));
    THttpCli cli;
    // No abort is armed here, so the client's own timeout is what must end the request. Its reason
    // differs from the one after Abort(), which lets callers tell the two apart.
    cli.Timeout = 1;
    setUp(cli, kProxyAddress, QString::number(silent.port()));
    const Outcome o = request(cli);
    QVERIFY(o.raised);
    QCOMPARE(o.code, 404);
    QCOMPARE(o.reason, QStringLiteral("Request aborted on timeout"));
}

void TestHttpCli::abortWhenIdleChangesNothing()
{
    FakeProxy proxy;
    QVERIFY(proxy.listen(kProxyAddress));
    proxy.setScript({reply("HTTP/1.0 200 Connection established\r\n\r\n")});
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(proxy.port()));
    QCOMPARE(request(cli).code, 200);
    // The request is over, so there is nothing to abort, and the result of the last request must
    // stay readable.
    cli.Abort();
    QCOMPARE(cli.StatusCode(), 200);
    QCOMPARE(cli.ReasonPhrase(), QStringLiteral("Connection established"));
}

void TestHttpCli::requestVersion()
{
    THttpCli cli;
    // Version 1.1 is set first so that there is a known value to keep: the setter must reject
    // "2.0" before it stores anything.
    cli.SetRequestVer(QStringLiteral("1.1"));
    QCOMPARE(cli.RequestVer(), QStringLiteral("1.1"));
    QVERIFY_THROWS_EXCEPTION(EHttpException, cli.SetRequestVer(QStringLiteral("2.0")));
    QCOMPARE(cli.RequestVer(), QStringLiteral("1.1"));
}

void TestHttpCli::applicationEndingAbortsTheRequest()
{
    FakeProxy silent;
    QVERIFY(silent.listen(kProxyAddress));
    THttpCli cli;
    setUp(cli, kProxyAddress, QString::number(silent.port()));
    // The lambda runs while Head() waits and does not touch the client, which has to notice by
    // itself that the application is ending. The reason is the plain "Request aborted", different
    // from that of an abort on the client and that of a timeout.
    QTimer::singleShot(100, [] { Application::Terminate(); });
    const Outcome o = request(cli);
    QVERIFY(o.raised);
    QCOMPARE(o.code, 404);
    QCOMPARE(o.reason, QStringLiteral("Request aborted"));
}

// The guiless main creates a QCoreApplication, which gives sockets and timers their event loop
// without needing a display. The moc file is included below because the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestHttpCli)
#include "tst_httpcli.moc"
