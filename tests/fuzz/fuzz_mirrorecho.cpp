// The deep check's mirror echoes: an answer that comes back from the network,
// read against our tag; and a request built for any tag, number and size.
//
// Input: one byte for the tag's length (0-31), the tag, two bytes of a
// sequence number and two of a size for the round trip, then the answer.
//
// Checked: a sequence number is -1 or one the answer really carries after our
// own tag; a request is as long as asked (or its header) and its answer is
// exactly as long; every request's answer reads back as its own number.

#include <cstddef>
#include <cstdint>

#include "deep/ip/echo.h"
#include "fuzzcheck.h"

using namespace Deep;
using namespace Deep::Ip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    const int tagLength = in.byte() % 32;
    QByteArray tag;
    for (int i = 0; i < tagLength; ++i)
        tag.append(char(in.byte()));
    const int number = in.u16() % 10000;
    const int wanted = in.u16() % 5000;
    const QByteArray answer = in.rest();

    const int n = MirrorEcho::sequenceOf(answer, tag);
    FUZZ_CHECK(n >= -1 && n <= 999999);
    if (n >= 0) {
        const QByteArray head = "PONG!#" + tag + '-';
        FUZZ_CHECK(!tag.isEmpty() && answer.startsWith(head));
        const qsizetype end = answer.indexOf('#', head.size());
        FUZZ_CHECK(end > head.size());
        FUZZ_CHECK(answer.mid(head.size(), end - head.size()).toInt() == n);
    }

    if (!tag.isEmpty()) {
        const QByteArray request = MirrorEcho::request(tag, number, wanted);
        const QByteArray header = "PING?#" + tag + '-' + QByteArray::number(number) + '#';
        FUZZ_CHECK(request.startsWith(header));
        FUZZ_CHECK(request.size() == qMax<qsizetype>(wanted, header.size()));
        const QByteArray mirrored = MirrorEcho::answerTo(request);
        FUZZ_CHECK(mirrored.size() == request.size());
        FUZZ_CHECK(mirrored.mid(5) == request.mid(5));
        FUZZ_CHECK(MirrorEcho::sequenceOf(mirrored, tag) == number);
        // The request itself is never taken for an answer.
        FUZZ_CHECK(MirrorEcho::sequenceOf(request, tag) == -1);
    }
    return 0;
}
