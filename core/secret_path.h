// The random path segment that a loopback server shares only with the children and players it starts,
// and the comparison that checks it without letting the time to refuse give anything away.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace telvor {

// "/" followed by 32 random bytes as unpadded base64url, new at every call.
QByteArray newSecretPathSegment();

// Whether two byte strings are equal, in a time that depends on their length only.
bool sameSecretBytes(QByteArrayView a, QByteArrayView b);

}  // namespace telvor
