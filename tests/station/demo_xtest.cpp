// The local demo as a newcomer starts it (the steps after set-up and build): its own session bus and keyring,
// the repeater and the board on loopback, the real station on a display of the test's own. The window opens,
// and closing it ends the station, every stand-in and the temporary profile.
#include "two_stations.h"

#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"
#include "support/xtest_input.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <signal.h>

using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The parent of every live process (zombies are ended; only their parent has not read their status), from /proc.
std::map<qint64, qint64> parents() {
    std::map<qint64, qint64> out;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString content = QString::fromUtf8(stat.readAll());
        const QStringList rest = content.mid(content.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[0] != "Z") out[pid] = rest[1].toLongLong();
    }
    return out;
}

std::set<qint64> descendantsOf(qint64 root) {
    const auto parent = parents();
    std::set<qint64> out;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if ((ppid == root || out.count(ppid)) && !out.count(pid)) grew = out.insert(pid).second;
        }
    }
    return out;
}

std::optional<qint64> stationAmong(const std::set<qint64>& pids) {
    for (qint64 pid : pids) {
        if (QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget() ==
            QFileInfo(TELVOR_HOST_EXE).canonicalFilePath())
            return pid;
    }
    return std::nullopt;
}

class Demo : public ::testing::TestWithParam<const char*> {};

TEST_P(Demo, OpensTheStationAndLeavesNothingBehindWhenItsWindowCloses) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());

    QProcess demo;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TELVOR_DEMO_INNER", "1");
    env.insert("TELVOR_BUILD_DIR", TELVOR_BUILD_DIR);
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::SeparateChannels);
    demo.start("dbus-run-session", {"--", QStringLiteral(TELVOR_SOURCE_DIR "/scripts/demo"), GetParam()});
    ASSERT_TRUE(demo.waitForStarted(10000));
    QString said;
    const QRegularExpression profileLine("profile in (\\S+)");
    ASSERT_TRUE(waitUntil(
        [&] {
            said += QString::fromUtf8(demo.readAllStandardOutput());
            return profileLine.match(said).hasMatch() || demo.state() == QProcess::NotRunning;
        },
        120s))
        << said.toStdString();
    ASSERT_EQ(demo.state(), QProcess::Running) << said.toStdString() << demo.readAllStandardError().toStdString();
    const QString profile = profileLine.match(said).captured(1);
    EXPECT_TRUE(said.contains(QString("%1 mode").arg(GetParam()))) << said.toStdString();
    EXPECT_TRUE(QFileInfo(profile).isDir());

    std::optional<qint64> station;
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!station) station = stationAmong(descendantsOf(demo.processId()));
            if (station) window = x.windowOfProcess(*station);
            return window.has_value();
        },
        90s));
    EXPECT_EQ(x.title(*window), "TELVOR - Amateur Television");
    // The profile holds the station's own log: the station runs in it, not in the operator's.
    EXPECT_TRUE(
        waitUntil([&] { return QFileInfo::exists(profile + "/data/net.velmar/telvor_zaviredud/app.log"); }, 30s));
    const std::set<qint64> started = descendantsOf(demo.processId());
    EXPECT_GE(started.size(), 4u) << "the station, the board, the repeater and the keyring";

    x.sendDeleteWindow(*window);
    ASSERT_TRUE(demo.waitForFinished(90000));
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << demo.readAllStandardError().toStdString();
    // What the demo started ends with it; the keyring and the repeater's workers leave a moment after their
    // session bus and master.
    auto leftOver = [&] {
        std::vector<qint64> running;
        const auto alive = parents();
        for (qint64 pid : started) {
            if (alive.count(pid)) running.push_back(pid);
        }
        return running;
    };
    waitUntil([&] { return leftOver().empty(); }, 15s);
    for (qint64 pid : leftOver()) {
        QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
        const QByteArray what = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().replace('\0', ' ') : QByteArray();
        ADD_FAILURE() << "left running: " << pid << " " << what.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(profile));
}

INSTANTIATE_TEST_SUITE_P(Modes, Demo, ::testing::Values("repeater", "dvb"));

// The DVB demo as an operator tries it after the first transmission: the gear opens the settings dialog, which
// shows the demo's board as paired; Cancel closes it, the station does not ask for a pairing, and the next
// press goes on the air again.
class DemoRun {
public:
    explicit DemoRun(XcbClient& x) : x_(x) {}
    ~DemoRun() {
        if (demo_.state() == QProcess::NotRunning) return;
        if (const auto w = window()) x_.sendDeleteWindow(*w);
        if (!demo_.waitForFinished(60000)) {
            demo_.terminate();
            demo_.waitForFinished(30000);
        }
    }

    bool start(const char* mode) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TELVOR_DEMO_INNER", "1");
        env.insert("TELVOR_BUILD_DIR", TELVOR_BUILD_DIR);
        demo_.setProcessEnvironment(env);
        demo_.setProcessChannelMode(QProcess::SeparateChannels);
        demo_.start("dbus-run-session", {"--", QStringLiteral(TELVOR_SOURCE_DIR "/scripts/demo"), mode});
        if (!demo_.waitForStarted(10000)) return false;
        const QRegularExpression profileLine("profile in (\\S+)");
        if (!waitUntil(
                [&] {
                    said_ += QString::fromUtf8(demo_.readAllStandardOutput());
                    return profileLine.match(said_).hasMatch() || demo_.state() == QProcess::NotRunning;
                },
                120s))
            return false;
        if (demo_.state() != QProcess::Running) return false;
        profile_ = profileLine.match(said_).captured(1);
        return waitUntil(
            [&] {
                if (!station_) station_ = stationAmong(descendantsOf(demo_.processId()));
                return station_ && window();
            },
            90s);
    }

    // The station's main window, or one of its dialogs by title.
    std::optional<xcb_window_t> window(const std::string& title = "TELVOR - Amateur Television") {
        return station_ ? x_.windowOfProcess(*station_, title) : std::nullopt;
    }
    std::optional<QImage> shot(const std::string& title = "TELVOR - Amateur Television") {
        const auto w = window(title);
        if (!w) return std::nullopt;
        // The part of the window on the screen (a window may reach past the screen's edge).
        const auto size = x_.size(*w);
        const auto origin = x_.toRoot(*w, 0, 0);
        const auto screen = x_.size(x_.root());
        if (!size || !origin || !screen) return std::nullopt;
        const int width = std::min(size->first, screen->first - origin->first);
        const int height = std::min(size->second, screen->second - origin->second);
        if (width <= 0 || height <= 0 || origin->first < 0 || origin->second < 0) return std::nullopt;
        QImage shot(width, height, QImage::Format_RGB32);
        for (int top = 0; top < height; top += 100) {
            const int rows = std::min(100, height - top);
            const auto strip = x_.pixels(x_.root(), origin->first, origin->second + top, width, rows);
            if (strip.size() != std::size_t(width) * rows * 4) return std::nullopt;
            for (int row = 0; row < rows; ++row)
                std::memcpy(shot.scanLine(top + row), strip.data() + std::size_t(row) * width * 4,
                            std::size_t(width) * 4);
        }
        return shot;
    }
    QString log() const {
        QFile f(profile_ + "/data/net.velmar/telvor_zaviredud/app.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QString said() { return said_ += QString::fromUtf8(demo_.readAllStandardOutput()); }

private:
    XcbClient& x_;
    QProcess demo_;
    QString said_;
    QString profile_;
    std::optional<qint64> station_;
};

bool plainNear(QColor a, QColor b) { return two::near(a, b, 10); }

// The settings button: the last button of the push-to-talk circle's row, found by its border (its fill is the
// window's own colour, and the circle's glow reaches its left edge); it is square.
std::optional<QPoint> gearOf(const QImage& shot, QPoint ptt) {
    const QColor background = shot.pixelColor(shot.width() - 2, ptt.y());
    const auto plain = [&](int x, int y) { return plainNear(shot.pixelColor(x, y), background); };
    int right = shot.width() - 2;
    while (right > ptt.x() && plain(right, ptt.y())) --right;
    if (right <= ptt.x()) return std::nullopt;
    int top = ptt.y();
    while (top > 0 && !plain(right, top - 1)) --top;
    int bottom = ptt.y();
    while (bottom + 1 < shot.height() && !plain(right, bottom + 1)) ++bottom;
    // The border's straight part, short of the rounded corners.
    const int side = bottom - top + 1;
    if (side < 16 || side > 80) return std::nullopt;
    return QPoint(right - side / 2 - 4, (top + bottom) / 2);
}

// How light the brightest pixel of a button's glyph is: the theme draws an enabled button's glyph light and a
// disabled one's dim.
int glyphLightness(const QImage& shot, QPoint centre) {
    int lightest = 0;
    for (int y = centre.y() - 10; y <= centre.y() + 10; ++y)
        for (int x = centre.x() - 10; x <= centre.x() + 10; ++x)
            if (shot.rect().contains(x, y)) lightest = std::max(lightest, shot.pixelColor(x, y).lightness());
    return lightest;
}

TEST(DemoDvb, TheBoardStaysPairedThroughACancelledSettingsDialogAndTheNextPressTransmits) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());
    XTestInput input(x);
    DemoRun demo(x);
    ASSERT_TRUE(demo.start("dvb")) << demo.said().toStdString();
    const auto save = [&](const QString& step, const std::string& title = "TELVOR - Amateur Television") {
        std::optional<QImage> shot;
        waitUntil([&] { return (shot = demo.shot(title)).has_value(); }, 20s);
        if (shot) shot->save(artefactPath("demo-dvb-settings-" + step + ".png"));
        return shot;
    };
    const auto report = [&] {
        save("failed");
        // The whole screen, whatever window is where.
        const auto screen = x.size(x.root());
        if (screen) {
            QImage whole(screen->first, screen->second, QImage::Format_RGB32);
            for (int top = 0; top < whole.height(); top += 100) {
                const int rows = std::min(100, whole.height() - top);
                const auto strip = x.pixels(x.root(), 0, top, whole.width(), rows);
                if (strip.size() != std::size_t(whole.width()) * rows * 4) break;
                for (int row = 0; row < rows; ++row)
                    std::memcpy(whole.scanLine(top + row), strip.data() + std::size_t(row) * whole.width() * 4,
                                std::size_t(whole.width()) * 4);
            }
            whole.save(artefactPath("demo-dvb-settings-failed-screen.png"));
        }
        return demo.log().toStdString();
    };

    std::optional<two::Controls> controls;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shot = demo.shot();
            return shot && (controls = two::findControls(*shot)).has_value();
        },
        90s))
        << report();
    // The board read: its receiver is tuned once the station knows the board, whose channel buttons are then in.
    ASSERT_TRUE(waitUntil([&] { return demo.log().contains("[dvb] board receiver "); }, 90s)) << report();
    const auto transmissions = [&] { return int(demo.log().count("[ptt] transmission active")); };
    const auto clickOn = [&](QPoint at, const std::string& title = "TELVOR - Amateur Television") {
        const auto w = demo.window(title);
        return w && input.click(*w, at.x(), at.y());
    };
    // The green circle where the idle screen shows it now: the media row is centred, and the channel buttons
    // that come in once the board is read (later than the first controls on a loaded machine) move it to the
    // right. On the air the circle is red, and the place found while idle stays the circle's.
    QPoint ptt = controls->ptt;
    const auto pttNow = [&] {
        std::optional<two::Controls> now;
        waitUntil(
            [&] {
                const auto shot = demo.shot();
                return shot && (now = two::findControls(*shot)).has_value();
            },
            30s);
        if (now) ptt = now->ptt;
        return ptt;
    };
    // A press, again while the circle stays green (the station may still be loading), until it is on the air;
    // the release at the same place.
    const auto keyUp = [&](int transmission) {
        for (int press = 0; press < 6 && transmissions() < transmission; ++press) {
            ASSERT_TRUE(clickOn(pttNow()));
            waitUntil([&] { return transmissions() >= transmission; }, 30s);
        }
        ASSERT_GE(transmissions(), transmission) << report();
        save(QString("%1-on-air").arg(transmission));
        ASSERT_TRUE(clickOn(ptt));
        ASSERT_TRUE(waitUntil([&] { return demo.log().count("[ptt] transmission ended") >= transmission; }, 60s))
            << report();
    };
    keyUp(1);

    const auto idle = save("2-idle");
    ASSERT_TRUE(idle.has_value());
    const auto gear = gearOf(*idle, pttNow());
    ASSERT_TRUE(gear.has_value()) << report();
    std::vector<int> seen;
    const bool lit = waitUntil(
        [&] {
            const auto shot = demo.shot();
            if (shot) seen.push_back(glyphLightness(*shot, *gear));
            return !seen.empty() && seen.back() > 200;
        },
        60s);
    std::string lightness;
    for (int v : seen) lightness += std::to_string(v) + " ";
    ASSERT_TRUE(lit) << lightness << report();
    ASSERT_TRUE(clickOn(*gear));
    ASSERT_TRUE(waitUntil([&] { return demo.window("Station settings").has_value(); }, 30s)) << report();
    // The dialog reads the board's pairing as it opens: it shows it once it has settled.
    ASSERT_TRUE(waitUntil([&] { return demo.shot("Station settings").has_value(); }, 30s)) << report();
    spinFor(3s);
    const auto dialogShot = save("3-dialog", "Station settings");
    ASSERT_TRUE(dialogShot.has_value());
    // Paired: the green link glyph left of "Paired as ..." under the board's line (unpaired, a grey broken link).
    int green = 0;
    for (int y = 190; y < 260 && y < dialogShot->height(); ++y)
        for (int x = 25; x < 60 && x < dialogShot->width(); ++x) {
            const QColor p = dialogShot->pixelColor(x, y);
            if (p.green() > p.red() + 40 && p.green() > p.blue()) ++green;
        }
    EXPECT_GT(green, 10) << "the dialog does not show the demo's board as paired";
    // Escape is the dialog's Cancel from the keyboard; the dialog has the keyboard as it opens.
    ASSERT_TRUE(input.key(0xff1b));
    ASSERT_TRUE(waitUntil([&] { return !demo.window("Station settings").has_value(); }, 30s)) << report();
    // Once the screen has drawn the station again where the dialog was.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shot = demo.shot();
            return shot && two::findControls(*shot).has_value();
        },
        30s))
        << report();
    save("4-cancelled");

    keyUp(2);
    EXPECT_FALSE(demo.log().contains("Pair this app")) << report();
}

// Every live process whose environment holds `marker` (what the station starts inherits it, and so does what
// the programs it starts start in turn, a session bus and the keyring that bus starts among them).
std::vector<qint64> processesMarked(const QByteArray& marker) {
    std::vector<qint64> out;
    for (const auto& [pid, parent] : parents()) {
        QFile environ(QString("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker)) out.push_back(pid);
    }
    return out;
}

TEST(RunScript, AStationStartedWithoutASessionBusLeavesNoBusNorKeyringBehind) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());
    QTemporaryDir home;
    const QByteArray marker = "TELVOR_RUN_SCRIPT_TEST=" + QByteArray::number(QCoreApplication::applicationPid());

    QProcess run;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("TELVOR_BUILD_DIR", TELVOR_BUILD_DIR);
    env.insert("DRAVEL_TEST", "1");
    env.insert("TELVOR_TEST_CAPTURE", "1");
    env.insert("TELVOR_REPEATER_RTMP_SERVER", "rtmp://127.0.0.1:9/live");
    env.insert("TELVOR_REPEATER_HLS_URL", "http://127.0.0.1:9/hls/index.m3u8");
    env.remove("TELVOR_APP_LIBRARY");
    env.insert(QString::fromLatin1(marker.left(marker.indexOf('='))),
               QString::fromLatin1(marker.mid(marker.indexOf('=') + 1)));
    ASSERT_TRUE(QDir().mkpath(home.filePath("run")));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QStringLiteral(TELVOR_SOURCE_DIR "/scripts/run"), {});
    ASSERT_TRUE(run.waitForStarted(10000));

    std::optional<qint64> station;
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!station) station = stationAmong(descendantsOf(run.processId()));
            if (!station && stationAmong({run.processId()})) station = run.processId();
            if (station) window = x.windowOfProcess(*station);
            return window.has_value() || run.state() == QProcess::NotRunning;
        },
        120s));
    ASSERT_TRUE(window.has_value());
    // Loaded far enough to have asked the keyring for the station's secrets.
    EXPECT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(home.filePath("data") + "/net.velmar/telvor_zaviredud/app.log"); }, 30s));
    spinFor(3s);

    x.sendDeleteWindow(*window);
    ASSERT_TRUE(run.waitForFinished(90000));
    EXPECT_EQ(run.exitCode(), 0);
    waitUntil([&] { return processesMarked(marker).empty(); }, 15s);
    for (qint64 pid : processesMarked(marker)) {
        QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
        const QByteArray what = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().replace('\0', ' ') : QByteArray();
        ADD_FAILURE() << "left running: " << pid << " " << what.toStdString();
        ::kill(pid_t(pid), SIGTERM);
    }
}

}  // namespace
