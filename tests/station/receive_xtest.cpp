// The real receive player drawing into a window under the test display: the fake board's receiver hears a live
// transmission of real FFmpeg with the latency stamp and a picture message in it; the scan reads the stamp from
// the screen's picture, the message opens its dialog, its picture is saved, and a signal capture is a PNG of
// the received picture.
#include "receive_fixtures.h"

#include "dvb/broadcast_data_relay.h"
#include "media/latency_stamp.h"
#include "player/video_view.h"
#include "station/received_message_dialog.h"
#include "station/station_screen.h"
#include "station_probe.h"
#include "support/fixtures.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QPushButton>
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
    const QUrl input = runTask(relay.start(board_.udpUrl()));
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(input, 120));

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
