// A whole station on the air for a long while against a board that misbehaves (the fake board as a process,
// with --chaos): it answers heartbeats late, refuses them for spells, now and then forgets the station's
// pairing a few seconds into a transmission, and its dead-man timer ends a transmission whose heartbeats
// stopped. The operator keys up over and over by XTest on the push-to-talk control: holding it 2 to 10 s
// from ON AIR (which a heavily loaded machine may take a minute to reach), tapping it (latched, released by
// a second tap 2 to 10 s after ON AIR), or letting go during the key-up; with a text on video that the
// station hears back as a received message over the board's loopback air (the dialogs are closed before
// each press). After every release it waits for the station to end the transmission and for the board's
// own record of its air state to say off: ended by the station's stop, or by the dead-man timer only where
// the board had refused a heartbeat or forgotten the pairing on purpose. A station that lost its pairing is
// closed and started again on the same profile once the board takes the token again, as its operator would
// pair it again. TELVOR_SOAK_MINUTES sets the length (20 by default; 2 for a quick run), TELVOR_SOAK_SEED
// the board's seed. Reported: the transmissions (as the board and as the station counted them), the stops
// the board received, how each transmission ended, holds cut while held, the station's restarts and its
// crashes, which must be none, as must a board left on the air or a dead-man trip nobody caused. The
// station's and the board's logs go to build/artefacts/air-soak-*.
#include "station/two_stations.h"

#include "bench_processes.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

int environmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The board's air state from its own lines: the last "tx on" or "tx off ..." it printed.
struct AirRecord {
    int on = 0;
    QString lastOff;  // "tx off <reason> chaos=<0|1>" of the last end
    bool onAir = false;
};
AirRecord airRecord(BoardProcess& board) {
    AirRecord r;
    for (const QString& line : board.output().split('\n', Qt::SkipEmptyParts)) {
        if (line == "tx on") {
            ++r.on;
            r.onAir = true;
        } else if (line.startsWith("tx off ")) {
            r.onAir = false;
            r.lastOff = line;
        }
    }
    return r;
}

void BM_AirSoak(benchmark::State& state) {
    const int minutes = environmentNumber("TELVOR_SOAK_MINUTES", 20);
    const int seed = environmentNumber("TELVOR_SOAK_SEED", 4242);
    const QString uuid = QStringLiteral("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d5a1");
    const QString host = QStringLiteral("127.0.0.71");
    PrivateDisplay display(1300, 800);
    XcbClient x;
    XTestInput input(x);
    BoardProcess board;
    NginxRtmp repeater;
    if (!display.ready() || !x.ok() || !board.start(host, uuid, {"--chaos=" + QString::number(seed)})) {
        state.SkipWithError("no display or board");
        return;
    }
    const ForgetPairing forget{uuid.toStdString()};
    Station station("A");
    const QStringList profile{"--callsign=SOAK1A",
                              "--camera=telvor-test:640x480",
                              "--microphone=telvor_null_source",
                              "--stream-key=" + kStreamKey,
                              "--board-host=" + host,
                              "--board-uuid=" + uuid,
                              "--board-token=" + kToken,
                              "--dvb",
                              "--udp"};
    std::optional<Controls> controls;
    int crashes = 0, restarts = 0, uncleanExits = 0;
    QStringList faults;
    // Starts the station on its profile (the pairing stored again), waits for its controls and puts the text on
    // the video, as its operator would.
    int runs = 0;
    const auto bringUp = [&]() -> bool {
        controls.reset();
        if (runs++ > 0) {
            QFile log(artefactPath(QString("air-soak-station-run-%1.log").arg(runs - 1)));
            if (log.open(QIODevice::WriteOnly)) log.write(station.log().toUtf8());
        }
        if (!station.writeProfile(repeater, profile) || !station.start(repeater)) return false;
        if (!waitUntil(
                [&] {
                    const auto shot = grab(x, station);
                    return shot && (controls = findControls(*shot)).has_value();
                },
                120s))
            return false;
        bench::runFor(3s);
        const auto window = station.window(x);
        if (!window || !input.click(*window, controls->text.x(), controls->text.y())) return false;
        std::optional<xcb_window_t> dialog;
        if (!waitUntil([&] { return (dialog = x.windowOfProcess(station.pid(), "Text on video")).has_value(); }, 30s))
            return false;
        bench::runFor(300ms);
        return input.type(kVideoText.toStdString()) && input.enter() &&
               waitUntil([&] { return !x.windowOfProcess(station.pid(), "Text on video").has_value(); }, 30s);
    };
    const auto saveLogs = [&](const QString& suffix) {
        QFile log(artefactPath("air-soak-station" + suffix + ".log"));
        if (log.open(QIODevice::WriteOnly)) log.write(station.log().toUtf8());
        QFile boardLog(artefactPath("air-soak-board.log"));
        if (boardLog.open(QIODevice::WriteOnly)) boardLog.write(board.output().toUtf8());
    };
    if (!bringUp()) {
        saveLogs("");
        state.SkipWithError("the station did not start");
        return;
    }

    QRandomGenerator random(quint32(seed) + 1);
    int presses = 0, holds = 0, taps = 0, stationTransmissions = 0, endedByStop = 0, deadmanOnPurpose = 0;
    int messagesSeen = 0, forgetsHandled = 0, holdsCut = 0, briefs = 0, neverOnAir = 0;
    for (auto _ : state) {
        QElapsedTimer soak;
        soak.start();
        while (soak.elapsed() < qint64(minutes) * 60'000) {
            if (station.process().state() == QProcess::NotRunning) {
                ++crashes;
                faults << QString("station ended by itself after %1 s (exit status %2, code %3)")
                              .arg(soak.elapsed() / 1000)
                              .arg(int(station.process().exitStatus()))
                              .arg(station.process().exitCode());
                saveLogs(QString("-crash-%1").arg(crashes));
                if (!bringUp()) break;
                ++restarts;
                continue;
            }
            // A forgotten pairing that the board takes again: the operator pairs the station again, here by
            // starting it anew on the same profile.
            const int forgotten = board.count("pairing forgotten");
            if (forgotten > forgetsHandled && board.count("pairing restored") >= forgotten && !airRecord(board).onAir) {
                forgetsHandled = forgotten;
                if (const auto window = station.window(x)) x.sendDeleteWindow(*window);
                if (!station.process().waitForFinished(60000)) {
                    faults << "a close after a lost pairing did not end the station within 60 s";
                    station.process().kill();
                    station.process().waitForFinished(10000);
                } else if (station.process().exitStatus() != QProcess::NormalExit ||
                           station.process().exitCode() != 0) {
                    ++uncleanExits;
                    faults << QString("a close ended the station with exit status %1, code %2")
                                  .arg(int(station.process().exitStatus()))
                                  .arg(station.process().exitCode());
                }
                if (!bringUp()) break;
                ++restarts;
                continue;
            }
            // The operator closes the messages the station heard back before the next press.
            while (const auto message = x.windowOfProcess(station.pid(), "Received broadcast message")) {
                ++messagesSeen;
                x.sendDeleteWindow(*message);
                waitUntil([&] { return !x.windowOfProcess(station.pid(), "Received broadcast message"); }, 10s);
            }
            const AirRecord before = airRecord(board);
            const int active = station.count("[ptt] transmission active");
            const auto activeNow = [&] { return station.count("[ptt] transmission active") > active; };
            // Holds and taps stay on the air for a while from ON AIR; a brief press lets go during the key-up, held
            // longer than the 400 ms below which a press latches the transmission on as a tap does.
            const int kind = int(random.bounded(10));
            const char* kindName = kind < 4 ? "hold" : kind < 8 ? "tap " : "brief";
            const auto onAir = kind < 8 ? std::chrono::milliseconds(2000 + random.bounded(8000))
                                        : std::chrono::milliseconds(450 + random.bounded(1050));
            std::optional<xcb_window_t> window;
            if (!waitUntil([&] { return (window = station.window(x)).has_value(); }, 20s)) continue;
            input.moveTo(*window, controls->ptt.x(), controls->ptt.y());
            bench::runFor(150ms);
            ++presses;
            const QString pressedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            bool reachedAir = true;
            if (kind < 4) {
                ++holds;
                input.press();
                reachedAir = waitUntil(activeNow, 120s);
                const int ended = station.count("[ptt] transmission ended");
                bench::runFor(onAir);
                // A transmission that ended while the control was still held, with the board's pairing kept:
                // something cut the hold (a window taking the focus, a message).
                if (reachedAir && station.count("[ptt] transmission ended") > ended &&
                    board.count("pairing forgotten") == forgotten)
                    ++holdsCut;
                input.release();
            } else if (kind < 8) {
                ++taps;
                input.press();
                bench::runFor(60ms);
                input.release();
                reachedAir = waitUntil(activeNow, 120s);
                bench::runFor(onAir);
                if ((window = station.window(x))) input.moveTo(*window, controls->ptt.x(), controls->ptt.y());
                bench::runFor(150ms);
                input.press();
                bench::runFor(60ms);
                input.release();
            } else {
                ++briefs;
                input.press();
                bench::runFor(onAir);
                input.release();
                // The key-up goes on after the release (the board's start may still be on its way).
                bench::runFor(30s);
            }
            if (!reachedAir) ++neverOnAir;
            // The station ends what it started, then the board says how its air ended.
            waitUntil(
                [&] {
                    return station.count("[ptt] transmission ended") >= station.count("[ptt] transmission active") ||
                           station.process().state() == QProcess::NotRunning;
                },
                60s);
            stationTransmissions += station.count("[ptt] transmission active") - active;
            // A board whose heartbeats stopped leaves the air by its dead-man timer (15 s) at the latest.
            const bool off = waitUntil([&] { return !airRecord(board).onAir; }, 25s);
            const AirRecord after = airRecord(board);
            const bool keyed = after.on > before.on;
            const QString how = !off ? "left on the air" : keyed ? after.lastOff : "not keyed";
            std::fprintf(stderr, "%s %5lld s press %3d (%s %5lld ms%s): board keyed %d time(s), %s\n",
                         qPrintable(pressedAt), soak.elapsed() / 1000, presses, kindName, qint64(onAir.count()),
                         reachedAir ? "" : ", never on air", after.on - before.on, qPrintable(how));
            if (!off) {
                faults << QString("press %1: the board was still on the air 25 s after the release").arg(presses);
                saveLogs(QString("-on-air-%1").arg(presses));
                waitUntil([&] { return !airRecord(board).onAir; }, 120s);
            } else if (keyed && after.lastOff.startsWith("tx off stop")) {
                ++endedByStop;
            } else if (keyed && after.lastOff == "tx off deadman chaos=1") {
                ++deadmanOnPurpose;
            } else if (keyed) {
                faults << QString("press %1: the board's air ended as \"%2\"").arg(presses).arg(after.lastOff);
                saveLogs(QString("-end-%1").arg(presses));
            }
            bench::runFor(std::chrono::milliseconds(1000 + random.bounded(2000)));
        }
    }
    saveLogs("");
    const AirRecord last = airRecord(board);
    state.counters["presses"] = presses;
    state.counters["holds"] = holds;
    state.counters["taps"] = taps;
    state.counters["briefs"] = briefs;
    state.counters["presses_never_on_air"] = neverOnAir;
    state.counters["transmissions_board"] = last.on;
    state.counters["transmissions_station"] = stationTransmissions;
    state.counters["stops_received"] = board.count("request POST /api/tx/stop");
    state.counters["ended_by_stop"] = endedByStop;
    state.counters["ended_by_deadman_on_purpose"] = deadmanOnPurpose;
    state.counters["heartbeats_refused"] = board.count("heartbeat refused");
    state.counters["pairings_forgotten"] = board.count("pairing forgotten");
    state.counters["messages_heard_back"] = messagesSeen;
    state.counters["holds_cut_while_held"] = holdsCut;
    state.counters["restarts"] = restarts;
    state.counters["crashes"] = crashes;
    state.counters["unclean_exits"] = uncleanExits;
    state.counters["faults"] = faults.size();
    // Google Benchmark leaves the counters of a run that ends in an error out: they are written here as well.
    for (const auto& [name, counter] : state.counters) std::fprintf(stderr, "%s=%.0f ", name.c_str(), counter.value);
    std::fprintf(stderr, "\n");
    for (const QString& fault : faults) std::fprintf(stderr, "FAULT: %s\n", qPrintable(fault));
    if (const auto window = station.window(x)) x.sendDeleteWindow(*window);
    station.process().waitForFinished(60000);
    if (!faults.isEmpty()) state.SkipWithError("faults on the air (see FAULT lines)");
}
BENCHMARK(BM_AirSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
