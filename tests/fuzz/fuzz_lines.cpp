// The echo probes' line mode: lines cut out of the bytes as they arrive, in
// pieces of any size, with the line end and the limit the probes use.
//
// Input: one control byte (bits 0-1: the line end "\r\n", "!", "\n" or "!!";
// bits 2-3: the limit 400, 64 KiB, 0 or 3; bits 4-7: the line whose reader
// ends the stream, 0 for none), two bytes seeding the piece sizes, then the
// bytes from the peer.
//
// Checked: every line ends in the line end and holds it nowhere else; held
// bytes stay within the limit; nothing is lost, added or reordered but a
// rest above the limit, which is dropped whole; once the reader ends the
// stream, no line follows.

#include <cstddef>
#include <cstdint>

#include "components/wsocket.h"
#include "fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t control = in.byte();
    static const QByteArray ends[] = {"\r\n", "!", "\n", "!!"};
    static const qsizetype limits[] = {400, 65536, 0, 3};
    const QByteArray end = ends[control & 3];
    const qsizetype limit = limits[(control >> 2) & 3];
    const int stopAt = control >> 4;
    Fuzz::Pieces pieces(in.u16(), 65536);
    const QByteArray stream = in.rest();

    QByteArray held;
    int delivered = 0;
    bool ended = false;
    qsizetype at = 0;
    while (at < stream.size() && !ended) {
        const QByteArray piece = stream.mid(at, pieces.next());
        at += piece.size();
        const QByteArray before = held + piece;
        QByteArray lines;
        const bool open = LineSplitter::split(held, piece, end, limit, [&](QByteArrayView line) {
            FUZZ_CHECK(!ended);
            FUZZ_CHECK(held.isEmpty());
            FUZZ_CHECK(line.endsWith(end));
            FUZZ_CHECK(line.indexOf(end) == line.size() - end.size());
            lines += line;
            if (++delivered == stopAt) {
                ended = true;
                return false;
            }
            return true;
        });
        FUZZ_CHECK(open == !ended);
        FUZZ_CHECK(before.startsWith(lines));
        if (ended)
            break;
        FUZZ_CHECK(held.size() <= limit);
        FUZZ_CHECK(!held.contains(end));
        const QByteArray rest = before.mid(lines.size());
        FUZZ_CHECK(!rest.contains(end));
        if (held != rest) // dropped: only a rest above the limit, and whole
            FUZZ_CHECK(held.isEmpty() && rest.size() > limit);
    }
    return 0;
}
