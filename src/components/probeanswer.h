#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

// The HTTP exchange by which the check-up tells its own responder from
// anything else that answers on the server's ports (a captive portal, a
// transparent proxy, a resolver's stand-in): the client sends a fresh random
// challenge in the request's query, the responder answers with a header that
// carries the SHA-256, in lower-case hex, of kLabel followed by the
// challenge. It proves that a live responder answered this very request; it
// is no secret and no authentication (anyone can compute it).
//
// Header-only: the responder and the deep check both use it and share no
// library. Users link libcrypto.
namespace ProbeAnswer {

inline constexpr std::string_view kPath = "/vpncheckup/probe";
inline constexpr std::string_view kQuery = "?c=";
inline constexpr std::string_view kHeader = "X-Vpncheckup-Response";
inline constexpr std::string_view kLabel = "vpncheckup probe answer 1\n";
inline constexpr std::size_t kMaxChallenge = 64;

// 1 to kMaxChallenge characters of A-Z a-z 0-9 - _: nothing a URL, a header
// or a log line would need to escape.
inline bool validChallenge(std::string_view challenge)
{
    if (challenge.empty() || challenge.size() > kMaxChallenge)
        return false;
    for (char ch : challenge) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The header value that answers a challenge: 64 hex digits; empty only when
// libcrypto fails.
inline std::string response(std::string_view challenge)
{
    std::string input(kLabel);
    input.append(challenge);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

} // namespace ProbeAnswer
