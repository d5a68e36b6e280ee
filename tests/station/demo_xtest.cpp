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

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
