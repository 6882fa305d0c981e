// What an OpenVPN server says after TLS, on arbitrary bytes: its key method
// 2 answer and control messages taken off a TLS stream however it comes in
// pieces, its pushed options, and data packets opened with a known key and
// taken out of their compression framing. Never crashes, never takes more
// than came, and whatever the check's own side seals opens again.

#include "deep/openvpn/data.h"
#include "fuzzcheck.h"

using namespace Deep::OpenVpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const QByteArray bytes = input.rest();

    // The server's text after TLS, in pieces.
    QByteArray stream;
    ServerKeySource source;
    QString reason;
    bool keyMethod = false;
    qsizetype taken = 0;
    Fuzz::Pieces pieces(mode, 512);
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype n = qMin(pieces.next(), bytes.size() - at);
        stream += bytes.mid(at, n);
        at += n;
        if (!keyMethod) {
            const qsizetype before = stream.size();
            const Take t = takeServerKeyMethod2(&stream, &source, nullptr, &reason);
            FUZZ_CHECK(t == Take::Done || stream.size() == before);
            if (t == Take::Bad)
                break;
            keyMethod = t == Take::Done;
            taken += before - stream.size();
            continue;
        }
        for (const QByteArray &message : takeControlMessages(&stream)) {
            taken += message.size() + 1;
            FUZZ_CHECK(!message.contains('\0'));
            PushReply push;
            if (controlKind(message) == ControlKind::PushReply &&
                parsePushReply(message, &push, &reason))
                FUZZ_CHECK(push.peerId >= -1 && push.peerId <= 0xffffff);
            FUZZ_CHECK(authFailedReason(message).size() <= 200);
        }
    }
    FUZZ_CHECK(taken <= bytes.size());

    // Data packets: opened with a known key, unframed as each push says.
    Key2 keys;
    for (size_t i = 0; i < keys.bytes.size(); ++i)
        keys.bytes[i] = static_cast<unsigned char>(i * 7);
    const DataCipher cipher = DataCipher(mode % 3);
    DataChannel client, server;
    const int peerId = mode & 0x80 ? -1 : mode;
    FUZZ_CHECK(client.setUp(cipher, keys, true, 0, peerId, &reason));
    FUZZ_CHECK(server.setUp(cipher, keys, false, 0, peerId, &reason));
    QByteArray plain;
    client.open(bytes, &plain, nullptr, &reason);
    for (const Compression c :
         {Compression::None, Compression::Lzo, Compression::Stub, Compression::V2}) {
        QByteArray packet;
        if (unframeCompression(c, bytes, &packet, &reason))
            FUZZ_CHECK(packet.size() <= bytes.size());
        // The check's own framing and sealing always open again.
        const QByteArray sealed = client.seal(frameCompression(c, bytes.left(1500)));
        FUZZ_CHECK(server.open(sealed, &plain, nullptr, &reason));
        FUZZ_CHECK(unframeCompression(c, plain, &packet, &reason));
        FUZZ_CHECK(packet == bytes.left(1500));
    }
    return 0;
}
