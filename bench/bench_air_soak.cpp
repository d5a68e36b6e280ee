// A whole station on the air for a long while, in either mode, driven by real keys and pointer (XTest on a
// display of its own).
// DVB mode: the fake board as a process with --chaos: it answers heartbeats late, refuses them for spells,
// answers some starts late after keying at once, now and then answers a status with a body that says nothing
// of the air ({}, {"ok":true}, a null, a number or a string for "on_air"), forgets the station's pairing a few
// seconds into some transmissions, and its dead-man timer ends a transmission whose heartbeats stopped.
// Repeater mode: nginx-rtmp as the repeater behind a relay on loopback that about every other time is 2 to 8 s
// slow to take the station's connection.
// The operator acts by the pointer on the push-to-talk control, by Space and by Enter: holds (DVB: held 2 to
// 10 s from ON AIR; repeater: held 1 to 3 s, the toggle then ended by a tap), taps (latched, ended by a second
// tap 2 to 10 s after ON AIR), presses cancelled while connecting (a release, or a second tap), and full-screen
// round trips (F11 or a double click on the picture, left by Escape, F11 or a double click) between and during
// transmissions, each followed by Space, which must still key the station (and end it, during one).
// Every end is put down with its cause as the station's log and the board's own lines tell it. Must be none:
// ends the operator did not ask for that the board did not plainly cause (its dead-man timer or another end
// of its own, or a forgotten pairing), a board left on the air after an end, a cancelled press that still went
// on the air, a Space that keyed nothing after full screen, and crashes. A station that lost its pairing is
// closed and started again once the board takes the token again, as its operator would pair it again.
// TELVOR_SOAK_MINUTES sets the length of each mode (20 by default; 2 for a quick run), TELVOR_SOAK_SEED the seed
// of the board, the relay and the operator. The station's and the board's logs go to build/artefacts/air-soak-*.
#include "station/two_stations.h"

#include "bench_processes.h"
#include "slow_accept_relay.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1300;
constexpr int kScreenHeight = 800;
constexpr xcb_keysym_t kSpace = 0x20;
constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kF11 = 0xffc8;

int environmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

enum class Mode { dvb, repeater };
enum class Way { pointer, space, enter };
enum class Kind { hold, tap, cancelByRelease, cancelByTap };

const char* nameOf(Way way) { return way == Way::pointer ? "pointer" : way == Way::space ? "space" : "enter"; }
const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::hold: return "hold";
        case Kind::tap: return "tap";
        case Kind::cancelByRelease: return "cancel-by-release";
        case Kind::cancelByTap: return "cancel-by-tap";
    }
    return "";
}

// The board's air state from its own lines: the last "tx on" or "tx off ..." it printed.
struct AirRecord {
    int on = 0;
    bool onAir = false;
};
AirRecord airRecord(const QString& output) {
    AirRecord r;
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        if (line == "tx on") {
            ++r.on;
            r.onAir = true;
        } else if (line.startsWith("tx off ")) {
            r.onAir = false;
        }
    }
    return r;
}

// The first line of `text` that holds `needle`, or none.
QString firstLine(const QString& text, const QString& needle) {
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
        if (line.contains(needle)) return line;
    return {};
}

// Why the station ended a transmission, from its log since the press: the first line that names a cause of its
// own, or "operator" where none does.
QString stationCause(const QString& log) {
    static const QRegularExpression left("board left the air: reason=(\\S*)");
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
        if (const auto m = left.match(line); m.hasMatch()) return "board left the air (" + m.captured(1) + ")";
        if (line.contains("pairing lost")) return "pairing lost";
        if (line.contains("board transmitter disarmed")) return "board disarmed";
        for (const char* said : {"transmission stopped: ", "key-up failed: "}) {
            const qsizetype at = line.indexOf(QLatin1String(said));
            if (at >= 0) return line.mid(at).left(90);
        }
    }
    return "operator";
}

// The lines of the station's log and the board's that tell of the air, for a fault's report.
QString airLines(const QString& log, const QString& board) {
    QStringList lines;
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts))
        if (line.contains("[ptt]") || line.contains("[dvb]") || line.contains("[publisher]") || line.contains("[rtmp]"))
            lines << "  station: " + line;
    for (const QString& line : board.split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith("request ") || line.contains("/api/tx/start") || line.contains("/api/tx/stop"))
            lines << "  board:   " + line;
    while (lines.size() > 40) lines.removeAt(lines.size() / 2);
    return lines.join('\n');
}

struct Soak {
    Soak(Mode m, benchmark::State& s) : mode(m), state(s) {}
    Mode mode;
    benchmark::State& state;
    int minutes = environmentNumber("TELVOR_SOAK_MINUTES", 20);
    int seed = environmentNumber("TELVOR_SOAK_SEED", 4242);
    QString uuid = QStringLiteral("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d5a1");
    QString host = QStringLiteral("127.0.0.71");
    PrivateDisplay display{kScreenWidth, kScreenHeight};
    XcbClient x;
    XTestInput input{x};
    BoardProcess board;
    NginxRtmp repeater;
    std::optional<bench::SlowAcceptRelay> relay;
    Station station{"A"};
    std::optional<Controls> controls;
    QRandomGenerator random{quint32(seed) + 1};
    QElapsedTimer clock;

    std::map<std::string, int> counts;  // "started <kind> <way>", "ended by <station cause> | board <how>", ...
    QStringList faults;
    int runs = 0;
    int forgetsHandled = 0;
    int transmissionsBefore = 0;  // of the station's runs before this one

    bool dvb() const { return mode == Mode::dvb; }
    QString tag() const { return dvb() ? "dvb" : "repeater"; }
    QString boardOutput() { return dvb() ? board.output() : QString(); }

    // The station's windows by title, the active one marked.
    QString windows() {
        QStringList titles;
        const auto active = x.cardinals(x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        for (std::uint32_t w : x.cardinals(x.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
            const auto pids = x.cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (pids.empty() || pids[0] != std::uint32_t(station.pid())) continue;
            titles << QString::fromStdString(x.title(w)) + (!active.empty() && active[0] == w ? " (active)" : "");
        }
        return titles.join(", ");
    }
    void fault(const QString& what, const QString& log = {}, const QString& boardLines = {}) {
        faults << what;
        const QString name = QString("air-soak-%1-fault-%2.png").arg(tag()).arg(faults.size());
        if (const auto shot = grabWindow(x, x.root())) shot->save(artefactPath(name));
        std::fprintf(stderr, "FAULT %s (%lld s, seed %d): %s\n  windows: %s; screen in %s\n%s\n", qPrintable(tag()),
                     clock.elapsed() / 1000, seed, qPrintable(what), qPrintable(windows()), qPrintable(name),
                     qPrintable(airLines(log, boardLines)));
        saveLogs(QString("-fault-%1").arg(faults.size()));
    }
    void saveLogs(const QString& suffix) {
        QFile log(artefactPath("air-soak-" + tag() + "-station" + suffix + ".log"));
        if (log.open(QIODevice::WriteOnly)) log.write(station.log().toUtf8());
        if (!dvb()) return;
        QFile boardLog(artefactPath("air-soak-" + tag() + "-board.log"));
        if (boardLog.open(QIODevice::WriteOnly)) boardLog.write(board.output().toUtf8());
    }

    // The station's transmissions: begun (connecting or on the air) and ended, as its log counts them.
    int active() const { return station.count("[ptt] transmission active"); }
    int ended() const { return station.count("[ptt] transmission ended"); }

    // The air as the board or the repeater sees it: starts answered (the board keys at once) or streams carried so
    // far, and whether it carries one now.
    int onAirCount() { return dvb() ? board.count("start answered\n") : relay->streams(); }
    bool airNow() { return dvb() ? airRecord(board.output()).onAir : relay->streaming() > 0; }

    std::optional<xcb_window_t> window() {
        std::optional<xcb_window_t> w;
        waitUntil([&] { return (w = station.window(x)).has_value(); }, 20s);
        return w;
    }
    bool fullScreen() {
        const auto w = station.window(x);
        const auto size = w ? x.size(*w) : std::nullopt;
        return size && size->first == kScreenWidth && size->second == kScreenHeight;
    }

    // Starts the station on its profile (the pairing stored again), waits for its controls and puts the text on
    // the video, as its operator would.
    bool bringUp() {
        controls.reset();
        if (runs++ > 0) {
            saveLogs(QString("-run-%1").arg(runs - 1));
            transmissionsBefore += active();
        }
        QStringList profile{"--callsign=SOAK1A", "--camera=telvor-test:640x480", "--microphone=telvor_null_source",
                            "--stream-key=" + kStreamKey};
        if (dvb())
            profile << "--board-host=" + host << "--board-uuid=" + uuid << "--board-token=" + kToken << "--dvb"
                    << "--udp";
        if (!station.writeProfile(repeater, profile) || !station.start(repeater)) return false;
        if (!waitUntil(
                [&] {
                    const auto shot = grab(x, station);
                    return shot && (controls = findControls(*shot)).has_value();
                },
                120s))
            return false;
        bench::runFor(3s);
        const auto w = window();
        if (!w || !input.click(*w, controls->text.x(), controls->text.y())) return false;
        if (!waitUntil([&] { return x.windowOfProcess(station.pid(), "Text on video").has_value(); }, 30s))
            return false;
        bench::runFor(300ms);
        if (!input.type(kVideoText.toStdString()) || !input.enter() ||
            !waitUntil([&] { return !x.windowOfProcess(station.pid(), "Text on video").has_value(); }, 30s))
            return false;
        // The text button keeps the keyboard after its dialog (Space would open the dialog again): a click on the
        // picture gives the keys back to the push-to-talk control.
        bench::runFor(300ms);
        const auto back = window();
        return back && input.click(*back, controls->video.left() + controls->video.width() * 3 / 10,
                                   controls->video.top() + controls->video.height() * 13 / 20);
    }

    void down(Way way) {
        if (way == Way::pointer) {
            if (const auto w = window()) input.moveTo(*w, controls->ptt.x(), controls->ptt.y());
            bench::runFor(150ms);
            input.press();
        } else {
            input.keyDown(way == Way::space ? kSpace : kReturn);
        }
    }
    void up(Way way) {
        if (way == Way::pointer) {
            input.release();
        } else {
            input.keyUp(way == Way::space ? kSpace : kReturn);
        }
    }
    void tap(Way way) {
        down(way);
        bench::runFor(60ms);
        up(way);
    }

    // The operator closes the messages the station heard back (its text on video over the board's loopback air)
    // before he presses or clicks on the picture: a click on one gives it the keyboard.
    void closeMessages() {
        while (const auto message = x.windowOfProcess(station.pid(), "Received broadcast message")) {
            ++counts["messages heard back"];
            x.sendDeleteWindow(*message);
            waitUntil([&] { return !x.windowOfProcess(station.pid(), "Received broadcast message"); }, 10s);
        }
    }

    // The picture shown full screen (F11 or a double click on it) and back (Escape, F11 or a double click).
    bool fullScreenRoundTrip(const std::function<void()>& meanwhile = {}) {
        const auto doubleClick = [&] {
            const auto w = window();
            if (!w) return;
            const auto size = x.size(*w);
            const bool full = fullScreen();
            const int px = full ? size->first * 3 / 10 : controls->video.left() + controls->video.width() * 3 / 10;
            // Below the middle, clear of a message over the picture's top, the pill and the camera monitor.
            const int py = full ? size->second * 13 / 20 : controls->video.top() + controls->video.height() * 13 / 20;
            input.moveTo(*w, px, py);
            bench::runFor(150ms);
            for (int i = 0; i < 2; ++i) {
                input.press();
                bench::runFor(40ms);
                input.release();
                bench::runFor(80ms);
            }
        };
        closeMessages();
        const bool byKey = random.bounded(2) == 0;
        ++counts[byKey ? "full screen by F11" : "full screen by double click"];
        if (byKey) {
            input.key(kF11);
        } else {
            doubleClick();
        }
        if (!waitUntil([&] { return fullScreen(); }, 20s)) {
            fault(QString("the picture did not go full screen by %1").arg(byKey ? "F11" : "a double click"));
            return false;
        }
        bench::runFor(std::chrono::milliseconds(300 + random.bounded(1200)));
        closeMessages();
        if (meanwhile) meanwhile();
        closeMessages();
        const int leave = int(random.bounded(3));
        ++counts[leave == 0   ? "full screen left by Escape"
                 : leave == 1 ? "full screen left by F11"
                              : "full screen left by double click"];
        if (leave == 0) {
            input.key(kEscape);
        } else if (leave == 1) {
            input.key(kF11);
        } else {
            doubleClick();
        }
        if (!waitUntil([&] { return !fullScreen() && station.window(x).has_value(); }, 20s)) {
            fault("the picture did not leave full screen");
            return false;
        }
        bench::runFor(300ms);
        return true;
    }

    // Handles what comes between presses: a crash, a lost pairing, the messages heard back. False: the soak
    // cannot go on.
    bool betweenPresses(bool& again) {
        again = false;
        if (station.process().state() == QProcess::NotRunning) {
            ++counts["crashes"];
            fault(QString("station ended by itself (exit status %1, code %2)")
                      .arg(int(station.process().exitStatus()))
                      .arg(station.process().exitCode()),
                  station.log().right(6000), boardOutput().right(3000));
            again = true;
            if (!bringUp()) return false;
            ++counts["restarts"];
            return true;
        }
        // A forgotten pairing that the board takes again: the operator pairs the station again, here by starting it
        // anew on the same profile.
        if (dvb()) {
            const int forgotten = board.count("pairing forgotten");
            if (forgotten > forgetsHandled && board.count("pairing restored") >= forgotten &&
                !airRecord(board.output()).onAir) {
                forgetsHandled = forgotten;
                if (const auto w = station.window(x)) x.sendDeleteWindow(*w);
                if (!station.process().waitForFinished(60000)) {
                    fault("a close after a lost pairing did not end the station within 60 s");
                    station.process().kill();
                    station.process().waitForFinished(10000);
                } else if (station.process().exitStatus() != QProcess::NormalExit ||
                           station.process().exitCode() != 0) {
                    ++counts["unclean exits"];
                    fault(QString("a close ended the station with exit status %1, code %2")
                              .arg(int(station.process().exitStatus()))
                              .arg(station.process().exitCode()));
                }
                again = true;
                if (!bringUp()) return false;
                ++counts["restarts"];
                return true;
            }
        }
        closeMessages();
        return true;
    }

    void press(Kind kind, Way way, bool afterFullScreen, bool fullScreenDuring) {
        const int active0 = active();
        const int ended0 = ended();
        const qsizetype logMark = station.log().size();
        const qsizetype boardMark = boardOutput().size();
        const int relayMark = relay ? relay->accepted() : 0;
        const int airMark = onAirCount();
        const auto logSince = [&] { return station.log().mid(logMark); };
        const auto boardSince = [&] { return boardOutput().mid(boardMark); };
        const auto activeNow = [&] { return active() > active0; };
        const auto endedNow = [&] { return ended() > ended0; };
        const QString pressedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const std::string what = std::string(nameOf(kind)) + " by " + nameOf(way);
        ++counts["presses " + what];
        const auto onAirFor = std::chrono::milliseconds(2000 + random.bounded(8000));
        bool reachedAir = false;
        bool unasked = false;
        bool cancelled = false;
        bool operatorEnded = false;
        Way endWay = way;
        // A press the station took sends the board a start, or connects to the repeater; ON AIR follows unless the
        // key-up fails.
        const auto taken = [&] {
            return activeNow() || (dvb() ? boardSince().contains("/api/tx/start") : relay->accepted() > relayMark);
        };
        // On the air: the board answered the start (it keys at once, its answer may come late), or the repeater
        // carries the stream.
        const auto onAirSince = [&] { return onAirCount() > airMark; };
        const auto reach = [&] {
            return waitUntil(taken, 30s) &&
                   waitUntil([&] { return onAirSince() || logSince().contains("key-up failed") || endedNow(); },
                             120s) &&
                   activeNow();
        };
        // The operator is about to end the transmission: one that ended already was not his.
        const auto endedBeforeOperator = [&] {
            if (!reachedAir || operatorEnded || !endedNow()) return false;
            // A key-up that failed before the air carried anything is a failed start, not an end.
            if (!onAirSince()) {
                ++counts["key-ups failed"];
                return true;
            }
            unasked = true;
            return true;
        };
        // On the air for a while, or until something else ends it.
        const auto stayOnAir = [&](std::chrono::milliseconds span) { waitUntil(endedNow, span); };

        if (kind == Kind::hold) {
            down(way);
            if (dvb()) {
                reachedAir = reach();
                if (reachedAir) stayOnAir(onAirFor);
                endedBeforeOperator();
                up(way);
            } else {
                // The repeater's control is a toggle: the hold keys it once, and a tap ends it.
                bench::runFor(std::chrono::milliseconds(1000 + random.bounded(2000)));
                up(way);
                reachedAir = reach();
                if (reachedAir) stayOnAir(onAirFor);
                if (reachedAir && !endedBeforeOperator()) tap(way);
            }
        } else if (kind == Kind::tap) {
            tap(way);
            reachedAir = reach();
            if (reachedAir) {
                if (fullScreenDuring) {
                    stayOnAir(std::chrono::milliseconds(1000 + random.bounded(2000)));
                    ++counts["full screen round trips on the air"];
                    // Now and then the operator ends it by Space while the picture is full screen.
                    const bool endInside = random.bounded(10) < 4;
                    endWay = Way::space;
                    const bool back = fullScreenRoundTrip([&] {
                        if (!endInside || endedBeforeOperator()) return;
                        ++counts["ended by space in full screen"];
                        operatorEnded = true;
                        tap(Way::space);
                        waitUntil(endedNow, 30s);
                    });
                    if (!back) endWay = Way::pointer;
                    if (endInside && !endedNow() && !unasked) {
                        fault("Space did not end the transmission in full screen", logSince(), boardSince());
                        ++counts["space keyed nothing after full screen"];
                        endWay = Way::pointer;
                    }
                }
                stayOnAir(onAirFor);
                if (!endedBeforeOperator() && !endedNow()) {
                    tap(endWay);
                    if (fullScreenDuring && endWay == Way::space && !waitUntil(endedNow, 30s)) {
                        fault("Space did not end the transmission after a full-screen round trip", logSince(),
                              boardSince());
                        ++counts["space keyed nothing after full screen"];
                        tap(Way::pointer);
                    }
                }
            }
        } else {
            // A press ended while the station connects: a release of a hold, or a second tap.
            const auto connecting =
                std::chrono::milliseconds(dvb() ? 150 + random.bounded(1350) : 300 + random.bounded(2700));
            if (kind == Kind::cancelByRelease) {
                down(way);
                bench::runFor(std::chrono::milliseconds(450) + connecting);
            } else {
                tap(way);
                bench::runFor(connecting);
            }
            if (onAirSince()) {
                // Already on the air: no cancel but an end the operator asked for.
                ++counts["cancels too late (on the air already)"];
                reachedAir = true;
                if (endedBeforeOperator()) {
                    if (kind == Kind::cancelByRelease) up(way);
                } else if (kind == Kind::cancelByRelease) {
                    up(way);
                } else {
                    tap(way);
                }
            } else {
                const bool wasTaken = taken();
                kind == Kind::cancelByRelease ? up(way) : tap(way);
                cancelled = true;
                ++counts[wasTaken ? "cancels while connecting" : "cancels before the station took the press"];
                // The start may still be on its way (a board answering late, a repeater slow to take the
                // connection): the station ends the attempt, and the air carries nothing of it for long.
                if (!waitUntil([&] { return ended() >= active() && !airNow(); }, 20s)) {
                    ++counts["cancels that went on the air"];
                    fault(QString("a %1 while connecting still went on the air").arg(QString::fromStdString(what)),
                          logSince(), boardSince());
                    if (ended() < active()) tap(Way::pointer);
                }
                if (onAirSince()) ++counts["cancels the air carried for a moment"];
            }
        }
        if (!reachedAir && !cancelled) {
            ++counts["presses never on the air"];
            if (!taken()) {
                const int n = ++counts["presses the station did not take"];
                // What the operator saw, for the first few.
                if (n <= 4) {
                    const QString name = QString("air-soak-%1-untaken-%2.png").arg(tag()).arg(n);
                    if (const auto shot = grabWindow(x, x.root())) shot->save(artefactPath(name));
                    std::fprintf(stderr, "press not taken: windows %s; screen in %s\n", qPrintable(windows()),
                                 qPrintable(name));
                }
            }
            if (afterFullScreen && way == Way::space && !taken()) {
                ++counts["space keyed nothing after full screen"];
                fault("Space after a full-screen round trip keyed nothing", logSince(), boardSince());
            }
        }
        // The station ends what it started, then the board says how its air ended.
        const auto idle = [&] { return ended() >= active() || station.process().state() == QProcess::NotRunning; };
        if (!waitUntil(idle, 60s)) {
            ++counts["ends the station did not carry out"];
            fault("the station was still transmitting 60 s after the operator ended it", logSince(), boardSince());
            // The operator falls back to the pointer.
            tap(Way::pointer);
            waitUntil(idle, 60s);
        }
        // A board whose heartbeats stopped leaves the air by its dead-man timer (15 s) at the latest; the repeater
        // loses the stream as the station's connection closes.
        const bool boardOff = waitUntil([&] { return !airNow(); }, 25s);
        if (!boardOff) {
            ++counts[dvb() ? "board left on the air after an end" : "repeater left fed after an end"];
            fault(QString("%1: the %2 was still on the air 25 s after the end")
                      .arg(QString::fromStdString(what), dvb() ? "board" : "repeater"),
                  logSince(), boardSince());
            waitUntil([&] { return !airNow(); }, 120s);
        }
        const QString log = logSince();
        const QString boardLines = boardSince();
        const QString boardEnd = dvb() ? firstLine(boardLines, "tx off ") : QString();
        const int keyed = int(boardLines.count("tx on\n"));
        if (reachedAir && !onAirSince()) {
            // Refused while the board has forgotten the pairing (the cause's line may follow the end's).
            const bool forgotten = dvb() && board.count("pairing forgotten") > board.count("pairing restored");
            ++counts["began, never on the air: " +
                     (forgotten ? QString("the board had forgotten the pairing") : stationCause(log)).toStdString()];
        } else if (reachedAir) {
            ++counts["started " + what];
            if (endedNow()) ++counts["ended " + what];
            const QString cause = stationCause(log);
            const QString how = unasked ? "unasked" : "asked";
            ++counts
                [QString("end %1 by %2%3").arg(how, cause, dvb() ? " | board " + boardEnd.mid(7) : "").toStdString()];
            if (unasked) {
                // The board plainly ended it: it left the air on its own (not by a stop), or it forgot the pairing.
                const bool boardLeft = !boardEnd.isEmpty() && !boardEnd.startsWith("tx off stop");
                const bool plain = dvb() && (boardLeft || boardLines.contains("pairing forgotten"));
                if (plain) {
                    ++counts["unasked ends the board caused"];
                } else {
                    ++counts["unasked ends the board did not cause"];
                    QString silent;
                    for (const QString& line : boardLines.split('\n'))
                        if (line.startsWith("status silent")) silent += " [" + line + "]";
                    fault(QString("%1: the station ended the transmission by itself (%2)%3")
                              .arg(QString::fromStdString(what), cause, silent),
                          log, boardLines);
                }
            }
        }
        std::fprintf(stderr, "%s %s %5lld s %-28s%s%s: %s, board keyed %d, %s\n", qPrintable(pressedAt),
                     qPrintable(tag()), clock.elapsed() / 1000, what.c_str(), afterFullScreen ? " after fs" : "",
                     fullScreenDuring ? " fs on air" : "",
                     cancelled       ? "cancelled"
                     : !reachedAir   ? "never on air"
                     : !onAirSince() ? "began, never on air"
                     : unasked       ? "ended UNASKED"
                                     : "ended",
                     keyed, boardOff ? qPrintable(boardEnd.isEmpty() ? QString("-") : boardEnd) : "LEFT ON THE AIR");
    }

    void run() {
        clock.start();
        if (!display.ready() || !x.ok()) {
            state.SkipWithError("no display");
            return;
        }
        if (dvb() && !board.start(host, uuid, {"--chaos=" + QString::number(seed), "--deadman"})) {
            state.SkipWithError("no board");
            return;
        }
        if (!dvb()) {
            relay.emplace(repeater.port(), quint32(seed));
            if (!relay->ok()) {
                state.SkipWithError("no relay");
                return;
            }
            station.rtmpServer = QStringLiteral("rtmp://127.0.0.1:%1/live").arg(relay->port());
        }
        const ForgetPairing forget{uuid.toStdString()};
        if (!bringUp()) {
            saveLogs("");
            state.SkipWithError("the station did not start");
            return;
        }
        for (auto _ : state) {
            QElapsedTimer soak;
            soak.start();
            while (soak.elapsed() < qint64(minutes) * 60'000) {
                bool again = false;
                if (!betweenPresses(again)) {
                    fault("the station could not be started again");
                    break;
                }
                if (again) continue;
                // Now and then a full-screen round trip between transmissions; Space must key the next one.
                bool afterFullScreen = false;
                if (random.bounded(10) < 2) {
                    ++counts["full screen round trips between transmissions"];
                    afterFullScreen = fullScreenRoundTrip();
                }
                const int k = int(random.bounded(100));
                Kind kind;
                if (dvb()) {
                    kind = k < 30   ? Kind::hold
                           : k < 65 ? Kind::tap
                           : k < 82 ? Kind::cancelByRelease
                                    : Kind::cancelByTap;
                } else {
                    kind = k < 20 ? Kind::hold : k < 60 ? Kind::tap : Kind::cancelByTap;
                }
                const int w = int(random.bounded(10));
                Way way = afterFullScreen ? Way::space : w < 4 ? Way::pointer : w < 8 ? Way::space : Way::enter;
                const bool fullScreenDuring = kind == Kind::tap && random.bounded(10) < 3;
                press(kind, way, afterFullScreen, fullScreenDuring);
                bench::runFor(std::chrono::milliseconds(1000 + random.bounded(2000)));
            }
        }
        saveLogs("");
        if (dvb()) {
            counts["board transmissions"] = airRecord(board.output()).on;
            counts["board stops received"] = board.count("request POST /api/tx/stop");
            counts["board heartbeats refused"] = board.count("heartbeat refused");
            counts["board pairings forgotten"] = board.count("pairing forgotten");
            counts["board silent statuses on the air"] = board.count("status silent on the air");
            counts["board starts answered late"] = board.count("start answered late");
            counts["board dead-man ends"] = board.count("tx off deadman");
        } else {
            counts["relay connections"] = relay->accepted();
            counts["relay connections slow to be taken"] = relay->delayed();
            counts["relay clients gone while waiting"] = relay->leftWaiting();
        }
        counts["station transmissions"] = transmissionsBefore + active();
        counts["faults"] = int(faults.size());
        for (const char* mustBeNone :
             {"unasked ends the board did not cause", "cancels that went on the air",
              "space keyed nothing after full screen", "crashes", "ends the station did not carry out",
              dvb() ? "board left on the air after an end" : "repeater left fed after an end"})
            counts[mustBeNone] += 0;
        std::fprintf(stderr, "== %s soak, %d min, seed %d\n", qPrintable(tag()), minutes, seed);
        for (const auto& [name, value] : counts) {
            std::fprintf(stderr, "%6d  %s\n", value, name.c_str());
            std::string key;
            for (char c : name) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            state.counters[key] = value;
        }
        for (const QString& f : faults) std::fprintf(stderr, "FAULT: %s\n", qPrintable(f));
        if (const auto w = station.window(x)) x.sendDeleteWindow(*w);
        station.process().waitForFinished(60000);
        if (!faults.isEmpty()) state.SkipWithError("faults on the air (see the FAULT lines)");
    }
};

void BM_AirSoak(benchmark::State& state, Mode mode) {
    Soak soak(mode, state);
    soak.run();
}
BENCHMARK_CAPTURE(BM_AirSoak, dvb, Mode::dvb)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_AirSoak, repeater, Mode::repeater)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
