// OnAirDvbReceiver and the device listing against the fake onair-cli: the command line, telemetry and
// lock, exits and back-off, suspend and resume, terminate-then-kill, the locator, and a real player
// reading the relayed stream.
#include "core/environment.h"
#include "core/async.h"
#include "dvb/iq_radio.h"
#include "dvb/onair_dvb_receiver.h"
#include "support/fixtures.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <utility>
#include <variant>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The locator test puts this program's directory on PATH and starts it by its bare name, so the
// file must be called onair-cli.
QString fakeCli() { return fixtureProgram("fake_onair_cli", "onair-cli"); }

// 437.25 and 2.0 reappear in the expected command line as "437.25" and "2". Change them together
// with that string.
DvbIqReceive rtlSettings() {
    return DvbIqReceive(DvbRxSource::rtlSdr, 437.25, 2.0, std::nullopt, "", "", false, std::nullopt);
}

// The fake's environment and its log of starts and terminations.
struct FakeCli {
    // Holds the log and any gate file a test creates. It is removed with this object, so programs
    // started with this environment should have ended by then.
    QTemporaryDir dir;
    // Starts as a copy of the test's own environment. Later set() calls change just this copy, so
    // they reach programs started afterwards and not one already running.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    FakeCli() { env.insert("FAKE_ONAIR_LOG", dir.filePath("log")); }
    void set(const QString& key, const QString& value) { env.insert(key, value); }
    // Reads the environment at every start, so a test can change the fake's behaviour between starts.
    ProcessStarter starter() {
        // The closure keeps a pointer to this FakeCli, which must therefore outlive every receiver
        // that holds the starter, and must not be moved.
        return [this](QString program, QStringList arguments) {
            ChildProcessOptions options;
            options.environment = env;
            return startChildProcess(std::move(program), std::move(arguments), options);
        };
    }
    // Before the fake has run there is no log file. That gives an empty list, so the counts built
    // on this are 0 instead of an error.
    QStringList lines(const QString& prefix) const {
        QFile file(dir.filePath("log"));
        QStringList found;
        if (!file.open(QIODevice::ReadOnly)) return found;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith(prefix.toUtf8())) found << QString::fromUtf8(line);
        }
        return found;
    }
    // The space in the prefix ends the first word of the line, which the process id and the
    // arguments follow.
    int starts() const { return int(lines("start ").size()); }
    // The fake writes its start line once it runs, a moment after the start has been reported.
    bool waitStarts(int count) const {
        // The count must be equal, not merely reached, so one start too many fails here as well.
        // The second comparison supplies the result should the count have moved on since the wait.
        return waitUntil([&] { return starts() == count; }) && starts() == count;
    }
    int terms() const { return int(lines("term ").size()); }
    // A line reads "start 4711 --device|rtlsdr|...", so field 1 is the process id. With no start
    // logged, value() gets index -1 and returns an empty string, which converts to 0. Tests
    // therefore check for a pid above 0 before relying on it.
    qint64 lastPid() const { return lines("start ").value(lines("start ").size() - 1).section(' ', 1, 1).toLongLong(); }
    // Takes everything from field 2 to the end of the line, so an argument that contains spaces
    // stays whole.
    QString lastArguments() const { return lines("start ").value(lines("start ").size() - 1).section(' ', 2); }
};

using ReadResult = std::variant<DvbRxStatus, std::string>;

// Puts a receiver on a manual clock and the fake program. Back-off, telemetry age and uptime move
// only when a test advances the clock, while processes and sockets run in real time and have to be
// waited for. The receiver is declared last so that it is destroyed before the FakeCli its starter
// points to.
struct Rig {
    // Starts at 100 s. The receiver and its relay share this one clock, so a single advance() ages
    // telemetry, received data and the back-off together.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Micros{100'000'000});
    FakeCli cli;
    std::unique_ptr<OnAirDvbReceiver> receiver;

    // An empty starter selects the FakeCli's own. The grace is the time between the terminate
    // request and the kill. Tests with a program that ignores the request shorten it, since it is
    // waited out in real time.
    void make(QString path = fakeCli(), std::chrono::milliseconds grace = 5s, ProcessStarter starter = {}) {
        // The binder captures a copy of the shared pointer and not the Rig, so it stays usable
        // even if it runs on after the Rig has gone.
        auto relayClock = clock;
        receiver = std::make_unique<OnAirDvbReceiver>(
            std::move(path), RtlUsbRadio{""}, rtlSettings(),
            OnAirDvbReceiverOptions{.startProcess = starter ? starter : cli.starter(),
                                    .bindRelay = [relayClock] { return TsRelay::bind(relayClock); },
                                    .clock = clock,
                                    .terminateGrace = grace});
    }
    // Closing has to finish before the members go, because the program still writes its log into
    // the FakeCli's directory. The receiver is null when a test has destroyed it itself or never
    // made one.
    ~Rig() {
        if (receiver) runTask(receiver->close());
    }
    // Reading is more than a query: a read is also what starts the program again once its back-off
    // has passed. Tests call this to drive the receiver even when they ignore the result. Only
    // DvbStatusException becomes text; other exceptions fail the test.
    ReadResult read() {
        try {
            return runTask(receiver->readStatus());
        } catch (const DvbStatusException& error) {
            return std::string(error.what());
        }
    }
    // The placeholder makes an unexpected success show up as a readable mismatch in the
    // comparison.
    std::string readError() {
        const ReadResult r = read();
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("<no error>");
    }
    // Records a failure and returns a default status on error, so the caller's remaining checks
    // still run.
    DvbRxStatus readOk() {
        const ReadResult r = read();
        if (std::holds_alternative<std::string>(r)) ADD_FAILURE() << "status error: " << std::get<std::string>(r);
        return std::holds_alternative<DvbRxStatus>(r) ? std::get<DvbRxStatus>(r) : DvbRxStatus();
    }
    // Both conditions are needed: a receiver that has not started its program is not running
    // either, and the error shows that the exit has been handled.
    bool waitExited() {
        return waitUntil([&] { return !receiver->isRunning() && receiver->error().has_value(); });
    }
};

// The receiver's prefix followed by the chosen stderr line without its surrounding spaces.
const std::string kExitLine = "DVB-T IQ receiver: tuner failed: usb_claim_interface error -6";

}  // namespace

// ---- device listing -------------------------------------------------------------------------------

TEST(ListRtlSdrDevicesTest, ListsTheDonglesOnairCliPrints) {
    QTemporaryDir dir;
    // The listing function takes no environment, so the log path has to be set in the test's own
    // process, from which the child inherits it.
    const ScopedEnvironment log("FAKE_ONAIR_LOG", dir.filePath("log").toStdString());
    const auto devices = runTask(listRtlSdrDevices(fakeCli()));
    // The second dongle has no serial number. It is still listed, with an empty text.
    const std::vector<OnAirDevice> expected = {{0, "Generic RTL2832U OEM", "00000001"}, {1, "NooElec NESDR", ""}};
    EXPECT_EQ(devices, expected);
    QFile file(dir.filePath("log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().trimmed().endsWith(" --list-devices"));
}

// The fake hangs and also ignores the terminate request, so only a kill can end it. The exception
// must not arrive before that has happened.
TEST(ListRtlSdrDevicesTest, AHangingListingIsKilledBeforeTheTimeOutIsReported) {
    QTemporaryDir dir;
    const ScopedEnvironment fake({{"FAKE_ONAIR_LOG", dir.filePath("log")},
                                  {"FAKE_ONAIR_MODE", QStringLiteral("hang")},
                                  {"FAKE_ONAIR_IGNORE_TERM", QStringLiteral("1")}});
    // Long enough for the fake to start and write its log before it is killed: built with the sanitizers, on a busy
    // machine, its start alone takes a third of a second.
    EXPECT_THROW(runTask(listRtlSdrDevices(fakeCli(), 3s)), ProcessTimeoutError);
    // The log holds a single start line, so field 1 of the whole text is the process id. No wait
    // for the log is needed here, since the program has already had its three seconds.
    QFile log(dir.filePath("log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const qint64 pid = QString::fromUtf8(log.readAll()).section(' ', 1, 1).toLongLong();
    ASSERT_GT(pid, 0);
    // Gone by the time the failure is raised: the dongle is free for the next attempt.
    EXPECT_TRUE(processGone(pid));
}

// A program that cannot be started is an error to the caller, distinct from a listing that finds
// no dongles.
TEST(ListRtlSdrDevicesTest, AMissingProgramIsRaised) {
    EXPECT_THROW(runTask(listRtlSdrDevices("/nonexistent/tools/onair-cli")), ProcessStartError);
}

// ---- reception ------------------------------------------------------------------------------------

TEST(OnAirDvbReceiverTest, StartsOnairCliAndReportsLockAndTelemetry) {
    Rig rig;
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.receiver->isRunning());
    ASSERT_TRUE(rig.cli.waitStarts(1));
    // The relay's port is not fixed in the test, so it is read back and inserted into the expected
    // --udp argument.
    const quint16 udp = rig.receiver->relay()->udpPort();
    EXPECT_EQ(rig.receiver->streamUri(), rig.receiver->relay()->streamUri());
    // The fake logs its arguments joined by "|". Comparing the whole text pins their order as well
    // as the number format: 2.0 MHz is written as "2".
    EXPECT_EQ(
        rig.cli.lastArguments(),
        QString("--device|rtlsdr|--standard|dvbt|--freq|437.25|--bw|2|--udp|127.0.0.1:%1|--secs|1000000000").arg(udp));
    // Telemetry and datagrams reach the receiver by separate ways and in either order. Both must
    // be there before the status can show lock together with an SNR.
    ASSERT_TRUE(waitUntil([&] { return rig.receiver->telemetry() && rig.receiver->relay()->receivedWithin(); }));
    EXPECT_EQ(*rig.receiver->telemetry(), (OnAirTelemetry{2, true, 17.3}));
    const DvbRxStatus status = rig.readOk();
    EXPECT_TRUE(status.locked());
    EXPECT_EQ(status.snrEstDb(), 17.3);
    EXPECT_FALSE(status.merSupported());
    EXPECT_FALSE(status.rfPortSelect());
    EXPECT_FALSE(status.stage().has_value());
    // A second start neither rebinds nor starts another program.
    runTask(rig.receiver->start());
    // An unchanged port shows that the relay was kept, so a player holding the stream address is
    // not cut off.
    EXPECT_EQ(rig.receiver->relay()->udpPort(), udp);
    EXPECT_EQ(rig.cli.starts(), 1);
}

// An SNR is reported when the telemetry is at most 30 s old, shows state 2 with TPS 1, and data is
// arriving. Each block breaks one of these conditions. Lock itself follows the datagrams and not
// the telemetry.
TEST(OnAirDvbReceiverTest, SnrOnlyFromFreshLockedTelemetryWhileDataFlows) {
    {
        // One telemetry line: fresh for 30 s, then stale.
        Rig rig;
        // With a single line nothing can refresh the telemetry, so its age is exactly what the
        // clock is advanced by.
        rig.cli.set("FAKE_ONAIR_TELEMETRY_COUNT", "1");
        rig.make();
        runTask(rig.receiver->start());
        ASSERT_TRUE(waitUntil([&] { return rig.receiver->telemetry() && rig.receiver->relay()->receivedWithin(); }));
        // The jump also ages the relay's last datagram. The next line therefore waits for a new
        // one, or the SNR could vanish for lack of data instead of old telemetry.
        rig.clock->advance(30s);
        ASSERT_TRUE(waitUntil([&] { return rig.receiver->relay()->receivedWithin(); }));
        EXPECT_EQ(rig.readOk().snrEstDb(), 17.3);
        // At exactly 30 s the value still counted; one microsecond more makes it stale. The data
        // is just 1 us older, so the lock stays.
        rig.clock->advance(1us);
        const DvbRxStatus stale = rig.readOk();
        EXPECT_TRUE(stale.locked());
        EXPECT_FALSE(stale.snrEstDb().has_value());
    }
    // The first line has TPS but the wrong state, the second the right state but no TPS. Either is
    // enough to withhold the 12.5 dB, while the flowing data keeps the lock.
    for (const char* line : {"DVB-T state 1 | TPS 1 | data SNR 12.5 dB | packets 9",
                             "DVB-T state 2 | TPS 0 | data SNR 12.5 dB | packets 9"}) {
        Rig rig;
        rig.cli.set("FAKE_ONAIR_TELEMETRY", line);
        rig.make();
        runTask(rig.receiver->start());
        ASSERT_TRUE(waitUntil([&] { return rig.receiver->telemetry() && rig.receiver->relay()->receivedWithin(); }));
        const DvbRxStatus status = rig.readOk();
        EXPECT_TRUE(status.locked()) << line;
        EXPECT_FALSE(status.snrEstDb().has_value()) << line;
    }
    {
        // Telemetry says locked, but no datagram comes: not locked and no SNR.
        Rig rig;
        // 100,000,000 ms is more than a day, so no datagram arrives during the test.
        rig.cli.set("FAKE_ONAIR_SEND_DELAY_MS", "100000000");
        rig.make();
        runTask(rig.receiver->start());
        ASSERT_TRUE(waitUntil([&] { return rig.receiver->telemetry().has_value(); }));
        const DvbRxStatus status = rig.readOk();
        EXPECT_FALSE(status.locked());
        EXPECT_FALSE(status.snrEstDb().has_value());
    }
}

// Follows the wait through four failures: 1 s after the first exit, then 2 s, 4 s and 8 s. The
// manual clock makes each limit exact to the microsecond.
TEST(OnAirDvbReceiverTest, AnExitReportsTheLastErrorLineAndRestartsWithBackOff) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_MODE", "exit");
    rig.cli.set("FAKE_ONAIR_EXIT_CODE", "3");
    // The middle line must win: the GpuLdpc line comes later but is passed over, as are the blank
    // lines, and the spaces around the chosen line are trimmed.
    rig.cli.set("FAKE_ONAIR_STDERR",
                "radio library 0.9 loaded\n  tuner failed: usb_claim_interface error -6  \nGpuLdpc: no device\n\n");
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.waitExited());
    EXPECT_EQ(*rig.receiver->error(), kExitLine);
    EXPECT_EQ(rig.receiver->failures(), 1);
    // The clock stands still while the process runs and exits, so the next start time can be
    // compared for equality.
    EXPECT_EQ(rig.receiver->nextSpawnAt(), rig.clock->now() + 1s);
    EXPECT_EQ(rig.readError(), kExitLine);
    EXPECT_EQ(rig.cli.starts(), 1);
    // Each further exit doubles the wait: 2 s, then 4 s, then 8 s.
    for (const auto wait : {1s, 2s, 4s}) {
        // One microsecond before the time, a read repeats the message and must start nothing. An
        // early start would throw off the count of four starts at the end.
        rig.clock->advance(wait - 1us);
        EXPECT_EQ(rig.readError(), kExitLine);
        rig.clock->advance(1us);
        // Both counts are taken before the read, because the program it starts can exit again at
        // once.
        const int before = rig.cli.starts();
        const int failuresBefore = rig.receiver->failures();
        // The result is ignored here; the read is made for the restart it triggers.
        rig.read();
        EXPECT_TRUE(rig.cli.waitStarts(before + 1));
        // The program may have written its start line before the receiver saw it start: wait for the exit
        // to be handled, not merely for "not running".
        ASSERT_TRUE(waitUntil([&] { return rig.receiver->failures() == failuresBefore + 1; }));
        EXPECT_FALSE(rig.receiver->isRunning());
        // In the first round wait is 1 s, and the second failure sets the next start 2 s ahead.
        // The last round leaves it 8 s ahead.
        EXPECT_EQ(rig.receiver->nextSpawnAt(), rig.clock->now() + wait * 2);
    }
    EXPECT_EQ(rig.receiver->failures(), 4);
    // The last process started more than 5 s ago but has died: its uptime does not wipe the message.
    rig.clock->advance(6s);
    EXPECT_EQ(rig.readError(), kExitLine);
    EXPECT_EQ(rig.cli.starts(), 4);
}

TEST(OnAirDvbReceiverTest, AnExitWithoutAMeaningfulErrorLineGivesTheExitCode) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_MODE", "exit");
    rig.cli.set("FAKE_ONAIR_EXIT_CODE", "3");
    // None of these lines qualifies as the cause: the library banner, a GpuLdpc warning and a line
    // of blanks. The exit code is then all that is left to report.
    rig.cli.set("FAKE_ONAIR_STDERR", "radio library 0.9\nwarning: GpuLdpc disabled\n   \n");
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.waitExited());
    EXPECT_EQ(rig.readError(), "The DVB-T IQ receiver stopped (exit code 3).");
}

// A start that fails outright counts as a failure like an exit does, with the same doubling wait.
TEST(OnAirDvbReceiverTest, AMissingProgramBacksOffOneToSixteenSeconds) {
    Rig rig;
    rig.make("/nonexistent/onair/onair-cli");
    runTask(rig.receiver->start());
    EXPECT_EQ(rig.readError(), std::string(OnAirDvbReceiver::kCouldNotStart));
    EXPECT_EQ(rig.receiver->failures(), 1);
    // The repeated 16 s shows the upper limit. The start gives failure 1 and each of the six
    // rounds adds one, ending at 7.
    for (const auto wait : {1s, 2s, 4s, 8s, 16s, 16s}) {
        EXPECT_EQ(rig.receiver->nextSpawnAt(), rig.clock->now() + wait);
        rig.clock->advance(wait - 1us);
        // The failure count tells whether a start was tried, since the message is the same either
        // way and a program that cannot start writes no log.
        const int failures = rig.receiver->failures();
        EXPECT_EQ(rig.readError(), std::string(OnAirDvbReceiver::kCouldNotStart));
        EXPECT_EQ(rig.receiver->failures(), failures) << "tried again before its time";
        rig.clock->advance(1us);
        EXPECT_EQ(rig.readError(), std::string(OnAirDvbReceiver::kCouldNotStart));
        EXPECT_EQ(rig.receiver->failures(), failures + 1);
    }
}

TEST(OnAirDvbReceiverTest, DataFlowingAgainClearsTheErrorAndTheBackOff) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_MODE", "exit");
    rig.cli.set("FAKE_ONAIR_EXIT_CODE", "1");
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.waitExited());
    // Takes effect at the next start, because the starter copies the environment each time it is
    // called.
    rig.cli.set("FAKE_ONAIR_MODE", "stream");
    // The restarted program holds its data until the read that restarts it has seen the error.
    const QString gate = rig.cli.dir.filePath("send");
    // Without this gate the first datagram could arrive during the restarting read and clear the
    // error before the test has seen it.
    rig.cli.set("FAKE_ONAIR_SEND_WHEN", gate);
    rig.clock->advance(1s);
    // This read restarts the program yet still reports the old exit: being started again is not
    // yet proof of recovery.
    EXPECT_EQ(rig.readError(), "The DVB-T IQ receiver stopped (exit code 1).");
    ASSERT_TRUE(rig.receiver->isRunning());
    // Opening for writing creates the empty file, which is the signal the fake waits for. The
    // temporary QFile closes it again at once.
    ASSERT_TRUE(QFile(gate).open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitUntil([&] { return rig.receiver->relay()->receivedWithin(); }));
    EXPECT_TRUE(rig.readOk().locked());
    EXPECT_FALSE(rig.receiver->error().has_value());
    // With the count back at 0, a later exit would again wait just 1 s.
    EXPECT_EQ(rig.receiver->failures(), 0);
}

// The second way to clear an error, for a program that stays up but receives nothing. Even an exit
// with code 0 is an error here, as the receiver did not ask for it.
TEST(OnAirDvbReceiverTest, AProcessRunningMoreThanFiveSecondsClearsTheError) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_MODE", "exit");
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.waitExited());
    rig.cli.set("FAKE_ONAIR_MODE", "stream");
    // No data is sent, so uptime alone can clear the message.
    rig.cli.set("FAKE_ONAIR_SEND_DELAY_MS", "100000000");
    rig.clock->advance(1s);
    EXPECT_EQ(rig.readError(), "The DVB-T IQ receiver stopped (exit code 0).");
    ASSERT_TRUE(rig.receiver->isRunning());
    // Exactly 5 s of uptime is not enough. The microsecond added below crosses the limit.
    rig.clock->advance(5s);
    EXPECT_EQ(rig.readError(), "The DVB-T IQ receiver stopped (exit code 0).");
    rig.clock->advance(1us);
    const DvbRxStatus status = rig.readOk();
    EXPECT_FALSE(status.locked());
    // Without data the back-off is kept.
    EXPECT_EQ(rig.receiver->failures(), 1);
}

TEST(OnAirDvbReceiverTest, SuspendEndsTheProgramWithoutErrorAndResumeStartsItAgain) {
    Rig rig;
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(waitUntil([&] { return rig.receiver->telemetry().has_value(); }));
    // Telemetry shows that the program is up, and the start line gives a known count of 1 to
    // compare with after the suspend.
    ASSERT_TRUE(rig.cli.waitStarts(1));
    runTask(rig.receiver->suspend());
    EXPECT_FALSE(rig.receiver->isRunning());
    EXPECT_EQ(rig.cli.terms(), 1);
    // Long past any back-off, so a restart would show if suspension did not prevent it. The read
    // still succeeds and reports no lock.
    rig.clock->advance(60s);
    const DvbRxStatus idle = rig.readOk();
    EXPECT_FALSE(idle.locked());
    EXPECT_EQ(rig.cli.starts(), 1);
    EXPECT_FALSE(rig.receiver->error().has_value());
    // Old telemetry must not survive into the new run. The read that follows is what brings the
    // program back.
    rig.receiver->resume();
    EXPECT_FALSE(rig.receiver->telemetry().has_value());
    rig.readOk();
    EXPECT_TRUE(rig.receiver->isRunning());
    EXPECT_TRUE(rig.cli.waitStarts(2));
    // Resume of a receiver that is not suspended changes nothing.
    rig.receiver->resume();
    EXPECT_TRUE(rig.receiver->isRunning());
}

// The receiver does not have the child yet when suspend() is called, so it cannot end it at that
// moment. The program must be ended once the start completes, and not be left running unowned.
TEST(OnAirDvbReceiverTest, SuspendDuringAStartEndsTheNewProgramAtOnce) {
    Rig rig;
    // A starter that takes a while after the program is up, so suspend() arrives mid-start.
    ProcessStarter slow = [&rig](QString program, QStringList arguments) -> QCoro::Task<ChildProcessPtr> {
        // The environment is taken from the Rig by reference, so the Rig has to outlive this
        // coroutine.
        ChildProcessOptions options;
        options.environment = rig.cli.env;
        auto child = co_await startChildProcess(program, arguments, options);
        // Keeps start() pending in real time while the child is already alive and has written its
        // start line.
        co_await sleepFor(300ms);
        co_return child;
    };
    rig.make(fakeCli(), 5s, slow);
    bool started = false;
    // The receiver and the flag are passed as arguments because coroutine parameters are copied
    // into the coroutine's frame. Captures would live in the temporary lambda, which is gone after
    // this statement while the coroutine goes on.
    spawn(
        [](OnAirDvbReceiver* r, bool* done) -> QCoro::Task<> {
            co_await r->start();
            *done = true;
        }(rig.receiver.get(), &started),
        "start");
    // The start line proves that the child exists, although the starter has not handed it over
    // yet.
    ASSERT_TRUE(waitUntil([&] { return rig.cli.starts() == 1; }));
    runTask(rig.receiver->suspend());
    // By the time suspend() returns, the pending start() has finished too.
    EXPECT_TRUE(started);
    EXPECT_FALSE(rig.receiver->isRunning());
    EXPECT_TRUE(waitUntil([&] { return rig.cli.terms() == 1; }));
    EXPECT_FALSE(rig.receiver->error().has_value());
    rig.receiver->resume();
    rig.readOk();
    EXPECT_TRUE(rig.receiver->isRunning());
}

// Two programs at once would compete for the same dongle, so the order is checked at every start
// and not just at the end.
TEST(OnAirDvbReceiverTest, AResumeDuringASlowSuspendStartsTheNewProgramOnlyOnceTheOldHasEnded) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_IGNORE_TERM", "1");
    // Records, at every start, whether an earlier program is still alive.
    int overlaps = 0;
    // Runs before each new process is created and checks each process id logged so far. At the
    // first start there is no log, so nothing is counted.
    ProcessStarter checking = [&rig, &overlaps](QString program, QStringList arguments) {
        for (const QString& line : rig.cli.lines("start ")) {
            if (!processGone(line.section(' ', 1, 1).toLongLong())) ++overlaps;
        }
        return rig.cli.starter()(std::move(program), std::move(arguments));
    };
    // The grace is long enough for resume() to arrive while the old program still runs, and short
    // enough to wait out in the test.
    rig.make(fakeCli(), 500ms, checking);
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.cli.waitStarts(1));
    const qint64 first = rig.cli.lastPid();
    bool suspended = false;
    // Run in the background because suspend() takes the whole grace here, and resume() has to come
    // in between.
    spawn(
        [](OnAirDvbReceiver* r, bool* done) -> QCoro::Task<> {
            co_await r->suspend();
            *done = true;
        }(rig.receiver.get(), &suspended),
        "suspend");
    // The old program ignores the terminate request: it is still alive when resume comes.
    ASSERT_FALSE(suspended);
    rig.receiver->resume();
    // This read has to outlast the old program's grace and kill before it starts the new one,
    // which the checks below confirm without any further waiting.
    rig.readOk();
    EXPECT_TRUE(processGone(first));
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(rig.receiver->isRunning());
    ASSERT_TRUE(rig.cli.waitStarts(2));
    EXPECT_NE(rig.cli.lastPid(), first);
    EXPECT_EQ(overlaps, 0);
}

TEST(OnAirDvbReceiverTest, AProgramThatIgnoresTerminateIsKilled) {
    Rig rig;
    rig.cli.set("FAKE_ONAIR_IGNORE_TERM", "1");
    rig.make(fakeCli(), 200ms);
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.cli.waitStarts(1));
    const qint64 pid = rig.cli.lastPid();
    ASSERT_GT(pid, 0);
    // Returns only after the kill has taken effect, so the next line needs no wait. The forced end
    // was asked for and leaves no error.
    runTask(rig.receiver->suspend());
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(rig.receiver->error().has_value());
}

TEST(OnAirDvbReceiverTest, CloseEndsTheProgramAndTheRelay) {
    Rig rig;
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.cli.waitStarts(1));
    const qint64 pid = rig.cli.lastPid();
    // The Rig's destructor calls close() once more, so closing a closed receiver has to be
    // harmless.
    runTask(rig.receiver->close());
    EXPECT_TRUE(rig.receiver->isClosed());
    EXPECT_TRUE(rig.receiver->relay()->isClosed());
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    // After closing, a read gives a plain unlocked status instead of an exception.
    EXPECT_FALSE(rig.readOk().locked());
    runTask(rig.receiver->start());
    // A start that wrongly went through would write its line a moment later, so the count is taken
    // after a short wait.
    spinFor(100ms);
    EXPECT_EQ(rig.cli.starts(), 1);
}

// A starter or binder that is a capturing lambda coroutine may still be running when the receiver that
// called it is destroyed; its closure (here: a token and a gate) has to live until it ends.
struct GatedCall {
    SharedPromise<> gate;
    // Moved into the closure under test, which leaves that closure and its copies as the sole
    // owners.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    // Expires when the last copy of the closure is destroyed, which lets a test see its lifetime
    // without touching it. It must be declared after token, as members are initialised in that
    // order.
    std::weak_ptr<int> watch = token;
    bool entered = false;
};

TEST(OnAirDvbReceiverTest, DestroyingTheReceiverDuringAStartKeepsTheStarterAlive) {
    Rig rig;
    GatedCall call;
    // The token is never used inside; it is there to show how long the closure lives. The body
    // uses the captured gate after the receiver has gone, so a closure destroyed too early would
    // leave it reading freed memory.
    ProcessStarter gated = [token = std::move(call.token), gate = call.gate.result(), entered = &call.entered](
                               QString, QStringList) -> QCoro::Task<ChildProcessPtr> {
        *entered = true;
        co_await gate;
        co_return ChildProcessPtr{};
    };
    rig.make(fakeCli(), 5s, gated);
    // Drops the test's own copy. Otherwise the token would stay alive through it and the check
    // after the reset would prove nothing.
    gated = nullptr;
    bool started = false;
    spawn(
        [](OnAirDvbReceiver* r, bool* done) -> QCoro::Task<> {
            co_await r->start();
            *done = true;
        }(rig.receiver.get(), &started),
        "start");
    ASSERT_TRUE(waitUntil([&] { return call.entered; }));
    // Destroys the receiver while start() is suspended inside the starter. The Rig's destructor
    // then finds a null pointer and skips the close.
    rig.receiver.reset();
    EXPECT_FALSE(call.watch.expired());
    call.gate.resolve();
    // Waits for both: start() must still run to its end without its receiver, and the closure must
    // then be released. The flag is a local of this test, so the coroutine may not outlast it.
    EXPECT_TRUE(waitUntil([&] { return started && call.watch.expired(); }));
}

// The same rule for the step before the process start, the binding of the relay.
TEST(OnAirDvbReceiverTest, DestroyingTheReceiverWhileTheRelayBindsKeepsTheBinderAlive) {
    // A bare FakeCli is used because Rig::make() installs a binder of its own.
    FakeCli cli;
    GatedCall call;
    std::function<QCoro::Task<std::unique_ptr<TsRelay>>()> gated =
        [token = std::move(call.token), gate = call.gate.result(),
         entered = &call.entered]() -> QCoro::Task<std::unique_ptr<TsRelay>> {
        *entered = true;
        co_await gate;
        auto binding = TsRelay::bind();
        co_return co_await std::move(binding);
    };
    // std::exchange moves the binder out and leaves the local one empty, so only the receiver's
    // side keeps the closure alive.
    auto receiver = std::make_unique<OnAirDvbReceiver>(
        fakeCli(), RtlUsbRadio{""}, rtlSettings(),
        OnAirDvbReceiverOptions{.startProcess = cli.starter(), .bindRelay = std::exchange(gated, nullptr)});
    bool started = false;
    spawn(
        [](OnAirDvbReceiver* r, bool* done) -> QCoro::Task<> {
            co_await r->start();
            *done = true;
        }(receiver.get(), &started),
        "start");
    ASSERT_TRUE(waitUntil([&] { return call.entered; }));
    receiver.reset();
    EXPECT_FALSE(call.watch.expired());
    call.gate.resolve();
    EXPECT_TRUE(waitUntil([&] { return started && call.watch.expired(); }));
    // The relay was bound after the receiver had gone, and start() must not go on to launch a
    // program for it.
    EXPECT_EQ(cli.starts(), 0);
}

TEST(OnAirDvbReceiverTest, FindsTheProgramInLocatorOrder) {
    // Nothing configured and nothing beside the test program: the search path.
    const ScopedEnvironment unconfigured("TELVOR_ONAIR_CLI", std::nullopt);
    // A program at this place would be found before the search path and make the next check
    // meaningless, so the test stops here if one exists.
    ASSERT_FALSE(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/tools/onair/onair-cli"));
    EXPECT_EQ(findOnAirCli(), "onair-cli");
    const QString fixtureDir = QFileInfo(fakeCli()).absolutePath();
    // The fixture directory goes in front, so an onair-cli installed on the machine cannot be
    // picked instead of the fake.
    const ScopedEnvironment path("PATH", (fixtureDir + ":" + environmentText("PATH")).toStdString());
    {
        Rig rig;
        // Gives the child the extended search path too, so both environments agree when the bare
        // name is resolved.
        rig.cli.env.insert("PATH", environmentText("PATH"));
        rig.make(findOnAirCli());
        runTask(rig.receiver->start());
        EXPECT_TRUE(rig.receiver->isRunning());
        EXPECT_TRUE(rig.cli.waitStarts(1));
    }
    // The variable comes first.
    const ScopedEnvironment variable("TELVOR_ONAIR_CLI", ("  " + fakeCli() + "  ").toStdString());
    EXPECT_EQ(findOnAirCli(), fakeCli());
}

// Another account shares the port of a program of the station's account that binds 0.0.0.0 with SO_REUSEADDR (its
// socket on 127.0.0.2, connected elsewhere) and sends into the relay while onair-cli feeds it, before and after
// onair-cli has been restarted: the player gets onair-cli's stream each time, and none of the stranger's packets.
TEST(OnAirDvbReceiverTest, OnlyOnairCliFeedsThePlayerAcrossItsRestarts) {
    // Needs a second user account on the machine and is skipped with the reason where that is not
    // set up.
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    Rig rig;
    rig.cli.set("FAKE_ONAIR_RATE_BPS", "500000");
    rig.make();
    runTask(rig.receiver->start());
    ASSERT_TRUE(rig.cli.waitStarts(1));
    // One connection is kept for the whole test, so it also shows that the relay and its address
    // outlast the program's restarts.
    RawHttpClient player(rig.receiver->relay()->server()->port());
    player.send("GET " + rig.receiver->streamUri().path().toLatin1() + " HTTP/1.1\r\n\r\n");

    WildcardReusedPort responder;
    ASSERT_NE(responder.port(), 0);
    // Counts over everything received since the connection was made. Tests for progress therefore
    // compare with an earlier count and not with zero.
    const auto nulls = [&] { return player.body().count(TsRelay::nullPacket()); };
    // Three runs with two restarts between them: the filter must follow the new process each time
    // and must not stay tied to the first one.
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const qsizetype before = nulls();
        // More than 50 new packets show that the current program's stream is getting through
        // before the foreign packets are sent.
        ASSERT_TRUE(waitUntil([&] { return nulls() > before + 50; }, 30s)) << nulls() - before;
        OtherAccountSpoof spoof(rig.receiver->relay()->udpPort(), responder.port());
        ASSERT_TRUE(spoof.waitForEnd()) << spoof.errors().toStdString();
        // Counted again after the foreign sender has ended, to show that the real stream still
        // flows and was not displaced by it.
        const qsizetype after = nulls();
        ASSERT_TRUE(waitUntil([&] { return nulls() > after + 50; }, 30s));
        EXPECT_FALSE(player.body().contains(OtherAccountSpoof::packetPayload()));
        if (run == 3) break;
        // onair-cli ends (the dongle was pulled) and is started again after its back-off.
        const qint64 pid = rig.cli.lastPid();
        ASSERT_GT(pid, 0);
        // SIGKILL cannot be handled by the program, so the receiver sees an end it did not ask for
        // and treats it as a failure.
        ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
        ASSERT_TRUE(rig.waitExited());
        // 1 s after the first kill and 2 s after the second, the longest the back-off can be after
        // one and two failures.
        rig.clock->advance(std::chrono::seconds(1 << (run - 1)));
        rig.read();
        ASSERT_TRUE(rig.cli.waitStarts(run + 1));
    }
}

TEST(OnAirDvbReceiverTest, ARealPlayerReadsTheRelayedStream) {
    QTemporaryDir dir;
    const QString ts = dir.filePath("clip.ts");
    // Makes a two-second H.264 clip. With "-g 10" at 25 frames a second a key frame comes at least
    // every 0.4 s, so a player that joins in the middle can soon start decoding.
    const ProcessOutput made =
        runTask(runProcess("ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                            "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-f", "mpegts", ts},
                           RunOptions{60s, 1024 * 1024, {}}));
    ASSERT_EQ(made.exit.exitCode, 0);
    Rig rig;
    rig.cli.set("FAKE_ONAIR_TS", ts);
    rig.make();
    runTask(rig.receiver->start());
    const QString uri = rig.receiver->streamUri().toString();
    // ffprobe reads it while the main loop keeps relaying.
    const ProcessOutput probe = runTask(runProcess("ffprobe",
                                                   {"-v", "error", "-rw_timeout", "15000000", "-show_entries",
                                                    "stream=codec_type,codec_name", "-of", "csv=p=0", uri},
                                                   RunOptions{60s, 1024 * 1024, {}}));
    // The 15,000,000 us read limit ends ffprobe after 15 s without data, well inside the 60 s
    // allowed for the process, so a stalled relay fails here with ffprobe's own error.
    EXPECT_EQ(probe.exit.exitCode, 0);
    ASSERT_FALSE(probe.stdoutLines.empty());
    EXPECT_EQ(probe.stdoutLines.front(), "h264,video");
    EXPECT_TRUE(rig.readOk().locked());
    // mpv decodes a few frames of it too.
    const ProcessOutput played = runTask(runProcess(
        "mpv", {"--no-config", "--really-quiet", "--vo=null", "--ao=null", "--frames=10", "--network-timeout=15", uri},
        RunOptions{60s, 1024 * 1024, {}}));
    // The stream is live and need not end by itself; the limit of 10 frames lets mpv finish with
    // code 0.
    EXPECT_EQ(played.exit.exitCode, 0);
}
