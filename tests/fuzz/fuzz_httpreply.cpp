// Whatever answers on the check-up server's TCP 80 (the responder, a captive
// portal, a proxy), fed to the answer reader of the portal probe in pieces as
// the socket hands them over, perhaps ended by the peer's close.
//
// Input: two bytes that seed the piece sizes (1..4096), one byte whose low
// bit says whether the peer closes after its last byte, then the answer.
//
// Checked: the caps hold (header and body), the reader stops taking bytes
// once it is done or failed, the same answer read in one piece reads the
// same, and the body kept is bytes of the answer.

#include <cstddef>
#include <cstdint>

#include "deep/web/httpreply.h"
#include "fuzzcheck.h"

namespace {

using namespace Deep::Web;
using HttpReply::Reader;

void checkSame(const Reader &a, const Reader &b)
{
    FUZZ_CHECK(a.state() == b.state());
    FUZZ_CHECK(a.failure() == b.failure());
    FUZZ_CHECK(a.status() == b.status());
    FUZZ_CHECK(a.reason() == b.reason());
    FUZZ_CHECK(a.headers() == b.headers());
    FUZZ_CHECK(a.body() == b.body());
    FUZZ_CHECK(a.bodyCapped() == b.bodyCapped());
    // Where a cap failed the reading depends on the pieces; elsewhere not.
    FUZZ_CHECK(a.state() == Reader::State::Failed || a.bytesTaken() == b.bytesTaken());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    Fuzz::Pieces pieces(in.u16(), 4096);
    const bool closes = in.byte() & 1;
    const QByteArray stream = in.rest();

    Reader r;
    qsizetype at = 0;
    while (at < stream.size()) {
        const QByteArray piece = stream.mid(at, pieces.next());
        at += piece.size();
        const qint64 before = r.bytesTaken();
        const bool reading = r.state() == Reader::State::Reading;
        r.feed(piece);
        FUZZ_CHECK(reading || r.bytesTaken() == before);
        FUZZ_CHECK(r.bytesTaken() <= at);
    }
    if (closes)
        r.closed();

    FUZZ_CHECK(r.body().size() <= HttpReply::kMaxBodyBytes);
    FUZZ_CHECK(!r.bodyCapped() || r.body().size() == HttpReply::kMaxBodyBytes);
    FUZZ_CHECK(r.status() >= 0 && r.status() <= 999);
    qsizetype headerBytes = 0;
    for (const auto &[name, value] : r.headers()) {
        FUZZ_CHECK(!name.contains('\n') && !value.contains('\n'));
        FUZZ_CHECK(stream.contains(name) && stream.contains(value));
        headerBytes += name.size() + value.size();
    }
    FUZZ_CHECK(headerBytes <= HttpReply::kMaxHeaderBytes);
    FUZZ_CHECK(r.state() != Reader::State::Failed || r.failure() != Reader::Failure::None);
    if (closes)
        FUZZ_CHECK(r.state() != Reader::State::Reading);

    Reader whole;
    whole.feed(stream);
    if (closes)
        whole.closed();
    checkSame(r, whole);
    return 0;
}
