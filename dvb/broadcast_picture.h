// Pictures carried in broadcast messages: the sender's preparation of a chosen file into a JPEG that fits the
// 1 MiB limit, the receiver's header-only acceptance test, the file extension for saving, and the links in a text.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

inline constexpr qsizetype kBroadcastPictureMaxInputBytes = 8388608;
inline constexpr std::int64_t kBroadcastPictureMaxPixels = 16000000;
inline constexpr int kBroadcastPictureMaxSide = 1920;

// Decodes a picture of any format Qt reads, recognised by its content, within Qt's image allocation limit, and turns
// it upright by its EXIF orientation. A null picture when the bytes cannot be decoded.
QImage decodeUprightPicture(const QByteArray& bytes);

// Decodes, scales so the longer side is at most 1,920 pixels (upright by its EXIF orientation) and re-encodes as
// JPEG at the first quality of 90, 80, 65, 50, 35 that fits 1 MiB. Fails with a FormatError for the operator.
// Touches nothing but its argument, so it can run on a worker thread (see broadcast_picture_worker.h).
QByteArray prepareBroadcastPicture(const QByteArray& bytes);

// Whether a received picture may be shown: a PNG or JPEG of 8 bytes to 1 MiB whose header declares 1..1,920 by
// 1..1,920 pixels and a single frame. Only the header is read.
bool validBroadcastPicture(const QByteArray& bytes);

// "png" for bytes that start like a PNG, otherwise "jpg".
std::string broadcastPictureExtension(const QByteArray& bytes);

// The http and https links of a received text, in order, duplicates kept; trailing punctuation is not part of a link,
// and links with user information or without a host are left out.
std::vector<QUrl> broadcastUrls(const std::string& text);

// Header facts of a picture, read without decoding its pixels; nullopt when no decoder recognises the bytes or the
// header cannot be read. An animated PNG counts its frames from its animation control chunk.
struct PictureHeader {
    int width = 0;
    int height = 0;
    std::int64_t frames = 0;
};
std::optional<PictureHeader> readPictureHeader(const QByteArray& bytes);

}  // namespace telvor
