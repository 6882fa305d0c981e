#pragma once

#include <QByteArray>
#include <QtEndian>

// Network byte order on QByteArray, for every codec of the program: appends
// that build a message, reads at an offset the caller has checked to be in
// range, and writes over bytes that are already there.
namespace Bytes {

inline void put16(QByteArray &out, quint16 value)
{
    char b[2];
    qToBigEndian(value, b);
    out.append(b, 2);
}

inline void put32(QByteArray &out, quint32 value)
{
    char b[4];
    qToBigEndian(value, b);
    out.append(b, 4);
}

inline void put64(QByteArray &out, quint64 value)
{
    char b[8];
    qToBigEndian(value, b);
    out.append(b, 8);
}

inline quint16 get16(const QByteArray &in, qsizetype at)
{
    return qFromBigEndian<quint16>(in.constData() + at);
}

inline quint32 get32(const QByteArray &in, qsizetype at)
{
    return qFromBigEndian<quint32>(in.constData() + at);
}

inline quint64 get64(const QByteArray &in, qsizetype at)
{
    return qFromBigEndian<quint64>(in.constData() + at);
}

inline void set32(QByteArray &out, qsizetype at, quint32 value)
{
    qToBigEndian(value, out.data() + at);
}

} // namespace Bytes
