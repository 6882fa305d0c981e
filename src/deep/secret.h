#pragma once

#include <array>

#include <openssl/crypto.h>

#include <QByteArray>

namespace Deep {

// A secret byte block that wipes itself when it goes. It may be copied (a
// profile's keys travel in lists); every copy wipes its own bytes, so no copy
// outlives its owner in memory.
template <int N> struct Secret
{
    std::array<unsigned char, N> bytes{};
    Secret() = default;
    Secret(const Secret &other) = default;
    Secret &operator=(const Secret &other) = default;
    ~Secret() { wipe(); }
    void wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char *data() { return bytes.data(); }
    const unsigned char *data() const { return bytes.data(); }
};

// Wipes a buffer that held secret text and empties it. Only a buffer nobody
// shares: data() on a shared one would wipe a fresh copy and leave the secret
// behind.
inline void wipeBytes(QByteArray &bytes)
{
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace Deep
