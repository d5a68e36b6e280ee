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

// Asks the window manager for a new size of a managed window at the screen's top left (the whole window must
// be on the display to be read back), as a drag of its corner would.
void resizeWindow(XcbClient& x, xcb_window_t window, int width, int height) {
    const std::uint32_t values[] = {0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(x.connection(), window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(x.connection());
}

// How many pixels of `image` have `color`, each channel within `tolerance` of it.
int countColor(const QImage& image, QRgb color, int tolerance = 0) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int i = 0; i < image.width(); ++i) {
            n += std::abs(qRed(line[i]) - qRed(color)) <= tolerance &&
                 std::abs(qGreen(line[i]) - qGreen(color)) <= tolerance &&
                 std::abs(qBlue(line[i]) - qBlue(color)) <= tolerance;
        }
    }
    return n;
}

// The boxes of `color` in `image` at least `minHeight` high: each connected area of exactly that colour (what is
// drawn inside a box leaves holes in it, not gaps), as its bounding rectangle.
std::vector<QRect> colorBoxes(const QImage& image, QRgb color, int minHeight) {
    const int w = image.width();
    const int h = image.height();
    std::vector<int> label(std::size_t(w) * h, 0);
    const auto matches = [&](int x, int y) {
        return (reinterpret_cast<const QRgb*>(image.constScanLine(y))[x] & 0xFFFFFF) == (color & 0xFFFFFF);
    };
    std::vector<QRect> boxes;
    std::vector<QPoint> pending;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (label[std::size_t(y) * w + x] || !matches(x, y)) continue;
            QRect box(x, y, 1, 1);
            label[std::size_t(y) * w + x] = 1;
            pending.push_back({x, y});
            while (!pending.empty()) {
                const QPoint p = pending.back();
                pending.pop_back();
                box = box.united(QRect(p, QSize(1, 1)));
                for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint n = p + d;
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
                    int& seen = label[std::size_t(n.y()) * w + n.x()];
                    if (seen || !matches(n.x(), n.y())) continue;
                    seen = 1;
                    pending.push_back(n);
                }
            }
            if (box.height() >= minHeight) boxes.push_back(box);
        }
    }
    return boxes;
}

TEST(StationScreenProcess, EveryArrangementShowsItsSlotsAndMonitorAndTheStationKeepsRunning) {
    // Wider than the widest window below with its frame, so every window lies on the screen to be read back.
    PrivateDisplay display(1400, 900);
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
    for (const Size& s :
         {Size{"side-by-side-1180x619", 1180, 619}, Size{"stacked-1180x620", 1180, 620},
          Size{"side-by-side-599x500", 599, 500}, Size{"stacked-600x760", 600, 760}, Size{"portrait-599x760", 599, 760},
          Size{"portrait-420x700", 420, 700}, Size{"portrait-330x760", 330, 760}, Size{"portrait-400x700", 400, 700},
          Size{"side-by-side-1280x400", 1280, 400}, Size{"side-by-side-1024x600", 1024, 600}}) {
        resizeWindow(x, *window, s.width, s.height);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto size = x.size(*window);
                return size && size->first == s.width && size->second == s.height;
            },
            10s))
            << s.name;
        // Every one of the six slots (receive, MER, board; transmit, latency, time left) is there whole: six
        // boxes of the slots' fill at least half a slot high (a side panel scaled down draws them lower) and
        // clear of the window's edges. The receive badge has the same fill, but lies on the black picture.
        // The window is looked at again until it has redrawn at its new size (a loaded machine takes its time)
        // and two looks a moment apart agree.
        QImage shot;
        std::vector<QRect> slots, before;
        const auto look = [&] {
            before = slots;
            spinFor(200ms);
            const auto pixels = x.pixels(*window, 0, 0, s.width, s.height);
            if (pixels.size() != std::size_t(s.width) * s.height * 4) return false;
            shot = QImage(pixels.data(), s.width, s.height, s.width * 4, QImage::Format_RGB32).copy();
            slots.clear();
            for (const QRect& box : colorBoxes(shot, 0xFF16232F, 21)) {
                const QColor below = shot.pixelColor(box.center().x(), std::min(s.height - 1, box.bottom() + 4));
                if (below.red() + below.green() + below.blue() > 6) slots.push_back(box);
            }
            return slots.size() == 6u && slots == before;
        };
        waitUntil(look, 30s);
        ASSERT_FALSE(shot.isNull()) << s.name;
        shot.save(artefactPath(QString("station-process-%1.png").arg(s.name)));
        EXPECT_EQ(slots.size(), 6u) << s.name;
        for (const QRect& slot : slots) {
            EXPECT_LE(slot.height(), 42) << s.name;
            EXPECT_GE(slot.width(), 60) << s.name;
            EXPECT_TRUE(QRect(1, 1, s.width - 2, s.height - 2).contains(slot))
                << s.name << " slot at " << slot.x() << "," << slot.y() << " cut by the window's edge";
        }
        // The header's tower and the accent of the station's own marks (near the accent: a panel scaled down
        // draws the tower smaller, mostly in its smoothed edge).
        EXPECT_GT(countColor(shot, 0xFF49DCB1, 24), 10) << s.name;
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
