// The task-manager mode as a whole process under Xvfb: the real host executable with the real application
// library, started with the five board arguments, reads the board's pairing from the real keyring, streams from
// the fake board process with that token, keeps the host's window title, draws its charts anew as samples
// come, and ends with exit code 0 when its Close button is clicked through XTest.
#include "core/station_settings.h"
#include "dvb/sdr_pairing.h"
#include "task_manager/board_task_manager_args.h"

#include "fake_board.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <xcb/xtest.h>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b2c";
const std::string kToken(64, 'e');

// The header's Close button: 32 px square, 8 px from the top and right edges of the window's content.
constexpr int kCloseFromRight = 8 + 16;
constexpr int kCloseFromTop = 8 + 16;

void clickAt(XcbClient& x, xcb_window_t window, int wx, int wy) {
    const auto at = x.toRoot(window, wx, wy);
    ASSERT_TRUE(at.has_value());
    xcb_connection_t* c = x.connection();
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), static_cast<int16_t>(at->first),
                        static_cast<int16_t>(at->second), 0);
    xcb_flush(c);
    spinFor(150ms);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    spinFor(50ms);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// A display of this test's own with its window manager: tests of other windows run at the same time on the
// shared one, and a window of theirs over ours would take the click and hide the pixels.
class OwnDisplay {
public:
    OwnDisplay() {
        for (int n = 90 + static_cast<int>(QCoreApplication::applicationPid() % 50); n < 400; ++n) {
            if (QFile::exists(QString("/tmp/.X%1-lock").arg(n)) || QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            name_ = ":" + QString::number(n);
            xvfb_.start("Xvfb", {name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            if (!xvfb_.waitForStarted(5000)) continue;
            if (waitUntil(
                    [&] {
                        return QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)) ||
                               xvfb_.state() == QProcess::NotRunning;
                    },
                    10s) &&
                xvfb_.state() == QProcess::Running) {
                break;
            }
            xvfb_.waitForFinished(2000);
            name_.clear();
        }
        if (name_.isEmpty()) return;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name_);
        openbox_.setProcessEnvironment(env);
        openbox_.start("openbox", {});
        openbox_.waitForStarted(5000);
    }
    ~OwnDisplay() {
        for (QProcess* p : {&openbox_, &xvfb_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) p->kill();
                p->waitForFinished(2000);
            }
        }
    }
    QString name() const { return name_; }

private:
    QString name_;
    QProcess xvfb_;
    QProcess openbox_;
};

class Process {
public:
    ~Process() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    QString output() {
        seen += QString::fromUtf8(p.readAllStandardOutput());
        return seen;
    }
    QProcess p;
    QString seen;
};

}  // namespace

TEST(TaskManagerProcess, RealHostStreamsWithTheKeyringTokenAndClosesWithCodeZero) {
    OwnDisplay display;
    ASSERT_FALSE(display.name().isEmpty());
    XcbClient x(display.name().toUtf8().constData());
    ASSERT_TRUE(x.ok());
    const QString address = fake::loopbackForTest().toString();
    runTask(StationSettings::saveBoardPairing(kUuid, SdrPairing(kToken, "5eed5eed", "station", address.toStdString())));
    struct Forget {
        ~Forget() { runTask(StationSettings::clearBoardPairing(kUuid)); }
    } forget;

    Process board;
    board.p.start(TELVOR_FAKE_BOARD_EXE,
                  {"--address=" + address, "--token=" + QString::fromStdString(kToken), "--log-requests"});
    ASSERT_TRUE(waitUntil([&] { return board.output().contains("listening"); }, 10s)) << board.output().toStdString();
    const QString port = board.output().section('\n', 0, 0).section(' ', 2, 2);
    const QUrl api("http://" + address + ":" + port + "/api/tx/");

    QTemporaryDir home;
    Process host;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.remove("TELVOR_APP_LIBRARY");
    env.insert("DISPLAY", display.name());
    host.p.setProcessEnvironment(env);
    QStringList arguments;
    for (const auto& a : boardTaskManagerArgs(DvbDevice(kUuid, "Roof board", address.toStdString(), "", false, true,
                                                        QUrl(), QUrl(), QUrl(), api, QUrl()))) {
        arguments << QString::fromStdString(a);
    }
    host.p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.p.start(TELVOR_HOST_EXE, arguments);
    ASSERT_TRUE(host.p.waitForStarted(10000));

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.windowOfProcess(host.p.processId())).has_value(); }, 20s));
    EXPECT_EQ(x.title(*window), "TELVOR - Board Task Manager");

    const QRegularExpression streamed(
        "^request GET /api/perf/stream\\?? authorization=Bearer " + QString::fromStdString(kToken) + "$",
        QRegularExpression::MultilineOption);
    ASSERT_TRUE(waitUntil([&] { return board.output().contains(streamed); }, 15s)) << board.output().toStdString();
    EXPECT_FALSE(board.output().contains("authorization=-"));

    // The first chart card, grabbed twice a few samples apart: the charts are drawn anew.
    const auto size = x.size(*window);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, std::make_pair(900, 640));
    spinFor(2500ms);
    const auto before = x.pixels(*window, 0, 140, size->first / 2, size->second - 140);
    spinFor(2500ms);
    const auto after = x.pixels(*window, 0, 140, size->first / 2, size->second - 140);
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before, after);
    EXPECT_EQ(x.title(*window), "TELVOR - Board Task Manager");

    clickAt(x, *window, size->first - kCloseFromRight, kCloseFromTop);
    ASSERT_TRUE(host.p.waitForFinished(15000));
    EXPECT_EQ(host.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.p.exitCode(), 0);
    // This mode keeps nothing: no data folder, so no application log either.
    EXPECT_FALSE(QDir(home.filePath("data/net.velmar/telvor_zaviredud")).exists());
}
