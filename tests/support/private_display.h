// An Xvfb display with openbox of a test's own, so that clicks, key presses and window lists of one test
// never meet those of tests running beside it on the shared display. DISPLAY names it while the object
// lives (for the station's X11 calls and every child); the test's Qt windows stay on the shared display.
// A test that drives its own windows with real input starts with RUN_ON_PRIVATE_DISPLAY(): it runs again
// in a child process whose application object draws on such a display.
#pragma once

#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace telvor::testing {

class PrivateDisplay {
public:
    // `width` x `height`: the screen; wider than one station window where a test shows two side by side.
    explicit PrivateDisplay(int width = 1280, int height = 800) : previous_(qgetenv("DISPLAY")) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Xvfb chooses a free number itself and writes it to the descriptor it is given.
        xvfb_.setProgram(installedProgram("Xvfb"));
        // No reset when the last client leaves: the probes below come and go before the manager holds on,
        // and a reset in between ends the manager as it connects.
        xvfb_.setArguments({"-displayfd", QString::number(fds[1]), "-screen", "0",
                            QStringLiteral("%1x%2x24").arg(width).arg(height), "-nolisten", "tcp", "-noreset"});
        xvfb_.setChildProcessModifier([readEnd = fds[0]] { ::close(readEnd); });
        xvfb_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb_.start();
        ::close(fds[1]);
        QByteArray number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.isEmpty()) return;
        name_ = ":" + number;
        qputenv("DISPLAY", name_);
        prober_ = xcb_connect(name_.constData(), nullptr);
        // The manager now and then ends at once on a fresh server, without a word: start it again then.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            if (attempt > 0) {
                openbox_.kill();
                openbox_.waitForFinished(3000);
            }
            openbox_.setProgram(installedProgram("openbox"));
            openbox_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            openbox_.start();
            const auto alive = [this] { return openbox_.state() != QProcess::NotRunning; };
            ready_ = waitUntil([&] { return !alive() || managerRunning(); }, std::chrono::seconds(15)) && alive() &&
                     waitUntil([&] { return !alive() || managerMapsWindows(prober_); }, std::chrono::seconds(15)) &&
                     alive();
            if (!ready_) {
                std::fprintf(stderr, "display %s: the window manager did not come up (state %d, exit %d), try %d\n",
                             name_.constData(), int(openbox_.state()), openbox_.exitCode(), attempt + 1);
            }
        }
    }
    ~PrivateDisplay() {
        if (prober_) xcb_disconnect(prober_);
        for (QProcess* process : {&openbox_, &xvfb_}) {
            process->terminate();
            if (!process->waitForFinished(3000)) process->kill();
            process->waitForFinished(3000);
        }
        if (previous_.isEmpty()) {
            qunsetenv("DISPLAY");
        } else {
            qputenv("DISPLAY", previous_);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ready() const { return ready_; }
    QByteArray name() const { return name_; }

private:
    // The manager is up once it publishes its check window on the root.
    static bool managerRunning() {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        bool running = false;
        if (!xcb_connection_has_error(connection)) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
            const char* name = "_NET_SUPPORTING_WM_CHECK";
            xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 1, std::uint16_t(std::strlen(name)), name), nullptr);
            if (atom && atom->atom != XCB_ATOM_NONE) {
                xcb_get_property_reply_t* property = xcb_get_property_reply(
                    connection, xcb_get_property(connection, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                    nullptr);
                running = property && xcb_get_property_value_length(property) == 4;
                std::free(property);
            }
            std::free(atom);
        }
        xcb_disconnect(connection);
        return running;
    }

    // The manager announces itself before it has finished starting, and a window mapped in between can
    // stay unmapped for good (its map request is dropped). It is ready once a probe window it was asked
    // to map comes up. The probes' connection stays open as long as the display: a client that connected
    // after it closed would be given the same window ids, and a manager slow to forget a probe would take
    // the test's first window for it (and give it the probe's size).
    static bool managerMapsWindows(xcb_connection_t* connection) {
        bool mapped = false;
        if (connection && !xcb_connection_has_error(connection)) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
            const xcb_window_t probe = xcb_generate_id(connection);
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(connection, probe);
            xcb_flush(connection);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!mapped && std::chrono::steady_clock::now() < until) {
                xcb_get_window_attributes_reply_t* attributes =
                    xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, probe), nullptr);
                mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                if (!mapped) ::usleep(20000);
            }
            xcb_destroy_window(connection, probe);
            xcb_flush(connection);
        }
        return mapped;
    }

    QByteArray previous_;
    QByteArray name_;
    QProcess xvfb_;
    QProcess openbox_;
    xcb_connection_t* prober_ = nullptr;
    bool ready_ = false;
};

inline constexpr const char* kPrivateDisplayChild = "TELVOR_PRIVATE_DISPLAY_CHILD";

// In the parent: runs the current test again in a child process on a display of its own and checks its
// outcome; true in the child, where the test body runs. The child's output follows once it has ended.
inline bool onPrivateDisplay(std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    if (qEnvironmentVariableIsSet(kPrivateDisplayChild)) return true;
    PrivateDisplay display;
    if (!display.ready()) {
        ADD_FAILURE() << "no display of the test's own";
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kPrivateDisplayChild, "1");
    env.insert("DISPLAY", QString::fromLatin1(display.name()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
    const bool finished = child.waitForFinished(static_cast<int>(limit.count()));
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QByteArray output = child.readAll();
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
    EXPECT_TRUE(finished) << "the run on the display of its own did not finish";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the run on the display of its own did not pass";
    return false;
}

}  // namespace telvor::testing

#define RUN_ON_PRIVATE_DISPLAY()                            \
    do {                                                    \
        if (!::telvor::testing::onPrivateDisplay()) return; \
    } while (false)
