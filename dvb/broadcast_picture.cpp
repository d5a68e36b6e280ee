#include "dvb/broadcast_picture.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>

#include <cstring>

#include "core/errors.h"
#include "dvb/broadcast_message.h"

namespace telvor {

namespace {

bool startsWithPng(const QByteArray& b) {
    return b.size() >= 4 && quint8(b[0]) == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
}

bool startsWithJpeg(const QByteArray& b) { return b.size() >= 2 && quint8(b[0]) == 0xFF && quint8(b[1]) == 0xD8; }

// Qt's PNG reader shows only the default image of an animated PNG and reports one frame; the animation control
// chunk, which must come before the first image data, tells the real count.
std::optional<std::int64_t> pngAnimationFrames(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    std::int64_t pos = 8;
    const std::int64_t size = bytes.size();
    while (pos + 8 <= size) {
        const std::int64_t length = readBe32(data + pos);
        const char* type = bytes.constData() + pos + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        if (std::memcmp(type, "acTL", 4) == 0) {
            if (length < 8 || pos + 8 + 4 > size) return std::int64_t(0);
            return std::int64_t(readBe32(data + pos + 8));
        }
        pos += 12 + length;
    }
    return std::nullopt;
}

QByteArray encodeJpeg(const QImage& image, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image)) return {};
    return out;
}

}  // namespace

std::optional<PictureHeader> readPictureHeader(const QByteArray& bytes) {
    QByteArray copy = bytes;  // QBuffer wants a mutable array; the copy shares the data
    QBuffer buffer(&copy);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead()) return std::nullopt;
    const QSize size = reader.size();
    if (!size.isValid()) return std::nullopt;
    PictureHeader header;
    header.width = size.width();
    header.height = size.height();
    header.frames = reader.imageCount();
    if (startsWithPng(bytes)) {
        if (const auto frames = pngAnimationFrames(bytes)) header.frames = *frames;
    }
    return header;
}

QImage decodeUprightPicture(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    return reader.read();
}

QByteArray prepareBroadcastPicture(const QByteArray& bytes) {
    if (bytes.size() > kBroadcastPictureMaxInputBytes) throw FormatError("Choose a picture smaller than 8 MiB.");
    const auto header = readPictureHeader(bytes);
    if (!header || header->width <= 0 || header->height <= 0 ||
        std::int64_t(header->width) * header->height > kBroadcastPictureMaxPixels || header->frames != 1) {
        throw FormatError("Choose a still JPEG or PNG under 16 megapixels.");
    }
    QImage image = decodeUprightPicture(bytes);
    if (image.isNull()) throw FormatError("Could not decode the picture.");
    if (image.width() >= image.height()) {
        image = image.scaledToWidth(std::min(image.width(), kBroadcastPictureMaxSide), Qt::SmoothTransformation);
    } else {
        image = image.scaledToHeight(std::min(image.height(), kBroadcastPictureMaxSide), Qt::SmoothTransformation);
    }
    for (const int quality : {90, 80, 65, 50, 35}) {
        const QByteArray jpeg = encodeJpeg(image, quality);
        if (!jpeg.isEmpty() && jpeg.size() <= kBroadcastMaxPictureBytes) return jpeg;
    }
    throw FormatError("Picture cannot fit in the 1 MiB data limit. Choose a simpler picture.");
}

bool validBroadcastPicture(const QByteArray& bytes) {
    if (bytes.size() < 8 || bytes.size() > kBroadcastMaxPictureBytes) return false;
    if (!startsWithPng(bytes) && !startsWithJpeg(bytes)) return false;
    const auto header = readPictureHeader(bytes);
    if (!header) return false;
    return header->width >= 1 && header->width <= kBroadcastPictureMaxSide && header->height >= 1 &&
           header->height <= kBroadcastPictureMaxSide && header->frames == 1;
}

std::string broadcastPictureExtension(const QByteArray& bytes) { return startsWithPng(bytes) ? "png" : "jpg"; }

std::vector<QUrl> broadcastUrls(const std::string& text) {
    static const QRegularExpression link(
        QStringLiteral("https?://[^\\s<>\"']+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression trailing(QStringLiteral("[.,;!?)\\]]+$"));
    std::vector<QUrl> urls;
    auto matches = link.globalMatch(QString::fromStdString(text));
    while (matches.hasNext()) {
        QString candidate = matches.next().captured(0);
        candidate.remove(trailing);
        const QUrl url(candidate, QUrl::StrictMode);
        if (!url.isValid()) continue;
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) continue;
        if (url.host().isEmpty() || !url.userInfo().isEmpty()) continue;
        urls.push_back(url);
    }
    return urls;
}

}  // namespace telvor
