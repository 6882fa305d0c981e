#pragma once

#include <QString>

#include "deep/settings.h"

// What the OpenVPN check takes into the settings before it starts: the
// provider's profile, and a look at the key files' kinds.
namespace Deep::OpenVpn {

// Takes what the first OpenVPN profile among the settings' profiles gives
// for every OpenVPN key that [DEEPCHECK] did not set. A profile that cannot
// be read or is malformed is a problem of the key "openvpn_profile".
void useProfile(Settings &settings);
// Names, as a problem of its key, each OpenVPN key file that holds another
// kind of key than its key takes (a tls-crypt-v2 server key, or a
// tls-crypt-v2 client key given as a static key). A key given as the
// provider's whole profile brings that profile's key direction and digest
// (where [DEEPCHECK] names none) and, when the profile names its key file,
// that file; a profile that seals with another kind of key is a problem.
void checkKeyKinds(Settings &settings, const QString &programDir);

} // namespace Deep::OpenVpn
