#include "core/secret_path.h"

#include <QRandomGenerator>

namespace telvor {

namespace {

constexpr int kSecretBytes = 32;

}  // namespace

QByteArray newSecretPathSegment() {
    QByteArray random(kSecretBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), kSecretBytes / 4);
    return "/" + random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool sameSecretBytes(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace telvor
