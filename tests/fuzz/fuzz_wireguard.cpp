// WireGuard's message reader and the profile reader on arbitrary bytes.
// First byte: bit 0 sets which session a transport message is opened with
// (the probe's, or one whose keys are all zero); the rest is the message and
// also the text of a profile.
//
// Properties: nothing crashes or reads past its input; a message whose
// header reads has exactly the size its type allows; nothing foreign passes
// as a response, cookie reply or data message (they are authenticated);
// what parses as a ping builds back to a packet that parses the same; a
// profile that does not read names a line.

#include "fuzzcheck.h"

#include "deep/profile.h"
#include "deep/wireguard/noise.h"
#include "deep/wireguard/profile.h"

using namespace Deep;
using namespace Deep::WireGuard;

namespace {

struct Fixture
{
    Keys client;
    Handshake state;
    QByteArray initiation;
    Session session;

    Fixture()
    {
        for (int i = 0; i < kKeySize; ++i) {
            client.ownPrivate.bytes[size_t(i)] = static_cast<unsigned char>(i * 5 + 1);
            client.peerPublic[size_t(i)] = static_cast<unsigned char>(9); // any curve point
        }
        publicKeyOf(client.ownPrivate, &client.ownPublic);
        Key ephemeral;
        ephemeral.bytes.fill(0x42);
        initiation = buildInitiation(client, 0x01020304, ephemeral, tai64n(0), &state);
        session.localIndex = 0x01020304;
        session.remoteIndex = 7;
        session.receiveKey.bytes.fill(0x11);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Fixture f;
    Fuzz::Input in(data, size);
    const uint8_t control = in.byte();
    const QByteArray message = in.rest();

    Header h;
    QString reason;
    if (readHeader(message, &h, &reason)) {
        switch (h.type) {
        case Initiation:
            FUZZ_CHECK(message.size() == kInitiationSize);
            break;
        case Response:
            FUZZ_CHECK(message.size() == kResponseSize);
            break;
        case CookieReply:
            FUZZ_CHECK(message.size() == kCookieReplySize);
            break;
        case Transport:
            FUZZ_CHECK(message.size() >= kMinTransportSize && message.size() <= kMaxMessage);
            break;
        }
    } else {
        FUZZ_CHECK(!reason.isEmpty());
    }

    Session session;
    FUZZ_CHECK(!consumeResponse(f.client, f.state, message, &session, &reason));
    QByteArray cookie;
    FUZZ_CHECK(!consumeCookieReply(f.client.peerPublic, f.state, message, &cookie, &reason));
    Session zero;
    zero.localIndex = f.session.localIndex;
    QByteArray packet;
    FUZZ_CHECK(
        !openTransport((control & 1) ? zero : f.session, message, &packet, nullptr, &reason));

    Ping ping;
    if (parsePing(message, &ping, &reason)) {
        Ping again;
        FUZZ_CHECK(parsePing(buildPing(ping), &again, &reason));
        FUZZ_CHECK(again.source == ping.source && again.destination == ping.destination &&
                   again.sequence == ping.sequence && again.identifier == ping.identifier &&
                   again.payload == ping.payload && again.reply == ping.reply);
    }

    WireGuardProfile profile;
    if (!parseWireGuard(message, &profile, &reason))
        FUZZ_CHECK(reason.startsWith(QLatin1String("line ")));
    else
        FUZZ_CHECK(!profile.peers.isEmpty());
    Profile::kindOf(message);
    return 0;
}
