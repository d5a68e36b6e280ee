// The "Text on video" dialog as the operator uses it: its note for each kind of channel, the 512-byte limit of a
// data message, Enter as "Show", "Remove" and "Cancel", and a picture attached through the file dialog and the
// real picture preparation (a file too large and one that is no picture refused with their notices).
#include "station/video_text_dialog.h"

#include "dvb/broadcast_message.h"

#include "widgets/dialog_await.h"
#include "widgets/station_theme.h"

#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

StationSettings dvbOverUdp() {
    StationSettings s;
    s.dvbtMode = true;
    s.dvbtUdp = true;
    return s;
}

TEST(VideoTextChannel, CarriesDataOnlyInDvbModeOverUdpWithRoom) {
    StationSettings repeater;
    EXPECT_FALSE(videoTextDataCapable(repeater));
    EXPECT_FALSE(videoTextDataPossible(repeater));
    StationSettings rtmp = dvbOverUdp();
    rtmp.dvbtUdp = false;
    EXPECT_FALSE(videoTextDataCapable(rtmp));
    const StationSettings udp = dvbOverUdp();
    EXPECT_TRUE(videoTextDataCapable(udp));
    // The default channel and profile leave room for the data stream.
    EXPECT_EQ(videoTextDataPossible(udp), [&] {
        const std::int64_t mux = udp.dvbtTx.muxrateBps();
        const std::int64_t video = udp.dvbtProfile.videoBitrateFor(mux);
        return (broadcastDataVideoBitrate(video, 96000, mux) + 96000) * 1.1 + 276000 <= mux;
    }());
}

class DialogFixture : public ::testing::Test {
protected:
    DialogFixture() {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    }
    ~DialogFixture() override {
        delete dialog_;
        // A dialog deleted while it shows ends its wait on a later turn of the loop: that turn runs here, not in
        // the next test.
        EXPECT_TRUE(waitUntil([&] { return done(); }));
    }

    VideoTextDialog* open(VideoTextDialog::Inputs inputs) {
        inputs.noticeTime = 60s;
        dialog_ = new VideoTextDialog(std::move(inputs));
        // The waiting task shares its flag: it may resume after the fixture is gone.
        done_ = std::make_shared<bool>(false);
        spawn([](VideoTextDialog* d, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await openAndAwait(d);
            *done = true;
        }(dialog_, done_));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_));
        return dialog_;
    }

    QLineEdit* field() { return findNamed<QLineEdit>(dialog_, "video-text-field"); }
    QString note() { return findNamed<QLabel>(dialog_, "video-text-note")->text(); }

    bool done() const { return *done_; }

    VideoTextDialog* dialog_ = nullptr;
    std::shared_ptr<bool> done_ = std::make_shared<bool>(true);
};

TEST_F(DialogFixture, RepeaterModeShowsVideoTextOnlyWithoutAPictureButton) {
    open({"", std::nullopt, false, false, false, {}, {}});
    EXPECT_EQ(dialog_->windowTitle(), "Text on video");
    EXPECT_EQ(note(), "Video text only. Data messages need DUV Ivovu with Send over UDP.");
    EXPECT_EQ(dialog_->findChild<QPushButton*>("video-text-attach"), nullptr);
    EXPECT_EQ(dialog_->findChild<QPushButton*>("video-text-remove"), nullptr);
    EXPECT_TRUE(field()->hasFocus());
    EXPECT_EQ(field()->placeholderText(), "e.g. a URL to share with the net");
    // 600 bytes of text in 150 characters: typed up to 128 and shown, since no data message is formed.
    field()->insert(QString(150, QChar(0x20AC)));  // pasted: the keyboard helper types ASCII only
    EXPECT_EQ(field()->text().size(), 128);
    saveScreenshot(dialog_, "video-text-repeater");
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(dialog_->answer(), QString(128, QChar(0x20AC)));
}

TEST_F(DialogFixture, ADataChannelOffersAPictureAndTakesTheLongestTextTheFieldHolds) {
    open({"", std::nullopt, true, true, false, {}, {}});
    EXPECT_TRUE(note().startsWith("Also sent on the DVB data PID for 30 seconds"));
    auto* attach = findNamed<QPushButton>(dialog_, "video-text-attach");
    EXPECT_EQ(attach->text(), "Attach picture (1 MiB)");
    // 128 characters of three UTF-8 bytes each, 384 bytes: the most the field holds, within a data message's 512.
    field()->insert(QString(140, QChar(0x20AC)));
    saveScreenshot(dialog_, "video-text-dvb");
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-show"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(dialog_->answer()->size(), 128);
    EXPECT_TRUE(dialog_->notice().isEmpty());
}

TEST_F(DialogFixture, RoomlessDataChannelSaysSo) {
    open({"", std::nullopt, true, false, false, {}, {}});
    EXPECT_EQ(note(),
              "Video text only. This DVB channel has no room for the 256 kbit/s data stream beside the selected video "
              "profile.");
    EXPECT_EQ(dialog_->findChild<QPushButton*>("video-text-attach"), nullptr);
}

TEST_F(DialogFixture, RemoveAnswersTheEmptyTextAndCancelAnswersNothing) {
    open({"shown now", QByteArray("\x89PNG", 4), true, true, true, {}, {}});
    EXPECT_EQ(field()->text(), "shown now");
    EXPECT_EQ(findNamed<QPushButton>(dialog_, "video-text-attach")->text(), "Remove attached picture");
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-remove"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(dialog_->answer(), QString());
    EXPECT_FALSE(dialog_->picture());
    delete dialog_;
    open({"typed", std::nullopt, false, false, true, {}, {}});
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-cancel"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_FALSE(dialog_->answer());
}

TEST_F(DialogFixture, APictureIsAttachedThroughTheFileDialogAndABadOneLeavesANotice) {
    // The first dialog opens in the desktop's Pictures folder, each later one where the last file was chosen.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    ASSERT_TRUE(QDir().mkpath(pictures));
    QStringList openedIn;
    QTemporaryDir dir;
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(dir.filePath("logo.png")));
    QFile fake(dir.filePath("fake.png"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("this is text, not a picture");
    fake.close();
    QFile big(dir.filePath("big.jpg"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.resize(videoTextMaxPictureFile + 1);
    big.close();

    open({"see the logo", std::nullopt, true, true, false, {}, {}});
    auto* attach = findNamed<QPushButton>(dialog_, "video-text-attach");
    auto choose = [&](const QString& path) {
        QTest::mouseClick(attach, Qt::LeftButton);
        QFileDialog* files = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] { return (files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr; }));
        openedIn << files->directory().absolutePath();
        auto* name = files->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    };
    choose(dir.filePath("big.jpg"));
    EXPECT_TRUE(waitUntil([&] { return dialog_->notice() == "Choose a picture smaller than 8 MiB."; }));
    choose(dir.filePath("fake.png"));
    EXPECT_TRUE(waitUntil(
        [&] { return !dialog_->notice().isEmpty() && dialog_->notice() != "Choose a picture smaller than 8 MiB."; },
        20s));
    EXPECT_FALSE(dialog_->picture());
    choose(dir.filePath("logo.png"));
    EXPECT_TRUE(waitUntil([&] { return dialog_->picture().has_value(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return attach->text() == "Remove attached picture"; }));
    saveScreenshot(dialog_, "video-text-with-picture");
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-show"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(dialog_->answer(), "see the logo");
    EXPECT_TRUE(dialog_->picture());
    EXPECT_EQ(openedIn, (QStringList{QDir(pictures).absolutePath(), QDir(dir.path()).absolutePath(),
                                     QDir(dir.path()).absolutePath()}));
}

// "Show" while the attached picture is still being prepared keeps the dialog open and says why; once the
// picture is ready, "Show" answers with it.
TEST_F(DialogFixture, ShowWaitsForAPictureStillBeingPrepared) {
    QTemporaryDir dir;
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(dir.filePath("logo.png")));
    Stall stall;
    bool started = false;
    const auto prepare = [](Stall* stall, bool* started, QByteArray bytes) -> QCoro::Task<QByteArray> {
        *started = true;
        co_await stall->wait();
        co_return bytes;
    };
    VideoTextDialog::Inputs inputs{"see the logo", std::nullopt, true, true, false, {}, {}};
    inputs.preparePicture = [&stall, &started, prepare](QByteArray bytes) {
        return prepare(&stall, &started, std::move(bytes));
    };
    open(std::move(inputs));
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-attach"), Qt::LeftButton);
    QFileDialog* files = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) != nullptr; }));
    auto* name = files->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(dir.filePath("logo.png"));
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return started; }));

    // Enter in the field and a click on "Show" alike.
    QTest::keyClick(field(), Qt::Key_Return);
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-show"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(done());
    EXPECT_EQ(dialog_->notice(), "The picture is still being prepared. Show it once it is attached.");
    EXPECT_FALSE(dialog_->answer());

    stall.release();
    ASSERT_TRUE(waitUntil([&] { return dialog_->picture().has_value(); }));
    QTest::mouseClick(findNamed<QPushButton>(dialog_, "video-text-show"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return done(); }));
    EXPECT_EQ(dialog_->answer(), "see the logo");
    EXPECT_TRUE(dialog_->picture());
}

}  // namespace
