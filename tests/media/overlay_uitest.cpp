// The overlay card rendered for real under the offscreen platform and probed pixel by pixel at positions measured
// with the card's own text layout; every card is also saved as a test artefact. The card's "monospace" family
// must resolve to DejaVu Sans Mono here, so the glyph positions are those of one fixed font.
#include <QBuffer>
#include <QFontInfo>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "media/broadcast_media.h"
#include "media/overlay.h"
#include "support/fixtures.h"
#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;
using telvor::testing::runTask;

QImage renderCard(const std::string& name, const std::string& callsign, std::optional<QByteArray> background,
                  OverlayOptions options = {}) {
    const QByteArray png = runTask(broadcastOverlay(callsign, std::move(background), std::move(options)));
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    QImage image = QImage::fromData(png, "PNG");
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(image.size(), QSize(1280, 720));
    QFile file(telvor::testing::artefactPath("overlay-" + QString::fromStdString(name) + ".png"));
    if (file.open(QIODevice::WriteOnly)) file.write(png);
    return image.convertToFormat(QImage::Format_ARGB32);
}

QRectF block(QPointF topLeft, QSizeF size) { return QRectF(topLeft, size); }

// The pixels of `rect` (clipped to the card) that satisfy `test`.
int countIn(const QImage& image, QRectF rect, const std::function<bool(QRgb)>& test) {
    const QRect r = rect.toAlignedRect().intersected(image.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}

bool isOpaque(QRgb c, QRgb want) { return qAlpha(c) == 255 && (c & 0xFFFFFF) == (want & 0xFFFFFF); }

class OverlayCard : public ::testing::Test {
protected:
    void SetUp() override {
        QFont font(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        font.setBold(true);
        ASSERT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans Mono"));
    }
};

TEST_F(OverlayCard, CallsignOnlyIsTransparentExceptTheCallsignAndItsShadowAtBottomLeft) {
    const QImage card = renderCard("callsign-bottom-left", "DL1ABC", std::nullopt);
    const OverlayText call = overlayText("DL1ABC", Qt::white, 36);
    const QPointF at = callsignOffset(CallsignCorner::bottomLeft, call.size());
    EXPECT_EQ(at, QPointF(32, 688 - call.height()));

    EXPECT_EQ(qAlpha(card.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(card.pixel(640, 360)), 0);
    EXPECT_EQ(qAlpha(card.pixel(1279, 719)), 0);
    // Glyph pixels: opaque white inside the measured block, none above it or right of it.
    const QRectF text = block(at, call.size());
    EXPECT_GT(countIn(card, text, [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 50);
    EXPECT_EQ(countIn(card, QRectF(0, 0, 1280, at.y() - 16), [](QRgb c) { return qAlpha(c) != 0; }), 0);
    EXPECT_EQ(countIn(card, QRectF(text.right() + 16, 0, 1280, 720), [](QRgb c) { return qAlpha(c) != 0; }), 0);

    // The shadow: left of the first glyph's stem, half-transparent black that fades out within the blur's reach.
    const int midY = int(at.y() + call.height() / 2);
    const QRgb nearGlyph = card.pixel(29, midY);
    EXPECT_GT(qAlpha(nearGlyph), 20);
    EXPECT_LT(qAlpha(nearGlyph), 255);
    EXPECT_EQ(nearGlyph & 0xFFFFFF, 0u);
    EXPECT_LT(qAlpha(card.pixel(24, midY)), qAlpha(nearGlyph));
    EXPECT_EQ(qAlpha(card.pixel(18, midY)), 0);
}

TEST_F(OverlayCard, CallsignCornersKeepTheirMargins) {
    const struct {
        const char* name;
        CallsignCorner corner;
    } cases[] = {{"top-left", CallsignCorner::topLeft},
                 {"top-right", CallsignCorner::topRight},
                 {"bottom-right", CallsignCorner::bottomRight}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayOptions options;
        options.style = CallsignStyle(c.corner, CallsignSize::large, CallsignColor::cyan);
        const QImage card = renderCard(std::string("corner-") + c.name, "PA3XYZ", std::nullopt, options);
        const OverlayText call = overlayText("PA3XYZ", Qt::white, 48);
        const QPointF at = callsignOffset(c.corner, call.size());
        EXPECT_GT(countIn(card, block(at, call.size()), [](QRgb p) { return isOpaque(p, 0xFF40C4FF); }), 50);
        const QRectF around = block(at, call.size()).adjusted(-14, -14, 14, 14);
        int outside = 0;
        for (int y = 0; y < 720; y += 4)
            for (int x = 0; x < 1280; x += 4)
                if (!around.contains(x, y) && qAlpha(card.pixel(x, y)) != 0) ++outside;
        EXPECT_EQ(outside, 0);
    }
    EXPECT_EQ(callsignOffset(CallsignCorner::topRight, QSizeF(200, 50)), QPointF(1048, 32));
    EXPECT_EQ(callsignOffset(CallsignCorner::bottomRight, QSizeF(200, 50)), QPointF(1048, 638));
    EXPECT_EQ(callsignOffset(CallsignCorner::topLeft, QSizeF(200, 50)), QPointF(32, 32));
}

TEST_F(OverlayCard, PictureInPictureMarkerIsOnePixelOfAlphaOne) {
    OverlayOptions pip;
    pip.cameraPip = true;
    const QImage marked = renderCard("pip-marker", "DL1ABC", std::nullopt, pip);
    EXPECT_EQ(marked.pixel(0, 0), 0x01000000u);
    EXPECT_EQ(qAlpha(marked.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(marked.pixel(0, 1)), 0);

    pip.hidePip = true;
    const QImage hidden = renderCard("pip-hidden", "DL1ABC", std::nullopt, pip);
    EXPECT_EQ(qAlpha(hidden.pixel(0, 0)), 0);
}

TEST_F(OverlayCard, SlideBackgroundIsFittedOnBlackAndMakesTheCardOpaque) {
    QImage slide(400, 300, QImage::Format_RGB32);  // 4:3, so 960 x 720 centred with black pillars
    slide.fill(QColor(200, 30, 40));
    const QByteArray jpeg = telvor::testing::encodeImage(slide, "png");

    const QImage card = renderCard("slide-background", "DL1ABC", jpeg);
    EXPECT_EQ(card.pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(card.pixel(150, 360), 0xFF000000u);
    EXPECT_EQ(card.pixel(1130, 360), 0xFF000000u);
    EXPECT_EQ(card.pixel(170, 100), 0xFFC81E28u);
    EXPECT_EQ(card.pixel(1110, 100), 0xFFC81E28u);
    EXPECT_EQ(card.pixel(640, 360), 0xFFC81E28u);

    OverlayOptions hide;
    hide.hidePip = true;
    const QImage hidden = renderCard("slide-background-hidden-pip", "DL1ABC", jpeg, hide);
    EXPECT_EQ(qAlpha(hidden.pixel(0, 0)), 0);
    EXPECT_EQ(hidden.pixel(1, 0), 0xFF000000u);
}

TEST_F(OverlayCard, CardModeCentresTheLargerCallsignWithTheMessageBelow) {
    OverlayOptions options;
    options.camera = false;
    options.message = "  Back in five minutes  ";
    const QImage card = renderCard("card-mode", "DL1ABC", std::nullopt, options);

    const OverlayText call = overlayText("DL1ABC", Qt::white, 80);
    const OverlayText message = overlayText("Back in five minutes", Qt::white, 80, true);
    EXPECT_EQ(card.pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(card.pixel(1279, 719), 0xFF000000u);
    const double y0 = (720 - call.height() - message.height() - 24) / 2;
    const QRectF callBlock(QPointF((1280 - call.width()) / 2, y0), call.size());
    const QRectF messageBlock(QPointF((1280 - message.width()) / 2, y0 + call.height() + 24), message.size());
    EXPECT_GT(countIn(card, callBlock, [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 200);
    EXPECT_GT(countIn(card, messageBlock, [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 200);
    // Nothing white between the two blocks' gap rows far from glyphs, nor above the callsign.
    EXPECT_EQ(countIn(card, QRectF(0, 0, 1280, y0 - 2), [](QRgb c) { return (c & 0xFFFFFF) != 0; }), 0);
    EXPECT_EQ(
        countIn(card, QRectF(0, messageBlock.bottom() + 2, 1280, 720), [](QRgb c) { return (c & 0xFFFFFF) != 0; }), 0);
}

TEST_F(OverlayCard, TooTallMessageShrinksIntoItsSpace) {
    OverlayOptions options;
    options.camera = false;
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "Station under test, please stand by. ";
    options.message = longText;
    const QImage card = renderCard("card-mode-long-message", "DL1ABC", std::nullopt, options);
    // Unshrunk, the message alone would be taller than the card.
    EXPECT_GT(overlayText(QString::fromStdString(longText).trimmed(), Qt::white, 80, true).height(), 720);
    // Shrunk, the whole block fits within 656 pixels, centred, so the outer rows stay black.
    EXPECT_EQ(countIn(card, QRectF(0, 0, 1280, 20), [](QRgb c) { return (c & 0xFFFFFF) != 0; }), 0);
    EXPECT_EQ(countIn(card, QRectF(0, 700, 1280, 20), [](QRgb c) { return (c & 0xFFFFFF) != 0; }), 0);
    EXPECT_GT(countIn(card, QRectF(0, 360, 1280, 200), [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 500);
}

TEST_F(OverlayCard, BlankMessageDrawsNothing) {
    OverlayOptions blank;
    blank.message = " \t \n ";
    EXPECT_EQ(renderCard("blank-message", "DL1ABC", std::nullopt, blank),
              renderCard("no-message", "DL1ABC", std::nullopt));
}

TEST_F(OverlayCard, CwTextReplacesTheCallsignInTheContrastingColour) {
    const struct {
        const char* name;
        CallsignColor style;
        QRgb cwColour;
    } cases[] = {{"cw-white-style", CallsignColor::white, 0xFFFFEB3B},
                 {"cw-yellow-style", CallsignColor::yellow, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayOptions options;
        options.cwText = "CQ";
        options.message = "Hello";
        options.style = CallsignStyle(CallsignCorner::bottomLeft, CallsignSize::medium, c.style);
        const QImage card = renderCard(c.name, "DL1ABC", std::nullopt, options);
        const OverlayText cq = overlayText("CQ", Qt::white, 36);
        const QRectF at = block(callsignOffset(CallsignCorner::bottomLeft, cq.size()), cq.size());
        EXPECT_GT(countIn(card, at, [&](QRgb p) { return isOpaque(p, c.cwColour); }), 30);
        // Only "CQ" is drawn there: nothing right of its block on the callsign's rows.
        EXPECT_EQ(
            countIn(card, QRectF(at.right() + 16, at.top(), 600, at.height()), [](QRgb p) { return qAlpha(p) != 0; }),
            0);
        // The message keeps the style's colour.
        const OverlayText hello = overlayText("Hello", Qt::white, 36, true);
        const QRectF middle(QPointF((1280 - hello.width()) / 2, (720 - hello.height()) / 2), hello.size());
        EXPECT_GT(countIn(card, middle, [&](QRgb p) { return isOpaque(p, c.style.color()); }), 30);
    }
}

TEST_F(OverlayCard, LatencyTextSitsTopLeftOrBelowATopLeftCallsign) {
    OverlayOptions options;
    options.latency = " RX latency 1.2s ";
    const QImage card = renderCard("latency", "DL1ABC", std::nullopt, options);
    const OverlayText latency = overlayText("RX latency 1.2s", Qt::white, 27);
    EXPECT_GT(countIn(card, block(QPointF(32, 32), latency.size()), [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 50);

    options.style = CallsignStyle(CallsignCorner::topLeft, CallsignSize::small, CallsignColor::white);
    const QImage below = renderCard("latency-below-callsign", "DL1ABC", std::nullopt, options);
    const OverlayText call = overlayText("DL1ABC", Qt::white, 24);
    const OverlayText small = overlayText("RX latency 1.2s", Qt::white, 20);
    const QRectF at = block(QPointF(32, call.height() + 40), small.size());
    EXPECT_GT(countIn(below, at, [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 30);
    EXPECT_GT(countIn(below, block(QPointF(32, 32), call.size()), [](QRgb c) { return isOpaque(c, 0xFFFFFF); }), 30);
}

TEST_F(OverlayCard, TextsAreLaidOutAsPlainText) {
    const OverlayText marked = overlayText("<b>x</b>", Qt::white, 36);
    const OverlayText plain = overlayText("x", Qt::white, 36);
    EXPECT_NEAR(marked.width(), plain.width() * 8, 1.0);
    EXPECT_NEAR(marked.height(), plain.height(), 0.5);
    // Long texts wrap at 1200 pixels.
    const OverlayText wrapped = overlayText(QString(80, 'W') + " end", Qt::white, 36);
    EXPECT_LE(wrapped.width(), 1200);
    EXPECT_GT(wrapped.height(), plain.height() * 1.5);
}

TEST_F(OverlayCard, UndecodableBackgroundFailsTheRender) {
    try {
        runTask(broadcastOverlay("DL1ABC", QByteArray("not a picture")));
        FAIL() << "no error";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Could not decode slideshow image.");
    }
}

TEST_F(OverlayCard, ACardOverTheSameSlideCodesOnlyTheRowsThatChangedAndDecodesAsIfCodedAfresh) {
    const QByteArray slide = telvor::testing::encodeImage(telvor::testing::noiseImage(1280, 720, 5), "png");
    OverlayOptions first;
    first.latency = "RX latency 1.0s";
    first.message = "Back in five minutes";
    OverlayOptions second = first;
    second.latency = "RX latency 2.5s";
    OverlayOptions blackCard;
    blackCard.camera = false;

    runTask(broadcastOverlay("DL1ABC", slide, first));
    const QByteArray changed = runTask(broadcastOverlay("DL1ABC", slide, second));
    // The latency text and its shadow stand in the top rows only.
    EXPECT_GT(overlayRowsCodedLast(), 0);
    EXPECT_LE(overlayRowsCodedLast(), 120);
    const QByteArray again = runTask(broadcastOverlay("DL1ABC", slide, second));
    EXPECT_EQ(overlayRowsCodedLast(), 0);
    EXPECT_EQ(again, changed);

    // A card without a slide in between keeps a coding of its own: the slide's bands stay as they were.
    runTask(broadcastOverlay("DL1ABC", std::nullopt, blackCard));
    EXPECT_EQ(runTask(broadcastOverlay("DL1ABC", slide, second)), changed);
    EXPECT_EQ(overlayRowsCodedLast(), 0);

    // Once the slide is no longer kept every row is coded anew; the picture is the same.
    forgetPreparedSlides();
    const QByteArray afresh = runTask(broadcastOverlay("DL1ABC", slide, second));
    EXPECT_EQ(overlayRowsCodedLast(), 720);
    const QImage kept = QImage::fromData(changed, "PNG");
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(kept, QImage::fromData(afresh, "PNG"));
}

TEST_F(OverlayCard, ACardOverASlideMadeReadyAheadIsTheCardMadeOverItDirectly) {
    OverlayOptions options;
    options.latency = "RX latency 1.0s";
    options.message = "Back in five minutes";
    options.cameraPip = true;
    const struct {
        const char* name;
        QImage picture;
    } cases[] = {{"card-sized noise", telvor::testing::noiseImage(1280, 720, 21)},
                 {"small picture fitted with pillars", telvor::testing::gradientImage(400, 300)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray slide = runTask(normalizeSlideshowImage(telvor::testing::encodeImage(c.picture, "png")));
        forgetPreparedSlides();
        const QByteArray direct = runTask(broadcastOverlay("DL1ABC", slide, options));
        EXPECT_EQ(overlayRowsCodedLast(), 720);

        // Made ready with the last card's texts drawn over it: a card with the same texts codes nothing.
        forgetPreparedSlides();
        ASSERT_TRUE(runTask(prepareSlide(slide)));
        const int decoded = overlaySlidesDecoded();
        const QByteArray ahead = runTask(broadcastOverlay("DL1ABC", slide, options));
        EXPECT_EQ(overlaySlidesDecoded(), decoded);
        EXPECT_EQ(overlayRowsCodedLast(), 0);
        EXPECT_EQ(ahead, direct);

        // A latency text that moved on since codes only the bands it stands in.
        OverlayOptions later = options;
        later.latency = "RX latency 2.5s";
        forgetPreparedSlides();
        ASSERT_TRUE(runTask(prepareSlide(slide)));
        const QByteArray laterAhead = runTask(broadcastOverlay("DL1ABC", slide, later));
        EXPECT_GT(overlayRowsCodedLast(), 0);
        EXPECT_LE(overlayRowsCodedLast(), 5 * 24);
        forgetPreparedSlides();
        EXPECT_EQ(laterAhead, runTask(broadcastOverlay("DL1ABC", slide, later)));

        // Texts that move elsewhere over the kept coding give the card made directly, byte for byte: the rows
        // they left are coded again as well as those they now cover.
        OverlayOptions moved;
        moved.cwText = "CQ CQ";
        moved.hidePip = true;
        moved.style.corner = CallsignCorner::topRight;
        const QByteArray kept = runTask(broadcastOverlay("DL1ABC", slide, moved));
        forgetPreparedSlides();
        EXPECT_EQ(kept, runTask(broadcastOverlay("DL1ABC", slide, moved)));
    }

    // Bytes that cannot be decoded are not made ready, and a card over them still fails with the decoder's error.
    EXPECT_FALSE(runTask(prepareSlide(QByteArray("not a picture"))));
    EXPECT_THROW(runTask(broadcastOverlay("DL1ABC", QByteArray("not a picture"))), FormatError);
}

TEST_F(OverlayCard, SlidesStayDecodedWhileTheSlideshowComesRoundUntilDroppedOrReplaced) {
    std::vector<QByteArray> slides;
    for (int i = 0; i < 4; ++i) {
        QImage picture = telvor::testing::gradientImage(320, 180);
        picture.setPixel(10, 10, qRgb(i * 60, 255, 0));
        slides.push_back(telvor::testing::encodeImage(picture, "png"));
    }
    forgetPreparedSlides();
    // Which slide each card shows, and whether the card has to decode it: the last three slides shown are kept.
    const struct {
        int slide;
        bool decodes;
    } steps[] = {{0, true}, {1, true}, {0, false}, {2, true}, {3, true}, {0, false}, {1, true}, {3, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.slide);
        const int before = overlaySlidesDecoded();
        runTask(broadcastOverlay("DL1ABC", slides[size_t(step.slide)]));
        EXPECT_EQ(overlaySlidesDecoded() - before, step.decodes ? 1 : 0);
    }

    // Other bytes of a slide (its file replaced and picked again) are decoded, and the card shows the new picture.
    QImage replaced = telvor::testing::gradientImage(320, 180);
    replaced.setPixel(10, 10, qRgb(0, 255, 0));
    QPainter(&replaced).fillRect(QRect(156, 86, 8, 8), QColor(0, 0, 255));
    const QByteArray replacedBytes = telvor::testing::encodeImage(replaced, "png");
    int before = overlaySlidesDecoded();
    const QImage card = renderCard("slide-replaced", "DL1ABC", replacedBytes);
    EXPECT_EQ(overlaySlidesDecoded() - before, 1);
    // 320 x 180 fills the card at four times its size: the blue square covers card pixels 624..655 and 344..375.
    EXPECT_EQ(card.pixel(640, 360), 0xFF0000FFu);

    // Dropped when the slideshow stops: the next card decodes again.
    forgetPreparedSlides();
    before = overlaySlidesDecoded();
    runTask(broadcastOverlay("DL1ABC", replacedBytes));
    EXPECT_EQ(overlaySlidesDecoded() - before, 1);
}

TEST_F(OverlayCard, TheSlideshowMakesTheNextSlideReadySoTheCardOverItDecodesNothing) {
    std::vector<QByteArray> slides;
    for (quint32 seed = 31; seed < 34; ++seed)
        slides.push_back(runTask(
            normalizeSlideshowImage(telvor::testing::encodeImage(telvor::testing::noiseImage(640, 360, seed), "png"))));
    forgetPreparedSlides();
    auto clock = std::make_shared<ManualClock>();
    std::unique_ptr<BroadcastMedia> media;
    std::vector<int> decodedByCards;
    std::vector<int> rowsCoded;
    BroadcastMediaOptions options;
    options.refreshOverlay = [&]() -> QCoro::Task<> {
        OverlayOptions card;
        card.latency = "RX latency 1.0s";
        if (media->slides().empty()) co_return;  // stopped
        const int before = overlaySlidesDecoded();
        co_await broadcastOverlay("DL1ABC", media->slides()[size_t(media->currentSlide())], card);
        decodedByCards.push_back(overlaySlidesDecoded() - before);
        rowsCoded.push_back(overlayRowsCodedLast());
    };
    options.clock = clock;
    media = std::make_unique<BroadcastMedia>(std::move(options));
    const int start = overlaySlidesDecoded();
    runTask(media->showSlides(slides));
    // The first slide and the one after it are decoded once each, whoever decodes them.
    ASSERT_TRUE(telvor::testing::waitUntil([&] { return overlaySlidesDecoded() - start >= 2; }));
    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE(turn);
        clock->advance(std::chrono::seconds(5));
        runTask(media->tick());
        ASSERT_EQ(decodedByCards.size(), size_t(turn) + 1);
        EXPECT_EQ(decodedByCards.back(), 0);
        EXPECT_LT(rowsCoded.back(), 720);
        // The slide after this one is made ready before the slideshow turns to it.
        ASSERT_TRUE(
            telvor::testing::waitUntil([&] { return overlaySlidesDecoded() - start >= std::min(turn + 2, 3); }));
    }
    EXPECT_EQ(overlaySlidesDecoded() - start, 3);

    // Stopping the slideshow drops the slides kept ready. (The slide thread first finishes what it was given.)
    ASSERT_TRUE(runTask(prepareSlide(slides[1])));
    runTask(media->stopSlides());
    const int before = overlaySlidesDecoded();
    runTask(broadcastOverlay("DL1ABC", slides.front()));
    EXPECT_EQ(overlaySlidesDecoded() - before, 1);
}

TEST(SlideshowImage, OrientationIsAppliedAndTheResultIsPng) {
    QImage wide = telvor::testing::gradientImage(40, 20);
    const QByteArray rotated = telvor::testing::encodeImage(wide, "jpeg", 90, QImageIOHandler::TransformationRotate90);
    const QByteArray png = runTask(normalizeSlideshowImage(rotated));
    ASSERT_TRUE(png.startsWith("\x89PNG"));
    EXPECT_EQ(QImage::fromData(png, "PNG").size(), QSize(20, 40));

    const QByteArray plain = runTask(normalizeSlideshowImage(telvor::testing::encodeImage(wide, "bmp")));
    EXPECT_EQ(QImage::fromData(plain, "PNG").size(), QSize(40, 20));
}

TEST(SlideshowImage, LargePicturesSurviveTheBandedEncoderPixelForPixel) {
    // Noise defeats compression and spreads over every band of the encoder; each pixel must come back unchanged.
    const QImage noise = telvor::testing::noiseImage(1280, 723, 11);
    const QByteArray png = runTask(normalizeSlideshowImage(telvor::testing::encodeImage(noise, "png")));
    const QImage back = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(back.size(), noise.size());
    EXPECT_EQ(back, noise);
}

TEST(SlideshowImage, UndecodableOrOversizedPicturesAreRefused) {
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"text", QByteArray("hello")},
        {"empty", QByteArray()},
        {"truncated png", telvor::testing::encodeImage(telvor::testing::gradientImage(64, 64), "png").left(40)},
        {"beyond the allocation limit", telvor::testing::pngDeclaring(30000, 30000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(normalizeSlideshowImage(c.bytes));
            ADD_FAILURE() << "no error";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), "Could not decode slideshow image.");
        }
    }
}

}  // namespace
