#pragma once

#include <QByteArray>
#include <QtGlobal>

// Little-endian fields for the NTLM messages the tests build by hand.
namespace LeBytes {

inline void putLe16(QByteArray &b, quint16 v)
{
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
}

inline void putLe32(QByteArray &b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace LeBytes
