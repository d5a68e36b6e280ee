// Sharing a window from the station screen as the operator does it: a window of the test window program on a
// display of the test's own, the window-share button and the real window picker clicked with the mouse, the
// window's picture in the camera monitor off the air, and on the air over UDP into the fake board the window
// is what the board receives (its transport stream decoded by FFmpeg), the preview stopped meanwhile and back
// after the release; the share button stops it.
#include "transmit_rig.h"

#include "media/broadcast_media.h"
#include "media/screen_capture.h"
#include "media/window_picker.h"
#include "media/window_preview.h"
#include "platform/child_processes.h"
#include "station/media_viewport.h"
#include "station/ptt_button.h"
#include "widgets/station_theme.h"

#include "support/private_display.h"
#include "support/test_windows.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The shared window's colour: in no test pattern and no card. The test window program marks the top-left
// quarter of its windows white, so the colour is looked for below and right of the middle.
const QColor kWindowColour(0xff, 0x80, 0x00);
const QPointF kInWindow(0.6, 0.6);

std::string describe(const QColor& c) { return c.name().toStdString(); }

class WindowShare : public ::testing::Test, public TransmitRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ready()) << "no private display";
        windows = std::make_unique<TestWindows>(QStringList{"Net log|ff8000|480x320|120,80|"});
        ASSERT_TRUE(windows->ready());
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    }
    void TearDown() override {
        end(screen);
        windows.reset();
        EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 10s))
            << "an FFmpeg child outlived the station";
    }

    void startScreen() { screen = TransmitRig::startScreen(options()); }

    const StationRecord& r() const { return screen->controller().record(); }
    QToolButton* button(const QString& name) { return findNamed<QToolButton>(screen.get(), name); }
    bool streaming() const { return r().ptt && r().ptt->state() == Connection::streaming; }
    bool sharing() const {
        const auto& path = r().media ? r().media->videoPath() : std::nullopt;
        const auto window = path ? CaptureWindow::parse(*path) : std::nullopt;
        return window && window->hwnd == windows->id(0);
    }

    // The camera monitor's colour where the window is, as the screen draws it now.
    QColor monitorColour(const QString& shotName = {}) {
        QCoreApplication::processEvents();
        const QImage image = screen->grab().toImage();
        if (!shotName.isEmpty()) image.save(artefactPath(shotName + ".png"));
        auto* monitor = findNamed<CameraMonitor>(screen.get(), "camera-monitor");
        // Left of the middle and below it: away from the white mark and from the camera's inset.
        const QPoint at(monitor->width() * 3 / 10, monitor->height() * 7 / 10);
        return image.pixelColor(monitor->mapTo(screen.get(), at));
    }

    PrivateDisplay display;
    std::unique_ptr<TestWindows> windows;
    std::unique_ptr<StationScreen> screen;
};

TEST_F(WindowShare, TheWindowClickedInThePickerIsPreviewedAndIsWhatTheBoardReceivesOnTheAir) {
    ASSERT_TRUE(startBoard());
    writeSettings();
    startScreen();

    // The button opens the picker, which lists the test window with its picture.
    QTest::mouseClick(button("window-share-button"), Qt::LeftButton);
    WindowPickerDialog* picker = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (picker = qobject_cast<WindowPickerDialog*>(QApplication::activeModalWidget())) != nullptr; },
        10s));
    QWidget* cell = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget* c : picker->findChildren<QWidget*>("windowCell")) {
                if (c->property("identityKey").toString() == QString::number(windows->id(0))) cell = c;
            }
            return cell && cell->isVisible() && picker->pictureCount() >= 1;
        },
        20s));
    QCoreApplication::processEvents();
    picker->grab().save(artefactPath("window-share-picker.png"));
    QTest::mouseClick(cell, Qt::LeftButton);

    // Chosen: the insert waits for the key-up, and the monitor shows the window.
    ASSERT_TRUE(waitUntil([&] { return sharing(); }, 30s)) << r().message.value_or("no message");
    EXPECT_TRUE(waitUntil([&] { return button("window-share-button")->toolTip() == "Stop sharing the window"; }));
    ASSERT_TRUE(waitUntil([&] { return r().windowPreviewFrame.has_value(); }, 30s)) << r().message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return colourNear(monitorColour(), kWindowColour); }, 10s))
        << describe(monitorColour("window-share-failed"));
    monitorColour("window-share-preview");

    // On the air the preview ends and the window is sent.
    auto* hold = screen->pttControl()->holdControl();
    ASSERT_TRUE(waitUntil([&] { return hold->controlEnabled(); }, 30s));
    const QPoint centre = hold->rect().center();
    // A tap latches the transmission: a held press would end when a window of a test beside this one takes the
    // focus from the station.
    QTest::mouseClick(hold, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << r().message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return r().media->videoPlaying(); }, 30s)) << r().message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return !r().windowPreview; }, 10s)) << "the preview runs on the air";
    ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 400; }, 60s));
    // The window's capture starts with the transmission and may reach the air a few pictures after the
    // camera: once it is there, every picture shows it.
    const auto window = [](const QColor& c) { return colourNear(c, kWindowColour); };
    const std::vector<QColor> first = morePictures(1, kInWindow, 1.0 / 16, window);
    ASSERT_FALSE(first.empty()) << "the board received no pictures";
    ASSERT_TRUE(window(first.back())) << "the window is not on the air; last picture's middle "
                                      << describe(first.back());
    monitorColour("window-share-on-air");
    const std::vector<QColor> middles = morePictures(10, kInWindow);
    ASSERT_GE(middles.size(), 10u) << "the board received no more pictures";
    EXPECT_EQ(std::count_if(middles.begin(), middles.end(), window), std::ptrdiff_t(middles.size()))
        << "the window left the air; last picture's middle " << describe(middles.back());
    EXPECT_FALSE(lastReceivedPicture("window-share-received").isNull());

    // After the release the preview comes back while the window is still shared.
    QTest::mouseClick(hold, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::idle && !r().publisher->running(); }, 60s));
    EXPECT_TRUE(sharing());
    EXPECT_TRUE(waitUntil([&] { return r().windowPreview && r().windowPreviewFrame; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return colourNear(monitorColour(), kWindowColour); }, 10s))
        << describe(monitorColour("window-share-after-failed"));

    // The button stops the sharing, and the monitor shows the camera again.
    QTest::mouseClick(button("window-share-button"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !r().media->videoPath() && !r().windowPreview; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return !colourNear(monitorColour(), kWindowColour); }, 10s));
    monitorColour("window-share-stopped");
}

}  // namespace
