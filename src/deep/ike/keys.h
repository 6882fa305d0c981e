#pragma once

#include <QByteArray>
#include <QString>

namespace Deep::Ike {

// A fresh Diffie-Hellman public value for an IKE group, from libcrypto: group
// 14 is the 2048-bit MODP group (big-endian, padded to 256 bytes), groups 19
// and 20 the NIST curves P-256 and P-384 (x | y, no point-format byte). The
// private half is thrown away at once: the check never completes the
// exchange. Empty, with the reason in *error, when the group is unknown or
// libcrypto fails.
QByteArray newPublicValue(quint16 group, QString *error = nullptr);

// Random bytes from libcrypto's generator (SPIs, nonces); empty when it fails.
QByteArray randomBytes(int count);

} // namespace Deep::Ike
