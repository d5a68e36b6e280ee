// Two whole stations under one display of a test's own, side by side, each with a home of its own: the
// fake board with its loopback air as a process, the profiles through the station's profile writer, the
// windows found again wherever the station makes them anew, and what the screen shows read back to find the
// controls, a picture and the latency pill. The two-station test and its benchmark share it.
#pragma once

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

#include <algorithm>
#include <cstring>
#include <optional>

namespace telvor::testing::two {

using namespace std::chrono_literals;

inline const QString kToken(64, 'd');
inline const QString kStreamKey = "two-a";
inline const QString kVideoText = "cq cq de two1a";

// Forgets the board's pairing in the shared keyring when it goes.
struct ForgetPairing {
    std::string uuid;
    ~ForgetPairing() { runTask(StationSettings::clearBoardPairing(uuid)); }
};

// The fake board as a process of its own, its receiver hearing its UDP input.
class BoardProcess {
public:
    ~BoardProcess() {
        p_.kill();
        p_.waitForFinished(5000);
    }
    // `extra` goes to the board's command line after the usual arguments (--deadman, --chaos=SEED).
    bool start(const QString& address, const QString& uuid, const QStringList& extra = {}) {
        p_.start(TELVOR_FAKE_BOARD_EXE, QStringList{"--address=" + address, "--port=8087", "--uuid=" + uuid,
                                                    "--token=" + kToken, "--log-requests", "--air"} +
                                            extra);
        return waitUntil([&] { return output().contains("listening") || p_.state() == QProcess::NotRunning; }, 20s) &&
               p_.state() == QProcess::Running;
    }
    QString output() {
        seen_ += QString::fromUtf8(p_.readAllStandardOutput());
        return seen_;
    }
    int count(const QString& line) { return int(output().count(line)); }
    bool running() const { return p_.state() == QProcess::Running; }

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
        // On the display of the test's own, whatever platform the program that starts them draws its own on
        // (the benchmarks draw offscreen).
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("TELVOR_REPEATER_RTMP_SERVER", rtmpServer.isEmpty() ? repeater.rtmpServer() : rtmpServer);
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

    QString log() const { return supportFile("app.log"); }
    // A file of the station's support folder ("last-ffmpeg.log"); empty when there is none.
    QString supportFile(const QString& name) const {
        QFile f(dir_.filePath("data") + "/net.velmar/telvor_zaviredud/" + name);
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
    // The RTMP application the station publishes to instead of the repeater's own (a relay in front of it).
    QString rtmpServer;

private:
    QString name_;
    QTemporaryDir dir_;
    QProcess p_;
};

// The window as the screen shows it: read from the screen where the window lies (the player draws into a
// window of its own visual, which a read of the station's window would leave undefined), in strips (the
// server answers large reads in parts).
inline std::optional<QImage> grabWindow(XcbClient& x, xcb_window_t window) {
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

inline std::optional<QImage> grab(XcbClient& x, Station& station) {
    const auto window = station.window(x);
    return window ? grabWindow(x, *window) : std::nullopt;
}

inline bool near(QColor a, QColor b, int tolerance) {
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
inline std::optional<Controls> findControls(const QImage& shot) {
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

// Writes both stations' profiles over `common` (A as TWO1A with a 640x480 test camera, B as TWO1B with a 320x240
// one) and starts both.
inline bool startPair(Station& a, Station& b, NginxRtmp& repeater, const QStringList& common) {
    return a.writeProfile(repeater, QStringList{"--callsign=TWO1A", "--camera=telvor-test:640x480"} + common) &&
           b.writeProfile(repeater, QStringList{"--callsign=TWO1B", "--camera=telvor-test:320x240"} + common) &&
           a.start(repeater) && b.start(repeater);
}

// The share of a part of the picture area left of its middle (inside a 4:3 picture, clear of the badges,
// the spinner in the middle, the pill, the camera monitor, the message toast above and a dialog over the
// middle) that is not black.
// Waits until both stations show their controls (the picture area, push-to-talk and the text button): loaded.
inline bool waitForControls(XcbClient& x, Station& a, Station& b, std::optional<Controls>& controlsA,
                            std::optional<Controls>& controlsB) {
    return waitUntil(
        [&] {
            const auto shotA = grab(x, a);
            const auto shotB = grab(x, b);
            if (shotA) controlsA = findControls(*shotA);
            if (shotB) controlsB = findControls(*shotB);
            return controlsA && controlsB;
        },
        std::chrono::seconds(90));
}

inline double pictureShare(const QImage& shot, const QRect& video) {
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
inline bool showsLatencyPill(const QImage& shot, const QRect& video) {
    int cyan = 0;
    for (int y = video.bottom() - 60; y <= video.bottom(); ++y)
        for (int x = video.left(); x < video.left() + 320 && x <= video.right(); ++x)
            if (near(shot.pixelColor(x, y), latencyCyan, 40)) ++cyan;
    return cyan > 30;
}

}  // namespace telvor::testing::two
