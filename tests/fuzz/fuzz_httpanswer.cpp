// A proxy's answers on one connection, fed to the answer reader in pieces as
// the socket hands them over, with the tunnel client's steps between them: a
// 407 whose challenge is NTLM has its body passed over and the next answer is
// read on the same bytes, as when the client answers the challenge there.
//
// Input: two bytes that seed the piece sizes (1..4096, the client's read
// size), then the bytes the proxy sends.
//
// Checked: the caps (a line of at most MaxLineBytes without its end, a header
// of at most MaxHeaderBytes, a skipped body of at most MaxSkippedBody) hold
// exactly, whatever the pieces; a header read in pieces reads as the same
// header in one piece; what the reader keeps is a part of what it was given.

#include <cstddef>
#include <cstdint>

#include "components/httpcli.h"
#include "components/proxyauth.h"
#include "fuzzcheck.h"

namespace {

using HttpAnswer::Reader;
using Progress = Reader::Progress;

// Whether the bytes of a header that has not ended yet may still end within
// the caps: its last line, once its end arrives, is short enough.
bool mayStillEnd(const QByteArray &header)
{
    QByteArray last = header.mid(header.lastIndexOf('\n') + 1);
    if (last.endsWith('\r'))
        last.chop(1);
    return last.size() <= HttpAnswer::MaxLineBytes && header.size() <= HttpAnswer::MaxHeaderBytes;
}

// The whole header in one piece must read the same.
void checkSameInOnePiece(const QByteArray &header, const Reader &inPieces)
{
    Reader whole;
    qsizetype pos = 0;
    FUZZ_CHECK(whole.feed(header, &pos) == Progress::HeaderComplete);
    FUZZ_CHECK(pos == header.size());
    FUZZ_CHECK(whole.statusSeen == inPieces.statusSeen);
    FUZZ_CHECK(whole.statusCode == inPieces.statusCode);
    FUZZ_CHECK(whole.reasonPhrase == inPieces.reasonPhrase);
    FUZZ_CHECK(whole.challenges == inPieces.challenges);
    FUZZ_CHECK(whole.contentLength == inPieces.contentLength);
    FUZZ_CHECK(whole.peerCloses == inPieces.peerCloses);
}

void checkHeader(const QByteArray &header, const Reader &r)
{
    FUZZ_CHECK(header.endsWith('\n'));
    FUZZ_CHECK(header.size() == r.headerBytes());
    FUZZ_CHECK(header.size() <= HttpAnswer::MaxHeaderBytes);
    for (QByteArray line : header.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        FUZZ_CHECK(line.size() <= HttpAnswer::MaxLineBytes);
    }
    FUZZ_CHECK(r.statusCode >= 0 && r.statusCode <= 999);
    FUZZ_CHECK(r.statusSeen || r.statusCode == 0);
    FUZZ_CHECK(!r.reasonPhrase.contains('\n'));
    FUZZ_CHECK(header.contains(r.reasonPhrase));
    for (const QByteArray &c : r.challenges) {
        FUZZ_CHECK(!c.contains('\n'));
        FUZZ_CHECK(c == c.trimmed());
        FUZZ_CHECK(header.contains(c));
    }
    FUZZ_CHECK(r.contentLength >= -1);
    checkSameInOnePiece(header, r);
}

// The client's step after a complete header on this connection: true when
// it reads on (after the body of an NTLM challenge), false when the
// connection is done with.
bool readsOn(Reader &r)
{
    if (!r.statusSeen || r.statusCode != 407 || r.peerCloses)
        return false;
    const ProxyAuth::Challenge c = ProxyAuth::chooseChallenge(r.challenges);
    if (c.scheme != ProxyAuth::Scheme::Ntlm || c.params.isEmpty())
        return false;
    const qint64 length = r.contentLength;
    if (!r.skipBody(length)) {
        FUZZ_CHECK(length > HttpAnswer::MaxSkippedBody);
        return false;
    }
    // A body above the cap is never waited for: a proxy could send it forever.
    FUZZ_CHECK(length <= HttpAnswer::MaxSkippedBody);
    FUZZ_CHECK(r.bodyLeft() == qMax<qint64>(0, length));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    Fuzz::Pieces pieces(in.u16(), 4096);
    const QByteArray stream = in.rest();

    Reader r;
    QByteArray header; // the bytes of the header being read
    qint64 bodyAsked = 0, bodyTaken = 0;
    qsizetype at = 0;
    while (at < stream.size()) {
        const QByteArray piece = stream.mid(at, pieces.next());
        at += piece.size();
        qsizetype pos = 0;
        bool restOfPiece = true;
        while (restOfPiece && pos < piece.size()) {
            const qsizetype from = pos;
            const bool inBody = r.bodyLeft() > 0;
            const Progress p = r.feed(piece, &pos);
            FUZZ_CHECK(pos > from && pos <= piece.size());
            if (inBody)
                bodyTaken += pos - from;
            else
                header += piece.mid(from, pos - from);
            switch (p) {
            case Progress::More:
                FUZZ_CHECK(pos == piece.size());
                FUZZ_CHECK(inBody ? r.bodyLeft() > 0 : mayStillEnd(header));
                break;
            case Progress::TooLarge:
                FUZZ_CHECK(!inBody && !mayStillEnd(header));
                return 0; // the client fails the request
            case Progress::HeaderComplete:
                checkHeader(header, r);
                if (!readsOn(r))
                    return 0;
                header.clear();
                bodyAsked = r.bodyLeft();
                bodyTaken = 0;
                if (bodyAsked == 0) {
                    r.reset(); // the answer goes out at once
                    restOfPiece = false;
                }
                break;
            case Progress::BodySkipped:
                FUZZ_CHECK(inBody && bodyTaken == bodyAsked);
                FUZZ_CHECK(bodyTaken <= HttpAnswer::MaxSkippedBody);
                r.reset();
                // The client sends its answer and reads no more of this piece.
                restOfPiece = false;
                break;
            }
        }
    }
    return 0;
}
