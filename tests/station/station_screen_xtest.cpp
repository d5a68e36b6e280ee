// The station screen in the real station process on a display of the test's own: the window resized by the
// window manager across each arrangement's boundary (599/600 wide, 619/620 high, portrait), each size seen as
// the screen shows it (a screenshot in the artefacts) and probed for the station's colours; the process keeps
// running and closes with code zero afterwards. DVB mode against the fake board with its pairing, so the
// receive, MER and board slots are there too.
#include "core/preferences.h"
#include "core/station_settings.h"
#include "dvb/sdr_pairing.h"

#include "fake_board.h"
#include "support/fixtures.h"
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kScreenUuid = "6b7c8d9e-0f1a-4b2c-8d3e-4f5a6b7c8d9e";
const std::string kScreenToken(64, 'd');

// Asks the window manager for a new size of a managed window at the screen's top left (the display is
// 1280x800: the whole window must be on it to be read back), as a drag of its corner would.
void resizeWindow(XcbClient& x, xcb_window_t window, int width, int height) {
    const std::uint32_t values[] = {0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(x.connection(), window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(x.connection());
}

// How many pixels of `image` have exactly `color`.
int countColor(const QImage& image, QRgb color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int i = 0; i < image.width(); ++i) n += (line[i] & 0xFFFFFF) == (color & 0xFFFFFF);
    }
    return n;
}

TEST(StationScreenProcess, EveryArrangementShowsItsSlotsAndMonitorAndTheStationKeepsRunning) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());

    QProcess board;
    const QString address = fake::loopbackForTest().toString();
    board.setProcessChannelMode(QProcess::MergedChannels);
    board.start(TELVOR_FAKE_BOARD_EXE,
                {"--address=" + address, "--port=8087", "--uuid=" + QString::fromStdString(kScreenUuid),
                 "--token=" + QString::fromStdString(kScreenToken), "--air=0"});
    // The board's receiver on its loopback air, where nothing is sent: it never locks, so the station never
    // opens the received picture, whose video view would replace the window this test looks at.
    QString boardOutput;
    ASSERT_TRUE(waitUntil([&] { return (boardOutput += board.readAll()).contains("listening"); }, 10s));
    runTask(StationSettings::saveBoardPairing(kScreenUuid, SdrPairing(kScreenToken, "7e57abcd", "station")));
    struct Forget {
        QProcess& board;
        ~Forget() {
            runTask(StationSettings::clearBoardPairing(kScreenUuid));
            board.kill();
            board.waitForFinished(5000);
        }
    } forget{board};

    QTemporaryDir home;
    const QFileInfo standard(Preferences::filePath());
    const QString prefs = home.filePath("config") + "/" + standard.dir().dirName() + "/" + standard.fileName();
    QDir().mkpath(QFileInfo(prefs).absolutePath());
    ASSERT_TRUE(Preferences(prefs).write({{"dvbtMode", QVariant(true)},
                                          {"dvbtHost", QVariant(address)},
                                          {"dvbtUuid", QVariant(QString::fromStdString(kScreenUuid))},
                                          {"callsign", QVariant("DL1ABC")},
                                          {"videoDevice", QVariant("telvor-test:640x480")}}));

    QProcess station;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("DRAVEL_TEST", "1");
    env.insert("TELVOR_TEST_CAPTURE", "1");
    env.remove("TELVOR_APP_LIBRARY");
    station.setProcessEnvironment(env);
    station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.start(TELVOR_HOST_EXE, {});
    ASSERT_TRUE(station.waitForStarted(10000));
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.windowOfProcess(station.processId())).has_value(); }, 30s));
    spinFor(5s);  // the load sequence: board, pairing, camera

    struct Size {
        const char* name;
        int width;
        int height;
    };
    for (const Size& s : {Size{"side-by-side-1180x619", 1180, 619}, Size{"stacked-1180x620", 1180, 620},
                          Size{"side-by-side-599x500", 599, 500}, Size{"stacked-600x760", 600, 760},
                          Size{"portrait-599x760", 599, 760}, Size{"portrait-420x700", 420, 700}}) {
        resizeWindow(x, *window, s.width, s.height);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto size = x.size(*window);
                return size && size->first == s.width && size->second == s.height;
            },
            10s))
            << s.name;
        spinFor(1500ms);  // the window redraws at its new size
        const auto pixels = x.pixels(*window, 0, 0, s.width, s.height);
        ASSERT_EQ(pixels.size(), std::size_t(s.width) * s.height * 4) << s.name;
        QImage shot = QImage(pixels.data(), s.width, s.height, s.width * 4, QImage::Format_RGB32).copy();
        shot.save(artefactPath(QString("station-process-%1.png").arg(s.name)));
        // The status slots' fill, at least one slot's worth of it.
        EXPECT_GT(countColor(shot, 0xFF16232F), 42 * 60) << s.name;
        // The header's tower and the accent of the station's own marks.
        EXPECT_GT(countColor(shot, 0xFF49DCB1), 10) << s.name;
        // Dark all around: the screen's corner is the theme's background.
        EXPECT_LT(shot.pixelColor(2, s.height - 2).lightness(), 60) << s.name;
        EXPECT_EQ(station.state(), QProcess::Running) << s.name;
    }

    x.sendDeleteWindow(*window);
    ASSERT_TRUE(station.waitForFinished(30000));
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.exitCode(), 0);
}

}  // namespace
