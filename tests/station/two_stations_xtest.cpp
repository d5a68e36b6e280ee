// Two whole stations on one machine, as two operators would run them: the real host executable twice under
// one display of the test's own, side by side, each with a profile of its own (preferences and logs in a
// temporary home, written by the profile writer), the fake board with its loopback air as a process, and
// nginx-rtmp as the repeater. Station A keys up by a click on its push-to-talk control and puts a text on the
// video through its text-on-video dialog; station B shows the picture, the latency pill and (over the board)
// the received message; A releases, B's picture goes and comes back with the next key-up. Screenshots of both
// windows at every step go to the artefacts.
#include "core/station_settings.h"
#include "station/station_layout.h"

#include "fake_board.h"
#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"
#include "support/xtest_input.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const QString kToken(64, 'd');
const QString kStreamKey = "two-a";
const QString kVideoText = "cq cq de two1a";

// The processes whose parent is `pid`.
std::vector<qint64> childrenOf(qint64 pid) {
    std::vector<qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString content = QString::fromUtf8(stat.readAll());
        const QStringList rest = content.mid(content.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == pid) children.push_back(child);
    }
    return children;
}

// The fake board as a process of its own, its receiver hearing its UDP input.
class BoardProcess {
public:
    ~BoardProcess() {
        p_.kill();
        p_.waitForFinished(5000);
    }
    bool start(const QString& address, const QString& uuid) {
        p_.start(TELVOR_FAKE_BOARD_EXE, {"--address=" + address, "--port=8087", "--uuid=" + uuid, "--token=" + kToken,
                                         "--log-requests", "--air"});
        return waitUntil([&] { return output().contains("listening") || p_.state() == QProcess::NotRunning; }, 20s) &&
               p_.state() == QProcess::Running;
    }
    QString output() {
        seen_ += QString::fromUtf8(p_.readAllStandardOutput());
        return seen_;
    }
    int count(const QString& line) { return int(output().count(line)); }

private:
    QProcess p_;
    QString seen_;
};

// One whole station: its home, its process, its window.
class Station {
public:
    explicit Station(QString name) : name_(std::move(name)) {}
    ~Station() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
    }

    QProcessEnvironment environment(const NginxRtmp& repeater) const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", dir_.filePath("data"));
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
        env.insert("XDG_CACHE_HOME", dir_.filePath("cache"));
        env.insert("DRAVEL_TEST", "1");
        env.insert("TELVOR_TEST_CAPTURE", "1");
        env.insert("TELVOR_REPEATER_RTMP_SERVER", repeater.rtmpServer());
        // Both stations watch what A sends to the repeater.
        env.insert("TELVOR_REPEATER_HLS_URL", repeater.playlistUrl(kStreamKey));
        env.remove("TELVOR_APP_LIBRARY");
        return env;
    }

    // The profile through the station's own settings record, as its settings dialog would store it.
    bool writeProfile(const NginxRtmp& repeater, const QStringList& arguments) {
        QProcess writer;
        writer.setProcessEnvironment(environment(repeater));
        writer.setProcessChannelMode(QProcess::ForwardedChannels);
        writer.start(TELVOR_STATION_PROFILE_EXE, arguments);
        return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
    }

    bool start(const NginxRtmp& repeater) {
        p_.setProcessEnvironment(environment(repeater));
        p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p_.start(TELVOR_HOST_EXE, {});
        return p_.waitForStarted(10000);
    }

    QString log() const {
        QFile f(dir_.filePath("data") + "/net.velmar/telvor_zaviredud/app.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    int count(const QString& line) const { return int(log().count(line)); }

    const QString& name() const { return name_; }
    QProcess& process() { return p_; }
    qint64 pid() const { return p_.processId(); }

    // The station's main window where the test keeps it, its frame's left edge at `left`. The station makes
    // its window anew when the player starts drawing into it (another visual), and the manager places the new
    // one where it likes: each look finds it again and moves it back.
    std::optional<xcb_window_t> window(XcbClient& x) {
        const auto found = x.windowOfProcess(pid(), "TELVOR - Amateur Television");
        if (!found) return std::nullopt;
        const auto at = x.toRoot(*found, 0, 0);
        if (!at) return std::nullopt;
        if (at->first < left || at->first >= left + 40 || at->second > 60) {
            x.moveFrame(*found, left, 0);
            return std::nullopt;
        }
        return found;
    }
    int left = 0;

private:
    QString name_;
    QTemporaryDir dir_;
    QProcess p_;
};

// The window as the screen shows it: read from the screen where the window lies (the player draws into a
// window of its own visual, which a read of the station's window would leave undefined), in strips (the
// server answers large reads in parts).
std::optional<QImage> grabWindow(XcbClient& x, xcb_window_t window) {
    const auto size = x.size(window);
    const auto origin = x.toRoot(window, 0, 0);
    if (!size || !origin) return std::nullopt;
    QImage shot(size->first, size->second, QImage::Format_RGB32);
    for (int top = 0; top < shot.height(); top += 100) {
        const int rows = std::min(100, shot.height() - top);
        const auto strip = x.pixels(x.root(), origin->first, origin->second + top, shot.width(), rows);
        if (strip.size() != std::size_t(shot.width()) * rows * 4) return std::nullopt;
        for (int row = 0; row < rows; ++row)
            std::memcpy(shot.scanLine(top + row), strip.data() + std::size_t(row) * shot.width() * 4,
                        std::size_t(shot.width()) * 4);
    }
    return shot;
}

std::optional<QImage> grab(XcbClient& x, Station& station) {
    const auto window = station.window(x);
    return window ? grabWindow(x, *window) : std::nullopt;
}

bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Where the operator finds the controls on the screen, read from what it shows.
struct Controls {
    QRect video;  // the picture area (black while nothing plays)
    QPoint ptt;   // the push-to-talk circle
    QPoint text;  // the text-on-video button
};

// The push-to-talk control is the one tall green circle of the lower part; the media row left of it is a row
// of square buttons at a fixed pitch (speaker, camera, camera choice, microphone, slides, insert, window
// sharing, recording, signal capture, text on video); the picture area is the one large black rectangle.
std::optional<Controls> findControls(const QImage& shot) {
    Controls c;
    const auto green = [&](int x, int y) {
        const QColor p = shot.pixelColor(x, y);
        return p.green() > p.red() + 25 && p.green() > p.blue();
    };
    int bestRun = 0;
    int bestX = -1;
    int bestMid = 0;
    std::vector<int> runs(shot.width(), 0);
    for (int x = 0; x < shot.width(); ++x) {
        int run = 0;
        for (int y = shot.height() / 2; y < shot.height(); ++y) {
            run = green(x, y) ? run + 1 : 0;
            if (run > runs[x]) runs[x] = run;
            if (run > bestRun) {
                bestRun = run;
                bestX = x;
                bestMid = y - run / 2;
            }
        }
    }
    if (bestRun < 60) return std::nullopt;
    int left = bestX;
    int right = bestX;
    while (left > 0 && runs[left - 1] > bestRun / 2) --left;
    while (right + 1 < shot.width() && runs[right + 1] > bestRun / 2) ++right;
    c.ptt = QPoint((left + right) / 2, bestMid);

    const QColor background = shot.pixelColor(2, c.ptt.y());
    const auto plain = [&](int x) { return near(shot.pixelColor(x, c.ptt.y()), background, 10); };
    int rowLeft = 0;
    while (rowLeft < left && plain(rowLeft)) ++rowLeft;
    int gap = rowLeft;
    while (gap < left && !plain(gap)) ++gap;
    int next = gap;
    while (next < left && plain(next)) ++next;
    const int pitch = next - rowLeft;
    const int button = gap - rowLeft;
    if (pitch <= button || button < 24) return std::nullopt;
    constexpr int textButton = 9;
    c.text = QPoint(rowLeft + textButton * pitch + button / 2, c.ptt.y());
    if (c.text.x() >= left) return std::nullopt;
    // Its glyph: a light stem through the middle.
    if (shot.pixelColor(c.text).lightness() < 150) return std::nullopt;

    // The black picture area: the black run through the middle of the upper half, both ways.
    const QColor black(0, 0, 0);
    const int midY = shot.height() / 3;
    int x0 = shot.width() / 8;
    while (x0 < shot.width() && !near(shot.pixelColor(x0, midY), black, 2)) ++x0;
    int x1 = x0;
    while (x1 + 1 < shot.width() && near(shot.pixelColor(x1 + 1, midY), black, 2)) ++x1;
    int y0 = midY;
    while (y0 > 0 && near(shot.pixelColor(x0 + 4, y0 - 1), black, 2)) --y0;
    int y1 = midY;
    while (y1 + 1 < shot.height() && near(shot.pixelColor(x0 + 4, y1 + 1), black, 2)) ++y1;
    c.video = QRect(QPoint(x0, y0), QPoint(x1, y1));
    if (c.video.width() < shot.width() / 2 || c.video.height() < shot.height() / 3) return std::nullopt;
    return c;
}

// The share of a part of the picture area left of its middle (inside a 4:3 picture, clear of the badges,
// the spinner in the middle, the pill, the camera monitor, the message toast above and a dialog over the
// middle) that is not black.
double pictureShare(const QImage& shot, const QRect& video) {
    const QRect sample(video.left() + video.width() * 26 / 100, video.top() + video.height() * 26 / 100,
                       video.width() * 20 / 100, video.height() * 20 / 100);
    int lit = 0;
    int all = 0;
    for (int y = sample.top(); y <= sample.bottom(); y += 3) {
        for (int x = sample.left(); x <= sample.right(); x += 3) {
            const QColor p = shot.pixelColor(x, y);
            if (std::max({p.red(), p.green(), p.blue()}) > 40) ++lit;
            ++all;
        }
    }
    return all ? double(lit) / all : 0;
}

// The latency pill's cyan text in the lower left corner of the picture area.
bool showsLatencyPill(const QImage& shot, const QRect& video) {
    int cyan = 0;
    for (int y = video.bottom() - 60; y <= video.bottom(); ++y)
        for (int x = video.left(); x < video.left() + 320 && x <= video.right(); ++x)
            if (near(shot.pixelColor(x, y), latencyCyan, 40)) ++cyan;
    return cyan > 30;
}

struct TwoStationCase {
    const char* name;
    bool dvb;
};

void PrintTo(const TwoStationCase& c, std::ostream* os) { *os << c.name; }

class TwoStations : public ::testing::TestWithParam<TwoStationCase> {
protected:
    // A screenshot of the station's window (and of its message dialog when one is open) for the artefacts.
    std::optional<QImage> shoot(XcbClient& x, Station& station, const QString& step) {
        std::optional<QImage> shot;
        waitUntil([&] { return (shot = grab(x, station)).has_value(); }, 20s);
        if (shot) {
            shot->save(artefactPath(QString("two-stations-%1-%2-%3.png").arg(GetParam().name, step, station.name())));
        }
        return shot;
    }
};

TEST_P(TwoStations, BSeesWhatAKeysUpAndLosesItWhenAReleases) {
    const TwoStationCase& c = GetParam();
    // A board of each case's own: the cases run side by side and share the keyring.
    const QString uuid = QString("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4%1").arg(c.dvb ? "e1" : "e2");
    const QString address = fake::loopbackForTest().toString();
    PrivateDisplay display(2600, 800);
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());
    XTestInput input(x);

    BoardProcess board;
    ASSERT_TRUE(board.start(address, uuid)) << board.output().toStdString();
    NginxRtmp repeater;
    struct Forget {
        std::string uuid;
        ~Forget() { runTask(StationSettings::clearBoardPairing(uuid)); }
    } forget{uuid.toStdString()};

    Station a("A");
    Station b("B");
    // The test surroundings' silent microphone; the board as both stations' own. The stream key lives in the
    // one keyring of the test surroundings, which both profiles share: both name A's.
    const QStringList common{"--latency-tools", "--microphone=telvor_null_source", "--board-host=" + address,
                             "--board-uuid=" + uuid, "--board-token=" + kToken};
    const QStringList mode = c.dvb ? QStringList{"--dvb", "--udp"} : QStringList{};
    ASSERT_TRUE(a.writeProfile(
        repeater,
        QStringList{"--callsign=TWO1A", "--stream-key=" + kStreamKey, "--camera=telvor-test:640x480"} + mode + common));
    ASSERT_TRUE(b.writeProfile(
        repeater,
        QStringList{"--callsign=TWO1B", "--stream-key=" + kStreamKey, "--camera=telvor-test:320x240"} + mode + common));
    ASSERT_TRUE(a.start(repeater));
    ASSERT_TRUE(b.start(repeater));

    // Side by side: A on the left, B on the right.
    b.left = 1300;
    for (Station* s : {&a, &b}) {
        ASSERT_TRUE(waitUntil([&] { return s->window(x).has_value(); }, 90s)) << s->name().toStdString();
    }

    // Both loaded: the picture area, the push-to-talk control and the text button are on the screen.
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shotA = grab(x, a);
            const auto shotB = grab(x, b);
            if (shotA) controlsA = findControls(*shotA);
            if (shotB) controlsB = findControls(*shotB);
            return controlsA && controlsB;
        },
        90s));
    // Loaded: the board answers both stations' readouts; the repeater mode station plays from the start.
    if (c.dvb) {
        ASSERT_TRUE(waitUntil([&] { return board.count("request GET /api/tx/status") >= 2; }, 90s))
            << board.output().toStdString();
    }
    shoot(x, a, "1-idle");
    const auto idleB = shoot(x, b, "1-idle");
    ASSERT_TRUE(idleB.has_value());
    EXPECT_LT(pictureShare(*idleB, controlsB->video), 0.03) << "B shows a picture before anyone transmits";

    // What a failure prints: both stations' logs and what the board was asked.
    const auto report = [&] {
        shoot(x, a, "failed");
        shoot(x, b, "failed");
        return ("A:\n" + a.log() + "B:\n" + b.log() + "board:\n" + board.output() + "repeater:\n" +
                repeater.errorLog() + repeater.accessLog().mid(0, 20).join('\n'))
            .toStdString();
    };
    // A click where the station's window shows a control.
    const auto clickOn = [&](Station& s, QPoint at) {
        std::optional<xcb_window_t> window;
        return waitUntil([&] { return (window = s.window(x)).has_value(); }, 20s) &&
               input.click(*window, at.x(), at.y());
    };
    const auto keyUp = [&](int transmission) {
        ASSERT_TRUE(clickOn(a, controlsA->ptt));
        ASSERT_TRUE(waitUntil([&] { return a.count("[ptt] transmission active") >= transmission; }, 90s)) << report();
    };
    const auto release = [&](int transmission) {
        ASSERT_TRUE(clickOn(a, controlsA->ptt));
        ASSERT_TRUE(waitUntil([&] { return a.count("[ptt] transmission ended") >= transmission; }, 90s)) << report();
    };
    const auto bShowsPicture = [&] {
        const auto shot = grab(x, b);
        return shot && pictureShare(*shot, controlsB->video) > 0.25;
    };
    const auto bShowsNoPicture = [&] {
        const auto shot = grab(x, b);
        return shot && pictureShare(*shot, controlsB->video) < 0.03;
    };
    const QString latencyLine = c.dvb ? "[latency] path=dvbt " : "[latency] path=repeater-hls ";

    // A keys up; then the operator puts a text on the video (and, over the board, into the stream).
    keyUp(1);
    ASSERT_TRUE(clickOn(a, controlsA->text));
    std::optional<xcb_window_t> textDialog;
    ASSERT_TRUE(waitUntil([&] { return (textDialog = x.windowOfProcess(a.pid(), "Text on video")).has_value(); }, 30s));
    spinFor(300ms);
    shoot(x, a, "2-text-dialog");
    std::optional<QImage> dialogShot;
    waitUntil([&] { return (dialogShot = grabWindow(x, *textDialog)).has_value(); }, 10s);
    if (dialogShot) dialogShot->save(artefactPath(QString("two-stations-%1-2-text-dialog-of-A.png").arg(c.name)));
    ASSERT_TRUE(input.type(kVideoText.toStdString()));
    ASSERT_TRUE(input.enter());
    ASSERT_TRUE(waitUntil([&] { return !x.windowOfProcess(a.pid(), "Text on video").has_value(); }, 30s));

    // B: the picture, the latency pill and, over the board, the message.
    ASSERT_TRUE(waitUntil(bShowsPicture, 90s)) << report();
    EXPECT_TRUE(waitUntil([&] { return b.count(latencyLine) >= 1; }, 60s)) << report();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto shot = grab(x, b);
            return shot && showsLatencyPill(*shot, controlsB->video);
        },
        30s));
    // Over the board the message comes to both: A hears its own transmission come back. Each dialog is
    // photographed and closed, as the operators would before going on.
    std::vector<std::optional<xcb_window_t>> messages(2);
    if (c.dvb) {
        for (int i = 0; i < 2; ++i) {
            Station& s = i == 0 ? b : a;
            EXPECT_TRUE(waitUntil(
                [&] { return (messages[i] = x.windowOfProcess(s.pid(), "Received broadcast message")).has_value(); },
                60s))
                << s.name().toStdString() << report();
        }
    }
    spinFor(500ms);
    shoot(x, a, "3-on-air");
    shoot(x, b, "3-on-air");
    for (int i = 0; i < 2; ++i) {
        if (!messages[i]) continue;
        Station& s = i == 0 ? b : a;
        std::optional<QImage> shot;
        waitUntil([&] { return (shot = grabWindow(x, *messages[i])).has_value(); }, 10s);
        if (shot) shot->save(artefactPath(QString("two-stations-%1-3-message-of-%2.png").arg(c.name, s.name())));
        x.sendDeleteWindow(*messages[i]);
        EXPECT_TRUE(
            waitUntil([&] { return !x.windowOfProcess(s.pid(), "Received broadcast message").has_value(); }, 30s));
    }

    // A releases: the board leaves the air (the repeater's stream ends) and B's picture goes.
    release(1);
    if (c.dvb) {
        EXPECT_TRUE(waitUntil([&] { return board.count("request POST /api/tx/stop") >= 1; }, 30s))
            << board.output().toStdString();
    }
    EXPECT_TRUE(waitUntil(bShowsNoPicture, 90s)) << report();
    shoot(x, a, "4-released");
    shoot(x, b, "4-released");

    // A keys up again: B's picture comes back.
    keyUp(2);
    EXPECT_TRUE(waitUntil(bShowsPicture, 90s)) << report();
    spinFor(500ms);
    shoot(x, a, "5-on-air-again");
    shoot(x, b, "5-on-air-again");
    release(2);

    // Both close through their windows; no child and no transmission outlives them.
    for (Station* s : {&a, &b}) {
        const std::vector<qint64> children = childrenOf(s->pid());
        std::optional<xcb_window_t> window;
        ASSERT_TRUE(waitUntil([&] { return (window = s->window(x)).has_value(); }, 20s));
        x.sendDeleteWindow(*window);
        ASSERT_TRUE(s->process().waitForFinished(60000)) << s->name().toStdString();
        EXPECT_EQ(s->process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(s->process().exitCode(), 0) << s->name().toStdString();
        for (qint64 child : children) EXPECT_TRUE(waitUntil([&] { return processGone(child); }, 10s)) << child;
        EXPECT_FALSE(s->log().contains(kToken)) << s->name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoStations,
                         ::testing::Values(TwoStationCase{"Board", true}, TwoStationCase{"Repeater", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
