// Two whole stations on one machine, as two operators would run them: the real host executable twice under
// one display of the test's own, side by side, each with a profile of its own (preferences and logs in a
// temporary home, written by the profile writer), the fake board with its loopback air as a process, and
// nginx-rtmp as the repeater. Station A keys up by a click on its push-to-talk control and puts a text on the
// video through its text-on-video dialog; station B shows the picture, the latency pill and (over the board)
// the received message; A releases, B's picture goes and comes back with the next key-up. Screenshots of both
// windows at every step go to the artefacts.
#include "two_stations.h"

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

namespace {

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
    const ForgetPairing forget{uuid.toStdString()};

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
    // Side by side: A on the left, B on the right. B starts once A has loaded, as a second operator would: two
    // stations loading at once on a machine with two busy cores can leave the board's answer to one of them late.
    b.left = 1300;
    ASSERT_TRUE(a.start(repeater));
    ASSERT_TRUE(waitUntil([&] { return a.window(x).has_value(); }, 90s)) << "A";
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shot = grab(x, a);
            return shot && findControls(*shot).has_value();
        },
        90s))
        << "A shows no enabled push-to-talk control";
    ASSERT_TRUE(b.start(repeater));
    ASSERT_TRUE(waitUntil([&] { return b.window(x).has_value(); }, 90s)) << "B";

    // Both loaded: the picture area, the push-to-talk control and the text button are on the screen.
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    ASSERT_TRUE(waitForControls(x, a, b, controlsA, controlsB)) << [&] {
        shoot(x, a, "no-controls");
        shoot(x, b, "no-controls");
        return std::string(controlsA ? "" : "A shows no enabled push-to-talk control. ") +
               (controlsB ? "" : "B shows no enabled push-to-talk control. ") + "A:\n" + a.log().toStdString() +
               "B:\n" + b.log().toStdString();
    }();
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
    // The control is there before the station has loaded, and a press until then does nothing: while the
    // circle stays green (off the air) the operator presses again.
    const auto pttGreen = [&] {
        const auto shot = grab(x, a);
        if (!shot) return false;
        const QColor p = shot->pixelColor(controlsA->ptt);
        return p.green() > p.red();
    };
    const auto keyUp = [&](int transmission) {
        const auto active = [&] { return a.count("[ptt] transmission active") >= transmission; };
        for (int press = 0; press < 6 && !active(); ++press) {
            ASSERT_TRUE(clickOn(a, controlsA->ptt));
            waitUntil([&] { return active() || !pttGreen(); }, 15s);
            waitUntil(active, 30s);
        }
        ASSERT_TRUE(active()) << report();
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
