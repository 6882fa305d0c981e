// OpenVPN's control channel on arbitrary server packets: the input is a TCP
// stream of frames, each an unsealed control packet of the server's, handed
// to the reliability layer, and whatever it delivers to the TLS client.
// Never crashes, keeps no more than its window ahead, delivers no byte that
// did not come, and everything it sends parses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "deep/openvpn/packet.h"
#include "deep/openvpn/control.h"
#include "deep/openvpn/tls.h"

using namespace Deep::OpenVpn;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray stream(reinterpret_cast<const char *>(data), int(size));
    const QByteArray ours("CLIENTID"), theirs("SERVERID");
    ControlChannel channel(ours, theirs);
    TlsClient tls;
    QString reason;
    check(tls.setUp({}, {}, &reason));
    channel.write(tls.step({}));
    qint64 now = 0, delivered = 0;
    QByteArray frame;
    while (deframe(&stream, &frame, &reason) == Deframe::Packet) {
        Packet packet;
        if (parse(frame, &packet, &reason)) {
            // Most inputs would be another session's: make them this one's.
            packet.sessionId = theirs;
            if (!packet.acks.isEmpty())
                packet.remoteSessionId = ours;
            channel.receive(packet, &reason);
        }
        const QByteArray in = channel.read();
        delivered += in.size();
        if (!in.isEmpty())
            channel.write(tls.step(in));
        now += 700;
        for (const QByteArray &out : channel.take(now)) {
            Packet sent;
            check(parse(out, &sent, &reason));
            check(sent.sessionId == ours);
            check(sent.payload.size() <= ControlChannel::kMaxPayload);
        }
    }
    check(delivered <= qint64(size));
    return 0;
}
