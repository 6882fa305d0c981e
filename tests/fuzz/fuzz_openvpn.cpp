// The OpenVPN control-packet codec on arbitrary bytes: never crashes, never
// reads past its input, and what it accepts it gives back byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "deep/openvpn/packet.h"

using namespace Deep::OpenVpn;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

const StaticKey &fixedKey()
{
    static const StaticKey key = [] {
        StaticKey k;
        for (int i = 0; i < kStaticKeySize; ++i)
            k.bytes[size_t(i)] = static_cast<unsigned char>(i * 7 + 3);
        return k;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));

    // Unsealed packets: what parses encodes back to the same bytes.
    Packet packet;
    QString reason;
    if (parse(input, &packet, &reason)) {
        check(input.size() <= kMaxPacket);
        check(packet.acks.size() <= kMaxAcks);
        check(encode(packet) == input);
    } else {
        check(!reason.isEmpty());
    }

    // Sealed packets: checks fail on foreign bytes without a crash, and what
    // one side seals the other opens unchanged.
    for (Wrap mode : {Wrap::TlsAuth, Wrap::TlsCrypt}) {
        const WrapKeys client = clientKeys(mode, fixedKey(), Direction::Inverse, Digest::Sha1);
        const WrapKeys server = serverKeys(mode, fixedKey(), Direction::Normal, Digest::Sha1);
        QByteArray plain;
        unwrap(client, input, &plain, &reason);
        if (input.size() >= 1 + kSessionIdSize && input.size() <= kMaxPacket - 64) {
            QByteArray opened;
            check(unwrap(client, wrap(server, input, Replay{1, 2}), &opened, &reason));
            check(opened == input);
        }
    }

    // A TCP stream: every frame taken is whole and bounded.
    QByteArray stream = input, frame;
    for (;;) {
        const qsizetype before = stream.size();
        const Deframe d = deframe(&stream, &frame, &reason);
        if (d != Deframe::Packet)
            break;
        check(frame.size() > 0 && frame.size() <= kMaxPacket);
        check(stream.size() == before - 2 - frame.size());
    }

    // Key files: no crash, and a rejected one leaves no bytes behind.
    StaticKey key;
    if (!parseStaticKey(input, &key, &reason)) {
        for (unsigned char b : key.bytes)
            check(b == 0);
    }
    return 0;
}
