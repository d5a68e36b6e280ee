// The real host executable under Xvfb with the fixture application: program modes, window and placement,
// the close handshake and both of its fallbacks, left-over FFmpeg children, native lines, crash reports
// and the diagnostics channel.
#include "platform/window_placement.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/xcb_window.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

bool processAlive(qint64 pid) { return !processGone(pid); }

// What a host that is to crash needs in its environment. Under AddressSanitizer the host's crash handler
// hands a SIGSEGV on to the sanitizer's, which ends the process with an exit code instead of the signal;
// without it the signal takes its default course, as it does for the station.
std::map<QString, QString> crashEnvironment() {
#if defined(__SANITIZE_ADDRESS__)
    // Appended to the value already set, so the other sanitizer options of the test run stay in
    // force.
    return {{"ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":handle_segv=0"}};
#else
    return {};
#endif
}

// One run of the host with data, config and report files in a temporary folder of its own. A test
// starts it, waits for a report line or the window, closes it and waits for the exit; only then
// are the log, the dumps and the saved placement final. The steps text tells the fixture
// application what to do, and the fixture's report tells the test what happened.
class HostRun {
public:
    explicit HostRun(const QString& steps, QStringList arguments = {}, std::map<QString, QString> environment = {}) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", dir_.filePath("data"));
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
        env.insert("TELVOR_APP_LIBRARY", TELVOR_FIXTURE_HOST_APP);
        env.insert("TELVOR_FIXTURE_APP", steps);
        env.insert("TELVOR_FIXTURE_REPORT", dir_.filePath("report.txt"));
        // The test's own variables go in last and replace the defaults above, which is how a test
        // swaps the fixture for the real application.
        for (const auto& [k, v] : environment) env.insert(k, v);
        process_.setProcessEnvironment(env);
        process_.setProgram(TELVOR_HOST_EXE);
        process_.setArguments(arguments);
    }
    // A failed ASSERT leaves the test early, so a host still running is killed here. The folder is
    // the first member and therefore goes last, after the process that writes into it.
    ~HostRun() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    void start() {
        process_.start();
        // A failed ASSERT in a helper only returns from the helper; the calling test goes on and
        // fails at its next wait.
        ASSERT_TRUE(process_.waitForStarted(10000));
    }
    bool waitForExit(int ms = 30000) { return process_.waitForFinished(ms); }
    int exitCode() const { return process_.exitCode(); }
    // True when a signal ended the host. An exit code other than 0, such as the watchdog's 3, is
    // still a normal exit here.
    bool crashed() const { return process_.exitStatus() == QProcess::CrashExit; }
    // Reading empties the buffer, so a second call returns just what came since; a test that reads
    // more than once has to collect the pieces.
    QString standardError() { return QString::fromUtf8(process_.readAllStandardError()); }

    // The file is read afresh on every call, and one not yet written gives an empty list, so this
    // can be polled while the host runs.
    std::vector<std::string> report() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.filePath("report.txt").toStdString());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        // The match counts only at the start of a line: rfind with position 0 cannot find the
        // prefix further on.
        for (const auto& l : report()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Returns the first match, or an empty string if there is none. Callers that cut off the
    // prefix with substr must first know that the line is there, since substr throws beyond the
    // end.
    std::string line(const std::string& prefix) const {
        for (const auto& l : report())
            if (l.rfind(prefix, 0) == 0) return l;
        return {};
    }
    bool waitForReport(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        // A host that has ended will write no more, so the wait stops early. The count is taken
        // once more afterwards because the line may have arrived just before the exit.
        return waitUntil([&] { return count(prefix) > 0 || process_.state() == QProcess::NotRunning; }, limit) &&
               count(prefix) > 0;
    }

    std::optional<xcb_window_t> waitForWindow() {
        std::optional<xcb_window_t> window;
        // The window id is kept by the condition itself; after 20 s without a window the result
        // stays empty.
        waitUntil([&] { return (window = x_.windowOfProcess(process_.processId())).has_value(); }, 20s);
        return window;
    }
    XcbClient& x() { return x_; }

    QString dataFolder() const { return dir_.filePath("data/net.velmar/telvor_zaviredud"); }
    QStringList appLog() const {
        QFile f(dataFolder() + "/app.log");
        if (!f.open(QIODevice::ReadOnly)) return {};
        // The empty piece after the last line break is skipped, so the size of the list is the
        // number of log lines.
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QStringList dumps() const { return QDir(dataFolder()).entryList({"crash-*.dmp"}, QDir::Files); }

    WindowPlacementStore placementStore() const {
        // This path applies to the whole test process, not to one store, so it is set again before
        // each store is made; otherwise the store would use the folder of an earlier run.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("config"));
        return WindowPlacementStore();
    }

    // Runs until the window is shown, then closes it the way the operator does.
    std::optional<xcb_window_t> startAndClose(int closes = 1) {
        start();
        auto window = waitForWindow();
        // Hands the empty result back, so that the test's ASSERT_TRUE reports the missing window.
        if (!window) return window;
        for (int i = 0; i < closes; ++i) x_.sendDeleteWindow(*window);
        return window;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    XcbClient x_;
};

// A few seconds of a tone as a WAV file over HTTP on loopback, to every request: a stream with sound for the
// station's receive player.
class ToneOverHttp {
public:
    // Builds the whole reply once and then listens; connections are answered only while the test
    // turns its event loop, as waitUntil does.
    ToneOverHttp() {
        constexpr int rate = 48000;
        // 48000 samples a second for 3 s make 144000 samples, at two bytes each 288000 bytes of
        // sound.
        const int samples = rate * 3;
        QByteArray pcm(samples * 2, Qt::Uninitialized);
        for (int i = 0; i < samples; ++i) {
            const auto v = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
            // WAV samples are little-endian, so the low byte goes first.
            pcm[2 * i] = static_cast<char>(v & 0xff);
            pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
        }
        const auto le32 = [](quint32 v) {
            return QByteArray(reinterpret_cast<const char*>(&v), 4);  // the test machine is little-endian
        };
        const auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
        // The size after RIFF counts the 36 header bytes that follow it plus the sound, here
        // 288036. Mono with 16 bits gives 2 bytes a frame and 96000 bytes a second. The helpers
        // pass explicit lengths, so zero bytes inside the numbers are kept.
        QByteArray wav = "RIFF" + le32(36 + pcm.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
                         le32(rate * 2) + le16(2) + le16(16) + "data" + le32(pcm.size()) + pcm;
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + QByteArray::number(wav.size()) +
                 "\r\nConnection: close\r\n\r\n" + wav;
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Bytes that arrive after the request has been answered must not start a
                    // second reply or raise the count.
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool()) return;
                    socket->setProperty("answered", true);
                    ++requests_;
                    socket->write(reply_);
                    // Closes only after the queued reply has been written out.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system choose a free port, so url() is valid only from here on.
        server_.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/tone.wav").arg(server_.serverPort()); }
    int requests() const { return requests_; }

private:
    QTcpServer server_;
    QByteArray reply_;
    int requests_ = 0;
};

// Covers just the start of a line: a UTC time with milliseconds and the native tag. The tests
// check the rest themselves.
const QRegularExpression nativeLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[native\] native: )");

}  // namespace

TEST(HostClose, HandshakeClosesOnceOnCloseReady) {
    HostRun host("ready=300");
    // Both close messages go out back to back, so the second reaches a host that is already
    // closing.
    ASSERT_TRUE(host.startAndClose(2));
    ASSERT_TRUE(host.waitForExit());
    EXPECT_FALSE(host.crashed());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(host.count("lifecycle closeRequested null"), 1) << "two close clicks send one request";
    EXPECT_EQ(host.line("closeReady answered"), "closeReady answered success null");
    EXPECT_EQ(host.count("shutdown"), 1);
    const QStringList log = host.appLog();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(nativeLine.match(log[0]).hasMatch()) << log[0].toStdString();
    EXPECT_TRUE(log[0].endsWith("[native] native: process exiting normally"));
    // The first frame had been shown, so the placement is saved: 44 bytes, normal, flags 0.
    const QByteArray saved = host.placementStore().readBytes();
    ASSERT_EQ(saved.size(), 44);
    const auto placement = WindowPlacement::fromBytes(saved);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->showCommand, WindowPlacement::showNormal);
    EXPECT_EQ(placement->flags, 0u);
    // Nothing was stored for this run, so the saved rectangle has the default size of 1280x720.
    EXPECT_EQ(placement->right - placement->left, 1280);
    EXPECT_EQ(placement->bottom - placement->top, 720);
}

TEST(HostClose, RealApplicationAnswersTheCloseRequest) {
    // The fallback is pushed far out: the window only closes in time if data/app.so answers "closeReady".
    HostRun host("", {}, {{"TELVOR_APP_LIBRARY", TELVOR_REAL_APP}, {"TELVOR_HOST_CLOSE_FALLBACK_MS", "600000"}});
    ASSERT_TRUE(host.startAndClose());
    // One minute of waiting against ten minutes of fallback: an exit within this time cannot come
    // from the fallback.
    ASSERT_TRUE(host.waitForExit(60000));
    EXPECT_FALSE(host.crashed());
    EXPECT_EQ(host.exitCode(), 0);
    // The station's own lines of the close come first; the host's exit line is the last one.
    const QStringList log = host.appLog();
    EXPECT_TRUE(log.join('\n').contains("[app] window close cleanup complete")) << log.join('\n').toStdString();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().endsWith("native: process exiting normally")) << log.join('\n').toStdString();
}

// Without a sound server the station's players ask PipeWire, PulseAudio and ALSA in turn for an output, at
// every start and for the received sound; what those libraries say about it goes to the log, never to the
// operator's terminal.
TEST(HostModes, TheSoundLibrariesSayNothingOnTheTerminal) {
    // Declared before the host so that it is destroyed after it, and the address stays served for
    // as long as the host runs.
    ToneOverHttp tone;
    HostRun host("", {},
                 {{"TELVOR_APP_LIBRARY", TELVOR_REAL_APP},
                  {"TELVOR_REPEATER_RTMP_SERVER", "rtmp://127.0.0.1:9/live"},
                  {"TELVOR_REPEATER_HLS_URL", tone.url()},
                  {"PULSE_SERVER", "unix:/nonexistent/telvor-no-sound-server"},
                  {"PIPEWIRE_DEBUG", ""},
                  {"PIPEWIRE_RUNTIME_DIR", "/nonexistent"}});
    QString terminal;
    const auto heard = [&] {
        terminal += host.standardError();
        // The terminal counts as heard too. If the text leaks there, the wait ends at once and the
        // check below names the leak, instead of a timeout hiding it.
        return terminal.contains("ALSA lib") || host.appLog().join('\n').contains("ALSA lib");
    };
    host.start();
    const auto window = host.waitForWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(waitUntil(heard, 30s)) << "ALSA was never asked for an output; the tone was asked for "
                                       << tone.requests() << " times";
    host.x().sendDeleteWindow(*window);
    ASSERT_TRUE(host.waitForExit(60000));
    // Takes in what was written between the last poll and the exit, so noise during the close is
    // caught as well.
    terminal += host.standardError();
    EXPECT_EQ(host.exitCode(), 0);
    for (const char* noise : {"ALSA lib", "client.conf", "pw.conf", "pw.context"}) {
        EXPECT_FALSE(terminal.contains(noise)) << noise << " on the terminal:\n" << terminal.toStdString();
    }
    const QString log = host.appLog().join('\n');
    EXPECT_TRUE(log.contains("[audio] ALSA lib")) << log.toStdString();
}

TEST(HostClose, FallbackClosesWhenTheStationNeverAnswers) {
    // With no steps the fixture never sends its answer, so the close depends on the 400 ms
    // fallback. The request still goes out once, and the shutdown and the exit line follow as in a
    // normal close.
    HostRun host("", {}, {{"TELVOR_HOST_CLOSE_FALLBACK_MS", "400"}});
    ASSERT_TRUE(host.startAndClose());
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(host.count("lifecycle closeRequested"), 1);
    EXPECT_EQ(host.count("shutdown"), 1);
    // value(0) gives an empty string for an empty log, so the check fails instead of reading past
    // the end.
    EXPECT_TRUE(host.appLog().value(0).endsWith("native: process exiting normally"));
}

TEST(HostClose, WatchdogEndsAStalledShutdownAndItsFfmpegChild) {
    // The answer comes at once and the shutdown then hangs, so it is the 500 ms limit that ends
    // the process, with exit code 3.
    HostRun host("ready=0,hang-shutdown,ffmpeg", {}, {{"TELVOR_HOST_SHUTDOWN_LIMIT_MS", "500"}});
    host.start();
    // The ffmpeg line is read straight after this wait, so the fixture has to report it before the
    // other one.
    ASSERT_TRUE(host.waitForReport("other "));
    // 7 is the length of the prefix with its blank, and 6 that of the next one; the rest is the
    // process id.
    const qint64 ffmpeg = std::stoll(host.line("ffmpeg ").substr(7));
    const qint64 other = std::stoll(host.line("other ").substr(6));
    auto window = host.waitForWindow();
    ASSERT_TRUE(window);
    host.x().sendDeleteWindow(*window);
    ASSERT_TRUE(host.waitForExit());
    EXPECT_FALSE(host.crashed());
    EXPECT_EQ(host.exitCode(), 3);
    EXPECT_TRUE(host.standardError().contains("TELVOR: Shutdown stalled; terminating.\n"));
    EXPECT_EQ(host.count("shutdown"), 1);
    EXPECT_TRUE(host.appLog().isEmpty()) << "a stalled shutdown writes no exit line";
    // The child may still be there for a moment after the host's exit, so its end is waited for.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(ffmpeg); }));
    // This child outlives the host by design, so the test has to end it itself.
    EXPECT_TRUE(processAlive(other)) << "only FFmpeg children are ended";
    ::kill(static_cast<pid_t>(other), SIGKILL);
}

TEST(HostClose, WatchdogArmedAtTheCloseRequestEndsABlockedLoop) {
    // The fallback cannot run on a loop that is blocked, so exit code 3 shows that the watchdog
    // needs neither the loop nor the start of the shutdown.
    HostRun host("block-on-close", {},
                 {{"TELVOR_HOST_CLOSE_FALLBACK_MS", "300"}, {"TELVOR_HOST_SHUTDOWN_LIMIT_MS", "300"}});
    ASSERT_TRUE(host.startAndClose());
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.exitCode(), 3);
    EXPECT_EQ(host.count("shutdown"), 0) << "the blocked loop never got to the shutdown";
}

TEST(HostClose, NormalCloseEndsLeftOverFfmpegOnly) {
    HostRun host("ready=0,ffmpeg");
    host.start();
    ASSERT_TRUE(host.waitForReport("other "));
    const qint64 ffmpeg = std::stoll(host.line("ffmpeg ").substr(7));
    const qint64 other = std::stoll(host.line("other ").substr(6));
    auto window = host.waitForWindow();
    ASSERT_TRUE(window);
    // Checked before the close, so that the child's later end can be put down to the close.
    EXPECT_TRUE(processAlive(ffmpeg));
    host.x().sendDeleteWindow(*window);
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(ffmpeg); }));
    EXPECT_TRUE(processAlive(other));
    ::kill(static_cast<pid_t>(other), SIGKILL);
}

TEST(HostPlacement, RestoresAndSavesTheRecordByteForByte) {
    HostRun host("ready=0");
    const WindowPlacement stored = WindowPlacement::forWindow(QRect(300, 200, 800, 600), false);
    // Written before the start, because the host applies the record when it makes its window.
    ASSERT_TRUE(host.placementStore().write(stored));
    ASSERT_TRUE(host.startAndClose());
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.line("window "), "window TELVOR - Amateur Television 800x600");
    // The window is not moved, so the saved bytes must equal the stored ones, flags and all; hex
    // keeps a mismatch readable.
    EXPECT_EQ(host.placementStore().readBytes().toHex(), stored.toBytes().toHex());
}

TEST(HostPlacement, MaximisedStaysMaximisedAcrossMinimise) {
    HostRun host("ready=0");
    ASSERT_TRUE(host.placementStore().write(WindowPlacement::forWindow(QRect(100, 100, 700, 500), false)));
    host.start();
    auto window = host.waitForWindow();
    ASSERT_TRUE(window);
    host.x().maximize(*window);
    ASSERT_TRUE(waitUntil([&] { return host.x().isMaximized(*window); }));
    // Lets the host take in the maximised state before it is minimised; without the pause both
    // changes could reach it together.
    spinFor(200ms);
    host.x().minimize(*window);
    spinFor(300ms);
    host.x().sendDeleteWindow(*window);
    ASSERT_TRUE(host.waitForExit());
    const auto saved = host.placementStore().read();
    ASSERT_TRUE(saved);
    // The window is closed while minimised, yet the record holds the state it would return to, so
    // the next start does not come up minimised.
    EXPECT_EQ(saved->showCommand, WindowPlacement::showMaximized);
    EXPECT_EQ(saved->normalRect(), QRect(100, 100, 700, 500)) << "the normal rectangle survives maximising";
}

TEST(HostPlacement, UnusableRecordsAreNotApplied) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool message;
    };
    QByteArray zeroWidth = WindowPlacement::forWindow(QRect(100, 100, 700, 500), false).toBytes();
    // The record ends with four 4-byte numbers from byte 28 on: left, top, right, bottom. Copying
    // bytes 28 to 31 over 36 to 39 makes both edges 100 and the width 0.
    zeroWidth.replace(36, 4, zeroWidth.mid(28, 4));  // right = left
    // A record cut to 40 of its 44 bytes and one without width are passed over silently. A
    // well-formed one that lies off the screens, at 5000,4000, is reported on standard error.
    const Case cases[] = {
        {"40 bytes", WindowPlacement::forWindow(QRect(100, 100, 700, 500), false).toBytes().left(40), false},
        {"zero width", zeroWidth, false},
        {"meets no screen", WindowPlacement::forWindow(QRect(5000, 4000, 700, 500), false).toBytes(), true},
    };
    for (const auto& c : cases) {
        HostRun host("ready=0");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, "");
        {
            host.placementStore();  // points QSettings at this run's folder
            // Raw bytes are set because the store's write takes a finished placement. The settings
            // object goes out of scope before the start, which flushes the value to the file the
            // host reads.
            QSettings settings("TELVOR", "Dravel");
            settings.setValue("MainWindowPlacement", c.bytes);
        }
        ASSERT_TRUE(host.startAndClose()) << c.name;
        ASSERT_TRUE(host.waitForExit()) << c.name;
        EXPECT_EQ(host.line("window "), "window TELVOR - Amateur Television 1280x720") << c.name;
        EXPECT_EQ(host.standardError().contains("TELVOR: Could not restore the main window placement.\n"), c.message)
            << c.name;
    }
}

TEST(HostModes, BoardTaskManagerClosesAtOnceAndKeepsNothing) {
    // The board is given by name here, and an empty uuid beside it does no harm. The switch may
    // stand anywhere among the arguments, and all four are passed on.
    HostRun host("diagnostics",
                 {"--board-name=B", "--board-task-manager", "--board-uuid=", "--board-api=http://127.0.0.1:9/"});
    host.start();
    ASSERT_TRUE(host.waitForReport("hardware "));
    auto window = host.waitForWindow();
    ASSERT_TRUE(window);
    host.x().sendDeleteWindow(*window);
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_EQ(host.line("started"), "started board=1 args=4");
    EXPECT_EQ(host.line("window "), "window TELVOR - Board Task Manager 900x640");
    // In this mode the close sends no request to the application and waits for no answer, but the
    // shutdown still runs once.
    EXPECT_EQ(host.count("lifecycle"), 0);
    EXPECT_EQ(host.count("shutdown"), 1);
    EXPECT_TRUE(host.placementStore().readBytes().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(host.dataFolder())) << "no data folder in this mode";
    EXPECT_EQ(host.line("version ").rfind("version success {\"major\": ", 0), 0u);
    EXPECT_EQ(host.line("bogus "), "bogus notImplemented");
}

TEST(HostModes, BoardTaskManagerWithoutItsBoardEndsWithCode1) {
    // An address alone does not say which board is meant, and even with a uuid an https address or
    // one without a host is refused.
    const QStringList cases[] = {
        {"--board-task-manager"},
        {"--board-task-manager", "--board-api=http://127.0.0.1:9/"},
        {"--board-task-manager", "--board-uuid=u", "--board-api=https://127.0.0.1/"},
        {"--board-task-manager", "--board-uuid=u", "--board-api=http://"},
    };
    for (const auto& args : cases) {
        HostRun host("", args);
        host.start();
        ASSERT_TRUE(host.waitForExit());
        EXPECT_EQ(host.exitCode(), 1) << args.join(' ').toStdString();
        EXPECT_TRUE(host.report().empty()) << "the application never starts";
    }
}

TEST(HostModes, StationPassesArgumentsAndAnswersDiagnostics) {
    // The switch has to match exactly: with a value added or a blank in front it is an ordinary
    // argument, so the station starts. The non-ASCII letter must arrive as one argument, which
    // makes three.
    HostRun host("diagnostics,ready=0", {"--board-task-manager=x", " --board-task-manager", "ü"});
    host.start();
    ASSERT_TRUE(host.waitForReport("hardware "));
    EXPECT_EQ(host.line("started"), "started board=0 args=3");
    const std::string version = host.line("version ");
    EXPECT_NE(version.find("\"kernel\": \"Linux "), std::string::npos) << version;
    EXPECT_NE(version.find("\"system\": "), std::string::npos) << version;
    EXPECT_NE(version.find("\"build\": "), std::string::npos) << version;
    const std::string hardware = host.line("hardware ");
    EXPECT_NE(hardware.find("\"cpuLogical\": "), std::string::npos) << hardware;
    EXPECT_NE(hardware.find("L, \"graphics\": "), std::string::npos) << "cpuLogical is a 64-bit value: " << hardware;
    // The test surroundings run a sound server with one null sink.
    EXPECT_NE(hardware.find("\"audioOutputs\": {\"active\": [{"), std::string::npos) << hardware;
    EXPECT_EQ(host.line("bogus "), "bogus notImplemented");
}

TEST(HostModes, ApplicationExitRequestBypassesTheClosePath) {
    // The application's own code is passed through unchanged, with neither the shutdown call nor
    // the exit line of a normal close.
    HostRun host("exit=7");
    host.start();
    ASSERT_TRUE(host.waitForExit());
    EXPECT_EQ(host.exitCode(), 7);
    EXPECT_EQ(host.count("shutdown"), 0);
    EXPECT_TRUE(host.appLog().isEmpty());
}

TEST(HostCrash, EachHookWritesOneLineAndOneOwnerOnlyDump) {
    struct Case {
        const char* kind;
        QString reason;
        QString codeAndModule;  // empty: checked separately
    };
    // Abort and pure virtual call have no faulting instruction to report, so their code is 0 and
    // their module a question mark. 0x0B is 11, SIGSEGV on Linux. The case with two threads must
    // also give a single line and a single dump.
    const Case cases[] = {
        {"segv", "unhandled exception", ""},
        {"abort", "abort", "code=0x00000000 module=?+0x0 "},
        {"pure", "pure virtual call", "code=0x00000000 module=?+0x0 "},
        {"two-threads", "unhandled exception", "code=0x0000000B module=fixture_host_app.so+0x"},
    };
    for (const auto& c : cases) {
        HostRun host(QString("crash=") + c.kind, {}, crashEnvironment());
        host.start();
        ASSERT_TRUE(host.waitForExit()) << c.kind;
        // After writing the dump the host must still die by the signal, so that whoever started it
        // sees a crash and not an exit code.
        EXPECT_TRUE(host.crashed()) << c.kind;
        const QStringList log = host.appLog();
        ASSERT_EQ(log.size(), 1) << c.kind << ": " << log.join('|').toStdString();
        EXPECT_TRUE(nativeLine.match(log[0]).hasMatch()) << log[0].toStdString();
        const QString prefix = "[native] native: CRASH " + c.reason + " code=";
        EXPECT_TRUE(log[0].contains(prefix)) << c.kind << ": " << log[0].toStdString();
        if (!c.codeAndModule.isEmpty()) {
            EXPECT_TRUE(log[0].contains(c.codeAndModule)) << log[0].toStdString();
        }
        // Anchored at the end, so the name of the dump is the last thing on the line.
        EXPECT_TRUE(log[0].contains(QRegularExpression(" thread=\\d+ dump=crash-\\d{8}-\\d{6}\\.dmp$")))
            << log[0].toStdString();

        const QStringList dumps = host.dumps();
        ASSERT_EQ(dumps.size(), 1) << c.kind;
        EXPECT_TRUE(log[0].endsWith(dumps[0]));
        const QString path = host.dataFolder() + "/" + dumps[0];
        struct stat st {};
        ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
        // The mask strips the file type from the mode; what remains is read and write for the
        // owner and nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.kind;
        QFile dump(path);
        ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
        const QByteArray content = dump.readAll();
        EXPECT_TRUE(content.startsWith("TELVOR crash dump 1\nreason: " + c.reason.toUtf8() + "\n")) << c.kind;
        EXPECT_TRUE(content.endsWith("[end]\n")) << c.kind << ": the dump was written to its end";
        EXPECT_TRUE(content.contains("\n[maps]\n")) << c.kind;

        if (std::string(c.kind) == "segv") {
            // The module and offset of the faulting instruction, as /proc/self/maps places it.
            const auto match =
                QRegularExpression(" code=0x0000000B module=fixture_host_app\\.so\\+0x([0-9A-F]+) ").match(log[0]);
            ASSERT_TRUE(match.hasMatch()) << log[0].toStdString();
            const qulonglong offset = match.captured(1).toULongLong(nullptr, 16);
            // The fixture reports the function's offset in decimal, after a prefix of 8
            // characters, while the log gives the faulting offset in hex.
            const qulonglong function = std::stoull(host.line("crashfn ").substr(8));
            EXPECT_GE(offset, function);
            // The fault has to lie in the function's first 64 bytes, so a crash function that
            // grows beyond this before it faults would fail here.
            EXPECT_LT(offset, function + 64);
            EXPECT_TRUE(content.contains("\n[registers]\n"));
            EXPECT_TRUE(content.contains("\n[stack] start=0x"));
        }
    }
}
