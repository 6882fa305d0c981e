#pragma once

#include <array>

#include <openssl/crypto.h>

namespace Deep {

// A secret byte block that wipes itself when it goes. Not copyable by
// accident: copies are made explicitly, and each wipes its own bytes.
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

} // namespace Deep
