// Small picture files for tests: real encodings made with Qt, and PNG headers edited to declare other sizes or
// an animation, so limits can be tested without building huge pictures.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>

#include <cstdint>

namespace telvor::testing {

inline QImage gradientImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    painter.fillRect(QRect(width / 4, height / 4, width / 8, height / 8), Qt::red);
    return image;
}

inline QImage noiseImage(int width, int height, quint32 seed = 7) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
    }
    return image;
}

inline QByteArray encodeImage(const QImage& image, const char* format, int quality = -1,
                              QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setTransformation(transformation);
    writer.write(image);
    return out;
}

// A picture of one colour as PNG, as slides and inserts are given.
inline QByteArray solidPng(QColor color, QSize size = {320, 180}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return encodeImage(image, "png");
}

inline std::uint32_t pngCrc(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

inline QByteArray be32Bytes(std::uint32_t v) {
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    const QByteArray typed = QByteArray(type) + data;
    return be32Bytes(std::uint32_t(data.size())) + typed + be32Bytes(pngCrc(typed));
}

// A real small PNG whose header then declares `width` x `height` (the pixel data no longer matches).
inline QByteArray pngDeclaring(int width, int height) {
    QByteArray png = encodeImage(gradientImage(16, 16), "png");
    QByteArray ihdr = png.mid(12, 17);  // "IHDR" + 13 data bytes
    ihdr.replace(4, 4, be32Bytes(std::uint32_t(width)));
    ihdr.replace(8, 4, be32Bytes(std::uint32_t(height)));
    png.replace(12, 17, ihdr);
    png.replace(29, 4, be32Bytes(pngCrc(ihdr)));
    return png;
}

// The PNG with an animation control chunk declaring `frames` frames right after its header.
inline QByteArray withAnimationControl(const QByteArray& png, std::uint32_t frames) {
    const QByteArray actl = pngChunk("acTL", be32Bytes(frames) + be32Bytes(0));
    return png.left(33) + actl + png.mid(33);
}

}  // namespace telvor::testing
