// The OpenVPN profile reader and the tls-crypt-v2 client key reader on
// arbitrary text.
//
// Properties: nothing crashes or reads past its input; a profile that does
// not read names a line; one that reads has a remote with a port and a
// protocol, and an inline key's block is there to read; a note names its line;
// the inline block found is a part of the text itself.

#include "fuzzcheck.h"

#include "deep/openvpn/packet.h"
#include "deep/openvpn/profile.h"

using namespace Deep;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    OpenVpn::OpenVpnProfile profile;
    QString error;
    if (!OpenVpn::parseOpenVpn(text, &profile, &error)) {
        FUZZ_CHECK(error.startsWith(QLatin1String("line ")));
    } else {
        FUZZ_CHECK(!profile.remotes.isEmpty());
        for (const OpenVpn::OpenVpnRemote &r : std::as_const(profile.remotes)) {
            FUZZ_CHECK(r.port != 0);
            FUZZ_CHECK(r.proto == QLatin1String("udp") || r.proto == QLatin1String("tcp"));
        }
        if (profile.keyInline)
            FUZZ_CHECK(!OpenVpn::inlineBlock(text, profile.keyOption.toLatin1()).isEmpty());
        for (const QString &note : std::as_const(profile.notes))
            FUZZ_CHECK(note.startsWith(QLatin1String("line ")));
    }
    for (const char *tag : {"ca", "tls-auth", "tls-crypt-v2"}) {
        const QByteArrayView block = OpenVpn::inlineBlock(text, tag);
        FUZZ_CHECK(block.isEmpty() ||
                   (block.data() >= text.constData() &&
                    block.data() + block.size() <= text.constData() + text.size()));
    }
    OpenVpn::TlsCryptV2ClientKey key;
    QString reason;
    if (OpenVpn::parseTlsCryptV2ClientKey(text, &key, &reason))
        FUZZ_CHECK(key.wkc.size() >= 2 && key.wkc.size() <= OpenVpn::kMaxWrappedKey);
    else
        FUZZ_CHECK(!reason.isEmpty() && key.wkc.isEmpty());
    OpenVpn::keyKindOf(text);
    return 0;
}
