// The station screen as the operator sees it, offscreen in the station theme: the three arrangements on both
// sides of each boundary (every control still reachable, the video view kept), the status strip's colours, the
// camera monitor and its size toggle, the toast, and the media controls clicked through their states with the
// real test camera and the real file dialogs.
#include "station/station_screen.h"
#include "quiet_player.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/preferences.h"
#include "core/repeater_endpoints.h"
#include "core/secure_store.h"
#include "media/broadcast_media.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "media/device_picker.h"
#include "media/window_picker.h"
#include "player/media_player.h"
#include "station/dvb_channel_buttons.h"
#include "station/last_transmission_panel.h"
#include "station/media_viewport.h"
#include "station/ptt_button.h"
#include "station/received_message_dialog.h"
#include "station_probe.h"
#include "widgets/station_theme.h"

#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "support/store_fakes.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QBuffer>
#include <QScrollBar>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QSemaphore>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The screen in a window of its own with the station's surroundings: preferences in a temporary file, the
// secure store in memory, the test camera; players without picture or sound.
class ScreenFixture : public ::testing::Test {
protected:
    ScreenFixture()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<MemorySecureStore>()),
          scopedStore_("telvor-screen-test", store_),
          capture_(testCaptureVariable, "1") {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
        QFont font("DejaVu Sans");
        font.setPointSize(9);
        QApplication::setFont(font);
    }

    ~ScreenFixture() override {
        if (screen_) {
            const SharedResult<> shutdown = screen_->controller().beginShutdown();
            waitUntil([&] { return shutdown.isDone(); }, 30s);
            delete screen_;
        }
    }

    void writePreferences(const std::vector<PreferenceWrite>& writes) { ASSERT_TRUE(Preferences().write(writes)); }

    StationControllerOptions options() {
        StationControllerOptions o;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
            co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"}};
        };
        o.makePlayer = quietPlayer;
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.noReceive = true;
        return o;
    }

    StationScreen* start(QSize size, StationControllerOptions o) {
        StationScreenOptions screenOptions;
        screenOptions.makeVideoView = [this](MediaPlayer&, QWidget* parent) {
            ++viewsMade_;
            auto* view = new QWidget(parent);
            view->setAutoFillBackground(true);
            QPalette p = view->palette();
            p.setColor(QPalette::Window, QColor(0x20, 0x40, 0x80));
            view->setPalette(p);
            return view;
        };
        screen_ = new StationScreen(std::move(o), std::move(screenOptions));
        screen_->resize(size);
        screen_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen_));
        screen_->controller().initState();
        EXPECT_TRUE(waitUntil([&] { return screen_->controller().record().loaded; }, 30s));
        return screen_;
    }

    // The screen with reception on, from a repeater on loopback where nothing answers, and its stream open.
    void startReceiving(QSize size) {
        writePreferences({{"callsign", QVariant("DL1ABC")}});
        StationControllerOptions o = options();
        o.noReceive = false;
        repeater_.emplace("rtmp://127.0.0.1:9/live", "http://127.0.0.1:9/hls/index.m3u8");
        start(size, std::move(o));
        change([](StationRecord& r) { r.receiveUri = QUrl("http://127.0.0.1:9/hls/index.m3u8"); });
    }

    StationRecord& record() { return StationControllerProbe::record(screen_->controller()); }

    // Changes the record as an operation would and lets the screen sync.
    void change(const std::function<void(StationRecord&)>& edit) {
        screen_->controller().setState([&] { edit(record()); });
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        spinFor(250ms);  // the picture-in-picture's 200 ms animation
    }

    QImage shot(const QString& name) {
        settle();
        QImage image = screen_->grab().toImage();
        image.save(artefactPath(name + ".png"));
        return image;
    }

    // A control the operator can reach: shown, inside the window once the column is scrolled to it.
    void expectReachable(const QString& name) { expectReachable(findNamed<QWidget>(screen_, name)); }
    void expectReachable(QWidget* widget) {
        const QString name = widget->objectName();
        ASSERT_TRUE(widget->isVisibleTo(screen_)) << name.toStdString();
        auto* scroll = findNamed<QScrollArea>(screen_, "station-scroll");
        scroll->ensureWidgetVisible(widget, 0, 0);
        QCoreApplication::processEvents();
        const QRect inScreen(widget->mapTo(screen_, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(screen_->rect().contains(inScreen))
            << name.toStdString() << " at " << inScreen.x() << "," << inScreen.y() << " " << inScreen.width() << "x"
            << inScreen.height();
        scroll->verticalScrollBar()->setValue(0);
    }

    QToolButton* button(const QString& name) { return findNamed<QToolButton>(screen_, name); }

    // The one status slot of `key` that the arrangement shows (each arrangement has slots of its own).
    StatusSlot* shownSlot(const QString& key) {
        StatusSlot* shown = nullptr;
        for (StatusSlot* slot : screen_->findChildren<StatusSlot*>(key)) {
            if (!slot->isVisibleTo(screen_)) continue;
            EXPECT_EQ(shown, nullptr) << key.toStdString() << " shown twice";
            shown = slot;
        }
        return shown;
    }

    // Every slot of DVB mode is shown, inside the window and clear of the others.
    void expectEverySlotShown() {
        std::vector<std::pair<QString, QRect>> boxes;
        for (const QString key : {"receive-status", "mer-readout", "board-readout", "tx-latency", "tx-tot"}) {
            StatusSlot* slot = shownSlot(key);
            ASSERT_NE(slot, nullptr) << key.toStdString() << " is not shown";
            expectReachable(slot);
            boxes.emplace_back(key, QRect(slot->mapTo(screen_, QPoint(0, 0)), slot->size()));
        }
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_GE(boxes[i].second.width(), 40) << boxes[i].first.toStdString();
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                EXPECT_FALSE(boxes[i].second.intersects(boxes[j].second))
                    << boxes[i].first.toStdString() << " and " << boxes[j].first.toStdString();
            }
        }
    }

    QTemporaryDir dir_;
    ScopedPreferencesFile preferences_;
    std::shared_ptr<MemorySecureStore> store_;
    ScopedSecureStore scopedStore_;
    ScopedEnvironment capture_;
    std::optional<ScopedRepeaterEndpoints> repeater_;
    StationScreen* screen_ = nullptr;
    int viewsMade_ = 0;
};

struct ArrangementCase {
    const char* name;
    QSize size;
    StationLayoutMode mode;
    bool dvbMode;
};

class Arrangements : public ScreenFixture, public ::testing::WithParamInterface<ArrangementCase> {};

TEST_P(Arrangements, PlaceEveryControlWithinReachAndDrawTheStatusColours) {
    const ArrangementCase& c = GetParam();
    writePreferences({{"callsign", QVariant("DL1ABC")},
                      {"dvbtMode", QVariant(c.dvbMode)},
                      {"videoDevice", QVariant("telvor-test:320x240")}});
    start(c.size, options());
    EXPECT_EQ(screen_->mode(), c.mode);
    EXPECT_TRUE(waitUntil([&] { return record().cameraFeed->previewFrame().has_value(); }, 20s));

    const std::vector<QString> controls{"speaker-select",      "camera-toggle",   "camera-choose",
                                        "microphone-select",   "slides-button",   "video-button",
                                        "window-share-button", "record-button",   "capture-button",
                                        "video-text-button",   "settings-button", "ptt-slot",
                                        "station-callsign",    "media-viewport"};
    for (const QString& name : controls) expectReachable(name);
    if (c.dvbMode) expectReachable("task-manager-button");
    if (c.dvbMode) expectEverySlotShown();
    if (c.mode == StationLayoutMode::portrait) {
        EXPECT_FALSE(findNamed<QWidget>(screen_, "connection-status")->isVisibleTo(screen_));
        expectReachable("portrait-transmit");
    } else {
        expectReachable("connection-status");
        expectReachable("transmit-status");
    }
    expectReachable("release-version");

    const QImage image = shot(QString("station-%1").arg(c.name));
    // The push-to-talk circle fills its slot, whatever the arrangement makes of the slot's edge; its glow lies
    // around the slot in green.
    auto* pttSlot = findNamed<QWidget>(screen_, "ptt-slot");
    auto* ptt = findNamed<PttButton>(screen_, "ptt-button");
    EXPECT_EQ(ptt->diameter(), pttSlot->width());
    EXPECT_EQ(ptt->mapTo(screen_, ptt->rect().center()), pttSlot->mapTo(screen_, pttSlot->rect().center()));
    const QColor glow = image.pixelColor(pttSlot->mapTo(screen_, QPoint(pttSlot->width() / 2, -4)));
    EXPECT_GT(glow.green(), glow.red() + 10) << glow.name().toStdString();
    EXPECT_EQ(findNamed<QWidget>(screen_, "channel-slot")->isVisibleTo(screen_), false);  // no board loaded
    // The slot's fill, inside the transmit slot's box.
    const QString slotName = c.mode == StationLayoutMode::portrait ? "portrait-transmit" : "transmit-status";
    auto* slot = findNamed<QWidget>(screen_, slotName);
    // Read near its left edge: the push-to-talk glow may lie over its right end.
    const QPoint inside = slot->mapTo(screen_, QPoint(4, slot->height() / 2));
    EXPECT_EQ(image.pixelColor(inside).rgb(), slotFill.rgb()) << slotName.toStdString();
    // The camera monitor: near black inside a faint border, upright below 600 wide.
    auto* monitor = findNamed<CameraMonitor>(screen_, "camera-monitor");
    const bool upright = std::min(c.size.width(), 1100) < 600;
    if (c.mode == StationLayoutMode::portrait || upright) {
        EXPECT_GT(monitor->height(), monitor->width());
    } else {
        EXPECT_GT(monitor->width(), monitor->height());
    }
    // The content is never wider than 1100 and sits in the middle of a wider window.
    auto* header = findNamed<QWidget>(screen_, "station-header");
    if (c.size.width() > 1100 && c.mode == StationLayoutMode::stacked) {
        const int left = header->mapTo(screen_, QPoint(0, 0)).x();
        EXPECT_NEAR(left, (c.size.width() - 1100) / 2 + 12, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Arrangements,
    ::testing::Values(ArrangementCase{"side-by-side-1280x600", {1280, 600}, StationLayoutMode::sideBySide, false},
                      ArrangementCase{"stacked-1280x620", {1280, 620}, StationLayoutMode::stacked, false},
                      ArrangementCase{"side-by-side-599x500", {599, 500}, StationLayoutMode::sideBySide, true},
                      ArrangementCase{"portrait-599x800", {599, 800}, StationLayoutMode::portrait, true},
                      ArrangementCase{"stacked-600x900", {600, 900}, StationLayoutMode::stacked, true},
                      ArrangementCase{"stacked-dvb-1600x900", {1600, 900}, StationLayoutMode::stacked, true},
                      ArrangementCase{"portrait-400x700", {400, 700}, StationLayoutMode::portrait, false},
                      ArrangementCase{"portrait-dvb-400x700", {400, 700}, StationLayoutMode::portrait, true},
                      ArrangementCase{"portrait-dvb-330x760", {330, 760}, StationLayoutMode::portrait, true},
                      ArrangementCase{"side-by-side-1280x400", {1280, 400}, StationLayoutMode::sideBySide, false},
                      ArrangementCase{"side-by-side-dvb-1280x400", {1280, 400}, StationLayoutMode::sideBySide, true},
                      ArrangementCase{"side-by-side-dvb-1024x600", {1024, 600}, StationLayoutMode::sideBySide, true}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

TEST_F(ScreenFixture, ResizingAcrossEveryBoundaryKeepsTheVideoViewAndItsPlace) {
    startReceiving({1280, 600});
    ASSERT_NE(screen_->videoView(), nullptr);
    QWidget* view = screen_->videoView();
    EXPECT_EQ(viewsMade_, 1);
    for (QSize size : {QSize(1280, 620), QSize(599, 800), QSize(599, 500), QSize(600, 900), QSize(1280, 600)}) {
        screen_->resize(size);
        settle();
        EXPECT_EQ(screen_->videoView(), view);
        EXPECT_TRUE(view->isVisibleTo(screen_)) << size.width() << "x" << size.height();
        // The view fills the video area.
        EXPECT_EQ(view->size(), screen_->viewport()->size());
    }
    EXPECT_EQ(viewsMade_, 1);
    // Nothing answers there: once the player says so, the badge claims no downlink.
    EXPECT_TRUE(waitUntil([&] {
        return findNamed<StationBadge>(screen_, "receive-badge")->text() == "REPEATER DOWNLINK";
    })) << findNamed<StationBadge>(screen_, "receive-badge")->text().toStdString();
}

// The received picture has a full-screen view: a double click on it or F11 shows it alone over the whole
// screen, in the same view, and Escape, F11 or another double click bring the station back as it was.
TEST_F(ScreenFixture, TheReceivedPictureGoesFullScreenAndBack) {
    startReceiving({1280, 620});
    QWidget* view = screen_->videoView();
    ASSERT_NE(view, nullptr);
    const auto expectFullScreen = [&](const char* how) {
        ASSERT_TRUE(waitUntil([&] { return screen_->isFullScreen(); })) << how;
        settle();
        EXPECT_TRUE(screen_->videoFullScreen()) << how;
        EXPECT_EQ(screen_->viewport()->size(), screen_->size()) << how;
        EXPECT_EQ(screen_->videoView(), view) << how;
        EXPECT_TRUE(view->isVisibleTo(screen_)) << how;
        for (const char* name : {"station-header", "ptt-slot", "settings-button", "status-strip"}) {
            EXPECT_FALSE(findNamed<QWidget>(screen_, name)->isVisibleTo(screen_)) << how << ": " << name;
        }
    };
    const auto expectBack = [&](const char* how) {
        ASSERT_TRUE(waitUntil([&] { return !screen_->isFullScreen(); })) << how;
        settle();
        EXPECT_FALSE(screen_->videoFullScreen()) << how;
        EXPECT_EQ(screen_->size(), QSize(1280, 620)) << how;
        for (const char* name : {"station-callsign", "ptt-slot", "settings-button", "connection-status"}) {
            expectReachable(name);
        }
        EXPECT_TRUE(view->isVisibleTo(screen_)) << how;
    };

    QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
    expectFullScreen("double click");
    shot("station-full-screen");
    QTest::keyClick(screen_, Qt::Key_Escape);
    expectBack("Escape");
    QTest::keyClick(screen_, Qt::Key_F11);
    expectFullScreen("F11");
    QTest::keyClick(screen_, Qt::Key_F11);
    expectBack("F11");
    QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
    expectFullScreen("double click");
    QTest::mouseDClick(view, Qt::LeftButton, {}, view->rect().center());
    expectBack("double click");
    EXPECT_EQ(viewsMade_, 1);
}

TEST_F(ScreenFixture, TheCameraMonitorShowsTheCameraAndGrowsOnADoubleClickStayingInItsCorner) {
    writePreferences({{"callsign", QVariant("DL1ABC")}, {"videoDevice", QVariant("telvor-test:320x240")}});
    start({1280, 620}, options());
    auto* monitor = findNamed<CameraMonitor>(screen_, "camera-monitor");
    EXPECT_TRUE(waitUntil([&] { return monitor->inputs().cameraFrame.has_value(); }, 20s));
    settle();
    auto* viewport = screen_->viewport();
    const QSize small = monitor->size();
    EXPECT_EQ(small, QSize(160, 120));
    EXPECT_EQ(monitor->geometry().bottomRight(), QPoint(viewport->width() - 15, viewport->height() - 15));
    QTest::mouseDClick(monitor, Qt::LeftButton, {}, monitor->rect().center());
    EXPECT_TRUE(waitUntil([&] { return record().cameraPipLarge; }));
    EXPECT_TRUE(waitUntil([&] { return monitor->size().width() > 300; }, 5s));
    settle();
    const QSize target = cameraPipSize(QSizeF(viewport->size()), false, true, false).toSize();
    EXPECT_NEAR(monitor->width(), target.width(), 1);
    EXPECT_NEAR(monitor->height(), target.height(), 1);
    EXPECT_EQ(monitor->geometry().bottomRight(), QPoint(viewport->width() - 15, viewport->height() - 15));
    const QImage image = shot("station-camera-monitor-large");
    // The camera's test pattern fills the monitor: not the near-black of an empty box.
    const QPoint middle = monitor->mapTo(screen_, monitor->rect().center());
    EXPECT_GT(QColor(image.pixel(middle)).lightness(), 20);
    QTest::mouseDClick(monitor, Qt::LeftButton, {}, monitor->rect().center());
    EXPECT_TRUE(waitUntil([&] { return !record().cameraPipLarge && monitor->size() == small; }, 5s));
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The monitor paints newer pictures at most `pictureRate` times a second: the first at once, the ones after it
// in the same interval not until it ends, and then only the newest. Any other change (the border turning red
// as the station keys up) paints at once, with the newest picture. The posted repaints are delivered without
// letting timers run, so "at once" and "not yet" do not depend on the machine's speed.
TEST(CameraMonitorPictures, NewerPicturesWaitForTheIntervalWhileOtherChangesPaintAtOnce) {
    CameraMonitor monitor;
    monitor.resize(160, 120);
    monitor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    std::vector<std::optional<QByteArray>> painted;  // the picture held at each paint
    struct Watch : QObject {
        CameraMonitor* monitor;
        std::vector<std::optional<QByteArray>>* painted;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) painted->push_back(monitor->inputs().cameraFrame);
            return false;
        }
    } watch;
    watch.monitor = &monitor;
    watch.painted = &painted;
    monitor.installEventFilter(&watch);
    const auto picture = [](QColor colour) {
        QImage image(320, 180, QImage::Format_RGB32);
        image.fill(colour);
        return encodeImage(image, "JPG");
    };
    const QByteArray red = picture(Qt::red), green = picture(Qt::green), blue = picture(Qt::blue),
                     white = picture(Qt::white);
    const auto paintsPosted = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); };
    CameraPreviewInputs in;
    paintsPosted();
    painted.clear();

    in.cameraFrame = red;  // a picture that comes is not a newer picture: at once
    monitor.set(in);
    paintsPosted();
    in.cameraFrame = green;  // the first newer one: at once, and the interval starts
    monitor.set(in);
    paintsPosted();
    ASSERT_EQ(painted.size(), 2u);
    EXPECT_EQ(painted.back(), green);
    in.cameraFrame = blue;  // within the interval: waits
    monitor.set(in);
    paintsPosted();
    EXPECT_EQ(painted.size(), 2u);
    in.onAir = true;  // not a picture: at once, with the newest picture
    monitor.set(in);
    paintsPosted();
    ASSERT_EQ(painted.size(), 3u);
    EXPECT_EQ(painted.back(), blue);
    in.cameraFrame = red;
    monitor.set(in);
    in.cameraFrame = white;
    monitor.set(in);
    paintsPosted();
    EXPECT_EQ(painted.size(), 3u);
    // The interval's end paints the newest of the pictures that waited, once.
    ASSERT_TRUE(waitUntil([&] { return painted.size() == 4u; }, 5s));
    EXPECT_EQ(painted.back(), white);
    QTest::qWait(3 * 1000 / CameraMonitor::pictureRate);
    EXPECT_EQ(painted.size(), 4u);
    // The picture going away is not a newer picture either.
    in.cameraFrame.reset();
    monitor.set(in);
    paintsPosted();
    ASSERT_EQ(painted.size(), 5u);
    EXPECT_FALSE(painted.back().has_value());
}

// The monitor paints on the main thread alone: with every thread of Qt's global pool held, each of its looks
// (the camera small and large, the callsign on the air, a slide or a shared window with the camera inset, an
// insert's camera inset) still paints, its new picture decoded. Drawn through the painter's scaling and
// rounded clipping, a picture as tall as the box was filled in parts by the pool's threads while the paint
// waited for them: several threads woken for every one of the 15 repaints a second of an idle station.
TEST(CameraMonitorPictures, EveryLookPaintsWithoutQtsThreadPool) {
    QImage pattern(1280, 720, QImage::Format_RGB32);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x) pattern.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    const QByteArray camera = encodeImage(pattern, "JPG");
    const QByteArray slide = solidPng(QColor(200, 40, 40), {320, 240});
    struct Look {
        const char* name;
        QSize size;
        CameraPreviewInputs inputs;
    };
    CameraPreviewInputs cameraOnly;
    cameraOnly.cameraFrame = camera;
    CameraPreviewInputs callsign;
    callsign.cameraOn = false;
    callsign.placeholder = "DL1ABC";
    callsign.onAir = true;
    CameraPreviewInputs slideShow = cameraOnly;
    slideShow.slide = slide;
    slideShow.badges.slide = "▶ 1/2";
    CameraPreviewInputs window = cameraOnly;
    window.windowFrame = camera;
    window.badges.insert = "🖥 WINDOW ON PTT";
    CameraPreviewInputs insert;
    insert.cameraFrame = camera;
    insert.insertCameraFrame = camera;
    insert.badges.insert = "🔁 VIDEO";
    const std::vector<Look> looks{{"camera", {160, 120}, cameraOnly}, {"camera large", {480, 360}, cameraOnly},
                                  {"callsign", {160, 120}, callsign}, {"slide", {160, 120}, slideShow},
                                  {"window", {160, 120}, window},     {"insert", {120, 160}, insert}};
    std::vector<std::unique_ptr<CameraMonitor>> monitors;
    for (const Look& look : looks) {
        monitors.push_back(std::make_unique<CameraMonitor>());
        monitors.back()->resize(look.size);
        monitors.back()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(monitors.back().get()));
    }

    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    QSemaphore running;
    QSemaphore release;
    for (int i = 0; i < threads; ++i) {
        pool->start([&] {
            running.release();
            release.acquire();
        });
    }
    ASSERT_TRUE(running.tryAcquire(threads, 60000));
    // A paint that waits for the pool would wait for ever: the pool is let go after a minute at the latest.
    QSemaphore painted;
    std::atomic<bool> letGo = false;
    std::thread keeper([&] {
        painted.tryAcquire(1, 60000);
        letGo = true;
        release.release(threads);
    });
    std::vector<std::string> waited;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        monitors[i]->set(looks[i].inputs);
        monitors[i]->repaint();
        if (letGo) waited.push_back(looks[i].name);
    }
    painted.release();
    keeper.join();
    pool->waitForDone();
    EXPECT_TRUE(waited.empty()) << "painted only once the pool was let go: " << ::testing::PrintToString(waited);

    // And what they show: the pattern fills the box, the corners are rounded, the border is red on the air.
    const auto shown = [&](std::size_t i) {
        QImage image(monitors[i]->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        monitors[i]->render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    };
    const QImage cameraShot = shown(0);
    EXPECT_GT(cameraShot.pixelColor(80, 60).lightness(), 20);
    EXPECT_EQ(qAlpha(cameraShot.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(cameraShot.pixel(80, 2)), 255);
    const QColor edge = shown(2).pixelColor(80, 0);
    EXPECT_GT(edge.red(), 150);
    EXPECT_LT(edge.green(), 120);
    const QImage slideShot = shown(3);
    EXPECT_GT(slideShot.pixelColor(60, 50).red(), 150);
    EXPECT_LT(slideShot.pixelColor(60, 50).green(), 100);
    // The inset in the bottom right corner shows the camera's pattern, not black.
    EXPECT_GT(slideShot.pixelColor(160 - 30, 120 - 20).lightness(), 20);
}

namespace {

// The peak signal-to-noise ratio of `b` against `a` over their red, green and blue, in dB (infinite when equal).
double psnr(const QImage& a, const QImage& b) {
    double squares = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) squares += d * d;
        }
    }
    const double mean = squares / (3.0 * a.width() * a.height());
    return mean == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mean);
}

}  // namespace

// A camera picture (FFmpeg's, as the camera feed makes it: fitted to 1280x720, MJPEG) is decoded at the
// smallest of a half, quarter or eighth whose size still covers the monitor's pixels and resampled once to
// them: beside the whole picture decoded and resampled alike it stays sharp at the small and the large
// monitor, and for a box that needs more than half the picture's size it is decoded whole, the same image.
// The next picture of the same size decodes into the same buffer, and a picture that does not decode leaves
// the last good one.
TEST(CameraMonitorPictures, APictureDecodedScaledForItsBoxMatchesTheWholeDecode) {
    const auto frame = [](const QString& pattern) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", pattern, "-frames:v", "1", "-vf",
                      fitPictureFilter(1280, 720), "-c:v", "mjpeg", "-q:v", "3", "-f", "image2pipe", "pipe:1"});
        EXPECT_TRUE(ffmpeg.waitForFinished(60000));
        return ffmpeg.readAllStandardOutput();
    };
    const QByteArray first = frame(QStringLiteral("testsrc2=size=640x480:rate=30"));
    const QByteArray second = frame(QStringLiteral("testsrc2=size=640x480:rate=30,hflip"));
    ASSERT_EQ(QImage::fromData(first).size(), QSize(1280, 720));
    struct Case {
        const char* name;
        QSize box;
        double minimumDb;
    };
    const double same = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{{"small monitor", {158, 118}, 36},
                                  {"large monitor", {478, 358}, 36},
                                  {"upright monitor", {118, 158}, 36},
                                  {"past half the picture", {641, 300}, same}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QByteArray& bytes : {first, second}) {
            PictureCache cache;
            const QImage shown = cache.picture(bytes, c.box, true);
            // Covering the box, at most 2 % past it.
            ASSERT_TRUE(shown.width() >= c.box.width() && shown.height() >= c.box.height());
            EXPECT_TRUE(shown.width() * 50 <= c.box.width() * 51 || shown.height() * 50 <= c.box.height() * 51);
            const QImage whole =
                QImage::fromData(bytes).scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            EXPECT_GE(psnr(whole, shown), c.minimumDb);
        }
        // One cache through both pictures, back and forth: each one shown is its own.
        PictureCache cache;
        for (const QByteArray& bytes : {first, second, first}) {
            const QImage shown = cache.picture(bytes, c.box, true);
            const QImage alone = PictureCache().picture(bytes, c.box, true);
            EXPECT_EQ(shown, alone);
        }
        const QImage kept = cache.picture(first, c.box, true);
        EXPECT_EQ(cache.picture(QByteArray("\xFF\xD8 not a picture"), c.box, true), kept);
    }
}

// A new camera picture about 30 times a second is the camera monitor's alone: the controller announces no
// change of its record for it (so the screen does not sync all of itself), and the monitor holds every new
// picture, while the rest of the screen (the push-to-talk button under its glow, the status strip) is not
// redrawn.
TEST_F(ScreenFixture, EachNewCameraPictureRepaintsTheMonitorAloneWithoutAChangeOfTheRecord) {
    writePreferences({{"callsign", QVariant("DL1ABC")}, {"videoDevice", QVariant("telvor-test:320x240")}});
    start({1280, 620}, options());
    auto* monitor = findNamed<CameraMonitor>(screen_, "camera-monitor");
    ASSERT_TRUE(waitUntil([&] { return monitor->inputs().cameraFrame.has_value(); }, 20s));
    settle();
    // The periodic checks change the record on their own; without them an idle station changes nothing.
    for (QTimer* timer : {record().tickTimer, record().rxPollTimer, record().timelineTimer, record().latencyScanTimer})
        if (timer) timer->stop();

    StationController& station = screen_->controller();
    CameraFeed& feed = *record().cameraFeed;
    PaintCounter monitorPaints(monitor);
    PaintCounter pttPaints(findNamed<PttButton>(screen_, "ptt-button"));
    PaintCounter stripPaints(findNamed<QWidget>(screen_, "transmit-status"));
    int changes = 0;
    int frames = 0;
    int behind = 0;
    int quiet = 0;  // new pictures shown since the last change of the record
    const QObject listening;
    QObject::connect(&station, &StationController::changed, &listening, [&] {
        ++changes;
        quiet = 0;
    });
    // Connected after the screen: the monitor has had its turn by the time this runs.
    QObject::connect(&station, &StationController::framesChanged, &listening, [&] {
        ++frames;
        if (monitor->inputs().cameraFrame != feed.previewFrame()) ++behind;
        // The repaints a change asked for are done a few pictures after it.
        if (++quiet == 5) monitorPaints.paints = pttPaints.paints = stripPaints.paints = 0;
    });
    // Once start-up's last changes are through, picture after picture arrives with no change between them.
    ASSERT_TRUE(waitUntil([&] { return quiet >= 25; }, 60s)) << changes << " changes in " << frames << " pictures";
    EXPECT_EQ(behind, 0);
    EXPECT_GE(monitorPaints.paints, 1);
    EXPECT_EQ(pttPaints.paints, 0);
    EXPECT_EQ(stripPaints.paints, 0);
    // What the monitor shows is the camera's picture: the test pattern, not the empty box's near black.
    const QImage image = shot("station-camera-monitor-moving");
    EXPECT_GT(QColor(image.pixel(monitor->mapTo(screen_, monitor->rect().center()))).lightness(), 20);
}

TEST_F(ScreenFixture, TheToastShowsTheMessageUntilDismissedAndThePublishersOwnWithoutAClose) {
    start({1280, 620}, options());
    change([](StationRecord& r) { r.message = "Could not open the video file. <b>not bold</b>"; });
    auto* toast = findNamed<MessageToast>(screen_, "message-toast");
    EXPECT_TRUE(toast->isVisibleTo(screen_));
    EXPECT_EQ(findNamed<QLabel>(toast, "message-text")->text(), "Could not open the video file. <b>not bold</b>");
    EXPECT_EQ(findNamed<QLabel>(toast, "message-text")->textFormat(), Qt::PlainText);
    auto* dismiss = findNamed<QToolButton>(toast, "message-dismiss");
    EXPECT_EQ(dismiss->toolTip(), "Dismiss message");
    const QRect toastRect = toast->geometry();
    EXPECT_EQ(toastRect.top(), 54);
    EXPECT_LE(toastRect.width(), 640);
    EXPECT_NEAR(toastRect.center().x(), screen_->viewport()->width() / 2, 1);
    shot("station-toast");
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !record().message.has_value(); }));
    EXPECT_TRUE(waitUntil([&] { return !toast->isVisibleTo(screen_); }));
}

TEST_F(ScreenFixture, TheCameraButtonTurnsTheCameraOffAndOnAgain) {
    writePreferences({{"callsign", QVariant("DL1ABC")}, {"videoDevice", QVariant("telvor-test:320x240")}});
    start({1280, 620}, options());
    EXPECT_TRUE(waitUntil([&] { return record().cameraFeed->previewFrame().has_value(); }, 20s));
    QToolButton* camera = button("camera-toggle");
    EXPECT_EQ(camera->toolTip(), "Disable camera");
    QTest::mouseClick(camera, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !record().cameraOn && !record().cameraFeed->isCapturing(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return button("camera-toggle")->toolTip() == "Enable camera"; }));
    auto* monitor = findNamed<CameraMonitor>(screen_, "camera-monitor");
    EXPECT_EQ(monitor->inputs().placeholder, "DL1ABC");
    EXPECT_FALSE(button("camera-choose")->isEnabled());
    EXPECT_EQ(button("video-button")->toolTip(), "Video playback needs the camera on");
    EXPECT_FALSE(button("video-button")->isEnabled());
    shot("station-camera-off");
    QTest::mouseClick(button("camera-toggle"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().cameraOn && record().cameraFeed->previewFrame().has_value(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return button("camera-toggle")->toolTip() == "Disable camera"; }));
}

TEST_F(ScreenFixture, SlidesAreChosenShownWithTheirBadgeAndStopped) {
    writePreferences({{"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    QTemporaryDir pictures;
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        const QString name = QString("slide%1.png").arg(i);
        QFile f(pictures.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(telvor::testing::solidPng(QColor::fromHsv(i * 100, 200, 220)));
        names << name;
    }
    QFile broken(pictures.filePath("broken.png"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture at all");
    broken.close();

    // One undecodable picture among good ones: no slideshow, and the decode message.
    QTest::mouseClick(button("slides-button"), Qt::LeftButton);
    pickInFileDialog({pictures.filePath(names[0]), pictures.filePath("broken.png")});
    EXPECT_TRUE(
        waitUntil([&] { return record().message == std::optional<std::string>("Could not decode slideshow image."); }));
    EXPECT_TRUE(record().media->slides().empty());

    QTest::mouseClick(button("slides-button"), Qt::LeftButton);
    QStringList paths;
    for (const QString& n : names) paths << pictures.filePath(n);
    pickInFileDialog(paths);
    EXPECT_TRUE(waitUntil([&] { return record().media->slides().size() == 3; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return button("slides-button")->toolTip() == "Stop slideshow"; }));
    auto* badge = findNamed<MonitorBadge>(screen_, "slide-badge");
    EXPECT_TRUE(badge->isVisibleTo(screen_));
    EXPECT_EQ(badge->text(), "▶ 1/3");
    auto* monitor = findNamed<CameraMonitor>(screen_, "camera-monitor");
    EXPECT_TRUE(monitor->showsOverlay());
    const QImage image = shot("station-slides");
    // The slide fills the monitor's middle in its own colour (the first slide is red).
    const QColor middle = image.pixelColor(monitor->mapTo(screen_, monitor->rect().center() + QPoint(0, -10)));
    EXPECT_GT(middle.red(), 150);
    EXPECT_LT(middle.green(), 120);

    QTest::mouseClick(button("slides-button"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().media->slides().empty(); }));
    EXPECT_TRUE(waitUntil([&] { return !badge->isVisibleTo(screen_); }));
}

TEST_F(ScreenFixture, MoreThanTwentySlidesAreRefused) {
    start({1280, 620}, options());
    QTemporaryDir pictures;
    QStringList paths;
    for (int i = 0; i < 21; ++i) {
        QFile f(pictures.filePath(QString("s%1.png").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(telvor::testing::solidPng(Qt::gray, {16, 16}));
        paths << f.fileName();
    }
    QTest::mouseClick(button("slides-button"), Qt::LeftButton);
    pickInFileDialog(paths);
    EXPECT_TRUE(waitUntil(
        [&] { return record().message == std::optional<std::string>("Choose at most 20 slideshow images."); }));
    EXPECT_TRUE(record().media->slides().empty());
}

TEST_F(ScreenFixture, AVideoInsertWaitsOnPttWithItsBadgeAndStopsFromItsButton) {
    writePreferences({{"videoDevice", QVariant("telvor-test:320x240")}});
    start({1280, 620}, options());
    QTemporaryDir videos;
    const QString clip = videos.filePath("net intro.mp4");
    QFile(clip).open(QIODevice::WriteOnly);  // the insert is only chosen here; it plays once on the air
    QTest::mouseClick(button("video-button"), Qt::LeftButton);
    pickInFileDialog({clip});
    EXPECT_TRUE(waitUntil([&] { return record().media->videoPath() == std::optional<QString>(clip); }));
    auto* badge = findNamed<MonitorBadge>(screen_, "insert-badge");
    EXPECT_TRUE(waitUntil([&] { return badge->isVisibleTo(screen_) && badge->text() == "🔁 VIDEO ON PTT"; }));
    EXPECT_EQ(button("video-button")->toolTip(), "Stop video");
    shot("station-video-on-ptt");
    QTest::mouseClick(button("video-button"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !record().media->videoPath().has_value(); }));
    EXPECT_TRUE(waitUntil([&] { return !badge->isVisibleTo(screen_); }));
}

TEST_F(ScreenFixture, TheSpeakerMenuMutesAndTheMicrophoneMenuMutes) {
    start({1280, 620}, options());
    auto* speaker = findNamed<QToolButton>(screen_, "speaker-select");
    QTest::mouseClick(speaker, Qt::LeftButton);
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 10s));
    QAction* mute = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == "Mute speakers") mute = a;
    }
    ASSERT_NE(mute, nullptr);
    menu->setActiveAction(mute);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return record().speakersMuted; }));
    EXPECT_TRUE(waitUntil([&] { return speaker->toolTip() == "Speakers muted"; }));

    auto* microphone = findNamed<QToolButton>(screen_, "microphone-select");
    QTest::mouseClick(microphone, Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 20s));
    for (QAction* a : menu->actions()) {
        if (a->text() == "Mute microphone") mute = a;
    }
    menu->setActiveAction(mute);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return record().micMuted; }));
    EXPECT_TRUE(waitUntil([&] { return microphone->toolTip() == "Microphone muted"; }));
    shot("station-muted");
}

TEST_F(ScreenFixture, ABusyKeyUpDisablesWhatItsRulesSayAndAClickDoesNothing) {
    start({1280, 620}, options());
    change([](StationRecord& r) { r.preparingTx = true; });
    for (const char* name : {"slides-button", "video-button", "window-share-button", "camera-choose"}) {
        EXPECT_FALSE(button(name)->isEnabled()) << name;
        QTest::mouseClick(button(name), Qt::LeftButton);
    }
    EXPECT_FALSE(findNamed<QWidget>(screen_, "microphone-select")->isEnabled());
    EXPECT_FALSE(button("settings-button")->isEnabled());
    EXPECT_TRUE(button("record-button")->isEnabled());
    spinFor(200ms);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    change([](StationRecord& r) { r.preparingTx = false; });
    EXPECT_TRUE(button("slides-button")->isEnabled());
}

TEST_F(ScreenFixture, DvbStatusSlotsShowTheBoardsTimersInTheirColours) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    change([](StationRecord& r) {
        r.boardPairing = SdrPairing(std::string(64, 'a'), "1a2b3c4d", "station");
        r.boardReported = true;
        r.boardReadout.reset();
    });
    auto* board = findNamed<StatusSlot>(screen_, "board-readout");
    ASSERT_TRUE(board->spec().value);
    EXPECT_EQ(board->spec().value->text(), "DVB board unreachable");
    auto* tot = findNamed<StatusSlot>(screen_, "tx-tot");
    EXPECT_EQ(tot->spec().label, "TX time left");
    const QImage image = shot("station-dvb-slots");
    // The board slot's text is orange while the board is unreachable: some pixel of the value line is.
    bool orange = false;
    const QPoint origin = board->mapTo(screen_, QPoint(0, 0));
    for (int x = 10; x < board->width() - 10 && !orange; ++x) {
        for (int y = 22; y < 38 && !orange; ++y) {
            const QColor px = image.pixelColor(origin + QPoint(x, y));
            orange = px.red() > 180 && px.green() > 100 && px.green() < 190 && px.blue() < 110;
        }
    }
    EXPECT_TRUE(orange);
}

// Side by side in a low window the six slots of DVB mode show their labels and readings whole, and the
// footer keeps the connection row.
TEST_F(ScreenFixture, SideBySideSlotsShowTheirReadingsWholeWithTheConnectionRowBelow) {
    struct Board {
        const char* name;
        bool notPaired;
        std::optional<SdrBoardReadout> readout;
    };
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    // From portrait, which has no connection row, to side by side.
    start({400, 700}, options());
    screen_->resize(1024, 600);
    settle();
    ASSERT_EQ(screen_->mode(), StationLayoutMode::sideBySide);
    for (const Board& b :
         {Board{"reachable", false, SdrBoardReadout{false, true, false}}, Board{"not-paired", true, std::nullopt}}) {
        change([&](StationRecord& r) {
            r.boardNotPaired = b.notPaired;
            r.boardPairing = SdrPairing(std::string(64, 'a'), "1a2b3c4d", "station");
            r.boardReported = true;
            r.boardReadout = b.readout;
        });
        settle();
        for (const QString key :
             {"receive-status", "mer-readout", "board-readout", "transmit-status", "tx-latency", "tx-tot"}) {
            StatusSlot* slot = shownSlot(key);
            ASSERT_NE(slot, nullptr) << key.toStdString();
            expectReachable(slot);
            const QString value = slot->spec().value ? slot->spec().value->text() : QString("—");
            EXPECT_GE(slot->width(), slot->wholeWidth())
                << b.name << ": " << slot->spec().label.toStdString() << " " << value.toStdString();
        }
        expectReachable("connection-status");
        expectReachable("ptt-slot");
        shot(QString("station-dvb-1024x600-board-%1").arg(b.name));
    }
}

// A low, wide window: the side panel takes the room beside the picture in two columns before it scales, so its
// type stays at its size, every slot reads whole, every control is within reach, and the picture keeps two thirds
// of the width its height allows or more.
TEST_F(ScreenFixture, ALowWideWindowUsesItsWidthBeforeScalingTheSidePanel) {
    struct Case {
        const char* name;
        bool dvb;
        QSize size;
    };
    for (const Case& c : {Case{"dvb-1280x400", true, {1280, 400}}, Case{"repeater-1280x400", false, {1280, 400}},
                          Case{"dvb-1100x450", true, {1100, 450}}}) {
        SCOPED_TRACE(c.name);
        writePreferences({{"dvbtMode", QVariant(c.dvb)}, {"callsign", QVariant("DL1ABC")}});
        start(c.size, options());
        change([](StationRecord& r) {
            r.boardPairing = SdrPairing(std::string(64, 'a'), "1a2b3c4d", "station");
            r.boardReported = true;
            r.boardReadout = SdrBoardReadout{false, true, false};
        });
        settle();
        shot(QString("station-low-wide-%1").arg(c.name));
        ASSERT_EQ(screen_->mode(), StationLayoutMode::sideBySide);
        EXPECT_GE(screen_->sidePanelScale(), 0.9);
        const QStringList slots = c.dvb ? QStringList{"receive-status",  "mer-readout", "board-readout",
                                                      "transmit-status", "tx-latency",  "tx-tot"}
                                        : QStringList{"transmit-status"};
        for (const QString& key : slots) {
            StatusSlot* slot = shownSlot(key);
            ASSERT_NE(slot, nullptr) << key.toStdString();
            expectReachable(slot);
            EXPECT_GE(slot->width(), slot->wholeWidth()) << key.toStdString();
        }
        for (const char* name : {"ptt-slot", "settings-button", "camera-toggle", "connection-status"})
            expectReachable(QString(name));
        const auto* viewport = findNamed<QWidget>(screen_, "media-viewport");
        EXPECT_GE(3 * viewport->width(), 2 * (viewport->height() * 16 / 9));
        const SharedResult<> shutdown = screen_->controller().beginShutdown();
        ASSERT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
        delete screen_;
        screen_ = nullptr;
    }
}

// The board's and the operator's texts reach tooltips as plain text: a board or text of "<img src=...>" draws
// no picture over the controls.
TEST_F(ScreenFixture, TooltipsShowOutsideTextAsPlainText) {
    writePreferences({{"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    change([](StationRecord& r) { r.shownVideoText = kMarkupText.toStdString(); });
    EXPECT_EQ(shownAsText(button("video-text-button")->toolTip()), "Text on video: " + kMarkupText);

    StatusSlot slot;
    StatusSlotSpec spec;
    spec.key = QStringLiteral("board-readout");
    spec.tooltip = kMarkupText + "\nSNR 20 dB";
    slot.set(spec);
    EXPECT_EQ(shownAsText(slot.toolTip()), kMarkupText + "\nSNR 20 dB");
}

TEST_F(ScreenFixture, TheLastTransmissionSitsTopRightUntilClosedAndANewerOneReplacesIt) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    DvbTxSession first;
    first.valid = true;
    first.durationS = 42;
    first.unkeyReason = "stop";
    first.freqMhz = 435.25;
    change([&](StationRecord& r) { r.txSummary = first; });
    LastTransmissionPanel* panel = screen_->lastTransmissionPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->session(), first);
    const QRect at(panel->mapTo(screen_, QPoint(0, 0)), panel->size());
    EXPECT_EQ(at.top(), 16);
    EXPECT_EQ(at.right() + 1, screen_->width() - 16);
    shot("station-last-transmission");

    // A newer record gets a panel of its own; the old panel's close then clears nothing.
    DvbTxSession second = first;
    second.durationS = 7;
    QPointer<LastTransmissionPanel> old(panel);
    change([&](StationRecord& r) { r.txSummary = second; });
    EXPECT_TRUE(old.isNull());
    panel = screen_->lastTransmissionPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->session(), second);

    QTest::mouseClick(findNamed<QToolButton>(panel, "last-transmission-close"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(record().txSummary.has_value());
    EXPECT_EQ(screen_->lastTransmissionPanel(), nullptr);
}

TEST_F(ScreenFixture, TheChannelButtonsShowInDvbModeWithABoardAndMarkTheTransmitChannel) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    change([](StationRecord& r) {
        const QUrl base(QStringLiteral("http://127.0.0.9:8087"));
        r.dvbDevice = DvbDevice("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "Board", "127.0.0.9", "PlutoSDR", true, true,
                                base.resolved(QUrl("/rx/api/status")), base.resolved(QUrl("/rx/stream.ts")),
                                base.resolved(QUrl("/api/tx/status")), base.resolved(QUrl("/api/tx/")),
                                QUrl("rtmp://127.0.0.9:1935/live"));
    });
    expectReachable("channel-slot");
    EXPECT_NO_THROW(findNamed<DvbChannelSelector>(screen_, "dvb-channel-selector"));
    shot("station-channel-buttons");
    change([](StationRecord& r) { r.settings.dvbtMode = false; });
    EXPECT_FALSE(findNamed<QWidget>(screen_, "channel-slot")->isVisibleTo(screen_));
}

// The channel buttons show when the board is read and go when a later read finds none, and the board's first
// readout may widen a side panel; the operator may already be reaching for the push-to-talk circle then. At
// every size of each arrangement the circle and every control of the row stay where they were.
TEST_F(ScreenFixture, ThePushToTalkAndTheControlRowStayInPlaceWhenTheBoardIsReadLostAndReadAgain) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    const QUrl base(QStringLiteral("http://127.0.0.9:8087"));
    const DvbDevice board("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "Board", "127.0.0.9", "PlutoSDR", true, true,
                          base.resolved(QUrl("/rx/api/status")), base.resolved(QUrl("/rx/stream.ts")),
                          base.resolved(QUrl("/api/tx/status")), base.resolved(QUrl("/api/tx/")),
                          QUrl("rtmp://127.0.0.9:1935/live"));
    const std::vector<QString> row{"speaker-select", "camera-toggle",     "camera-choose",       "microphone-select",
                                   "slides-button",  "video-button",      "window-share-button", "record-button",
                                   "capture-button", "video-text-button", "task-manager-button", "settings-button",
                                   "ptt-slot"};
    // Where each control of the row is in the window, and the circle's edge.
    const auto places = [&] {
        std::map<QString, QRect> at;
        for (const QString& name : row) {
            auto* w = findNamed<QWidget>(screen_, name);
            if (w->isVisibleTo(screen_)) at[name] = QRect(w->mapTo(screen_, QPoint(0, 0)), w->size());
        }
        return at;
    };
    const auto describe = [](const std::map<QString, QRect>& at) {
        std::string text;
        for (const auto& [name, r] : at) {
            text += name.toStdString() + " " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
                    std::to_string(r.width()) + "x" + std::to_string(r.height()) + "; ";
        }
        return text;
    };
    struct Size {
        const char* name;
        QSize size;
    };
    // The sizes of the arrangements' tests above and of the station's own window's.
    for (const Size& s : {Size{"side-by-side-1280x600", {1280, 600}}, Size{"side-by-side-1180x619", {1180, 619}},
                          Size{"side-by-side-1024x600", {1024, 600}}, Size{"side-by-side-599x500", {599, 500}},
                          Size{"side-by-side-1280x400", {1280, 400}}, Size{"stacked-1280x620", {1280, 620}},
                          Size{"stacked-1180x620", {1180, 620}}, Size{"stacked-600x900", {600, 900}},
                          Size{"stacked-600x760", {600, 760}}, Size{"stacked-1600x900", {1600, 900}},
                          Size{"portrait-599x800", {599, 800}}, Size{"portrait-599x760", {599, 760}},
                          Size{"portrait-420x700", {420, 700}}, Size{"portrait-400x700", {400, 700}},
                          Size{"portrait-330x760", {330, 760}}}) {
        SCOPED_TRACE(s.name);
        screen_->resize(s.size);
        change([](StationRecord& r) { r.dvbDevice.reset(); });
        settle();
        ASSERT_FALSE(findNamed<QWidget>(screen_, "channel-slot")->isVisibleTo(screen_));
        const auto before = places();
        ASSERT_EQ(before.size(), row.size()) << describe(before);
        const double scale = screen_->sidePanelScale();
        shot(QString("station-board-unread-%1").arg(s.name));

        change([&](StationRecord& r) { r.dvbDevice = board; });
        settle();
        expectReachable("channel-slot");
        EXPECT_EQ(describe(places()), describe(before)) << "with the board";
        EXPECT_EQ(screen_->sidePanelScale(), scale);
        // Its first readout: the Board slot's reading is the longest, and a side panel grows for it.
        change([](StationRecord& r) {
            r.boardPairing = SdrPairing(std::string(64, 'e'), "5e5e5e5e", "screen");
            r.boardReported = true;
            r.boardReadout = SdrBoardReadout{false, true, false};
        });
        settle();
        EXPECT_EQ(describe(places()), describe(before)) << "with the board's readout";
        EXPECT_EQ(screen_->sidePanelScale(), scale);
        shot(QString("station-board-read-%1").arg(s.name));

        // A later read finds no board, and the one after finds it again.
        change([](StationRecord& r) {
            r.dvbDevice.reset();
            r.boardPairing.reset();
            r.boardReported = false;
            r.boardReadout.reset();
        });
        settle();
        EXPECT_FALSE(findNamed<QWidget>(screen_, "channel-slot")->isVisibleTo(screen_));
        EXPECT_EQ(describe(places()), describe(before)) << "the board lost";
        change([&](StationRecord& r) { r.dvbDevice = board; });
        settle();
        EXPECT_EQ(describe(places()), describe(before)) << "the board found again";
    }
}

TEST_F(ScreenFixture, AReceivedMessageLeavesThePushToTalkWithinReach) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    start({1280, 620}, options());
    // A station hears its own message: its dialog must not block the window the transmission is ended from.
    screen_->controller().receivedBroadcastMessage(BroadcastMessage("cq cq de DL1ABC"));
    ReceivedMessageDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<ReceivedMessageDialog*>(top); d && d->isVisible()) dialog = d;
            }
            return dialog != nullptr;
        },
        10s));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
    // Within the picture, not over the transmit controls.
    settle();
    const QWidget* area = screen_->viewport();
    const QRect video(area->mapToGlobal(QPoint(0, 0)), area->size());
    const QWidget* ptt = findNamed<QWidget>(screen_, "ptt-slot");
    const QRect control(ptt->mapToGlobal(QPoint(0, 0)), ptt->size());
    const QRect placed = dialog->frameGeometry();
    EXPECT_TRUE(video.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                        << placed.height() << " outside " << video.x() << "," << video.y() << " "
                                        << video.width() << "x" << video.height();
    EXPECT_FALSE(placed.intersects(control));
    dialog->grab().save(artefactPath("station-received-message-dialog.png"));
    dialog->close();
    settle();
}

}  // namespace

// The pickers' answers reach the controller: the window the operator clicked in the window picker becomes the
// shared insert, and the camera tapped in the camera picker becomes the camera. (Both dialogs go away with
// their close; their answer must be read before that.)
TEST_F(ScreenFixture, AWindowClickedInThePickerIsShared) {
    writePreferences({{"videoDevice", QVariant("telvor-test:320x240")}});
    const CaptureWindow notes{4242, "Net log", "notes"};
    StationControllerOptions o = options();
    o.windowFunctions = [notes] {
        WindowPickerDialog::Functions f;
        f.listWindows = [notes]() -> QCoro::Task<std::vector<CaptureWindow>> {
            co_return std::vector<CaptureWindow>{notes};
        };
        f.thumbnails = [](std::vector<CaptureWindow>) -> QCoro::Task<std::map<qint64, WindowThumbnail>> {
            co_return std::map<qint64, WindowThumbnail>{};
        };
        f.prepareCapture = [](qint64) -> QCoro::Task<> { co_return; };
        f.minimized = [](qint64) { return false; };
        return f;
    };
    // No preview: the window exists only in this listing.
    o.windowPreview.program = "/bin/false";
    start({1280, 620}, o);
    EXPECT_TRUE(waitUntil([&] { return button("window-share-button")->isEnabled(); }, 20s));
    QTest::mouseClick(button("window-share-button"), Qt::LeftButton);
    auto* picker = waitForModal<WindowPickerDialog>();
    ASSERT_NE(picker, nullptr);
    QWidget* cell = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        const auto cells = picker->findChildren<QWidget*>("windowCell");
        cell = cells.size() == 1 ? cells.front() : nullptr;
        return cell && cell->isVisible();
    }));
    QTest::mouseClick(cell, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().media && record().media->videoPath() == notes.path(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return button("window-share-button")->toolTip() == "Stop sharing the window"; }));
}

// A pick by click that fails is an error of window sharing in the application log, and the operator is told
// that no window was chosen.
TEST_F(ScreenFixture, AFailedPickByClickIsLoggedAsAnErrorOfSharing) {
    AppLogOptions logOptions;
    logOptions.folder = dir_.filePath("log");
    AppLogFile log(logOptions);
    const ScopedAppLog scopedLog(log);
    StationControllerOptions o = options();
    o.windowFunctions = [] {
        WindowPickerDialog::Functions f;
        f.listWindows = []() -> QCoro::Task<std::vector<CaptureWindow>> { co_return std::vector<CaptureWindow>{}; };
        f.thumbnails = [](std::vector<CaptureWindow>) -> QCoro::Task<std::map<qint64, WindowThumbnail>> {
            co_return std::map<qint64, WindowThumbnail>{};
        };
        f.prepareCapture = [](qint64) -> QCoro::Task<> { co_return; };
        f.minimized = [](qint64) { return false; };
        return f;
    };
    o.pickWindowByClick = []() -> QCoro::Task<std::optional<CaptureWindow>> {
        throw StateError("The pointer is grabbed by another program.");
        co_return std::nullopt;
    };
    start({1280, 620}, o);
    EXPECT_TRUE(waitUntil([&] { return button("window-share-button")->isEnabled(); }, 20s));
    QTest::mouseClick(button("window-share-button"), Qt::LeftButton);
    auto* picker = waitForModal<WindowPickerDialog>();
    ASSERT_NE(picker, nullptr);
    QTest::mouseClick(findNamed<QAbstractButton>(picker, "clickToShare"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().message == "No window was chosen to share."; }, 10s))
        << record().message.value_or("");
    int errors = 0;
    for (const std::string& line : log.pendingLines()) {
        if (line.find("[share] ERROR ") != std::string::npos &&
            line.find("The pointer is grabbed by another program.") != std::string::npos)
            ++errors;
    }
    EXPECT_EQ(errors, 1);
}

TEST_F(ScreenFixture, ACameraTappedInThePickerBecomesTheCamera) {
    writePreferences({{"videoDevice", QVariant("telvor-test:320x240")}});
    StationControllerOptions o = options();
    o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
        co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"},
                                             {"telvor-test:640x480", "Test pattern 640x480"}};
    };
    start({1280, 620}, o);
    EXPECT_TRUE(waitUntil([&] { return button("camera-choose")->isEnabled(); }, 20s));
    QTest::mouseClick(button("camera-choose"), Qt::LeftButton);
    auto* picker = waitForModal<CameraPickerDialog>();
    ASSERT_NE(picker, nullptr);
    QWidget* tile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tile = picker->tile("telvor-test:640x480")) && tile->isVisible(); }, 10s));
    QTest::mouseClick(tile, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return record().settings.videoDevice == "telvor-test:640x480"; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return !record().cameraSwitching && record().cameraFeed->isCapturing(); }, 30s));
}

TEST_F(ScreenFixture, AReceivedPictureIsSavedWhereTheSaveDialogWasTold) {
    start({1280, 620}, options());
    QTemporaryDir folder;
    spawn(screen_->controller().saveReceivedPicture(telvor::testing::solidPng(Qt::darkCyan, {32, 32})),
          "save received picture");
    pickInFileDialog({folder.filePath("qsl card")});
    const QString written = folder.filePath("qsl card.png");
    EXPECT_TRUE(waitUntil([&] {
        return record().message == std::optional<std::string>("Picture saved to " + written.toStdString() + ".");
    }));
    EXPECT_TRUE(QImage(written).pixelColor(16, 16) == QColor(Qt::darkCyan));
}

namespace {

// A narrow board slot cuts the board's name, never the on-air word after it; without a kept run the line is cut
// at its end as before.
TEST(StatusSlotRuns, ANarrowSlotCutsTheNameBeforeTheOnAirWord) {
    QFont font("DejaVu Sans");
    font.setPointSize(9);
    const auto fontOf = [&](bool) { return font; };
    const std::vector<TextRun> board{{"DVB board reachable", QColor(Qt::white), false, false},
                                     {" · ON AIR", QColor(Qt::white), false, true},
                                     {" · RX locked", QColor(Qt::white), false, false}};
    const int onAir = QFontMetrics(font).horizontalAdvance(" · ON AIR");
    const std::vector<QString> narrow = fitRuns(board, onAir + 60, fontOf);
    EXPECT_TRUE(narrow[0].endsWith(QStringLiteral("…"))) << narrow[0].toStdString();
    EXPECT_EQ(narrow[1], " · ON AIR");
    EXPECT_EQ(narrow[2], "");
    const std::vector<QString> wide = fitRuns(board, 1000, fontOf);
    EXPECT_EQ(wide, (std::vector<QString>{"DVB board reachable", " · ON AIR", " · RX locked"}));
    std::vector<TextRun> plain = board;
    for (TextRun& run : plain) run.keep = false;
    const std::vector<QString> cut = fitRuns(plain, onAir + 60, fontOf);
    EXPECT_TRUE(cut[0].endsWith(QStringLiteral("…")));
    EXPECT_EQ(cut[1], "");
}

// RX1 and RX2 over a bright picture: the switch brings its own dark card under the buttons.
TEST(RxPortSwitchLook, ReadsOnABrightPicture) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    QWidget picture;
    picture.setAutoFillBackground(true);
    QPalette bright = picture.palette();
    bright.setColor(QPalette::Window, Qt::white);
    picture.setPalette(bright);
    picture.resize(300, 120);
    auto* ports = new RxPortSwitch(&picture);
    ports->set({{1, true, true, "RX1"}, {2, false, false, "RX2"}});
    ports->move(20, 20);
    ports->adjustSize();
    ports->show();
    picture.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picture));
    const QImage shot = picture.grab().toImage();
    shot.save(artefactPath("rx-port-switch-on-white.png"));
    // Between the two buttons and along the switch's edge: the card, not the white picture.
    const QRect box = ports->geometry();
    EXPECT_LT(shot.pixelColor(box.left() + 1, box.center().y()).lightness(), 80);
    EXPECT_LT(shot.pixelColor(box.center().x(), box.top() + 1).lightness(), 80);
}

}  // namespace

namespace {

// The smallest windows: asked for 250 x 300 in DVB mode the window keeps the size at which the portrait column
// fits (the channel buttons are its widest row), so nothing is cut at the right edge; the callsign is cut with an
// ellipsis where it lacks room and shown whole again where it has it; the window does not shrink below that size.
TEST_F(ScreenFixture, ATinyWindowCutsTheCallsignWithAnEllipsisAndCutsNothingAtTheRightEdge) {
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABCDEFG/P")}});
    start({250, 300}, options());
    settle();
    shot("station-tiny-250x300");
    EXPECT_EQ(screen_->mode(), StationLayoutMode::portrait);
    EXPECT_LE(screen_->width(), 300);
    EXPECT_EQ(screen_->height(), 300);
    auto* callsign = findNamed<QLabel>(screen_, "station-callsign");
    const QString shown = callsign->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("DL1")) && shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_LE(callsign->fontMetrics().horizontalAdvance(shown), callsign->width()) << shown.toStdString();
    // Every part of the column, the channel buttons' kept room too, within the part of the window not under the
    // scroll bar.
    auto* scroll = findNamed<QScrollArea>(screen_, "station-scroll");
    auto* content = findNamed<QWidget>(screen_, "station-content");
    const int right = scroll->width() - scroll->verticalScrollBar()->sizeHint().width();
    for (const char* name :
         {"station-header", "station-callsign", "media-viewport", "channel-slot", "settings-button"}) {
        const auto* part = findNamed<QWidget>(content, name);
        const QRect inContent(part->mapTo(content, QPoint(0, 0)), part->size());
        EXPECT_LE(inContent.right(), right) << name << " ends at " << inContent.right() << " of " << right;
    }
    // Smaller is refused.
    const QSize smallest = screen_->size();
    screen_->resize(200, 200);
    settle();
    EXPECT_EQ(screen_->size(), smallest);

    // Wider, the same callsign is shown whole again: it is cut anew for its own width.
    screen_->resize(420, 700);
    settle();
    EXPECT_EQ(callsign->text(), "DL1ABCDEFG/P");
}

// With reception off the picture says so: in narrow video areas (side by side in a small window, portrait) the
// text wraps within the area, and none of it runs past the area's edges.
TEST_F(ScreenFixture, TheLocalCameraTextStaysWithinNarrowVideoAreas) {
    struct Case {
        const char* name;
        QSize window;
    };
    const Case cases[] = {{"side-by-side-480x400", {480, 400}},
                          {"side-by-side-520x400", {520, 400}},
                          {"portrait-280x700", {280, 700}},
                          {"portrait-424x760", {424, 760}}};
    start(cases[0].window, options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen_->resize(c.window);
        settle();
        shot(QStringLiteral("station-no-receive-") + c.name);
        auto* text = findNamed<QLabel>(screen_, "no-receive-text");
        auto* viewport = findNamed<QWidget>(screen_, "media-viewport");
        ASSERT_TRUE(text->isVisibleTo(screen_));
        EXPECT_LE(viewport->width(), 400);
        const QImage picture = viewport->grab().toImage();
        const QRect area(text->mapTo(viewport, QPoint(0, 0)), text->size());
        // The text's ink: light grey on black, in the band of lines around the middle of the picture.
        const int lineHeight = text->fontMetrics().height();
        const int top = std::max(0, area.center().y() - 2 * lineHeight);
        const int bottom = std::min(picture.height() - 1, area.center().y() + 2 * lineHeight);
        int left = picture.width();
        int right = -1;
        for (int y = top; y <= bottom; ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QColor p = picture.pixelColor(x, y);
                if (p.red() > 110 && p.green() > 110 && p.blue() > 110 && std::abs(p.red() - p.blue()) < 40) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        ASSERT_GE(right, 0) << "no text drawn";
        EXPECT_GE(left, 6) << "the text runs past the left edge of a " << viewport->width() << " px area";
        EXPECT_LE(right, picture.width() - 7)
            << "the text runs past the right edge of a " << viewport->width() << " px area";
    }
}

// In a short picture the camera picture in a lower corner is made smaller to stay below the badge row, RX1 and
// RX2 included.
TEST(MediaViewportPip, ACameraPictureInALowerCornerStaysBelowTheReceiveBadgeAndTheRxSwitch) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    MediaViewport viewport;
    viewport.setBadge(QStringLiteral("REPEATER DOWNLINK"), QColor(0x1e, 0x88, 0xe5));
    viewport.setRxPorts(std::vector<RxPortOption>{{1, true, true, "RX1"}, {2, false, true, "RX2"}});
    for (const PipCorner corner : {PipCorner::bottomRight, PipCorner::bottomLeft}) {
        viewport.setPipRules(true, true, false, corner);
        viewport.resize(226, 127);
        viewport.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewport));
        viewport.relayout(false);
        ASSERT_TRUE(waitUntil([&] { return viewport.monitor()->geometry() == viewport.pipTarget(); }, 5s));
        viewport.grab().save(
            artefactPath(corner == PipCorner::bottomRight ? "pip-short-right.png" : "pip-short-left.png"));
        const QRect pip = viewport.monitor()->geometry();
        EXPECT_FALSE(pip.isEmpty());
        for (const QWidget* part : {static_cast<const QWidget*>(viewport.receiveBadge()),
                                    static_cast<const QWidget*>(viewport.rxPortSwitch())}) {
            ASSERT_TRUE(part->isVisible());
            const QRect rect(part->mapTo(&viewport, QPoint(0, 0)), part->size());
            EXPECT_FALSE(pip.intersects(rect))
                << part->objectName().toStdString() << " " << rect.x() << "," << rect.y() << " " << rect.width() << "x"
                << rect.height() << " pip " << pip.x() << "," << pip.y() << " " << pip.width() << "x" << pip.height();
        }
    }
}

}  // namespace
