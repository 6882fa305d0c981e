// The loss and size probes of the deep check: against a scripted peer in this
// process (answers twice, strangers, lost echoes, a size limit), against the
// real responder, and against a closed port. Everything on 127.0.12.x.

#include <QHostAddress>
#include <QJsonValue>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include "deep/ip/echo.h"
#include "deep/engine.h"
#include "support/responderprocess.h"

using namespace Deep;
using namespace Deep::Ip;

namespace {

// Every scripted peer binds to this address, and so does the real responder, each on its own port.
// The probes and the engine are pointed here too, except in the unresolved target test, which only
// listens on it.
const QString kHost = QStringLiteral("127.0.12.1");
// The only fixed port here. The responder is a separate process that gets its port on the command
// line, while the peers in this process let the system choose one.
constexpr quint16 kResponderPort = 47121;

Context contextFor(const QString &host, quint16 port)
{
    Context c;
    c.settings.host = host;
    c.settings.echoPort = port;
    c.hostName = host;
    c.host = QHostAddress(host);
    return c;
}

// A UDP peer on this thread's event loop that answers mirror echoes the way
// the test asks: a misbehaving network or server in a few lines.
class ScriptedPeer : public QObject
{
public:
    enum Mode {
        Mirror,        // every echo, once
        Twice,         // every echo twice: duplicates
        AmidStrangers, // before each answer a stranger's tag and a damaged copy
        EveryOther,    // only even sequence numbers
        Pong,          // the plain "PONG!\r\n" of an old responder
        Silent,        // reads and never answers
    };

    // The default limit lies above the largest UDP payload, so it never bites. Binding to port 0
    // lets the system pick a free port, which port() reports afterwards; the peer therefore has to
    // exist before the context that names its port.
    ScriptedPeer(Mode mode, int maxBytes = 65536, QList<int> lose = {})
        : m_mode(mode), m_maxBytes(maxBytes), m_lose(std::move(lose))
    {
        m_socket.bind(QHostAddress(kHost), 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, &ScriptedPeer::answer);
    }
    quint16 port() const { return m_socket.localPort(); }

private:
    void answer()
    {
        // The loop must drain the socket: one readyRead may stand for several datagrams, and Qt
        // holds back further signals while a datagram is left unread.
        while (m_socket.hasPendingDatagrams()) {
            // pendingDatagramSize() gives -1 when nothing can be read, hence the clamp to 0. The
            // resize after reading cuts the buffer to the bytes that really came.
            QByteArray request(qMax<qint64>(0, m_socket.pendingDatagramSize()), Qt::Uninitialized);
            QHostAddress from;
            quint16 fromPort = 0;
            request.resize(m_socket.readDatagram(request.data(), request.size(), &from, &fromPort));
            const QByteArray reply = QByteArray("PONG!") + request.mid(5);
            // The sequence number stands between the tag's '-' and the next '#'.
            const int dash = int(request.indexOf('-'));
            // In "PING?#ab12-7#" the dash is at 10 and the next '#' at 12, so mid(11, 1) yields 7.
            // Text that is no number becomes 0, which the code below treats as sequence 0 and as
            // even.
            const int n = request.mid(dash + 1, request.indexOf('#', dash) - dash - 1).toInt();
            auto send = [&](const QByteArray &bytes) {
                m_socket.writeDatagram(bytes, from, fromPort);
            };
            // Size limit and losses come before the mode, so they hold for every mode. The request
            // has been read by now and is dropped without a word, so the prober sees silence and
            // no ICMP error.
            if (request.size() > m_maxBytes || m_lose.contains(n))
                continue;
            switch (m_mode) {
            case Mirror:
                send(reply);
                break;
            case Twice:
                send(reply);
                send(reply);
                break;
            case AmidStrangers: {
                // The right sequence number under a foreign tag: a probe that matched on the
                // number alone would count it.
                send("PONG!#0123abcd-" + QByteArray::number(n) + "#");
                // A copy, so that changing its last byte leaves the reply intact. That byte is the
                // closing '#' in an echo without filler, and the last filler byte in a longer one.
                QByteArray damaged = reply;
                damaged[damaged.size() - 1] = '!';
                send(damaged);
                // One byte short of what was sent, as if the answer had been cut on the way.
                send(reply.left(reply.size() - 1));
                send(request); // not an answer at all
                // The true answer goes out last, so a probe that gives up on a sequence number at
                // the first bad datagram fails the test.
                send(reply);
                break;
            }
            case EveryOther:
                // With 20 echoes numbered 0 to 19 this leaves the ten odd ones unanswered, the 50
                // percent of the loss table.
                if (n % 2 == 0)
                    send(reply);
                break;
            case Pong:
                send("PONG!\r\n");
                break;
            case Silent:
                break;
            }
        }
    }

    // Requests arrive and answers leave through the same socket, so an answer carries the address
    // and port the probe sent to. A connected UDP socket takes datagrams from nowhere else.
    QUdpSocket m_socket;
    Mode m_mode;
    // Counted in UDP payload bytes without IP and UDP headers; a request of exactly this size is
    // still answered.
    int m_maxBytes;
    QList<int> m_lose;
};

// Runs one probe until it reports, as the engine would.
void runProbe(Probe &probe, int timeoutMs = 4500)
{
    // The spy has to listen before start(), or a probe that finishes within start() would go
    // unnoticed.
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    // The wait runs the event loop, which a ScriptedPeer on this thread needs to answer at all. On
    // a timeout the macro returns from this helper only, so the caller has to check for the
    // failure itself.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, timeoutMs);
    QVERIFY(probe.isFinished());
}

// The result points into the list handed in and is good only while that list stays alive and
// unchanged. It is null when no row has the id, so callers test it before use.
const Row *rowById(const QList<Row> &rows, const QString &id)
{
    for (const Row &row : rows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

QString dump(const QList<Row> &rows, const QStringList &summary = {})
{
    QStringList lines;
    // Text, cause and detail go into one arg() call, so a "%1" inside any of them is not taken for
    // a placeholder by a later call.
    for (const Row &row : rows)
        lines << QStringLiteral("%1 [%2] %3 | %4 | %5")
                     .arg(row.id)
                     .arg(row.state)
                     .arg(row.text, row.cause, row.detail);
    return (lines + summary).join(QLatin1Char('\n'));
}

} // namespace

// QTest keeps table cells as values of registered meta types, and this lets the mode be a column.
// The macro has to stand outside any namespace, after the full type.
Q_DECLARE_METATYPE(ScriptedPeer::Mode)

class TestEchoProbes : public QObject
{
    Q_OBJECT

private slots:
    void mirrorEchoCodec_data();
    void mirrorEchoCodec();
    void lossAgainstPeer_data();
    void lossAgainstPeer();
    void sizesAgainstPeer_data();
    void sizesAgainstPeer();
    void realResponderPassesAll();
    void closedPortGivesItsCause();
    void unresolvedTargetSendsNothing();
    void cancelLeavesCancelledRows();
};

void TestEchoProbes::mirrorEchoCodec_data()
{
    QTest::addColumn<QByteArray>("answer");
    // -1 is free to mean "not ours" because sequence numbers start at 0 and a negative number in
    // an answer is refused.
    QTest::addColumn<int>("sequence"); // -1: not ours

    QTest::newRow("ours") << QByteArray("PONG!#ab12-7#") << 7;
    QTest::newRow("ours, with filler") << QByteArray("PONG!#ab12-1472#abcdef") << 1472;
    QTest::newRow("another tag") << QByteArray("PONG!#ab13-7#") << -1;
    // "ab123" begins with the expected "ab12", so the parser must also insist on the '-' right
    // behind the tag.
    QTest::newRow("tag is only a prefix") << QByteArray("PONG!#ab123-7#") << -1;
    QTest::newRow("the request itself") << QByteArray("PING?#ab12-7#") << -1;
    QTest::newRow("no closing #") << QByteArray("PONG!#ab12-7") << -1;
    QTest::newRow("no number") << QByteArray("PONG!#ab12-#") << -1;
    QTest::newRow("not a number") << QByteArray("PONG!#ab12-x7#") << -1;
    // After the dash comes "-7", which a plain integer conversion would accept, so the sign has to
    // be refused separately.
    QTest::newRow("negative") << QByteArray("PONG!#ab12--7#") << -1;
    // 12345678901 does not fit into a 32-bit int, whose largest value is 2147483647; it must be
    // rejected and not wrap to some other sequence number.
    QTest::newRow("absurdly long number") << QByteArray("PONG!#ab12-12345678901#") << -1;
    QTest::newRow("plain answer") << QByteArray("PONG!\r\n") << -1;
}

void TestEchoProbes::mirrorEchoCodec()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, sequence);

    QCOMPARE(MirrorEcho::sequenceOf(answer, "ab12"), sequence);

    // Requests are fixed bytes: header, then filler up to the size.
    QCOMPARE(MirrorEcho::request("ab12", 7), QByteArray("PING?#ab12-7#"));
    // The second argument is the sequence number, the third the total size. The header
    // "PING?#ab12-576#" takes 15 bytes, which leaves 561 for filler.
    const QByteArray sized = MirrorEcho::request("ab12", 576, 576);
    QCOMPARE(sized.size(), 576);
    QVERIFY(sized.startsWith("PING?#ab12-576#"));
    // Both markers are five bytes long, so swapping them keeps tag, number, filler and total size:
    // the way back carries as many bytes as the way there.
    QCOMPARE(MirrorEcho::answerTo(sized), QByteArray("PONG!") + sized.mid(5));
    QCOMPARE(MirrorEcho::sequenceOf(MirrorEcho::answerTo(sized), "ab12"), 576);
    QVERIFY(MirrorEcho::newTag() != MirrorEcho::newTag());
}

void TestEchoProbes::lossAgainstPeer_data()
{
    QTest::addColumn<ScriptedPeer::Mode>("mode");
    QTest::addColumn<QList<int>>("lose"); // sequence numbers the peer never answers
    QTest::addColumn<int>("state");
    QTest::addColumn<double>("lossPercent");
    QTest::addColumn<QString>("cause");

    using P = ScriptedPeer;
    QTest::newRow("every echo answered") << P::Mirror << QList<int>{} << 1 << 0.0 << QString();
    QTest::newRow("duplicates count once") << P::Twice << QList<int>{} << 1 << 0.0 << QString();
    QTest::newRow("strangers and damaged answers ignored")
        << P::AmidStrangers << QList<int>{} << 1 << 0.0 << QString();
    // One of 20 is 5 percent and still state 1; two of 20 are 10 percent and state 0. These two
    // rows pin the limit between them.
    QTest::newRow("one of 20 lost still passes")
        << P::Mirror << QList<int>{7} << 1 << 5.0 << QString();
    // The first and the last echo are the lost ones, so a miscount at either end of the run would
    // show.
    QTest::newRow("two of 20 lost fail")
        << P::Mirror << QList<int>{0, 19} << 0 << 10.0 << QStringLiteral("timeout");
    QTest::newRow("every other echo lost")
        << P::EveryOther << QList<int>{} << 0 << 50.0 << QStringLiteral("timeout");
    // Something came back here, but without tag or number. Hence the cause is bad_answer, where
    // true silence gives timeout.
    QTest::newRow("an old responder's plain answer is not an echo")
        << P::Pong << QList<int>{} << 0 << 100.0 << QStringLiteral("bad_answer");
    QTest::newRow("silence") << P::Silent << QList<int>{} << 0 << 100.0
                             << QStringLiteral("timeout");
}

void TestEchoProbes::lossAgainstPeer()
{
    QFETCH(ScriptedPeer::Mode, mode);
    QFETCH(QList<int>, lose);
    QFETCH(int, state);
    QFETCH(double, lossPercent);
    QFETCH(QString, cause);

    ScriptedPeer peer(mode, 65536, lose);
    LossProbe probe(contextFor(kHost, peer.port()));
    runProbe(probe);
    // A failed check inside runProbe() ends only that helper. Without this return the test would
    // go on to read the rows of an unfinished probe.
    if (QTest::currentTestFailed())
        return;

    const QList<Row> &rows = probe.rows();
    QCOMPARE(rows.size(), 1);
    QVERIFY2(rows[0].id == QStringLiteral("loss") && rows[0].state == state,
             qPrintable(dump(rows)));
    QCOMPARE(rows[0].cause, cause);
    const QJsonObject &f = probe.findings();
    // Nothing back means no responder was proven: no loss to speak of.
    if (lossPercent >= 100)
        QVERIFY(f.value(QStringLiteral("loss_percent")).isNull());
    else
        QCOMPARE(f.value(QStringLiteral("loss_percent")).toDouble(-1), lossPercent);
    const QJsonValue median = f.value(QStringLiteral("rtt_median_ms"));
    const QJsonValue spread = f.value(QStringLiteral("rtt_spread_ms"));
    if (lossPercent < 100) {
        // Loopback: well under the 50 ms between two echoes.
        QVERIFY2(median.isDouble() && median.toDouble() >= 0 && median.toDouble() < 50,
                 qPrintable(QString::number(median.toDouble())));
        // A deliberately wide bound that only catches nonsense: a median of 0.2 ms allows a spread
        // of up to 50.4 ms.
        QVERIFY(spread.isDouble() && spread.toDouble() >= 0 &&
                spread.toDouble() <= median.toDouble() * 2 + 50);
    } else {
        QVERIFY(median.isNull() && spread.isNull());
        QVERIFY(!rows[0].detail.isEmpty());
    }
    // Something to tell the user exactly when the row failed.
    QCOMPARE(probe.summary().isEmpty(), state == 1);
}

void TestEchoProbes::sizesAgainstPeer_data()
{
    QTest::addColumn<ScriptedPeer::Mode>("mode");
    QTest::addColumn<int>("maxBytes"); // the peer answers nothing larger
    // A JSON value and not an int, so that null can say "not measured" in the same column as a
    // size.
    QTest::addColumn<QJsonValue>("largest");
    QTest::addColumn<QJsonValue>("fragmentsPass");
    QTest::addColumn<QString>("sizesCause"); // empty: the row passed
    QTest::addColumn<QString>("fragmentsCause");

    using P = ScriptedPeer;
    const QJsonValue null(QJsonValue::Null);
    const QString timeout = QStringLiteral("timeout");
    QTest::newRow("all sizes and fragments")
        << P::Mirror << 65536 << QJsonValue(1472) << QJsonValue(true) << QString() << QString();
    QTest::newRow("amid strangers and damaged copies")
        << P::AmidStrangers << 65536 << QJsonValue(1472) << QJsonValue(true) << QString()
        << QString();
    // 1472 bytes of payload plus 8 for UDP and 20 for IPv4 make 1500, the usual Ethernet packet.
    // Whole packets pass here and only the larger, fragmented datagram gets no answer.
    QTest::newRow("fragments lost")
        << P::Mirror << 1472 << QJsonValue(1472) << QJsonValue(false) << QString() << timeout;
    // 1400 plus 28 bytes of headers is 1428. The sizes row passes although 1472 is lost, while the
    // next row, with 1280 as the largest, fails.
    QTest::newRow("path of 1428 bytes: 1400 still passes")
        << P::Mirror << 1400 << QJsonValue(1400) << QJsonValue(false) << QString() << timeout;
    QTest::newRow("path of 1308 bytes")
        << P::Mirror << 1280 << QJsonValue(1280) << QJsonValue(false) << timeout << timeout;
    // The finding is the largest size tried that was answered, 576, and not the peer's real limit
    // of 600.
    QTest::newRow("only the smallest")
        << P::Mirror << 600 << QJsonValue(576) << QJsonValue(false) << timeout << timeout;
    // Without any answer the fragments finding is null and not false: silence at every size does
    // not single out fragments. The rows still fail, with a cause.
    QTest::newRow("nothing answered: nothing measured")
        << P::Silent << 65536 << null << null << timeout << timeout;
    QTest::newRow("plain answers are not echoes")
        << P::Pong << 65536 << null << null << QStringLiteral("bad_answer")
        << QStringLiteral("bad_answer");
}

void TestEchoProbes::sizesAgainstPeer()
{
    QFETCH(ScriptedPeer::Mode, mode);
    QFETCH(int, maxBytes);
    QFETCH(QJsonValue, largest);
    QFETCH(QJsonValue, fragmentsPass);
    QFETCH(QString, sizesCause);
    QFETCH(QString, fragmentsCause);

    ScriptedPeer peer(mode, maxBytes);
    SizeProbe probe(contextFor(kHost, peer.port()));
    runProbe(probe);
    if (QTest::currentTestFailed())
        return;

    const QString rows = dump(probe.rows(), probe.summary());
    const Row *sizes = rowById(probe.rows(), QStringLiteral("udp_sizes"));
    const Row *fragments = rowById(probe.rows(), QStringLiteral("fragments"));
    QVERIFY2(sizes && fragments && probe.rows().size() == 2, qPrintable(rows));
    QCOMPARE(probe.findings().value(QStringLiteral("largest_udp_bytes")), largest);
    QCOMPARE(probe.findings().value(QStringLiteral("fragments_pass")), fragmentsPass);
    QVERIFY2(sizes->state == (sizesCause.isEmpty() ? 1 : 0), qPrintable(rows));
    QCOMPARE(sizes->cause, sizesCause);
    QVERIFY2(fragments->state == (fragmentsCause.isEmpty() ? 1 : 0), qPrintable(rows));
    QCOMPARE(fragments->cause, fragmentsCause);
    // The detail names every size and what became of it.
    for (int bytes : SizeProbe::kSizes)
        QVERIFY2(sizes->detail.contains(QStringLiteral("%1 bytes: ").arg(bytes)), qPrintable(rows));

    // The advice follows the findings.
    const QString summary = probe.summary().join(QLatin1Char('\n'));
    // The advice follows the finding, not the row's state: at 1400 the row passes, yet the summary
    // must mention the size. A null finding is no double and so calls for no advice.
    QCOMPARE(summary.contains(QStringLiteral("does not carry packets of")),
             largest.isDouble() && largest.toInt() < 1472);
    // A JSON null does not equal false, so the advice is expected only where fragments were
    // measured as lost, not where nothing answered.
    QCOMPARE(summary.contains(QStringLiteral("IKE fragmentation")),
             fragmentsPass == QJsonValue(false));
}

void TestEchoProbes::realResponderPassesAll()
{
    // The responder with its default rate limit: one deep check fits in it.
    ResponderProcess responder;
    QVERIFY2(
        responder.start({"--bind", kHost, "--udp", QString::number(kResponderPort), "--tcp", ""}),
        qPrintable(responder.log()));

    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    Request request;
    request.settings.host = kHost;
    request.settings.echoPort = kResponderPort;
    request.serverName = kHost;
    request.serverIP = kHost;
    engine.start(request);
    // The engine gets its own whole budget plus a second of slack, so a run that uses all its time
    // is not yet a failure.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, Engine::kBudgetMs + 1000);

    const QString rows = dump(engine.rows(), engine.summary());
    // Rows are looked up by id and not counted, so the engine may report others beside these
    // three.
    for (const char *id : {"loss", "udp_sizes", "fragments"}) {
        const Row *row = rowById(engine.rows(), QString::fromLatin1(id));
        QVERIFY2(row && row->state == 1, qPrintable(id + QStringLiteral("\n") + rows));
    }
    const QJsonObject &f = engine.findings();
    QCOMPARE(f.value(QStringLiteral("loss_percent")).toDouble(-1), 0.0);
    QVERIFY(f.value(QStringLiteral("rtt_median_ms")).isDouble());
    QCOMPARE(f.value(QStringLiteral("largest_udp_bytes")), QJsonValue(1472));
    QCOMPARE(f.value(QStringLiteral("fragments_pass")), QJsonValue(true));
    QVERIFY2(!responder.log().contains(QStringLiteral("rate limit")), qPrintable(responder.log()));
}

void TestEchoProbes::closedPortGivesItsCause()
{
    // A port nothing listens on: the system answers with ICMP port
    // unreachable, which the connected sockets report.
    quint16 port = 0;
    {
        // Borrows a free port from the system; the socket closes at the end of this block, before
        // the probes start, so that nobody is listening there.
        QUdpSocket once;
        QVERIFY(once.bind(QHostAddress(kHost), 0));
        port = once.localPort();
    }
    LossProbe loss(contextFor(kHost, port));
    SizeProbe sizes(contextFor(kHost, port));
    // Both spies are in place before either probe starts, and the two probes then run side by side
    // under one wait.
    QSignalSpy lossDone(&loss, &Probe::finished);
    QSignalSpy sizesDone(&sizes, &Probe::finished);
    loss.start();
    sizes.start();
    QTRY_VERIFY_WITH_TIMEOUT(lossDone.count() == 1 && sizesDone.count() == 1, 4500);

    // One row from the loss probe and two from the size probe.
    const QList<Row> rows = loss.rows() + sizes.rows();
    QCOMPARE(rows.size(), 3);
    for (const Row &row : rows) {
        QVERIFY2(row.state == 0 && row.cause == QStringLiteral("port_closed"),
                 qPrintable(dump(rows)));
        QVERIFY(row.detail.contains(QStringLiteral("port unreachable")));
    }
    QVERIFY(loss.findings().value(QStringLiteral("loss_percent")).isNull());
    QVERIFY(sizes.findings().value(QStringLiteral("largest_udp_bytes")).isNull());
    QVERIFY(sizes.findings().value(QStringLiteral("fragments_pass")).isNull());
}

void TestEchoProbes::unresolvedTargetSendsNothing()
{
    // A silent peer on the port the probes would use if they sent anything.
    QUdpSocket watch;
    QVERIFY(watch.bind(QHostAddress(kHost), 0));
    Context context = contextFor(QStringLiteral("checkup.invalid"), watch.localPort());
    // The null address is what marks the target as unresolved; hostError holds the words that each
    // row must repeat as its detail.
    context.host = QHostAddress();
    context.hostError = QStringLiteral("checkup.invalid does not resolve: Host not found");

    LossProbe loss(context);
    SizeProbe sizes(context);
    // A much shorter limit than the default 4500 ms: with nothing sent there is no answer to wait
    // for.
    runProbe(loss, 1000);
    runProbe(sizes, 1000);
    const QList<Row> rows = loss.rows() + sizes.rows();
    QCOMPARE(rows.size(), 3);
    for (const Row &row : rows) {
        QCOMPARE(row.cause, QStringLiteral("lookup"));
        QCOMPARE(row.detail, context.hostError);
    }
    QJsonObject findings = loss.findings();
    // begin() and end() come from two separate calls, so findings() has to return a reference to
    // one and the same object.
    for (auto it = sizes.findings().begin(); it != sizes.findings().end(); ++it)
        findings.insert(it.key(), it.value());
    // Three keys from the loss probe and two from the size probe. insert() overwrites an equal
    // key, so a total of five also shows that the probes share none.
    QCOMPARE(findings.size(), 5);
    for (const QJsonValue &value : std::as_const(findings))
        QVERIFY(value.isNull());
    // Runs the event loop a little longer, so that a datagram sent late would still reach the
    // watching socket.
    QTest::qWait(50);
    QVERIFY(!watch.hasPendingDatagrams());
}

void TestEchoProbes::cancelLeavesCancelledRows()
{
    // A peer that never answers keeps the probes waiting, so the cancel lands in the middle of
    // their run.
    ScriptedPeer silent(ScriptedPeer::Silent);
    Engine engine;
    QSignalSpy finished(&engine, &Engine::finished);
    Request request;
    request.settings.host = kHost;
    request.settings.echoPort = silent.port();
    request.serverName = kHost;
    request.serverIP = kHost;
    engine.start(request);
    // The engine is the timer's context object, so the call is dropped if the engine is gone
    // before the 300 ms are over.
    QTimer::singleShot(300, &engine, &Engine::cancel);
    // Well before the probes would end by themselves.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 1500);

    for (const char *id : {"loss", "udp_sizes", "fragments"}) {
        const Row *row = rowById(engine.rows(), QString::fromLatin1(id));
        QVERIFY2(row && row->state == 0 && row->cause == QStringLiteral("cancelled"),
                 qPrintable(dump(engine.rows())));
    }
    for (const char *key :
         {"loss_percent", "rtt_median_ms", "rtt_spread_ms", "largest_udp_bytes", "fragments_pass"})
        QVERIFY2(engine.findings().value(QString::fromLatin1(key)).isNull(), key);
    // Nothing of the probes stirs after the end.
    QTest::qWait(300);
    // Still exactly one: a probe timer that fired after the cancel must not make the engine report
    // its end a second time.
    QCOMPARE(finished.count(), 1);
}

QTEST_MAIN(TestEchoProbes)
#include "tst_echo.moc"
