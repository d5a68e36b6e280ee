// The real receive player drawing into a window under the test display: the fake board's receiver hears a live
// transmission of real FFmpeg with the latency stamp and a picture message in it; the scan reads the stamp from
// the screen's picture, the message opens its dialog, its picture is saved, and a signal capture is a PNG of
// the received picture.
#include "receive_fixtures.h"

#include "dvb/broadcast_data_relay.h"
#include "media/latency_stamp.h"
#include "player/video_view.h"
#include "station/media_viewport.h"
#include "station/received_message_dialog.h"
#include "station/station_screen.h"
#include "station_probe.h"
#include "support/fixtures.h"
#include "support/private_display.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

QByteArray jpegCard() {
    QImage card(320, 180, QImage::Format_RGB32);
    card.fill(QColor(30, 90, 160));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "JPEG", 85);
    return bytes;
}

TEST_F(ReceiveFixture, TheRealPlayerShowsTheBoardStreamMeasuresItAndOpensItsMessage) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    ASSERT_TRUE(startBoard());
    useBoard({{"latencyTools", QVariant(true)}});

    QWidget window;
    window.setWindowTitle("Receive test");
    window.resize(640, 360);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);

    QString savedTo = dir_.filePath("card");
    auto o = options();
    o.makePlayer = [](const MediaPlayerOptions& options) {
        MediaPlayerOptions real = options;
        real.mpvOptions.insert(real.mpvOptions.begin(), {"ao", "null"});
        return std::make_unique<MediaPlayer>(real);
    };
    o.showBroadcastMessage = {};  // the station's own dialog
    o.dialogParent = [&window]() -> QWidget* { return &window; };
    o.saveFileName = [&](QWidget*, QString, QString) -> QCoro::Task<std::optional<QString>> {
        const QString chosen = savedTo;  // a copy: co_return may move from what it is given
        co_return chosen;
    };
    auto station = std::make_unique<StationController>(std::move(o));
    const StationRecord& r = station->record();
    auto* view = new VideoView(*r.receivePlayer, &window);
    layout->addWidget(view);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    station->initState();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));

    const QByteArray card = jpegCard();
    BroadcastDataRelay relay([](const DvbUdpRelayException&) {}, true);
    relay.mux().setMessage(BroadcastMessage("QSL card attached. 73!", card));
    runTask(relay.start(board_.udpUrl()));
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(relay.encoderOutput(), 120));
    relay.encoderStarted(ffmpeg.process.processId());

    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 1.0; }, 40s))
        << r.message.value_or("");
    EXPECT_TRUE(view->isRendering());
    EXPECT_TRUE(waitUntil([&] { return r.rxLatencyMs.has_value(); }, 30s));

    // The message's dialog over the station's window.
    ReceivedMessageDialog* dialog = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = window.findChild<ReceivedMessageDialog*>()) && dialog->isVisible(); }, 40s));
    spinFor(500ms);
    window.grab().save(artefactPath("receive-board-stream.png"));
    dialog->grab().save(artefactPath("receive-message-dialog.png"));
    const QImage frame = view->frame();
    frame.save(artefactPath("receive-video-frame.png"));
    EXPECT_GT(frame.width(), 0);

    auto* save = dialog->findChild<QPushButton*>(QStringLiteral("save-picture"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(savedTo + ".jpg"); })) << r.message.value_or("(no message)");
    QFile saved(savedTo + ".jpg");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), card);
    EXPECT_EQ(r.message, "Picture saved to " + (savedTo + ".jpg").toStdString() + ".");
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("close-message")), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !r.showingMessages; }));

    // The capture is the received picture, stamp and all.
    station->captureSignal();
    ASSERT_TRUE(waitUntil([&] { return r.message && r.message->starts_with("Screen capture saved to "); }, 20s))
        << r.message.value_or("");
    const QStringList captures = QDir(pictures()).entryList({"TELVOR *.png"});
    ASSERT_EQ(captures.size(), 1);
    QImage capture(QDir(pictures()).filePath(captures.front()));
    ASSERT_EQ(capture.size(), QSize(640, 360));
    capture = capture.convertToFormat(QImage::Format_RGB32);
    const auto* bits = capture.constBits();
    EXPECT_TRUE(readLatencyStamp(std::span(bits, std::size_t(capture.sizeInBytes())), 640, 360).has_value());

    const SharedResult<> shutdown = station->beginShutdown();
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
    delete view;
    station.reset();
}

// The station's screen as the display shows it while the board's stream plays: the received picture, and over
// it the receive badge, the latency pill and the message toast, each drawn where its widget stands.
TEST_F(ReceiveFixture, TheDisplayShowsTheBadgeThePillAndTheToastOverThePlayingPicture) {
    // What the display shows, with no window of a test beside it over this one.
    RUN_ON_PRIVATE_DISPLAY();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    ASSERT_TRUE(startBoard());
    useBoard({{"latencyTools", QVariant(true)}});
    auto o = options();
    o.makePlayer = [](const MediaPlayerOptions& options) {
        MediaPlayerOptions real = options;
        real.mpvOptions.insert(real.mpvOptions.begin(), {"ao", "null"});
        return std::make_unique<MediaPlayer>(real);
    };
    auto screen = std::make_unique<StationScreen>(std::move(o));
    screen->resize(1280, 720);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    StationController& station = screen->controller();
    const StationRecord& r = station.record();
    station.initState();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));

    BroadcastDataRelay relay([](const DvbUdpRelayException&) {}, true);
    runTask(relay.start(board_.udpUrl()));
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(relay.encoderOutput(), 120));
    relay.encoderStarted(ffmpeg.process.processId());

    MediaViewport* viewport = screen->viewport();
    LatencyPill* pill = viewport->latencyPill();
    ASSERT_TRUE(waitUntil([&] { return pill->isVisibleTo(screen.get()) && !pill->text().isEmpty(); }, 40s))
        << r.message.value_or("");
    // A capture's message is the toast over the picture.
    station.captureSignal();
    MessageToast* toast = viewport->toast();
    ASSERT_TRUE(waitUntil([&] { return toast->isVisibleTo(screen.get()) && toast->shown(); }, 20s));
    const double from = r.receivePlayer->position().value_or(0);
    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > from + 0.5; }, 20s));

    const QImage shown = screen->screen()->grabWindow(screen->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    shown.save(artefactPath("receive-screen-over-the-picture.png"));
    const auto in = [&](QWidget* w) { return QRect(w->mapTo(screen.get(), QPoint(0, 0)), w->size()); };
    const auto near = [](QRgb pixel, QColor want, int within) {
        return std::abs(qRed(pixel) - want.red()) <= within && std::abs(qGreen(pixel) - want.green()) <= within &&
               std::abs(qBlue(pixel) - want.blue()) <= within;
    };
    const auto count = [&](QRect area, auto&& matches) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += matches(shown.pixel(x, y)) ? 1 : 0;
        return n;
    };
    // The picture: coloured where no layer covers it.
    const QRect video = in(screen->videoView());
    const QRect middle(video.center() - QPoint(40, 40), QSize(80, 80));
    EXPECT_GT(count(middle, [](QRgb p) { return qRed(p) > 40 || qGreen(p) > 40 || qBlue(p) > 40; }), 1000);
    // The pill: its cyan reading on its dark fill.
    const QRect pillArea = in(pill);
    EXPECT_GT(count(pillArea, [&](QRgb p) { return near(p, latencyCyan, 40); }), 50);
    EXPECT_GT(count(pillArea.adjusted(pillArea.height() / 2, 2, -pillArea.height() / 2, -2),
                    [&](QRgb p) { return near(p, QColor(0x16, 0x23, 0x2F), 36); }),
              pillArea.width() * pillArea.height() / 4);
    // The toast: its card, nearly opaque, over the picture.
    const QRect toastArea = in(toast).adjusted(12, 12, -12, -12);
    EXPECT_GT(count(toastArea, [&](QRgb p) { return near(p, QColor(0x16, 0x23, 0x2F), 20); }),
              toastArea.width() * toastArea.height() / 3);
    // The receive badge, as Qt paints it.
    StationBadge* badge = viewport->receiveBadge();
    ASSERT_TRUE(badge->isVisibleTo(screen.get()));
    const QRect badgeArea = in(badge);
    const QImage painted = screen->grab(badgeArea).toImage().convertToFormat(QImage::Format_RGB32);
    int same = 0;
    for (int y = 0; y < badgeArea.height(); ++y)
        for (int x = 0; x < badgeArea.width(); ++x)
            same += near(painted.pixel(x, y), shown.pixel(badgeArea.x() + x, badgeArea.y() + y), 24) ? 1 : 0;
    EXPECT_GT(same, badgeArea.width() * badgeArea.height() * 9 / 10);

    const SharedResult<> shutdown = station.beginShutdown();
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
}

// The first received picture must not make the window anew: the windowing system would take the pointer grab
// and the focus of a held push-to-talk with the old window, and the transmission would end just as the
// operator's own picture comes back from the board.
TEST_F(ReceiveFixture, TheFirstPictureKeepsTheStationsWindow) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    writePreferences({{"dvbtMode", QVariant(true)}, {"callsign", QVariant("DL1ABC")}});
    auto o = options();
    o.makePlayer = [](const MediaPlayerOptions& options) {
        MediaPlayerOptions real = options;
        real.mpvOptions.insert(real.mpvOptions.begin(), {"ao", "null"});
        return std::make_unique<MediaPlayer>(real);
    };
    auto screen = std::make_unique<StationScreen>(std::move(o));
    screen->resize(1280, 620);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    screen->controller().initState();
    ASSERT_TRUE(waitUntil([&] { return screen->controller().record().loaded; }, 30s));
    const WId before = screen->winId();
    int recreated = 0;
    QObject::connect(screen->windowHandle(), &QObject::destroyed, [&] { ++recreated; });

    screen->controller().setState([&] {
        StationControllerProbe::record(screen->controller()).receiveUri = QUrl("http://127.0.0.1:9/rx/stream.ts");
    });
    ASSERT_TRUE(waitUntil([&] { return screen->videoView() && screen->videoView()->isVisible(); }, 10s));
    spinFor(300ms);
    EXPECT_EQ(recreated, 0);
    EXPECT_EQ(screen->winId(), before);
    const SharedResult<> shutdown = screen->controller().beginShutdown();
    waitUntil([&] { return shutdown.isDone(); }, 30s);
}

}  // namespace
