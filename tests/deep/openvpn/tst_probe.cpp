// The OpenVPN probe against a scripted OpenVPN peer on loopback: what counts
// as an answer, what the rows, findings and summary say, and the key file.
// The real server is in tests/lab/lab_openvpn.sh.

#include <cerrno>

#include <map>
#include <memory>

#include <openssl/ssl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include "components/probecause.h"
#include "components/socketerror.h"
#include "deep/openvpn/packet.h"
#include "deep/openvpn/control.h"
#include "deep/openvpn/probe.h"
#include "deep/openvpn/settings.h"

using namespace Deep;
using namespace Deep::OpenVpn;

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));
// One PEM file that holds both the certificate and its private key. FakeServer uses it unless a
// test sets serverPem.
const char *kServerPem = VPNCHECKUP_SOURCE_DIR "/tests/deep/data/openvpn_server.pem";

// The TLS side of one session of the scripted server: libssl's server over
// memory BIOs with the certificate it is given, asking for a client
// certificate as an OpenVPN server does.
struct FakeTls
{
    // Both handles belong to this object and are released in the destructor. The two memory BIOs
    // belong to ssl and have no field of their own.
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    FakeTls(const QString &pem, int maxVersion)
    {
        // The method negotiates the version, so the highest one both sides allow is used.
        // maxVersion puts a ceiling on the server's side, and 0 leaves libssl's default in place.
        ctx = SSL_CTX_new(TLS_server_method());
        const QByteArray file = QFile::encodeName(pem);
        SSL_CTX_use_certificate_file(ctx, file.constData(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, file.constData(), SSL_FILETYPE_PEM);
        if (maxVersion)
            SSL_CTX_set_max_proto_version(ctx, maxVersion);
        // The callback accepts whatever certificate the client sends, but a client that sends none
        // fails the handshake. A probe that stops at the server's certificate therefore never
        // brings this handshake to its end, and the tests check that.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX *) { return 1; });
        ssl = SSL_new(ctx);
        // The first BIO is what ssl reads from and the second what it writes to. SSL_set_bio hands
        // over both, so they must not be freed separately.
        SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(ssl);
    }
    // A copy would hold the same raw pointers, and both destructors would free them.
    FakeTls(const FakeTls &) = delete;
    FakeTls &operator=(const FakeTls &) = delete;
    ~FakeTls()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // One turn of the handshake without a socket: the client's bytes go into the read BIO, libssl
    // moves on as far as they allow, and what it wants to send is drained from the write BIO. The
    // result is empty when libssl has nothing to say yet.
    QByteArray step(const QByteArray &in)
    {
        BIO_write(SSL_get_rbio(ssl), in.constData(), int(in.size()));
        // The return value is not needed. Stopping for more input is the normal case between two
        // flights, and on an error the alert is in the write BIO and goes out like other output.
        SSL_do_handshake(ssl);
        QByteArray out;
        char buffer[4096];
        // A certificate flight can be longer than the buffer, so this reads until the BIO has
        // nothing left, which BIO_read reports with a value of 0 or less.
        for (int n; (n = BIO_read(SSL_get_wbio(ssl), buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
        return out;
    }
};

// A scripted OpenVPN server on UDP and TCP: opens each client reset with its
// keys and answers it the way it is told to; then, for a session it answered,
// the TLS exchange the way tlsMode says.
class FakeServer : public QObject
{
public:
    // What the server does with a client reset it could open. AckFirst sends an acknowledgement
    // and then the reset, AckOnly stops after the acknowledgement, WrongSession names another
    // client's session, and Garbage sends bytes that are no OpenVPN packet. Silent drops every
    // packet, whatever it is.
    enum Mode { Answer, Silent, AckFirst, AckOnly, WrongSession, Garbage };
    // What happens to the packets after an answered reset: TlsDropFirst loses only the first
    // control packet with TLS data, so the client has to send it again, and TlsSilent ignores them
    // all.
    enum TlsMode { TlsAnswer, TlsSilent, TlsDropFirst };

    // What the server keeps for one client: the control channel that orders and acknowledges
    // packets and the TLS server fed from it. It is created when a reset is answered and stays
    // until the FakeServer goes.
    struct Session
    {
        Session(const QByteArray &ours, const QByteArray &theirs, const QString &pem,
                int maxVersion)
            : channel(ours, theirs), tls(pem, maxVersion)
        {
        }
        ControlChannel channel;
        FakeTls tls;
        // The acknowledgement and the reset use packet ids 1 and 2. Starting at 10 keeps the ids
        // of a session rising, as a receiver with replay protection expects.
        quint32 packetId = 10;
    };

    // With port 0 the system chooses a free port for UDP and another for TCP, and the two numbers
    // need not be equal, so tests read them back from the sockets. Tests that need one number for
    // both, or a second server on the same port, pass it in.
    explicit FakeServer(const QHostAddress &address = kLoopback, quint16 port = 0)
    {
        udp.bind(address, port);
        tcp.listen(address, port);
        connect(&udp, &QUdpSocket::readyRead, this, [this] {
            // One signal can stand for several datagrams, and Qt does not announce new ones while
            // an old one is unread. So the queue is emptied each time.
            while (udp.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port = 0;
                QByteArray d(int(udp.pendingDatagramSize()), '\0');
                udp.readDatagram(d.data(), d.size(), &from, &port);
                const QList<QByteArray> replies = answer(d, udpMode);
                for (int i = 0; i < replies.size(); ++i) {
                    const QByteArray r = replies.at(i);
                    // Replies leave 300 ms apart: the first in the next turn of the event loop,
                    // the second after 300 ms. With AckFirst this puts a real gap between the
                    // acknowledgement and the reset. Passing this as context drops the pending
                    // sends when the server is destroyed.
                    QTimer::singleShot(i * 300, this,
                                       [this, r, from, port] { udp.writeDatagram(r, from, port); });
                }
            }
        });
        connect(&tcp, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = tcp.nextPendingConnection();
            // TCP delivers bytes and not packets, so each connection needs a buffer that survives
            // from one readyRead to the next. It lives on the heap and is freed when its socket is
            // destroyed.
            auto *stream = new QByteArray;
            connect(s, &QObject::destroyed, this, [stream] { delete stream; });
            connect(s, &QTcpSocket::readyRead, s, [this, s, stream] {
                *stream += s->readAll();
                QByteArray packet;
                QString reason;
                // One read may bring several packets or a part of one. The loop takes out the
                // complete ones and leaves the rest in the buffer for the next read.
                while (deframe(stream, &packet, &reason) == Deframe::Packet) {
                    const QList<QByteArray> replies = answer(packet, tcpMode);
                    // answer() has just set this flag for the packet at hand. It is set in Silent
                    // mode too, which is why a silent server shows up on TCP as a closed
                    // connection and on UDP as a timeout.
                    if (rejected)
                        s->disconnectFromHost(); // as a protected server does
                    // Garbage goes out without a frame of its own, since its bytes already begin
                    // with a length: 00 03 followed by three characters. On TCP the client
                    // therefore gets a well-framed packet with useless content.
                    for (const QByteArray &r : replies)
                        s->write(tcpMode == Garbage ? r : frame(r));
                }
            });
        });
    }

    // The common way in for both sockets: takes one packet without TCP framing and returns the
    // sealed replies in sending order. It opens and parses the packet, sends anything that is not
    // a reset on to tlsAnswer, and otherwise answers as mode says. An empty list means no reply,
    // and rejected tells whether the packet was refused.
    QList<QByteArray> answer(const QByteArray &wire, Mode mode)
    {
        QByteArray plain;
        QString reason;
        Packet hello;
        // A tls-crypt-v2 client's reset carries its wrapped key at the end;
        // the packets after it do not.
        const bool withKey = !wrappedKey.isEmpty() && wire.endsWith(wrappedKey);
        // The wrapped key is not part of what was sealed, so it has to come off before unwrap.
        // Left on, it would be taken for ciphertext and the tag would fail.
        const QByteArray sealed = withKey ? wire.chopped(wrappedKey.size()) : wire;
        // The conditions run from left to right: a silent server does not even try to open the
        // packet, and parse sees plain only after unwrap has filled it.
        rejected = mode == Silent || !unwrap(keys, sealed, &plain, &reason) ||
                   !parse(plain, &hello, &reason);
        if (rejected)
            return {};
        if (hello.opcode != HardResetClientV2 && hello.opcode != HardResetClientV3)
            return tlsAnswer(hello);
        // A server with a wrapped key takes only the V3 reset and one without takes only V2, so a
        // client that picks the wrong kind gets no answer.
        const quint8 opcode = wrappedKey.isEmpty() ? HardResetClientV2 : HardResetClientV3;
        // The second condition asks for WKc exactly where the server has one. With a key set,
        // isEmpty() is false, so a packet without WKc gives false == false and is refused. Without
        // a key withKey is false, isEmpty() is true, and the condition does not hold.
        rejected = hello.opcode != opcode || withKey == wrappedKey.isEmpty();
        if (rejected)
            return {};
        // Counts resets that opened with the right keys and had the right opcode, including
        // repeated ones. Tests use it to see that nothing was sent, or that each port got exactly
        // one.
        ++resets;
        // The length is given because the bytes start with a zero, at which a plain C string would
        // end.
        if (mode == Garbage)
            return {QByteArray("\x00\x03xyz", 5)};
        Packet reply;
        reply.opcode = HardResetServerV2;
        // Exactly eight characters, as a session id must have. It is the same for each client, so
        // the sessions are told apart by the client's id.
        reply.sessionId = QByteArray("SERVERID");
        reply.acks = {0};
        reply.remoteSessionId = mode == WrongSession ? QByteArray("ELSEWHRE") : hello.sessionId;
        reply.hasMessageId = true;
        const Replay replay{1, 1700000000};
        QList<QByteArray> out;
        // The acknowledgement copies the reset's fields but has no message id, and it carries
        // packet id 1 while the reset has 2, in the order they are sent.
        if (mode == AckFirst || mode == AckOnly) {
            Packet ack = reply;
            ack.opcode = AckV1;
            ack.hasMessageId = false;
            out.append(wrap(keys, encode(ack), replay));
        }
        if (mode != AckOnly) {
            out.append(wrap(keys, encode(reply), Replay{2, 1700000000}));
            // A client that repeats its reset gets the same answer again, but its running session
            // is kept. A new one would throw away the state of the TLS handshake.
            if (!sessions.contains(hello.sessionId))
                sessions.emplace(hello.sessionId,
                                 std::make_unique<Session>(reply.sessionId, hello.sessionId,
                                                           serverPem, maxVersion));
        }
        return out;
    }

    // Handles what follows the reset: finds the session by the client's id, passes the packet to
    // its control channel, feeds the TLS bytes that come out to libssl and sends back whatever the
    // channel then has ready, acknowledgements included.
    QList<QByteArray> tlsAnswer(const Packet &packet)
    {
        const auto it = sessions.find(packet.sessionId);
        // Leaves before anything is counted, so in TlsSilent mode controlPackets and ackPackets
        // stay at 0.
        if (it == sessions.end() || tlsMode == TlsSilent)
            return {};
        if (packet.opcode == AckV1)
            ++ackPackets;
        // The count goes up before the packet may be dropped, so a lost packet and its repeat make
        // 2. The drop comes before the channel sees the packet: had it been received, it would be
        // acknowledged and the client would not send it again.
        if (packet.opcode == ControlV1) {
            ++controlPackets;
            if (tlsMode == TlsDropFirst && controlPackets == 1)
                return {};
        }
        Session &session = *it->second;
        if (!session.channel.receive(packet))
            return {};
        // The channel can have nothing to read, for instance after a bare acknowledgement. libssl
        // is then left alone.
        if (const QByteArray in = session.channel.read(); !in.isEmpty())
            session.channel.write(session.tls.step(in));
        QList<QByteArray> out;
        // Each packet is sealed with a packet id of its own, counted per session, while the time
        // stays fixed.
        for (const QByteArray &p : session.channel.take(0))
            out.append(wrap(keys, p, Replay{session.packetId++, 1700000000}));
        return out;
    }

    QUdpSocket udp;
    QTcpServer tcp;
    // The two protocols are scripted separately, so one port can be silent while the other
    // answers.
    Mode udpMode = Answer, tcpMode = Answer;
    TlsMode tlsMode = TlsAnswer;
    QString serverPem = QString::fromUtf8(kServerPem);
    int maxVersion = 0;
    // Left as constructed, the packets go unsealed, which is what a client without a key setting
    // sends. Tests with a key fill this with the server's half before the probe runs.
    WrapKeys keys;
    QByteArray wrappedKey; // tls-crypt-v2: the WKc each reset must carry
    int resets = 0;
    int controlPackets = 0;
    int ackPackets = 0;
    bool rejected = false; // the last packet did not open with our keys
    // Keyed by the client's session id. The sessions are held by pointer because FakeTls can be
    // neither copied nor moved.
    std::map<QByteArray, std::unique_ptr<Session>> sessions;
};

// A port on loopback where nothing listens (UDP and TCP).
quint16 closedPort()
{
    // The system picks a free port, and the listener closes when the function returns, which
    // leaves a number that was free a moment ago. Callers use it straight away.
    QTcpServer s;
    s.listen(kLoopback, 0);
    return s.serverPort();
}

// A copy of what the probe reported, so the tests can look at it after the probe is gone.
struct Outcome
{
    QList<Row> rows;
    QJsonObject findings;
    QStringList summary;
    QList<Way> ways;
    // Everything in one string, for checks that something is said nowhere, such as a piece of the
    // key or a hint at a setting.
    QString all() const
    {
        QString text = summary.join(QLatin1Char('\n'));
        for (const Row &r : rows)
            text += QLatin1Char('\n') + r.id + r.text + r.cause + r.detail;
        return text + QString::fromUtf8(QJsonDocument(findings).toJson());
    }
};

QString summary(const Outcome &o)
{
    return o.summary.join(QLatin1Char('\n'));
}

// Runs one probe to its end and collects its results. The fake server lives in the same thread and
// can only answer while an event loop runs, which the waits below provide.
Outcome run(const Context &context)
{
    OpenVpnProbe probe(context);
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    // The limit is the probe's own bound and 2 seconds more, so a probe that overruns still
    // returns its results to the test. If it is already finished after start(), only the signal
    // can still be on its way, and a second is enough.
    if (!probe.isFinished())
        finished.wait(OpenVpnProbe::kWaitMs + 2000);
    else
        finished.wait(1000);
    // Only a warning, since a function with a result cannot use QVERIFY. The results are returned
    // as they stand and the caller's checks decide.
    if (finished.count() != 1)
        qWarning("the probe did not finish");
    return {probe.rows(), probe.findings(), probe.summary(), probe.ways()};
}

// The smallest setup that reaches the server: its address and one port per protocol, with no key,
// CA or echo results. Tests add to it what they need.
Context contextFor(const FakeServer &server)
{
    Context c;
    c.host = c.openvpnHost = kLoopback;
    c.hostName = c.openvpnHostName = kLoopback.toString();
    c.settings.openvpnUdp = {server.udp.localPort()};
    c.settings.openvpnTcp = {server.tcp.serverPort()};
    return c;
}

// The pointer leads into the rows of o and is valid only as long as that object is. A missing row
// gives nullptr, so callers check before they use it.
const Row *rowById(const Outcome &o, const QString &id)
{
    for (const Row &r : o.rows) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

// Row ids are made of the protocol and the port. The port differs from run to run, so the id has
// to be built from the running server.
QString udpId(const FakeServer &s)
{
    return QStringLiteral("openvpn_udp_%1").arg(s.udp.localPort());
}
QString tcpId(const FakeServer &s)
{
    return QStringLiteral("openvpn_tcp_%1").arg(s.tcp.serverPort());
}

const char *kKeyFile = VPNCHECKUP_SOURCE_DIR "/tests/deep/data/openvpn_lab.key";

QString dataFile(const char *name)
{
    return QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/") + QLatin1String(name);
}

} // namespace

// Two kinds of tests share this class: some run the whole probe against a FakeServer, the others
// fill in a verdict by hand and check what proveFiltering and render make of it, without a socket.
class TestOpenVpnProbe : public QObject
{
    Q_OBJECT
private slots:
    void ways_data();
    void ways();
    void answeredOrNot_data();
    void answeredOrNot();
    void sealed_data();
    void sealed();
    void filteredNextToTheEcho();
    void filteringProof_data();
    void filteringProof();
    void tlsRefusedByThisPc();
    void loginAndData_data();
    void loginAndData();
    void tlsExchange_data();
    void tlsExchange();
    void tlsCut();
    void tlsVersionsDoNotMeet();
    void closedPorts();
    void keyFileProblems_data();
    void keyFileProblems();
    void lookupFailed();
    void fromTheProfile_data();
    void fromTheProfile();
    void deadRemoteNotBlamed();
    void addressByAddress_data();
    void addressByAddress();
};

void TestOpenVpnProbe::answeredOrNot_data()
{
    // The scripted modes travel as plain int and are cast back in the test, so the enum needs no
    // metatype declaration.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("cause");
    QTest::newRow("answer") << int(FakeServer::Answer) << true << QString();
    QTest::newRow("ack first, reset later") << int(FakeServer::AckFirst) << true << QString();
    // An acknowledgement without a reset has a cause of its own. It is not a timeout, because the
    // server is known to have received the packet.
    QTest::newRow("ack, never a reset") << int(FakeServer::AckOnly) << false << ProbeCause::NoReply;
    QTest::newRow("reset for another session")
        << int(FakeServer::WrongSession) << false << ProbeCause::BadAnswer;
    QTest::newRow("silence") << int(FakeServer::Silent) << false << ProbeCause::Timeout;
    QTest::newRow("not OpenVPN") << int(FakeServer::Garbage) << false << ProbeCause::BadAnswer;
}

void TestOpenVpnProbe::answeredOrNot()
{
    QFETCH(int, mode);
    QFETCH(bool, answered);
    QFETCH(QString, cause);
    FakeServer server;
    server.udpMode = server.tcpMode = FakeServer::Mode(mode);
    const Outcome o = run(contextFor(server));
    QCOMPARE(o.rows.size(), 2);
    for (const QString &id : {udpId(server), tcpId(server)}) {
        const Row *row = rowById(o, id);
        QVERIFY2(row, qPrintable(id));
        // One expectation holds for both ports, since the two sockets play the same mode.
        QCOMPARE(row->state, answered ? 1 : 0);
        // Causes agree on both protocols except for silence. The fake server closes a TCP
        // connection whose packet it refuses, so the TCP row says Closed where the UDP row says
        // Timeout.
        if (row->id.startsWith(QLatin1String("openvpn_udp")) || cause != ProbeCause::Timeout)
            QCOMPARE(row->cause, cause);
        else // a protected TCP server closes the connection
            QCOMPARE(row->cause, ProbeCause::Closed);
        // A server that expects tls-auth or tls-crypt ignores or cuts off a plain client, so
        // silence has to come with a hint at those settings.
        if (cause == ProbeCause::Timeout)
            QVERIFY2(row->detail.contains(QLatin1String("openvpn_tls_auth")),
                     qPrintable(row->detail));
    }
    const QJsonArray f = o.findings.value(QStringLiteral("openvpn")).toArray();
    // UDP comes before TCP in the findings, as the indexes below rely on.
    QCOMPARE(f.size(), 2);
    QCOMPARE(f.at(0).toObject().value(QStringLiteral("proto")).toString(), QStringLiteral("udp"));
    QCOMPARE(f.at(0).toObject().value(QStringLiteral("port")).toInt(), int(server.udp.localPort()));
    QCOMPARE(f.at(1).toObject().value(QStringLiteral("proto")).toString(), QStringLiteral("tcp"));
    for (const QJsonValue &v : f) {
        QCOMPARE(v.toObject().value(QStringLiteral("answered")).toBool(), answered);
        // No echo ran on these ports: an answer is no filter, silence no proof.
        QCOMPARE(v.toObject().value(QStringLiteral("filtered")),
                 answered ? QJsonValue(false) : QJsonValue(QJsonValue::Null));
    }
    // The first line of the summary has to open with this sentence when the server answered, and
    // must not when it did not.
    QCOMPARE(o.summary.first().startsWith(QLatin1String("OpenVPN works here")), answered);
    if (mode == FakeServer::AckFirst || mode == FakeServer::AckOnly) {
        QVERIFY2(o.rows.at(0).detail.contains(QLatin1String("acknowledged")),
                 qPrintable(o.rows.at(0).detail));
        // The server has our packet: no hint at keys.
        QVERIFY(!o.all().contains(QLatin1String("openvpn_tls_auth")));
    }
}

void TestOpenVpnProbe::sealed_data()
{
    QTest::addColumn<QString>("setting"); // openvpn_tls_auth or openvpn_tls_crypt
    QTest::addColumn<QString>("clientDirection");
    // -1 stands for a server with no direction, and any other value for direction 0.
    QTest::addColumn<int>("serverDirection");
    QTest::addColumn<QString>("clientDigest");
    QTest::addColumn<QString>("serverDigest");
    QTest::addColumn<bool>("answered");
    QTest::newRow("tls-auth SHA1, 1 against 0") << "auth"
                                                << "1" << 0 << "SHA1"
                                                << "SHA1" << true;
    QTest::newRow("tls-auth SHA256, 1 against 0") << "auth"
                                                  << "1" << 0 << "SHA256"
                                                  << "SHA256" << true;
    QTest::newRow("tls-auth, none against none") << "auth"
                                                 << "" << -1 << "SHA1"
                                                 << "SHA1" << true;
    // Direction 0 on both ends: each signs with the half that the other does not read with, so the
    // server drops the reset.
    QTest::newRow("tls-auth, wrong direction") << "auth"
                                               << "0" << 0 << "SHA1"
                                               << "SHA1" << false;
    // The client puts a 32-byte HMAC where the server expects 20 bytes, so the server checks the
    // wrong bytes and does not answer.
    QTest::newRow("tls-auth, wrong digest") << "auth"
                                            << "1" << 0 << "SHA256"
                                            << "SHA1" << false;
    // The server side is given direction 0 and the client none, and still they understand each
    // other: tls-crypt does not use the setting.
    QTest::newRow("tls-crypt") << "crypt"
                               << "" << 0 << "SHA1"
                               << "SHA1" << true;
}

void TestOpenVpnProbe::sealed()
{
    QFETCH(QString, setting);
    QFETCH(QString, clientDirection);
    QFETCH(int, serverDirection);
    QFETCH(QString, clientDigest);
    QFETCH(QString, serverDigest);
    QFETCH(bool, answered);
    StaticKey key;
    QString reason;
    QVERIFY(readStaticKeyFile(QString::fromUtf8(kKeyFile), &key, &reason));
    const bool crypt = setting == QLatin1String("crypt");
    const Direction dir = serverDirection < 0 ? Direction::None : Direction::Normal;
    FakeServer server;
    server.keys =
        serverKeys(crypt ? Wrap::TlsCrypt : Wrap::TlsAuth, key, dir,
                   serverDigest == QLatin1String("SHA256") ? Digest::Sha256 : Digest::Sha1);

    // The key file beside the program, named without a folder.
    QTemporaryDir programDir;
    QVERIFY(
        QFile::copy(QString::fromUtf8(kKeyFile), programDir.filePath(QStringLiteral("ta.key"))));
    Context c = contextFor(server);
    // A key file named without a folder is looked for beside the program, so the copy has to be in
    // the folder the context names.
    c.programDir = programDir.path();
    (crypt ? c.settings.openvpnTlsCrypt : c.settings.openvpnTlsAuth) = QStringLiteral("ta.key");
    c.settings.openvpnKeyDirection = clientDirection;
    c.settings.openvpnAuth = clientDigest;
    const Outcome o = run(c);
    QCOMPARE(o.rows.size(), 2);
    for (const Row &row : o.rows) {
        QCOMPARE(row.state, answered ? 1 : 0);
        QVERIFY2(
            row.text.contains(crypt ? QLatin1String("(tls-crypt)") : QLatin1String("(tls-auth)")),
            qPrintable(row.text));
        // To the client a wrong key, direction or digest looks like silence, so the row has to
        // name the key as a possible cause.
        if (!answered)
            QVERIFY2(row.detail.contains(QLatin1String("wrong key")), qPrintable(row.detail));
    }
    // The key stays out of everything the probe tells.
    const QString told = o.all();
    // Walks the 256 key bytes in steps of 4, which gives 64 pieces of 8 hex digits each. None of
    // them may appear in the output in either case, so even a short quotation from the key file
    // would be found.
    for (int at = 0; at + 4 <= 256; at += 4) {
        const QByteArray piece =
            QByteArray(reinterpret_cast<const char *>(key.bytes.data()) + at, 4);
        QVERIFY(!told.contains(QString::fromLatin1(piece.toHex()), Qt::CaseInsensitive));
    }
}

void TestOpenVpnProbe::filteredNextToTheEcho()
{
    FakeServer server;
    server.udpMode = FakeServer::Silent;
    Context c = contextFor(server);
    const quint16 udp = server.udp.localPort(), tcp = server.tcp.serverPort();
    // The echo passed on the UDP port and failed on the TCP port.
    c.echoes = {{QStringLiteral("udp"), udp, true, kLoopback.toString()},
                {QStringLiteral("tcp"), tcp, false, kLoopback.toString()}};
    const Outcome o = run(c);
    const QJsonArray f = o.findings.value(QStringLiteral("openvpn")).toArray();
    // Both parts of the proof are there for UDP: the echo passed on the same port and address, and
    // the same server answered over TCP. For TCP the failed echo counts for nothing, because
    // OpenVPN itself got an answer.
    QCOMPARE(f.at(0).toObject().value(QStringLiteral("filtered")), QJsonValue(true));
    QCOMPARE(f.at(1).toObject().value(QStringLiteral("filtered")), QJsonValue(false));
    const QString text = summary(o);
    QVERIFY2(text.contains(QStringLiteral("This network filters OpenVPN on UDP %1").arg(udp)),
             qPrintable(text));
    // UDP fails, TCP works: the advice names the TCP port.
    QVERIFY2(text.contains(QStringLiteral("use OpenVPN over TCP %1").arg(tcp)), qPrintable(text));
}

// Filtering is claimed only with evidence in this run: the echo passed on
// that protocol and port, and the same server answered the handshake on
// another one; or the server answered our first packet and the TLS packets
// after it got nothing. Everything else is false (TLS answered) or null.
void TestOpenVpnProbe::filteringProof_data()
{
    using O = OpenVpnPortVerdict::Outcome;
    using Tls = OpenVpnPortVerdict::Tls;
    QTest::addColumn<int>("udpOutcome");
    QTest::addColumn<int>("udpTls");
    QTest::addColumn<int>("tcpOutcome");
    QTest::addColumn<int>("udpEcho"); // -1 none ran, 0 failed, 1 passed, 2 passed elsewhere
    QTest::addColumn<QJsonValue>("udpFiltered");
    QTest::addColumn<QJsonValue>("tcpFiltered");
    QTest::addColumn<QString>("words"); // in the summary exactly when UDP is filtered
    // Null stands for not known and is kept apart from false, which says that the port is not
    // filtered.
    const QJsonValue null(QJsonValue::Null);
    // The TLS stage for rows where the exchange did not start or was not followed. It does not
    // mean that TLS failed.
    const int none = int(Tls::NotTried);
    const QString echoWords = QStringLiteral("This network filters OpenVPN on UDP 1194");
    // An answered reset followed by silence proves nothing: a server at its
    // limit of new sessions does that too.
    const QString tlsWords = QStringLiteral("On UDP 1194 the network lets OpenVPN's first packet "
                                            "through and cuts its TLS exchange");
    // The only row with a proof for UDP: silence where the echo passed and an answer from the same
    // server over TCP. Each row after it takes one part of that away or changes the stage reached,
    // and the finding falls back to null.
    QTest::newRow("silent where the echo passed, answered elsewhere")
        << int(O::NoAnswer) << none << int(O::Answered) << 1 << QJsonValue(true)
        << QJsonValue(false) << echoWords;
    QTest::newRow("first packet answered, TLS unanswered: no proof")
        << int(O::Answered) << int(Tls::Unanswered) << int(O::NoAnswer) << -1 << null << null
        << tlsWords;
    QTest::newRow("first packet answered, TLS unanswered, the echo passed too: no proof")
        << int(O::Answered) << int(Tls::Unanswered) << int(O::Answered) << 1 << null
        << QJsonValue(false) << tlsWords;
    QTest::newRow("TLS answered, its certificate not in time: no proof either way")
        << int(O::Answered) << int(Tls::Answered) << int(O::Answered) << 1 << null
        << QJsonValue(false) << tlsWords;
    QTest::newRow("TLS cut short by the deep check") << int(O::Answered) << none << int(O::Answered)
                                                     << 1 << null << QJsonValue(false) << tlsWords;
    // The echo passed, but the server answered on neither port. It may simply be down, so the
    // silence is not put down to the network.
    QTest::newRow("the server answered nowhere: no proof")
        << int(O::NoAnswer) << none << int(O::NoAnswer) << 1 << null << null << echoWords;
    // The acknowledgement shows that our packet arrived and a reply came back. The network let
    // OpenVPN through, whatever kept the server from answering in full.
    QTest::newRow("a busy server acknowledged us")
        << int(O::Acknowledged) << none << int(O::Answered) << 1 << null << QJsonValue(false)
        << echoWords;
    QTest::newRow("cut short by the deep check") << int(O::CutShort) << none << int(O::Answered)
                                                 << 1 << null << QJsonValue(false) << echoWords;
    // Without an echo on this port it is not known whether anything gets through there, OpenVPN or
    // not.
    QTest::newRow("no echo ran there") << int(O::NoAnswer) << none << int(O::Answered) << -1 << null
                                       << QJsonValue(false) << echoWords;
    QTest::newRow("the echo failed there too") << int(O::NoAnswer) << none << int(O::Answered) << 0
                                               << null << QJsonValue(false) << echoWords;
    // The echo passed at the check-up server, not at this OpenVPN server.
    QTest::newRow("the echo went to another address") << int(O::NoAnswer) << none << int(O::Answered)
                                                      << 2 << null << QJsonValue(false) << echoWords;
    // An active refusal is a reply to our packet. It points to a port without a listener and not
    // to silent dropping.
    QTest::newRow("a closed port is no filter") << int(O::Failed) << none << int(O::Answered) << 1
                                                << null << QJsonValue(false) << echoWords;
}

void TestOpenVpnProbe::filteringProof()
{
    QFETCH(int, udpOutcome);
    QFETCH(int, udpTls);
    QFETCH(int, tcpOutcome);
    QFETCH(int, udpEcho);
    QFETCH(QJsonValue, udpFiltered);
    QFETCH(QJsonValue, tcpFiltered);
    QFETCH(QString, words);
    OpenVpnVerdict v;
    v.server = QStringLiteral("192.0.2.7");
    OpenVpnPortVerdict udp, tcp;
    udp.host = tcp.host = v.server;
    udp.proto = QStringLiteral("udp");
    udp.port = 1194;
    udp.outcome = OpenVpnPortVerdict::Outcome(udpOutcome);
    udp.tlsStage = OpenVpnPortVerdict::Tls(udpTls);
    // Set in each row alike, because the texts need some cause to quote. It has no part in what
    // the rows expect.
    udp.cause = {ProbeCause::Timeout, QStringLiteral("No answer.")};
    tcp.proto = QStringLiteral("tcp");
    tcp.port = 443;
    tcp.outcome = OpenVpnPortVerdict::Outcome(tcpOutcome);
    // An answered TCP port is taken all the way to the certificate, so only the UDP side of the
    // verdict is in question.
    if (tcp.answered())
        tcp.tlsStage = OpenVpnPortVerdict::Tls::Certificate;
    v.ports = {udp, tcp};
    QList<EchoOutcome> echoes;
    // -1 leaves the list empty, 0 adds a failed echo, 1 one that passed at the OpenVPN server and
    // 2 one that passed at another address. So 2 differs from 1 only in the address.
    if (udpEcho >= 0)
        echoes.append({QStringLiteral("udp"), 1194, udpEcho >= 1,
                       udpEcho == 2 ? QStringLiteral("198.51.100.7") : v.server});
    // Writes its finding into the ports of v, so it has to run before render, which reads it
    // there. The local udp and tcp are copies by now and stay unchanged.
    proveFiltering(v, echoes);
    QCOMPARE(v.ports[0].filtered, udpFiltered);
    QCOMPARE(v.ports[1].filtered, tcpFiltered);
    // The words follow the finding, never conditions of their own.
    const Rendering r = render(v);
    const QString summary = r.summary.join(QLatin1Char('\n'));
    // A null finding becomes false here, so the sentence must be present for a proven filter and
    // absent for both false and null.
    QVERIFY2(summary.contains(words) == udpFiltered.toBool(false), qPrintable(summary));
    // One sentence per proof: the echo's words only for an unanswered reset.
    QVERIFY(!(summary.contains(QLatin1String("This network filters OpenVPN on UDP 1194")) &&
              summary.contains(QLatin1String("cuts its TLS"))));
    const QJsonArray f = r.findings.value(QStringLiteral("openvpn")).toArray();
    QCOMPARE(f.at(0).toObject().value(QStringLiteral("filtered")), udpFiltered);
}

void TestOpenVpnProbe::loginAndData_data()
{
    using A = OpenVpnPortVerdict::Auth;
    using D = OpenVpnPortVerdict::Data;
    QTest::addColumn<int>("auth");
    QTest::addColumn<int>("data");
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("rowState");  // of openvpn_udp_1194_data; -1: no such row
    QTest::addColumn<QString>("cause"); // of that row
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("evidence");
    QTest::addColumn<QString>("summary");
    // Pings through the tunnel are the stronger evidence, so the way rests on data and no longer
    // on the handshake alone.
    QTest::newRow("pings came back") << int(A::Ok) << int(D::Passed) << 10 << 1 << "" << "works"
                                     << "data" << "Data went through the OpenVPN tunnel";
    // A few lost pings do not make the tunnel fail. The row stays good and the summary gives the
    // count.
    QTest::newRow("some came back") << int(A::Ok) << int(D::Passed) << 3 << 1 << "" << "works"
                                    << "data" << "(3 of 10 pings came back)";
    // The login went through and ten pings got no reply. The outcome changes to data_dropped, but
    // the evidence goes only as far as the handshake.
    QTest::newRow("TLS passes, data dropped")
        << int(A::Ok) << int(D::Dropped) << 0 << 0 << "data_dropped" << "data_dropped"
        << "handshake" << "TLS passes, data dropped";
    // The account's matter: never the network's, never "works".
    QTest::newRow("login refused") << int(A::Refused) << int(D::NotTried) << 0 << 0
                                   << "auth_failed" << "refused_by_server" << "handshake"
                                   << "refused the customer's login";
    QTest::newRow("login unanswered") << int(A::NotTried) << int(D::Unanswered) << 0 << 0
                                      << "login_unanswered" << "not_confirmed" << "handshake"
                                      << "login got no answer in time";
    // Nothing was sent through the tunnel, which is a limit of the check and says nothing about
    // the server. The way still works on the strength of the handshake.
    QTest::newRow("a cipher the check lacks")
        << int(A::Ok) << int(D::NotSent) << 0 << 0 << "not_tested" << "works" << "handshake"
        << "OpenVPN works here";
    // Without credentials there is no data row at all. The summary has to say that the tunnel was
    // not tried and why.
    QTest::newRow("no credentials") << int(A::NotTried) << int(D::NotTried) << 0 << -1 << ""
                                    << "works" << "handshake"
                                    << "Data through the OpenVPN tunnel was not tried: none given";
}

void TestOpenVpnProbe::loginAndData()
{
    QFETCH(int, auth);
    QFETCH(int, data);
    QFETCH(int, received);
    QFETCH(int, rowState);
    QFETCH(QString, cause);
    QFETCH(QString, summary);
    OpenVpnVerdict v;
    v.server = QStringLiteral("192.0.2.7");
    // The table has no column for credentials: a row state of -1, no data row, stands for none
    // given.
    v.credentials = rowState >= 0;
    if (!v.credentials)
        v.dataNotTried = QStringLiteral("none given");
    OpenVpnPortVerdict p;
    p.host = v.server;
    p.proto = QStringLiteral("udp");
    p.port = 1194;
    p.outcome = OpenVpnPortVerdict::Outcome::Answered;
    p.tlsStage = OpenVpnPortVerdict::Tls::Certificate;
    p.certificate.state = CertificateFinding::State::Ok;
    p.auth = OpenVpnPortVerdict::Auth(auth);
    p.data = OpenVpnPortVerdict::Data(data);
    p.dataDetail = QStringLiteral("the server's cipher BF-CBC is not one the check speaks");
    p.cipher = QStringLiteral("AES-256-GCM");
    p.pingTarget = QStringLiteral("10.8.0.1");
    // Pings count as sent only where the tunnel was up. In the other rows dataSent keeps its start
    // value, so no ratio is made from pings that never left.
    if (p.data == OpenVpnPortVerdict::Data::Passed || p.data == OpenVpnPortVerdict::Data::Dropped)
        p.dataSent = 10;
    p.dataReceived = received;
    v.ports = {p};
    // The echo list is empty, so nothing here can prove a filter. The checks below rely on that
    // when they ask for no proof against the network.
    proveFiltering(v, {});
    const Rendering r = render(v);
    const Row *row = nullptr;
    for (const Row &x : r.rows)
        row = x.id == QLatin1String("openvpn_udp_1194_data") ? &x : row;
    // A missing row is turned into -1, so one comparison covers both the state of the row and its
    // absence.
    QCOMPARE(row ? row->state : -1, rowState);
    if (row) {
        QCOMPARE(row->cause, cause);
        // Grey where nothing was measured, red only where something was seen.
        QCOMPARE(row->measuredNothing(), cause == ProbeCause::NotTested);
    }
    QCOMPARE(r.ways.size(), 1);
    // QTEST compares with the column of that name directly, which is why outcome and evidence are
    // not fetched above.
    QTEST(outcomeKey(r.ways[0]), "outcome");
    QTEST(evidenceKey(r.ways[0].evidence), "evidence");
    QVERIFY(!r.ways[0].networkProven);
    const QString words = r.summary.join(QLatin1Char('\n'));
    QVERIFY2(words.contains(summary), qPrintable(words));
    QVERIFY2(!words.contains(QLatin1String("filters")), qPrintable(words));
    const QJsonObject f = r.findings.value(QStringLiteral("openvpn")).toArray().at(0).toObject();
    QCOMPARE(f.value(QStringLiteral("data_received")).toInt(), received);
    // The position in this list has to match the value of the enum: 0 not tried, 1 ok, 2 refused.
    // Reordering the enum would break it.
    QCOMPARE(f.value(QStringLiteral("auth")).toString(),
             QStringList({"not_tried", "ok", "refused"}).at(auth));
}

// This PC's own packet filter refuses the first TLS packet after an answered
// reset: no "works here", no filtering, the refusal said as it was.
void TestOpenVpnProbe::tlsRefusedByThisPc()
{
    OpenVpnVerdict v;
    v.server = QStringLiteral("192.0.2.7");
    OpenVpnPortVerdict udp;
    udp.host = v.server;
    udp.proto = QStringLiteral("udp");
    udp.port = 1194;
    udp.outcome = OpenVpnPortVerdict::Outcome::Answered;
    udp.tlsStage = OpenVpnPortVerdict::Tls::NotTried;
    // EPERM is what a send reports when the local packet filter refuses it. It is built here by
    // hand, since a test cannot count on such a filter being set up.
    udp.cause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                            SocketError::fromErrno(EPERM), 10);
    v.ports = {udp};
    // The echo passed on the same port, and still the result must be null: packets that never left
    // this PC cannot have been filtered by the network.
    proveFiltering(v, {{QStringLiteral("udp"), 1194, true}});
    QCOMPARE(v.ports[0].filtered, QJsonValue(QJsonValue::Null));
    const Rendering r = render(v);
    const QString summary = r.summary.join(QLatin1Char('\n'));
    QVERIFY2(!summary.contains(QLatin1String("works here")), qPrintable(summary));
    QVERIFY2(summary.contains(QLatin1String("this PC could not send the TLS packets that "
                                            "followed: This PC did not let the packet out")),
             qPrintable(summary));
    QCOMPARE(r.rows.size(), 1);
    QCOMPARE(r.rows[0].state, 0);
    // The way: answered, then nothing sent; never the network's doing.
    QCOMPARE(r.ways.size(), 1);
    // The evidence is still answered, because the reset did get its reply. Only the packets after
    // it stayed on this PC.
    QCOMPARE(Deep::outcomeKey(r.ways[0]), QStringLiteral("not_sent"));
    QCOMPARE(Deep::evidenceKey(r.ways[0].evidence), QStringLiteral("answered"));
}

// The TLS exchange after the reset, on UDP and TCP, against a server with a
// certificate the provider's CA did or did not sign, with the profile's
// demands on it, either TLS version, and a lost first TLS packet.
void TestOpenVpnProbe::tlsExchange_data()
{
    QTest::addColumn<QString>("ca");        // openvpn_ca; empty: none
    QTest::addColumn<QString>("serverPem"); // the server's certificate and key
    QTest::addColumn<bool>("remoteCertTls");
    QTest::addColumn<QString>("x509Name");
    QTest::addColumn<QString>("x509Type");
    QTest::addColumn<int>("maxVersion"); // the server's; 0: libssl's
    QTest::addColumn<int>("tlsMode");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("says"); // in the rows' detail
    const QString ca = dataFile("openvpn_ca.crt");
    const QString server = dataFile("openvpn_server.pem");
    // Signed by the same CA, with a key usage but no purpose: libssl takes
    // it for a server, remote-cert-tls server does not.
    const QString noPurpose = dataFile("openvpn_server_no_eku.pem");
    // Shortens the table: all rows but the last use the server that plays the TLS exchange
    // through.
    const int answer = FakeServer::TlsAnswer;
    QTest::newRow("the provider's CA signed it, TLS 1.3") << ca << server << false << ""
                                                          << "" << 0 << answer << "ok"
                                                          << "TLSv1.3";
    QTest::newRow("the provider's CA signed it, TLS 1.2")
        << ca << server << false << ""
        << "" << int(TLS1_2_VERSION) << answer << "ok"
        << "TLSv1.2";
    // Without a CA there is nothing to check against. The result is unchecked and not mismatch,
    // and the row has to show the certificate's subject so that a reader can judge it.
    QTest::newRow("no CA known") << QString() << server << false << ""
                                 << "" << 0 << answer << "unchecked"
                                 << "subject \"C=DE, O=Example VPN, CN=vpn1.example.net\"";
    QTest::newRow("another CA") << dataFile("openvpn_other_ca.crt") << server << false << ""
                                << "" << 0 << answer << "mismatch"
                                << "the provider's CA did not sign it";
    QTest::newRow("remote-cert-tls server, a server's certificate") << ca << server << true << ""
                                                                    << "" << 0 << answer << "ok"
                                                                    << "Example VPN CA";
    // This row and the next use the same certificate and the same CA. Only remote-cert-tls
    // differs, so the mismatch has to come from the missing purpose and not from the signature.
    QTest::newRow("remote-cert-tls server, a certificate without the server purpose")
        << ca << noPurpose << true << ""
        << "" << 0 << answer << "mismatch"
        << "remote-cert-tls server requires";
    QTest::newRow("no remote-cert-tls, the same certificate") << ca << noPurpose << false << ""
                                                              << "" << 0 << answer << "ok"
                                                              << "";
    QTest::newRow("verify-x509-name name") << ca << server << false << "vpn1.example.net"
                                           << "name" << 0 << answer << "ok"
                                           << "vpn1";
    QTest::newRow("verify-x509-name name, another name")
        << ca << server << false << "vpn2.example.net"
        << "name" << 0 << answer << "mismatch"
        << "verify-x509-name name";
    // The prefix vpn matches the start of vpn1.example.net, while the type name asks for the whole
    // name.
    QTest::newRow("verify-x509-name name-prefix") << ca << server << false << "vpn"
                                                  << "name-prefix" << 0 << answer << "ok"
                                                  << "";
    // The type is left empty and the full subject still matches, so an empty type is read as
    // subject.
    QTest::newRow("verify-x509-name subject, OpenVPN's way of writing it")
        << ca << server << false << "C=DE, O=Example VPN, CN=vpn1.example.net"
        << "" << 0 << answer << "ok"
        << "";
    QTest::newRow("verify-x509-name subject, another")
        << ca << server << false << "C=DE, O=Example VPN, CN=vpn2.example.net"
        << "subject" << 0 << answer << "mismatch"
        << "verify-x509-name subject";
    // The server drops the first control packet, so the row passes only if the probe sends it
    // again.
    QTest::newRow("the first TLS packet lost: sent again")
        << ca << server << false << ""
        << "" << 0 << int(FakeServer::TlsDropFirst) << "ok"
        << "";
}

void TestOpenVpnProbe::tlsExchange()
{
    QFETCH(QString, ca);
    QFETCH(QString, serverPem);
    QFETCH(bool, remoteCertTls);
    QFETCH(QString, x509Name);
    QFETCH(QString, x509Type);
    QFETCH(int, maxVersion);
    QFETCH(int, tlsMode);
    QFETCH(QString, certificate);
    QFETCH(QString, says);
    FakeServer server;
    server.serverPem = serverPem;
    server.maxVersion = maxVersion;
    server.tlsMode = FakeServer::TlsMode(tlsMode);
    Context c = contextFor(server);
    c.settings.openvpnCa = ca;
    c.settings.openvpnRemoteCertTls = remoteCertTls;
    c.settings.openvpnVerifyX509Name = x509Name;
    c.settings.openvpnVerifyX509Type = x509Type;
    // The lost packet is a UDP one.
    if (tlsMode == FakeServer::TlsDropFirst)
        c.settings.openvpnTcp.clear();
    // Started before the probe, to tell an exchange that ran straight through from one that had to
    // wait for a resend.
    QElapsedTimer clock;
    clock.start();
    const Outcome o = run(c);
    for (const Row &row : o.rows) {
        // The row is about the connection, so it is good even when the certificate does not match.
        // The doubt about the certificate goes into its text and the summary.
        QCOMPARE(row.state, 1);
        QVERIFY2(row.text.contains(QStringLiteral("certificate %1").arg(certificate)),
                 qPrintable(row.text));
        QVERIFY2(row.detail.contains(says), qPrintable(row.detail));
    }
    const QJsonArray f = o.findings.value(QStringLiteral("openvpn")).toArray();
    QCOMPARE(f.size(), o.rows.size());
    for (const QJsonValue &v : f) {
        const QJsonObject port = v.toObject();
        QCOMPARE(port.value(QStringLiteral("host")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(port.value(QStringLiteral("answered")), QJsonValue(true));
        QCOMPARE(port.value(QStringLiteral("tls")), QJsonValue(true));
        QCOMPARE(port.value(QStringLiteral("certificate")).toString(), certificate);
        QCOMPARE(port.value(QStringLiteral("filtered")), QJsonValue(false));
    }
    const QString text = summary(o);
    // A server that may not be the provider's must not be summed up as working, although the TLS
    // exchange itself went well.
    QCOMPARE(text.startsWith(QLatin1String("OpenVPN works here")), certificate != "mismatch");
    QCOMPARE(text.contains(QLatin1String("is not the provider's")), certificate == "mismatch");
    // The probe stopped at the certificate: the client's certificate (an
    // empty one) never went out, so the server's handshake is not done.
    // Its flight is acknowledged as the exchange ends, so it does not resend.
    for (const auto &[id, session] : server.sessions)
        QVERIFY(!SSL_is_init_finished(session->tls.ssl));
    // The probe can finish while its last acknowledgements are still in the socket. QTRY_VERIFY
    // keeps the event loop running, so the server gets the time to read them, at least one per
    // port.
    QTRY_VERIFY(server.ackPackets >= int(o.rows.size()));
    if (tlsMode == FakeServer::TlsDropFirst) {
        // Sending again has to wait for the channel's timer. A shorter run would mean that the
        // packet was not really lost or was sent twice without cause.
        QVERIFY(clock.elapsed() >= ControlChannel::kRetransmitMs);
        QCOMPARE(server.controlPackets, 2); // lost, sent again
    } else {
        // When nothing is lost, no timer should be involved. A second leaves room for the fake
        // server's 300 ms between UDP replies.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }
}

// The server answers our first packet, and nothing comes back for the TLS
// packets after it: the network cuts the TLS exchange, proven on that port
// alone; the probe still ends within its bound.
void TestOpenVpnProbe::tlsCut()
{
    FakeServer server;
    server.tlsMode = FakeServer::TlsSilent;
    QElapsedTimer clock;
    clock.start();
    const Outcome o = run(contextFor(server));
    // Silence after an answered reset must not start a new full wait: the bound holds for the
    // reset and TLS together, with 500 ms for the test's own overhead.
    QVERIFY(clock.elapsed() < OpenVpnProbe::kWaitMs + 500);
    QCOMPARE(o.rows.size(), 2);
    for (const Row &row : o.rows) {
        QCOMPARE(row.state, 0);
        QCOMPARE(row.cause, ProbeCause::Timeout);
        QVERIFY2(row.text.contains(QLatin1String("the TLS exchange got no answer")),
                 qPrintable(row.text));
    }
    const QJsonArray f = o.findings.value(QStringLiteral("openvpn")).toArray();
    for (const QJsonValue &v : f) {
        const QJsonObject port = v.toObject();
        QCOMPARE(port.value(QStringLiteral("answered")), QJsonValue(true));
        // tls is false because the exchange was tried and got no reply. The certificate is null
        // because none was seen, which is not the same as a bad one.
        QCOMPARE(port.value(QStringLiteral("tls")), QJsonValue(false));
        QCOMPARE(port.value(QStringLiteral("certificate")), QJsonValue(QJsonValue::Null));
        // A server at its limit of new sessions does the same: no proof.
        QCOMPARE(port.value(QStringLiteral("filtered")), QJsonValue(QJsonValue::Null));
    }
    const QString text = summary(o);
    // Both ports failed in the same way, so they are joined in a single sentence. It says that the
    // network may cut the exchange, and the next check makes sure that the firmer wording is not
    // used.
    QVERIFY2(text.contains(QStringLiteral("On UDP %1 and TCP %2 the OpenVPN server at 127.0.0.1 "
                                          "answered our first packet, but nothing came back for "
                                          "the TLS packets that followed: the network may cut")
                               .arg(server.udp.localPort())
                               .arg(server.tcp.serverPort())),
             qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("the network lets")));
    QVERIFY(!text.contains(QLatin1String("works here")));
    // The server is there and speaks: no hint at keys.
    QVERIFY(!o.all().contains(QLatin1String("openvpn_tls_auth")));
}

void TestOpenVpnProbe::closedPorts()
{
    Context c;
    c.host = c.openvpnHost = kLoopback;
    const quint16 port = closedPort();
    // The number was free on TCP, and the same one is used for UDP. Each protocol is to fail in
    // its own way.
    c.settings.openvpnUdp = {port};
    c.settings.openvpnTcp = {port};
    const Outcome o = run(c);
    QCOMPARE(o.rows.size(), 2);
    // On UDP a closed port shows up as an ICMP error that the socket reports, on TCP as a refused
    // connection. Both come at once, without a timeout.
    QCOMPARE(o.rows.at(0).cause, ProbeCause::PortClosed);
    QCOMPARE(o.rows.at(1).cause, ProbeCause::Refused);
    // Nothing there at all is no hint about keys.
    QVERIFY(!o.all().contains(QLatin1String("openvpn_tls_auth")));
}

// A key or CA file the probe cannot use: one error row naming it, and not a
// packet sent.
// tls-version-min 1.3 against a server that stops at 1.2: the server's TLS
// answer came (the network let it through), the handshake failed, and
// nothing claims OpenVPN works or is filtered.
void TestOpenVpnProbe::tlsVersionsDoNotMeet()
{
    FakeServer server;
    // The server stops at 1.2 and the client will not go below 1.3, so they share no version. The
    // server still replies, and its alert is the proof that TLS packets get through.
    server.maxVersion = TLS1_2_VERSION;
    Context c = contextFor(server);
    c.settings.openvpnTlsVersionMin = QStringLiteral("1.3");
    const Outcome o = run(c);
    QCOMPARE(o.rows.size(), 2);
    for (const Row &row : o.rows) {
        // The state is 1 because the server answered. That the handshake failed is told in the
        // text and detail, which has to begin with what libssl reported.
        QCOMPARE(row.state, 1);
        QVERIFY2(row.text.contains(QLatin1String("the TLS handshake failed before the "
                                                 "certificate")),
                 qPrintable(row.text));
        QVERIFY2(row.detail.startsWith(QLatin1String("TLS said: ")), qPrintable(row.detail));
    }
    for (const QJsonValue &v : o.findings.value(QStringLiteral("openvpn")).toArray()) {
        // tls means that the server's TLS side replied and not that the handshake succeeded. The
        // certificate stays null, since the exchange ended before one arrived.
        QCOMPARE(v.toObject().value(QStringLiteral("tls")), QJsonValue(true));
        QCOMPARE(v.toObject().value(QStringLiteral("certificate")), QJsonValue(QJsonValue::Null));
        QCOMPARE(v.toObject().value(QStringLiteral("filtered")), QJsonValue(false));
    }
    const QString text = summary(o);
    QVERIFY2(!text.contains(QLatin1String("works here")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("the TLS handshake failed before its certificate")),
             qPrintable(text));
}

void TestOpenVpnProbe::keyFileProblems_data()
{
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("crypt");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QByteArray>("caPem");
    // The id of the single error row: a problem with a key belongs to openvpn_key, one with the CA
    // to openvpn_ca.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("says");
    const QString key = QStringLiteral("openvpn_key"), ca = QStringLiteral("openvpn_ca");
    QTest::newRow("missing") << "nowhere.key"
                             << ""
                             << "" << QByteArray() << key << "nowhere.key cannot be read";
    QTest::newRow("not a key") << QString::fromUtf8(VPNCHECKUP_SOURCE_DIR "/README.md") << ""
                               << "" << QByteArray() << key << "README.md is not a static key";
    // Either setting alone would do, but together it is unclear which wrapper to use. The test
    // creates no ta.key, so the conflict has to be noticed before the file is opened.
    QTest::newRow("both set") << "ta.key"
                              << "ta.key"
                              << "" << QByteArray() << key << "set only that one";
    QTest::newRow("CA file missing")
        << ""
        << ""
        << "nowhere.crt" << QByteArray() << ca << "nowhere.crt (openvpn_ca) cannot be read";
    // The file exists and can be read, but it holds a static key. Being readable is not enough for
    // a CA.
    QTest::newRow("CA file without a certificate")
        << ""
        << "" << dataFile("openvpn_lab.key") << QByteArray() << ca << "holds no certificate";
    // The frame lines are right and the content between them is no certificate, so finding BEGIN
    // and END must not count as success.
    QTest::newRow("inline CA without a certificate")
        << ""
        << ""
        << "" << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") << ca
        << "holds no certificate";
}

void TestOpenVpnProbe::keyFileProblems()
{
    QFETCH(QString, auth);
    QFETCH(QString, crypt);
    QFETCH(QString, ca);
    QFETCH(QByteArray, caPem);
    QFETCH(QString, id);
    QFETCH(QString, says);
    FakeServer server;
    Context c = contextFor(server);
    // File names without a folder are resolved against this one, where nowhere.key and nowhere.crt
    // are not expected to exist.
    c.programDir = QDir::tempPath();
    c.settings.openvpnTlsAuth = auth;
    c.settings.openvpnTlsCrypt = crypt;
    c.settings.openvpnCa = ca;
    c.settings.openvpnCaPem = caPem;
    const Outcome o = run(c);
    // The error row takes the place of the port rows, since a check with the wrong key would give
    // misleading results.
    QCOMPARE(o.rows.size(), 1);
    QCOMPARE(o.rows.at(0).id, id);
    QCOMPARE(o.rows.at(0).state, 0);
    QCOMPARE(o.rows.at(0).cause, ProbeCause::Error);
    QVERIFY2(o.rows.at(0).detail.contains(says), qPrintable(o.rows.at(0).detail));
    // The entry is there and its value is null. That tells a reader that OpenVPN was asked for but
    // could not be measured, which is more than a missing entry would say.
    QVERIFY(o.findings.contains(QStringLiteral("openvpn")));
    QVERIFY(o.findings.value(QStringLiteral("openvpn")).isNull());
    // No traffic went out.
    QCOMPARE(server.resets, 0);
}

void TestOpenVpnProbe::lookupFailed()
{
    Context c;
    c.host = kLoopback;
    c.openvpnHostName = QStringLiteral("vpn.invalid");
    // The failed lookup is handed to the probe as text, so the test needs no name server.
    // openvpnHost stays empty, as it would after a lookup without a result.
    c.openvpnHostError = QStringLiteral("vpn.invalid does not resolve: Host not found");
    const Outcome o = run(c);
    QCOMPARE(o.rows.size(), 1);
    QCOMPARE(o.rows.at(0).cause, ProbeCause::Lookup);
    // The row repeats the lookup's own message unchanged, so the user sees which name failed.
    QCOMPARE(o.rows.at(0).detail, c.openvpnHostError);
    QVERIFY(o.findings.value(QStringLiteral("openvpn")).isNull());
}

void TestOpenVpnProbe::fromTheProfile_data()
{
    QTest::addColumn<QString>("seal");
    QTest::addColumn<bool>("inlineKey");
    QTest::addColumn<bool>("asKey"); // the profile named where the key file belongs
    // Such a profile gives more than the key: the digest and key direction in it have to be taken
    // over as well, because the test sets neither in the settings.
    QTest::newRow("inline tls-auth, SHA512, key-direction 1") << "tls-auth" << true << false;
    QTest::newRow("inline tls-crypt") << "tls-crypt" << true << false;
    QTest::newRow("inline tls-crypt-v2") << "tls-crypt-v2" << true << false;
    QTest::newRow("tls-crypt-v2 key file") << "tls-crypt-v2" << false << false;
    QTest::newRow("the profile as openvpn_tls_auth: its SHA512 and key-direction 1")
        << "tls-auth" << true << true;
}

void TestOpenVpnProbe::fromTheProfile()
{
    QFETCH(QString, seal);
    QFETCH(bool, inlineKey);
    QFETCH(bool, asKey);
    const QString dataDir = QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/");
    const bool v2 = seal == QLatin1String("tls-crypt-v2");
    QFile keyFile(dataDir + (v2 ? QStringLiteral("tls_crypt_v2_client.key")
                                : QStringLiteral("openvpn_lab.key")));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray keyText = keyFile.readAll();
    FakeServer server;
    QString reason;
    if (v2) {
        TlsCryptV2ClientKey key;
        QVERIFY(parseTlsCryptV2ClientKey(keyText, &key, &reason));
        // A tls-crypt-v2 session is plain tls-crypt with the client's own key Kc. The fake server
        // gets Kc directly, and it asks for WKc at the end of the reset without unpacking it.
        server.keys = serverKeys(Wrap::TlsCrypt, key.kc, Direction::Normal, Digest::Sha256);
        server.wrappedKey = key.wkc;
    } else {
        StaticKey key;
        QVERIFY(parseStaticKey(keyText, &key, &reason));
        // The profile says key-direction 1, so the server takes the other half with direction 0.
        // SHA512 matches the profile's auth line.
        server.keys = serverKeys(seal == QLatin1String("tls-auth") ? Wrap::TlsAuth : Wrap::TlsCrypt,
                                 key, Direction::Normal, Digest::Sha512);
    }
    // The profile as the settings take it: its server on both protocols, the
    // key inline or in a file beside it, the digest and key direction.
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("provider.ovpn"));
    QFile out(profile);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // The order of the lines matters: tls-groups is the sixth, and the note checked below names it
    // by that number.
    out.write(QStringLiteral("client\nremote 127.0.0.1 %1 udp\nremote 127.0.0.1 %2 tcp\n"
                             "key-direction 1\nauth SHA512\ntls-groups X25519\nverb 3\n")
                  .arg(server.udp.localPort())
                  .arg(server.tcp.serverPort())
                  .toLatin1());
    if (inlineKey) {
        out.write("<" + seal.toLatin1() + ">\n" + keyText + "</" + seal.toLatin1() + ">\n");
    } else {
        // The profile names the file without a folder, so it has to be found beside the profile.
        QVERIFY(QFile::copy(keyFile.fileName(), dir.filePath(QStringLiteral("client.key"))));
        out.write(seal.toLatin1() + " client.key\n");
    }
    // The settings read the profile from disk next, so its text must be written out by now.
    out.close();
    Context c;
    if (asKey) {
        // The settings name the server; the profile only stands for the key.
        c.settings.openvpnTlsAuth = profile;
        c.settings.openvpnUdp = {server.udp.localPort()};
        c.settings.openvpnTcp = {server.tcp.serverPort()};
        c.settings.openvpnHost = kLoopback.toString();
    } else {
        c.settings.profiles = {profile};
        // The order is fixed: the profiles are listed first, then useProfile copies the server,
        // key and options from the chosen one into the settings, and openvpnHost is read from them
        // only after that.
        c.settings.listProfiles(dir.path());
        useProfile(c.settings);
    }
    // Runs on both paths. For a profile given as openvpn_tls_auth no useProfile ran, so the server
    // answers only if the digest and direction were taken from the file by here or later in the
    // probe.
    checkKeyKinds(c.settings, dir.path());
    QVERIFY(c.settings.problems.isEmpty());
    c.openvpnHostName = c.settings.openvpnHost;
    c.openvpnHost = kLoopback;
    const Outcome o = run(c);
    // The line it could not honour first, as information; verb goes unsaid.
    QCOMPARE(o.rows.size(), asKey ? 2 : 3);
    if (!asKey) {
        QCOMPARE(o.rows.at(0).id, QStringLiteral("openvpn_profile_note"));
        QCOMPARE(o.rows.at(0).state, 3);
        QVERIFY2(o.rows.at(0).text.contains(QLatin1String("line 6 (tls-groups)")),
                 qPrintable(o.rows.at(0).text));
    }
    // Skips the note, which is a row of its own in front of the port rows when the profile was
    // read.
    for (const Row &row : o.rows.mid(asKey ? 0 : 1)) {
        QVERIFY2(row.state == 1, qPrintable(row.text + QLatin1Char(' ') + row.detail));
        QVERIFY2(row.text.contains(QStringLiteral("(%1)").arg(seal)), qPrintable(row.text));
    }
    // One reset for UDP and one for TCP. More would mean that the probe had to repeat itself or
    // tried a server twice.
    QCOMPARE(server.resets, 2);
    // Not a line of the key in anything the probe tells.
    for (const QByteArray &line : keyText.split('\n')) {
        // The frame and comment lines are not secret and short lines could appear by chance, so
        // only lines of 32 characters or more are searched for, by their first 32.
        if (line.size() >= 32 && !line.startsWith("-----"))
            QVERIFY(!o.all().contains(QString::fromLatin1(line.left(32))));
    }
}

void TestOpenVpnProbe::deadRemoteNotBlamed()
{
    // Two servers of a profile on the same protocol and port; the second is
    // silent. The echo passed there, and a server answered there: but not the
    // same server, so nothing proves a filter.
    FakeServer server;
    const quint16 port = server.udp.localPort();
    // The whole loopback network belongs to this PC, so a second server can use the same port
    // number on another address. The two then differ in their address alone.
    FakeServer silent(QHostAddress(QStringLiteral("127.0.0.2")), port);
    // A failed bind would leave 0 here. Without this check the test could go on with nothing
    // listening at the second address and see a closed port instead of silence.
    QCOMPARE(silent.udp.localPort(), port);
    silent.udpMode = FakeServer::Silent;
    Context c;
    c.settings.openvpnRemotes = {{QStringLiteral("127.0.0.1"), QStringLiteral("udp"), port},
                                 {QStringLiteral("127.0.0.2"), QStringLiteral("udp"), port}};
    c.settings.openvpnHost = c.openvpnHostName = QStringLiteral("127.0.0.1");
    c.openvpnHost = kLoopback;
    // The echo passed on this protocol and port but is not tied to an address. It must not be used
    // against the second server.
    c.echoes = {EchoOutcome{QStringLiteral("udp"), port, true}};
    const Outcome o = run(c);
    const QString first = QStringLiteral("openvpn_udp_%1").arg(port);
    const Row *live = rowById(o, first);
    // Both servers have the same protocol and port and so would have the same id. The second one
    // gets the suffix _2.
    const Row *dead = rowById(o, first + QStringLiteral("_2"));
    QVERIFY(live && dead);
    QCOMPARE(live->state, 1);
    QCOMPARE(dead->state, 0);
    QCOMPARE(dead->cause, ProbeCause::Timeout);
    QVERIFY2(dead->text.contains(QLatin1String("to 127.0.0.2")), qPrintable(dead->text));
    const QJsonArray findings = o.findings.value(QStringLiteral("openvpn")).toArray();
    QCOMPARE(findings.size(), 2);
    QCOMPARE(findings.at(1).toObject().value(QStringLiteral("filtered")), QJsonValue::Null);
    QVERIFY2(!summary(o).contains(QLatin1String("filters")), qPrintable(summary(o)));
    // The same handshake got an answer: no hint at keys.
    QVERIFY2(!summary(o).contains(QLatin1String("key")), qPrintable(summary(o)));
    QVERIFY2(dead->detail.contains(QLatin1String("not why")), qPrintable(dead->detail));
    QVERIFY2(summary(o).contains(QStringLiteral("The OpenVPN server at 127.0.0.2 did not answer "
                                                "on UDP %1.")
                                     .arg(port)),
             qPrintable(summary(o)));
}

// A name with several addresses is tried address by address, as a client
// does: an address that refuses gives way at once, a silent one after its
// wait; each address tried is a row and a way of its own, and the summary
// says which answered.
void TestOpenVpnProbe::addressByAddress_data()
{
    QTest::addColumn<int>("firstMode");    // the server at 127.0.0.2; -1: nothing listens there
    QTest::addColumn<int>("secondMode");   // the server at 127.0.0.1
    QTest::addColumn<bool>("third");       // the name has 127.0.0.3 as well, where nothing listens
    QTest::addColumn<QString>("udpCause"); // of the first address on UDP
    QTest::addColumn<QString>("udpLine");  // the summary's line on UDP; %1: the port
    const QString tried = QStringLiteral("On UDP %1 the addresses of vpn.test were tried one "
                                         "after another, as an OpenVPN client tries them: ");
    // The refusal arrives at once, so the second address is reached without using up the wait for
    // a silent one.
    QTest::newRow("nothing at the first address: the second at once")
        << -1 << int(FakeServer::Answer) << false << ProbeCause::PortClosed
        << tried + "127.0.0.2 did not answer, then 127.0.0.1 answered.";
    QTest::newRow("the first address silent: the second after its wait")
        << int(FakeServer::Silent) << int(FakeServer::Answer) << false << ProbeCause::Timeout
        << tried + "127.0.0.2 did not answer, then 127.0.0.1 answered.";
    // Two silent addresses use up the time on UDP before the third is reached. The summary has to
    // say that it was not tried and must not call it unanswered.
    QTest::newRow("none answers; the deep check ends before the third")
        << int(FakeServer::Silent) << int(FakeServer::Silent) << true << ProbeCause::Timeout
        << tried + "127.0.0.2 did not answer, then 127.0.0.1 did not answer. The deep check "
                   "ended before it tried 127.0.0.3.";
}

void TestOpenVpnProbe::addressByAddress()
{
    QFETCH(int, firstMode);
    QFETCH(int, secondMode);
    QFETCH(bool, third);
    QFETCH(QString, udpCause);
    QFETCH(QString, udpLine);
    // One port number for UDP and TCP at both addresses.
    const quint16 port = closedPort();
    // Binds the second address first and then, if the row asks for it, the first one. Both use one
    // number for UDP and TCP, so a single port setting covers the four sockets.
    FakeServer second(kLoopback, port);
    second.udpMode = second.tcpMode = FakeServer::Mode(secondMode);
    // Stays empty where nothing is to listen at the first address, and a packet to it is then
    // refused.
    std::unique_ptr<FakeServer> first;
    if (firstMode >= 0) {
        first = std::make_unique<FakeServer>(QHostAddress(QStringLiteral("127.0.0.2")), port);
        first->udpMode = first->tcpMode = FakeServer::Mode(firstMode);
    }
    // Makes sure that the UDP socket really got the port. The rest of the test would otherwise
    // look for rows of a server that is not there.
    QCOMPARE(second.udp.localPort(), port);
    Context c;
    c.openvpnHostName = QStringLiteral("vpn.test");
    c.openvpnHost = QHostAddress(QStringLiteral("127.0.0.2"));
    // The order of this list is the order in which the addresses are tried. The address that
    // answers is put second on purpose.
    c.openvpnHostAddresses = {c.openvpnHost, kLoopback};
    if (third)
        c.openvpnHostAddresses << QHostAddress(QStringLiteral("127.0.0.3"));
    c.settings.openvpnUdp = {port};
    c.settings.openvpnTcp = {port};
    QElapsedTimer clock;
    clock.start();
    const Outcome o = run(c);
    // Several addresses share the one bound. Each further address must not add a full wait of its
    // own.
    QVERIFY(clock.elapsed() < OpenVpnProbe::kWaitMs + 500);
    const bool answers = secondMode == FakeServer::Answer;
    for (const char *proto : {"udp", "tcp"}) {
        const QString id = QStringLiteral("openvpn_%1_%2").arg(QLatin1String(proto)).arg(port);
        const Row *passed = rowById(o, id);
        const Row *next = rowById(o, id + QStringLiteral("_2"));
        QVERIFY2(passed && next, qPrintable(o.all()));
        QCOMPARE(passed->state, 0);
        QVERIFY2(passed->text.contains(QLatin1String("to 127.0.0.2")), qPrintable(passed->text));
        QVERIFY2(passed->detail.contains(QLatin1String("The check went on to the next address of "
                                                       "vpn.test, 127.0.0.1, as an OpenVPN client "
                                                       "does.")),
                 qPrintable(passed->detail));
        QCOMPARE(next->state, answers ? 1 : 0);
        QVERIFY2(next->text.contains(QLatin1String("to 127.0.0.1")), qPrintable(next->text));
        // Its time counts from its own first packet, not the first address's.
        if (answers) {
            // The time in the text must be that of this address alone. Counted from the first
            // address's packet, it would include the wait there and exceed kResendMs in the row
            // where that address is silent.
            const QRegularExpressionMatch ms =
                QRegularExpression(QStringLiteral("answered in (\\d+) ms")).match(next->text);
            QVERIFY2(ms.hasMatch() && ms.captured(1).toInt() < OpenVpnProbe::kResendMs,
                     qPrintable(next->text));
        }
    }
    QCOMPARE(rowById(o, QStringLiteral("openvpn_udp_%1").arg(port))->cause, udpCause);
    const QString text = summary(o);
    QVERIFY2(text.contains(udpLine.arg(port)), qPrintable(text));
    // The way through is the address that answered; the one passed over is
    // no proof against the network.
    for (const Way &w : o.ways) {
        // On TCP the fake servers close the connection instead of staying silent, so the probe
        // moves on quickly and may reach the third address. On UDP it does not, and an address
        // never tried must not appear as a way.
        QVERIFY2(w.host != QLatin1String("127.0.0.3") || w.proto == QLatin1String("tcp"),
                 "an address never tried is no way");
        if (w.host == QLatin1String("127.0.0.1"))
            QCOMPARE(w.works(), answers);
        else
            QVERIFY(!w.works() && !w.networkProven);
    }
}

void TestOpenVpnProbe::ways_data()
{
    using O = OpenVpnPortVerdict::Outcome;
    using T = OpenVpnPortVerdict::Tls;
    using C = CertificateFinding::State;
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("tls");
    QTest::addColumn<int>("certificate");
    QTest::addColumn<bool>("filtered");
    QTest::addColumn<QString>("evidence");
    QTest::addColumn<QString>("verdict");
    // Turns the enums into int, so that the table needs no metatypes and the rows below can be
    // written with their names.
    auto row = [](const char *name, O o, T t, C c, bool filtered, const char *evidence,
                  const char *verdict) {
        QTest::newRow(name) << int(o) << int(t) << int(c) << filtered
                            << QString::fromLatin1(evidence) << QString::fromLatin1(verdict);
    };
    row("certificate of the provider", O::Answered, T::Certificate, C::Ok, false, "handshake",
        "works");
    // A missing CA is no reason to doubt the server, so the way counts as working, just as with a
    // checked certificate.
    row("certificate unchecked: no CA", O::Answered, T::Certificate, C::Unchecked, false,
        "handshake", "works");
    // A certificate that is not the provider's never makes a way that works.
    row("certificate mismatch", O::Answered, T::Certificate, C::Mismatch, false, "handshake",
        "refused_by_server");
    // This row and the one for TLS unanswered differ only in the filtered flag: with it the
    // outcome is cut, without it not_confirmed. The silence by itself does not decide.
    row("TLS cut after the reset", O::Answered, T::Unanswered, C::None, true, "answered", "cut");
    // Answered, then silence, without proof: a server at its limit does that too.
    row("TLS cut after the server's first packets", O::Answered, T::Answered, C::None, false,
        "answered", "not_confirmed");
    row("TLS unanswered after the reset", O::Answered, T::Unanswered, C::None, false, "answered",
        "not_confirmed");
    // A failed handshake is a definite result, so it is failed and not not_confirmed. The evidence
    // goes only as far as the answered reset.
    row("TLS failed", O::Answered, T::Failed, C::None, false, "answered", "failed");
    // Nothing was sent after the reset, so there is no result to report about TLS, good or bad.
    row("TLS not finished in time", O::Answered, T::NotTried, C::None, false, "answered",
        "not_measured");
    // A busy server (its new-session limit) is the server's doing, not the network's.
    row("acknowledged, not answered", O::Acknowledged, T::NotTried, C::None, false, "answered",
        "refused_by_server");
    // The same silence leads to two outcomes: not_confirmed here and blocked in the next row,
    // where filtered is set. The evidence is none in both, as the server did not reply.
    row("silence, nothing proven", O::NoAnswer, T::NotTried, C::None, false, "none",
        "not_confirmed");
    row("silence where the echo passed and the server answered elsewhere", O::NoAnswer, T::NotTried,
        C::None, true, "none", "blocked");
    // Nothing was sent, so even the evidence is not_measured. It must not read none, which stands
    // for a packet that got no reply.
    row("name not found: nothing sent", O::NotFound, T::NotTried, C::None, false, "not_measured",
        "not_measured");
    row("cancelled", O::CutShort, T::NotTried, C::None, false, "not_measured", "not_measured");
}

void TestOpenVpnProbe::ways()
{
    QFETCH(int, outcome);
    QFETCH(int, tls);
    QFETCH(int, certificate);
    QFETCH(bool, filtered);
    QFETCH(QString, evidence);
    QFETCH(QString, verdict);
    OpenVpnVerdict v;
    v.server = QStringLiteral("192.0.2.7");
    OpenVpnPortVerdict p;
    p.host = v.server;
    p.proto = QStringLiteral("udp");
    p.port = 1194;
    p.outcome = OpenVpnPortVerdict::Outcome(outcome);
    p.tlsStage = OpenVpnPortVerdict::Tls(tls);
    p.certificate.state = CertificateFinding::State(certificate);
    // Set by hand instead of by proveFiltering, so that only the step from a finished verdict to a
    // way is tested. Null is used where the table says false, as for a port with no proof.
    p.filtered = filtered ? QJsonValue(true) : QJsonValue(QJsonValue::Null);
    v.ports << p;
    const QList<Way> ways = render(v).ways;
    QCOMPARE(ways.size(), 1);
    // The checks go through the JSON form, so the words a reader of the results depends on are
    // tested and not only the enums behind them.
    const QJsonObject json = ways[0].toJson();
    QCOMPARE(json.value(QStringLiteral("protocol")).toString(), QStringLiteral("openvpn"));
    QCOMPARE(json.value(QStringLiteral("port")).toInt(), 1194);
    QCOMPARE(json.value(QStringLiteral("host")).toString(), v.server);
    QCOMPARE(json.value(QStringLiteral("evidence")).toString(), evidence);
    QCOMPARE(json.value(QStringLiteral("outcome")).toString(), verdict);
    // works() has to agree with the written outcome in each row, so code that asks the method and
    // a reader of the JSON come to the same answer.
    QCOMPARE(ways[0].works(), verdict == QLatin1String("works"));
    // Words never beyond the evidence: "works" and "blocked" only where proven.
    QVERIFY(!ways[0].text.contains(QLatin1String("blocked")));
}

QTEST_GUILESS_MAIN(TestOpenVpnProbe)
#include "tst_probe.moc"
