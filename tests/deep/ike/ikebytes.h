/*
 * Builds IKEv2 messages byte by byte and splits them again. The small builders give payload
 * bodies, message() links them into a chain behind the header and works out types and lengths, and
 * payloads() walks such a chain back into parts.
 */
#pragma once

// Hand-built IKE messages for the tests: a chain with correct lengths, so a
// case changes only the one thing it is about.

#include <QByteArray>
#include <QList>

namespace IkeBytes {

inline QByteArray be16(quint16 v)
{
    // Padding the hex text keeps the leading zero bytes: 34 becomes "22", then "0022", then the
    // bytes 00 22.
    return QByteArray::fromHex(QByteArray::number(v, 16).rightJustified(4, '0'));
}

inline QByteArray be32(quint32 v)
{
    return QByteArray::fromHex(QByteArray::number(v, 16).rightJustified(8, '0'));
}

struct Part
{
    quint8 type;
    QByteArray body;
    quint8 flags = 0;
};

inline QByteArray message(const QByteArray &spiI, const QByteArray &spiR, const QList<Part> &parts,
                          quint8 flags = 0x20, quint8 exchange = 34, quint8 version = 0x20,
                          quint32 messageId = 0)
{
    QByteArray chain;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // A payload header names the type of the payload after it, with 0 at the end; the type of
        // the first one stands in the message header.
        chain.append(char(i + 1 < parts.size() ? parts[i + 1].type : 0));
        chain.append(char(parts[i].flags));
        chain += be16(quint16(4 + parts[i].body.size())) + parts[i].body;
    }
    QByteArray m = spiI + spiR;
    m.append(char(parts.isEmpty() ? 0 : parts[0].type));
    m.append(char(version));
    m.append(char(exchange));
    m.append(char(flags));
    // 28 is the fixed header: two 8-byte SPIs, four single bytes, message id and length. It holds
    // only if both SPIs are 8 bytes long.
    m += be32(messageId) + be32(quint32(28 + chain.size()));
    return m + chain;
}

inline QByteArray notify(quint16 type, const QByteArray &data = {})
{
    return QByteArray::fromHex("0000") + be16(type) + data;
}

inline QByteArray transform(quint8 type, quint16 id, bool last, const QByteArray &attributes = {})
{
    // 3 says another transform follows, 0 that this is the last.
    return QByteArray(1, char(last ? 0 : 3)) + '\0' + be16(quint16(8 + attributes.size())) +
           char(type) + '\0' + be16(id) + attributes;
}

inline QByteArray proposal(const QByteArray &transforms, int count, bool last = true)
{
    // Here 2 means another proposal follows. The count is written as given, so it must match the
    // transforms passed in.
    return QByteArray(1, char(last ? 0 : 2)) + '\0' + be16(quint16(8 + transforms.size())) +
           QByteArray::fromHex("0101") + '\0' + char(count) + transforms;
}

// What a gateway chooses: AES-GCM-16 128, PRF SHA2-256, the group.
inline QByteArray chosen(quint16 group)
{
    return proposal(transform(1, 20, false, QByteArray::fromHex("800e0080")) +
                        transform(2, 5, false) + transform(4, group, true),
                    3);
}

inline QByteArray ke(quint16 group, int size)
{
    return be16(group) + be16(0) + QByteArray(size, '\x5a');
}

// The payloads of a request of ours, in order: (type, body).
inline QList<Part> payloads(const QByteArray &m)
{
    QList<Part> parts;
    if (m.size() < 28)
        return parts;
    quint8 next = quint8(m[16]);
    qsizetype at = 28;
    while (next && at + 4 <= m.size()) {
        const qsizetype length = (quint8(m[at + 2]) << 8) | quint8(m[at + 3]);
        // A length under 4 could not cover its own header, and 0 would keep the loop in place for
        // good. The parts read so far are returned.
        if (length < 4 || at + length > m.size())
            break;
        parts.append({next, m.mid(at + 4, length - 4)});
        next = quint8(m[at]);
        at += length;
    }
    return parts;
}

} // namespace IkeBytes
