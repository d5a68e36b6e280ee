/*
 * Checks the steps of a photo upload that need no network: telling the image type from the first
 * bytes, checking the callsign, turning HTTP statuses into errors, building the multipart body and
 * shrinking large photos. The pictures are computed in memory by noise() and turned into file
 * bytes by encode(), so no sample files are needed and the expected sizes follow from the
 * dimensions passed in. The tests share no state and can run in any order.
 */
#include "services/photo_upload.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

namespace telvor {
namespace {

QByteArray encode(const QImage& image, const char* format, int quality = 95) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    image.save(&out, format, quality);
    return out.data();
}

// Computes a fixed pattern, so each run sees the same picture, with far more detail than a flat
// colour would have. Writing whole QRgb values needs a format of 32 bits per pixel. The mask keeps
// each channel within a byte: x 100 and y 20 give a red of 760 & 255 = 248.
QImage noise(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = qRgb((x * 7 + y * 3) & 255, (x ^ y) & 255, (x * y) & 255);
    }
    return image;
}

TEST(PhotoTypes, SniffsTheFirstBytes) {
    struct Case {
        QByteArray bytes;
        std::optional<std::string> type;
    };
    // Samples with zero bytes state their length, as a plain literal would end at the first zero.
    // The literals are split before "ftyp" because the f is a hex digit and would be read as part
    // of \x18. The four letters after "ftyp" decide: heic and hevx give image/heic, mif1 gives
    // image/heif and avif is refused. For JPEG two bytes are not enough.
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"\xFF\xD8", std::nullopt},
        {QByteArray("\x89PNG\r\n\x1A\n", 8) + "rest", "image/png"},
        {QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {QByteArray("\0\0\0\x18"
                    "ftypheic",
                    12),
         "image/heic"},
        {QByteArray("\0\0\0\x18"
                    "ftyphevx",
                    12),
         "image/heic"},
        {QByteArray("\0\0\0\x18"
                    "ftypmif1",
                    12),
         "image/heif"},
        {QByteArray("\0\0\0\x18"
                    "ftypavif",
                    12),
         std::nullopt},
        {"GIF89a", std::nullopt},
        {"BM", std::nullopt},
        {"hello", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sniffPhotoType(c.bytes), c.type) << c.bytes.toHex().toStdString();
}

TEST(PhotoCallsign, ChecksTheNormalisedText) {
    EXPECT_EQ(normalizePhotoCallsign("  dl1abc "), "DL1ABC");
    EXPECT_EQ(photoCallsignError(""), "Enter your licensed callsign.");
    EXPECT_EQ(photoCallsignError("   "), "Enter your licensed callsign.");
    EXPECT_EQ(photoCallsignError(std::string(17, 'A')), "Use at most 16 characters.");
    // Spaces at the ends are trimmed away, but one inside the callsign is an error.
    EXPECT_EQ(photoCallsignError("DL1 ABC"), "Use only letters, digits and /.");
    EXPECT_EQ(photoCallsignError("dl1abc/p"), std::nullopt);
}

TEST(PhotoStatus, MapsEveryStatus) {
    using E = PhotoUploadErrorValue;
    // 507 is kept apart from the other 5xx statuses. 302 and 600, which are neither client nor
    // server errors, count as unavailable.
    const std::pair<int, E> cases[] = {{401, E::unauthorized},   {403, E::unauthorized},   {413, E::tooLarge},
                                       {415, E::unsupported},    {429, E::throttled},      {507, E::storageFull},
                                       {404, E::invalidRequest}, {400, E::invalidRequest}, {500, E::unavailable},
                                       {502, E::unavailable},    {600, E::unavailable},    {302, E::unavailable}};
    for (const auto& [status, kind] : cases) {
        const PhotoUploadException e = PhotoUploadException::fromStatus(status);
        EXPECT_EQ(e.error(), kind) << status;
        EXPECT_EQ(e.statusCode(), status);
    }
    EXPECT_EQ(PhotoUploadException(E::cancelled).message(), "Upload cancelled.");
    EXPECT_EQ(PhotoUploadException(E::tooLarge).message(), "The photo is too large to upload (12 MB maximum).");
}

TEST(PhotoMultipart, BuildsTheFormInItsOrder) {
    // The callsign, the caption and the key are padded, so the expected text below also shows that
    // each is trimmed.
    PhotoUploadForm form{" dl1abc ", "  my shack ", true, PhotoUploadImage{"PIXELS", "image/png", false}};
    const PhotoMultipartBody body = buildPhotoMultipart(form, " key123 ", "telvor-b");
    const QByteArray all = [&] {
        QByteArray joined;
        for (const QByteArray& p : body.parts) joined += p;
        return joined;
    }();
    EXPECT_EQ(all.toStdString(),
              "--telvor-b\r\nContent-Disposition: form-data; name=\"callsign\"\r\n\r\nDL1ABC\r\n"
              "--telvor-b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nkey123\r\n"
              "--telvor-b\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nmy shack\r\n"
              "--telvor-b\r\nContent-Disposition: form-data; name=\"consent\"\r\n\r\nyes\r\n"
              "--telvor-b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.png\"\r\n"
              "Content-Type: image/png\r\n\r\nPIXELS\r\n--telvor-b--\r\n");
    EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=telvor-b");
    EXPECT_EQ(body.length(), all.size());
    form.caption = "   ";
    EXPECT_EQ(buildPhotoMultipart(form, "k", "b").parts.size(), 6u) << "an empty caption is left out";

    const std::string boundary = randomPhotoBoundary();
    // "telvor-" has 7 characters, which leaves 32 for the random part.
    EXPECT_EQ(boundary.size(), 39u);
    // rfind() from position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(boundary.rfind("telvor-", 0), 0u);
    EXPECT_NE(boundary, randomPhotoBoundary());
}

TEST(PhotoMultipart, ChunksShareThePhotoAndStayUnder64KiB) {
    // The photo is larger than three chunks of 65536 bytes, so it has to be split. A body is built
    // although consent is false: refusing such a form is left to uploadPhoto().
    PhotoUploadForm form{"DL1ABC", "", false, PhotoUploadImage{QByteArray(200000, '\x01'), "image/jpeg", false}};
    const PhotoMultipartBody body = buildPhotoMultipart(form, "k", "b");
    const std::vector<QByteArray> chunks = body.chunks();
    std::int64_t total = 0;
    QByteArray joined;
    for (const QByteArray& c : chunks) {
        EXPECT_LE(c.size(), 65536);
        total += c.size();
        joined += c;
    }
    EXPECT_EQ(total, body.length());
    // The byte 1 does not occur in the text around the photo, so the count covers the photo's
    // bytes alone and shows that none was lost or doubled.
    EXPECT_EQ(joined.count('\x01'), 200000);
    EXPECT_EQ(form.image.fileName(), "photo.jpg");
}

TEST(PhotoShrink, ResizesLargePhotosAndLeavesSmallOnesAlone) {
    const QByteArray big = encode(noise(3000, 2000), "jpeg");
    const std::optional<QByteArray> shrunk = shrinkPhoto(big);
    ASSERT_TRUE(shrunk);
    const QImage result = QImage::fromData(*shrunk, "jpeg");
    EXPECT_EQ(result.width(), 2560);
    // The long side goes from 3000 to 2560, so the short one becomes 2000 * 2560 / 3000 = 1706.67,
    // rounded to 1707.
    EXPECT_EQ(result.height(), 1707);

    // The limit applies to the longer side, whichever that is.
    const QByteArray portrait = encode(noise(2000, 3000), "jpeg");
    const QImage tall = QImage::fromData(*shrinkPhoto(portrait), "jpeg");
    EXPECT_EQ(tall.height(), 2560);

    const QByteArray small = encode(noise(800, 600), "jpeg");
    // An empty result covers both a photo that is small enough and bytes that are no picture, so a
    // caller cannot tell the two apart by it.
    EXPECT_FALSE(shrinkPhoto(small));
    EXPECT_FALSE(shrinkPhoto("not a picture"));
}

TEST(PhotoShrink, KeepsExifAndMarksItUpright) {
    // A minimal EXIF block: big-endian TIFF, one IFD entry, orientation 6 (turned).
    QByteArray tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
    QByteArray app1 = QByteArray("\xFF\xE1", 2);
    // The segment's length counts its own 2 bytes, the 6 of the Exif header and the 26 of the TIFF
    // block: 34 in all, stored with the high byte first as 0 and 34.
    const int length = 2 + 6 + tiff.size();
    app1.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xFF));
    app1 += QByteArray("Exif\0\0", 6) + tiff;
    QByteArray jpeg = encode(noise(3000, 2000), "jpeg");
    // Offset 2 is right behind the two-byte start marker of a JPEG, where the first segment
    // begins.
    jpeg.insert(2, app1);
    const QByteArray out = *shrinkPhoto(jpeg);
    // From this header the orientation value lies 24 bytes on: 6 for the header itself, 8 for the
    // TIFF header, 2 for the number of entries and 8 for the entry's tag, type and count.
    const qsizetype exif = out.indexOf(QByteArray("Exif\0\0", 6));
    ASSERT_GT(exif, 0);
    // The orientation value of the copied entry is now 1.
    EXPECT_EQ(out.mid(exif + 6 + 8 + 2 + 8, 2), QByteArray("\0\x01", 2));
    QBuffer buffer;
    buffer.setData(out);
    QImageReader reader(&buffer);
    // A tag left at 6 would make a viewer turn the already upright pixels a second time.
    EXPECT_EQ(reader.transformation(), QImageIOHandler::TransformationNone);
    // Turned by 90 degrees before the resize: the long side is the height now.
    EXPECT_EQ(reader.size(), QSize(1707, 2560));
}

}  // namespace
}  // namespace telvor
