// The reader of whatever answers the portal probe: framing, caps, and what
// it keeps, on fixed bytes fed in pieces as a socket would.

#include <QTest>

#include "deep/web/httpreply.h"

using namespace Deep::Web;
using HttpReply::Reader;
// Feeds fixed bytes to the reply reader and compares everything it exposes afterwards: state,
// failure, status, body and the Location header. reads_data() supplies the cases, and reads()
// plays each one twice into a fresh Reader, whole and then byte by byte, so an outcome may not
// depend on where the input is split. stopsTakingAtTheCap() stands apart because its body outgrows
// the cap, while each table row must end uncapped. The metatype declarations let both enums travel
// through the test columns.
Q_DECLARE_METATYPE(Reader::State)
Q_DECLARE_METATYPE(Reader::Failure)

class TestHttpReply : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void stopsTakingAtTheCap();
};

void TestHttpReply::reads_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<Reader::State>("state");
    QTest::addColumn<Reader::Failure>("failure");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("location");

    using S = Reader::State;
    using F = Reader::Failure;
    // The length ends the body after four bytes. Fed byte by byte, "EXTRA" arrives as five more
    // feeds after Done, and these must change nothing.
    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyEXTRA")
                            << false << S::Done << F::None << 200 << QByteArray("body")
                            << QByteArray();
    // Chunk sizes are hex: 3 takes "abc" and A takes ten digits, 13 bytes in all. Neither the
    // extension nor the trailer may leak into the body.
    QTest::newRow("chunked with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n"
                      "A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n")
        << false << S::Done << F::None << 200 << QByteArray("abc0123456789") << QByteArray();
    // With no length and no chunking, the close is what completes the body. Bare LF line ends are
    // accepted too.
    QTest::newRow("until close") << QByteArray("HTTP/1.0 200 OK\nServer: x\n\n<html>") << true
                                 << S::Done << F::None << 200 << QByteArray("<html>")
                                 << QByteArray();
    QTest::newRow("until close, still open")
        << QByteArray("HTTP/1.0 200 OK\n\n<html>") << false << S::Reading << F::None << 200
        << QByteArray("<html>") << QByteArray();
    // The blanks around the Location value are trimmed, and a length of 0 completes the reply with
    // no body byte.
    QTest::newRow("redirect read, not followed")
        << QByteArray("HTTP/1.1 302 Found\r\nLocation:  http://portal.test/login?x=1 \r\n"
                      "Content-Length: 0\r\n\r\n")
        << false << S::Done << F::None << 302 << QByteArray()
        << QByteArray("http://portal.test/login?x=1");
    // The 100 and its header are dropped; the status reported is that of the answer after it.
    QTest::newRow("interim answer passed over")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 511 Login\r\nContent-Length: 1\r\n\r\nx")
        << false << S::Done << F::None << 511 << QByteArray("x") << QByteArray();
    QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false
                                     << S::Done << F::None << 204 << QByteArray() << QByteArray();
    QTest::newRow("not HTTP") << QByteArray("PONG!\r\n") << false << S::Failed << F::NotHttp << 0
                              << QByteArray() << QByteArray();
    QTest::newRow("HTTP/2 preface is not ours")
        << QByteArray("HTTP/2 200\r\n\r\n") << false << S::Failed << F::NotHttp << 0
        << QByteArray() << QByteArray();
    // The status line was read before the framing failed, so 200 is still reported.
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false << S::Failed
        << F::BadFraming << 200 << QByteArray() << QByteArray();
    // Twenty nines exceed 2^64 - 1, about 1.8e19, so the number must be refused, not wrapped.
    QTest::newRow("length beyond 64 bits")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n") << false
        << S::Failed << F::BadFraming << 200 << QByteArray() << QByteArray();
    QTest::newRow("chunk size not hex")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false
        << S::Failed << F::BadFraming << 200 << QByteArray() << QByteArray();
    // Size 1 takes "a"; "b" then stands where the line end belongs. What was read before the
    // failure stays in the body.
    QTest::newRow("chunk without its line end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n") << false
        << S::Failed << F::BadFraming << 200 << QByteArray("a") << QByteArray();
    QTest::newRow("closed inside the length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab") << true << S::Failed
        << F::Truncated << 200 << QByteArray("ab") << QByteArray();
    QTest::newRow("closed inside the header") << QByteArray("HTTP/1.1 200 OK\r\nA: b") << true
                                              << S::Failed << F::Truncated << 200 << QByteArray()
                                              << QByteArray();
    // Three bytes over the cap with no line end in the input: the reader has to fail without
    // waiting for one.
    QTest::newRow("header line over its cap")
        << QByteArray("HTTP/1.1 200 OK\r\nX: " + QByteArray(HttpReply::kMaxLineBytes, 'x'))
        << false << S::Failed << F::HeaderTooLarge << 200 << QByteArray() << QByteArray();
    // Each line is only 22 bytes; it is their sum, 22,000 bytes, that has to break the header's
    // cap.
    QByteArray many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1000; ++i)
        many += "X-Filler: 0123456789\r\n";
    QTest::newRow("header over its cap") << many << false << S::Failed << F::HeaderTooLarge
                                         << 200 << QByteArray() << QByteArray();
}

void TestHttpReply::reads()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, peerCloses);
    QFETCH(Reader::State, state);
    QFETCH(Reader::Failure, failure);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, location);

    // Whole, and one byte at a time: the same outcome.
    for (const qsizetype piece : {bytes.size(), qsizetype(1)}) {
        Reader r;
        // The last piece is shortened to what is left, since sliced() must stay within the bytes.
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            r.feed(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
        // The close is told only after the last byte, as it decides between Done, Truncated and
        // still Reading.
        if (peerCloses)
            r.closed();
        QCOMPARE(r.state(), state);
        QCOMPARE(r.failure(), failure);
        QCOMPARE(r.status(), status);
        QCOMPARE(r.body(), body);
        QCOMPARE(r.header("location"), location);
        QVERIFY(!r.bodyCapped());
    }
}

void TestHttpReply::stopsTakingAtTheCap()
{
    // A portal that sends a page without end: the reader keeps the cap's
    // worth, says so, and takes nothing more.
    Reader r;
    r.feed("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    // Taken once the header is complete, so the body's share can be told apart below.
    const qint64 header = r.bytesTaken();
    const QByteArray megabyte(1 << 20, 'x');
    r.feed(megabyte);
    r.feed(megabyte);
    // Reaching the cap is a normal end, not a failure.
    QCOMPARE(r.state(), Reader::State::Done);
    QVERIFY(r.bodyCapped());
    QCOMPARE(r.body().size(), HttpReply::kMaxBodyBytes);
    QCOMPARE(r.bytesTaken(), header + HttpReply::kMaxBodyBytes);
}

QTEST_GUILESS_MAIN(TestHttpReply)
#include "tst_httpreply.moc"
