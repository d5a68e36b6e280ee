/*
 * Checks the path of a picture from the user's file to broadcast data, and the helpers used on
 * received content. Preparation refuses unsuitable input, turns and shrinks the picture, and
 * re-encodes it as JPEG within 1 MiB; the background variant must give the same results and errors
 * through a task. Validation judges already encoded bytes by size, format and declared dimensions.
 * Further tests cover choosing a file extension from the leading bytes and picking web links out
 * of message text.
 */
#include "dvb/broadcast_picture.h"

#include <QImageReader>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/picture_bytes.h"

namespace telvor {
namespace {

using namespace telvor::testing;

QImage decode(const QByteArray& bytes) { return QImage::fromData(bytes); }

// Returns the refusal text, or "prepared" when nothing was refused, so a missing refusal shows up
// as a readable string mismatch. Exceptions other than FormatError pass through and fail the test.
std::string preparationError(const QByteArray& bytes) {
    try {
        prepareBroadcastPicture(bytes);
        return "prepared";
    } catch (const FormatError& e) {
        return e.what();
    }
}

TEST(PrepareBroadcastPicture, ScalesLandscapeToFullHdWidthAtQualityNinety) {
    // 12 megapixels stays under the 16 megapixel limit. The longer side becomes 1920, so the
    // height is 3000 * 1920 / 4000 = 1440.
    const QImage original = gradientImage(4000, 3000);
    const QByteArray jpeg = prepareBroadcastPicture(encodeImage(original, "jpeg", 95));
    const QImage result = decode(jpeg);
    EXPECT_EQ(result.size(), QSize(1920, 1440));
    EXPECT_LE(jpeg.size(), 1048576);
    // The first rung of the quality ladder: the same as encoding the scaled decode at 90.
    const QImage scaled = decode(encodeImage(original, "jpeg", 95)).scaledToWidth(1920, Qt::SmoothTransformation);
    // The reference is scaled from the decoded JPEG, not from the original image, because lossy
    // encoding has already changed the pixels and the comparison is byte for byte.
    EXPECT_EQ(jpeg, encodeImage(scaled, "jpeg", 90));
}

TEST(PrepareBroadcastPicture, ScalesPortraitByHeightAndReencodesSmallPng) {
    EXPECT_EQ(decode(prepareBroadcastPicture(encodeImage(gradientImage(3000, 4000), "jpeg", 90))).size(),
              QSize(1440, 1920));
    // Already within 1920 on both sides, so the size must stay 800 x 600 while the format still
    // changes to JPEG.
    const QByteArray fromPng = prepareBroadcastPicture(encodeImage(gradientImage(800, 600), "png"));
    EXPECT_EQ(broadcastPictureExtension(fromPng), "jpg");
    EXPECT_EQ(quint8(fromPng[0]), 0xFF);
    EXPECT_EQ(decode(fromPng).size(), QSize(800, 600));
}

TEST(PrepareBroadcastPicture, TurnsThePictureUprightByItsOrientationTag) {
    // Stored as 400 x 300 with a 90-degree turn in the metadata. Sides that come out swapped show
    // that the turn was applied to the pixels.
    const QByteArray rotated =
        encodeImage(gradientImage(400, 300), "jpeg", 90, QImageIOHandler::TransformationRotate90);
    EXPECT_EQ(decode(prepareBroadcastPicture(rotated)).size(), QSize(300, 400));
}

TEST(PrepareBroadcastPicture, RefusalsInTheOrderOfTheChecks) {
    QByteArray undecodable = encodeImage(gradientImage(64, 64), "png");
    const qsizetype idat = undecodable.indexOf("IDAT");
    ASSERT_GT(idat, 0);
    // Overwrites everything after the IDAT chunk type but spares the last 12 bytes, which are the
    // IEND chunk. The header before IDAT stays intact, so the size checks pass and the failure
    // comes from decoding the pixels.
    for (qsizetype i = idat + 4; i < undecodable.size() - 12; ++i) undecodable[i] = char(0x5A);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* message;
    };
    // The first case is one byte over 8 MiB and also no picture, so its message proves that the
    // byte limit is checked before the format. 60000 x 60000 is 3.6 billion pixels, more than a
    // signed 32-bit int can hold, so the product needs a wider type to be refused correctly.
    const Case cases[] = {
        {"over 8 MiB", QByteArray(8388609, 'x'), "Choose a picture smaller than 8 MiB."},
        {"20 megapixels declared", pngDeclaring(5000, 4000), "Choose a still JPEG or PNG under 16 megapixels."},
        {"huge declared size", pngDeclaring(60000, 60000), "Choose a still JPEG or PNG under 16 megapixels."},
        {"animated PNG", withAnimationControl(encodeImage(gradientImage(64, 64), "png"), 2),
         "Choose a still JPEG or PNG under 16 megapixels."},
        {"not a picture", QByteArray("plain text, no picture at all"),
         "Choose a still JPEG or PNG under 16 megapixels."},
        {"pixels cannot be decoded", undecodable, "Could not decode the picture."},
        {"noise too big even at 35", encodeImage(noiseImage(1920, 1920), "jpeg", 100),
         "Picture cannot fit in the 1 MiB data limit. Choose a simpler picture."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preparationError(c.bytes), c.message);
    }
}

TEST(ValidBroadcastPicture, ReadsOnlyTheHeader) {
    // Twenty bytes keep the JPEG signature but end before the frame header that holds the
    // dimensions.
    QByteArray brokenJpeg = encodeImage(gradientImage(32, 32), "jpeg", 90).left(20);
    struct Case {
        const char* name;
        QByteArray bytes;
        bool valid;
    };
    // Seven bytes is one short of a full PNG signature. The 1920 limit applies to each side and is
    // inclusive, so 1920 x 1920 passes while 1921 fails as width or height. An animation chunk
    // alone does not disqualify a PNG: one frame is accepted, three are refused.
    const Case cases[] = {
        {"7 bytes", QByteArray::fromHex("89504e470d0a1a"), false},
        {"1 MiB plus one", QByteArray(1048577, char(0xFF)), false},
        {"GIF", encodeImage(gradientImage(32, 32), "gif"), false},
        {"BMP", encodeImage(gradientImage(32, 32), "bmp"), false},
        {"PNG 1921 x 100", pngDeclaring(1921, 100), false},
        {"PNG 100 x 1921", pngDeclaring(100, 1921), false},
        {"JPEG header unreadable", brokenJpeg, false},
        {"animated PNG", withAnimationControl(pngDeclaring(100, 100), 3), false},
        {"PNG 1920 x 1920", pngDeclaring(1920, 1920), true},
        {"still PNG with a one-frame animation chunk", withAnimationControl(pngDeclaring(100, 100), 1), true},
        {"JPEG", encodeImage(gradientImage(320, 240), "jpeg", 80), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validBroadcastPicture(c.bytes), c.valid);
    }
}

TEST(BroadcastPictureExtension, LooksAtTheSignature) {
    // Three of the four leading bytes are not enough to count as PNG; anything unrecognized falls
    // back to "jpg".
    EXPECT_EQ(broadcastPictureExtension(QByteArray::fromHex("89504e")), "jpg");
    EXPECT_EQ(broadcastPictureExtension(QByteArray::fromHex("89504e47")), "png");
    EXPECT_EQ(broadcastPictureExtension(QByteArray::fromHex("ffd8ffe0")), "jpg");
}

TEST(BroadcastUrls, FindsWebLinks) {
    const auto urls = [](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& u : broadcastUrls(text)) out.push_back(u.toString().toStdString());
        return out;
    };
    using V = std::vector<std::string>;
    // The closing parenthesis and full stop belong to the sentence, so they are trimmed from the
    // link.
    EXPECT_EQ(urls("see (https://example.org/a)."), V{"https://example.org/a"});
    EXPECT_EQ(urls("http://a.example/x, and more"), V{"http://a.example/x"});
    // Repeated links are kept, in text order. The extra parentheses stop the macro from splitting
    // its arguments at the comma inside the braces.
    EXPECT_EQ(urls("twice http://a.example http://a.example!"), (V{"http://a.example", "http://a.example"}));
    // Links with a user name or password, and links without a host, are dropped entirely rather
    // than shortened.
    EXPECT_EQ(urls("user http://me:pw@a.example/ and empty host http:///path"), V{});
    EXPECT_EQ(urls("ftp://a.example <http://b.example/q?x=1>"), V{"http://b.example/q?x=1"});
    EXPECT_EQ(urls("quoted \"https://c.example/p\" end"), V{"https://c.example/p"});
    const auto shouted = broadcastUrls("VISIT HTTPS://EXAMPLE.ORG/PATH");
    ASSERT_EQ(shouted.size(), 1u);
    // Matching ignores case, and scheme and host come back in lower case.
    EXPECT_EQ(shouted[0].scheme(), "https");
    EXPECT_EQ(shouted[0].host(), "example.org");
}

}  // namespace
}  // namespace telvor

#include "dvb/broadcast_picture_worker.h"
#include "support/qt_test_helpers.h"

namespace telvor {
namespace {

TEST(PrepareBroadcastPictureInBackground, GivesTheResultOrTheFormatError) {
    using namespace telvor::testing;
    const QByteArray jpeg = runTask(prepareBroadcastPictureInBackground(encodeImage(gradientImage(200, 100), "png")));
    EXPECT_EQ(QImage::fromData(jpeg).size(), QSize(200, 100));
    try {
        // The refusal arises inside the task and must reach the waiting caller as a FormatError
        // with its message intact.
        runTask(prepareBroadcastPictureInBackground(QByteArray("no picture")));
        ADD_FAILURE() << "prepared";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Choose a still JPEG or PNG under 16 megapixels.");
    }
}

}  // namespace
}  // namespace telvor
