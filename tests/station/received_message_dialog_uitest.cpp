// The received-message dialog as the operator uses it: text, link buttons and picture from a message that came
// over the air, driven by mouse, and looked at in a screenshot.
#include "station/received_message_dialog.h"

#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;

namespace {

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage bars(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x) {
        const QColor colour = QColor::fromHsv((x * 360 / width) % 360, 200, 230);
        for (int y = 0; y < height; ++y) image.setPixelColor(x, y, colour);
    }
    return image;
}

std::vector<QPushButton*> links(QDialog& dialog) {
    std::vector<QPushButton*> found;
    for (auto* button : dialog.findChildren<QPushButton*>(QStringLiteral("received-link"))) found.push_back(button);
    return found;
}

TEST(ReceivedMessageDialog, ShowsTextLinksAndPictureAndActsOnlyOnClicks) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    const QByteArray picture = encoded(bars(800, 450), "PNG");
    const BroadcastMessage message(
        "73 de TV2ABC <b>not bold</b> & friends. QSL cards (https://qsl.example.org/cards). "
        "Also http://user:secret@example.org/x and HTTPS://Example.org/path?q=1!",
        picture);
    std::vector<QUrl> opened;
    std::vector<QByteArray> saved;
    ReceivedMessageDialog dialog(message, {.savePicture = [&](QByteArray bytes) { saved.push_back(bytes); },
                                           .openLink = [&](QUrl url) { opened.push_back(url); }});
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), "Received broadcast message");
    EXPECT_EQ(dialog.width(), 480);

    auto* text = dialog.findChild<QLabel*>(QStringLiteral("received-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text->text().contains("<b>not bold</b> & friends"));
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);

    // The link in brackets loses its bracket and full stop; the one with user information gets no button.
    const auto buttons = links(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]->property("identityKey").toString(), "https://qsl.example.org/cards");
    EXPECT_EQ(buttons[1]->property("identityKey").toString().toLower(), "https://example.org/path?q=1");
    EXPECT_TRUE(opened.empty()) << "a link opened without a click";
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://qsl.example.org/cards"));

    // The picture fits the width; saving keeps the dialog open.
    auto* shown = dialog.findChild<QLabel*>(QStringLiteral("received-picture"));
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->pixmap().isNull());
    EXPECT_LE(shown->pixmap().width(), 480);
    QApplication::processEvents();
    dialog.grab().save(artefactPath("received-message-dialog.png"));
    auto* save = dialog.findChild<QPushButton*>(QStringLiteral("save-picture"));
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), "Save picture");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], picture);
    EXPECT_TRUE(dialog.isVisible());

    auto* close = dialog.findChild<QPushButton*>(QStringLiteral("close-message"));
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(ReceivedMessageDialog, PicturesThatCannotOrMustNotBeDecodedShowTheirTextAndTextOnlyMessagesOfferNoSave) {
    // A PNG head announcing 60,000 x 60,000 pixels: refused before anything is decoded.
    QByteArray huge = encoded(bars(4, 4), "PNG");
    huge.replace(16, 8, QByteArray::fromHex("0000ea600000ea60"));
    struct Row {
        const char* what;
        QByteArray picture;
    };
    const Row rows[] = {{"garbage", QByteArray("not a picture at all")}, {"a lying size", huge}};
    for (const Row& row : rows) {
        EXPECT_FALSE(decodeReceivedPicture(row.picture).has_value()) << row.what;
        ReceivedMessageDialog dialog(BroadcastMessage("", row.picture), {});
        auto* shown = dialog.findChild<QLabel*>(QStringLiteral("received-picture"));
        ASSERT_NE(shown, nullptr) << row.what;
        EXPECT_EQ(shown->text(), "Received picture could not be decoded.") << row.what;
        EXPECT_NE(dialog.findChild<QPushButton*>(QStringLiteral("save-picture")), nullptr) << row.what;
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("received-text")), nullptr) << row.what;
    }
    ReceivedMessageDialog textOnly(BroadcastMessage("Only words."), {});
    EXPECT_EQ(textOnly.findChild<QPushButton*>(QStringLiteral("save-picture")), nullptr);
    EXPECT_EQ(textOnly.findChild<QLabel*>(QStringLiteral("received-picture")), nullptr);
    EXPECT_TRUE(decodeReceivedPicture(encoded(bars(64, 32), "JPEG")).has_value());
}

}  // namespace
