#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QByteArrayView>

// Shared by the harnesses: a property that fails aborts the run, so libFuzzer
// keeps the input as a crash and the replay driver fails its test.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace Fuzz {

// Takes the fuzzer's bytes apart from the front: a few control bytes, then
// the payload.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    // The next byte, 0 once everything is taken.
    uint8_t byte()
    {
        if (m_at >= m_size)
            return 0;
        return m_data[m_at++];
    }
    uint16_t u16()
    {
        const uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(byte()) << (8 * i);
        return v;
    }
    // Everything not yet taken.
    QByteArray rest()
    {
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_at),
                             qsizetype(m_size - m_at));
        m_at = m_size;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Piece sizes as a socket might hand bytes over: a small generator seeded by
// the input, sizes 1..max.
class Pieces
{
public:
    Pieces(uint16_t seed, qsizetype max) : m_state(seed * 2654435761u + 1), m_max(max) {}
    qsizetype next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        // Mostly small pieces, now and then a whole read.
        const qsizetype limit = (m_state & 7) == 0 ? m_max : qMin<qsizetype>(m_max, 64);
        return qsizetype(m_state >> 8) % limit + 1;
    }

private:
    uint32_t m_state;
    qsizetype m_max;
};

} // namespace Fuzz
