// The local demo as a newcomer starts it (the steps after set-up and build): its own session bus and keyring,
// the repeater and the board on loopback, the real station on a display of the test's own. The window opens,
// and closing it ends the station, every stand-in and the temporary profile.
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
