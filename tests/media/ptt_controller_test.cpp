// The push-to-talk controller against a scripted publisher: every start, finish and stop of the publisher can be
// held, released or failed by the test, so each race of key-up, unkey, publisher events, the start time-out and
// close is played out in a fixed order.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_log.h"
#include "core/errors.h"
#include "media/media_failure.h"
#include "media/publisher.h"
#include "request_fixtures.h"
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;
using namespace std::chrono_literals;
using telvor::testing::runTask;
using telvor::testing::spinFor;
using telvor::testing::startTask;
using telvor::testing::waitUntil;

// A gate a scripted step waits on: open() lets it go on, fail() makes it raise.
struct Gate {
    // The promise keeps its outcome for a waiter. open() and fail() settle it, and a coroutine
    // held in pass() then either goes on or gets the exception at its co_await.
    SharedPromise<> promise;
    bool waiting = false;
    QCoro::Task<> pass() {
        // Set before the wait and not cleared afterwards, so a test can poll it to know that the
        // scripted step has been reached before it opens or fails the gate.
        waiting = true;
        // The result is held in the coroutine's own frame, so the wait does not read the gate's
        // promise member after it has suspended.
        const SharedResult<> result = promise.result();
        co_await result;
    }
    void open() { promise.resolve(); }
    void fail(std::exception_ptr e) { promise.reject(std::move(e)); }
};

class ScriptedPublisher final : public Publisher {
public:
    using Publisher::setConnection;
    using Publisher::setFailure;

    // The modes differ in when the resume callback runs relative to the end of finish(). atOnce
    // calls it and stops; drain calls it and then stays open until the test releases it;
    // failBeforeResume raises without calling it; failRightAfterResume calls it and raises with no
    // suspension in between.
    enum class Finish { atOnce, drain, failBeforeResume, failRightAfterResume };

    std::vector<std::string> calls;  // "begin", "start", "finish", "stop", "dispose"
    std::vector<std::pair<Connection, std::optional<std::string>>> status;
    std::exception_ptr beginError;
    std::exception_ptr startError;
    // Empty means start() runs through without waiting. Emplace it before the key-up, because
    // start() checks it once on its way through.
    std::optional<Gate> startGate;
    Finish finishMode = Finish::atOnce;
    Gate drain;                     // the background rest of a draining finish
    std::exception_ptr drainError;  // how the drain ends
    std::exception_ptr stopError;
    std::optional<std::string> phase;
    std::optional<std::string> detail;

    QCoro::Task<> start(PublishRequest) override {
        calls.push_back("start");
        // Comes before the gate, so the publisher already reports connecting while a test holds
        // the start. A startError is raised only after the gate has let the start through.
        setConnection(Connection::connecting);
        if (startGate) co_await startGate->pass();
        if (startError) std::rethrow_exception(startError);
    }
    QCoro::Task<> finish(std::function<void()> onReceiveMayResume) override {
        calls.push_back("finish");
        switch (finishMode) {
            case Finish::atOnce:
                onReceiveMayResume();
                // A finish that succeeds goes through stop(), so it leaves both "finish" and
                // "stop" in the calls. Tests that count "stop" rely on this: one clean release
                // adds exactly one.
                co_await stop();
                break;
            case Finish::drain:
                // The short sleep suspends finish() first, so the resume callback arrives on a
                // later pass of the event loop and not inside the caller's own call.
                co_await sleepFor(1ms);
                onReceiveMayResume();
                // From here the receive audio may already be back while the publisher is still
                // shutting down. The idle event comes from the stop() after the gate, so it is as
                // late as the test makes it.
                co_await drain.pass();
                if (drainError) std::rethrow_exception(drainError);
                co_await stop();
                break;
            case Finish::failBeforeResume: co_await sleepFor(1ms); throw std::runtime_error("kill timed out");
            case Finish::failRightAfterResume:
                onReceiveMayResume();
                // Callback and exception follow each other without a suspension, so the controller
                // learns of the permission to resume and of the failed teardown practically
                // together.
                throw StateError("Publisher teardown is already running.");
        }
    }
    QCoro::Task<> stop() override {
        calls.push_back("stop");
        // Raised after the call is recorded but before the connection changes, so a failing stop
        // still counts and leaves the publisher in its former state with no idle event.
        if (stopError) std::rethrow_exception(stopError);
        setConnection(Connection::idle);
        co_return;
    }
    QCoro::Task<> dispose() override {
        calls.push_back("dispose");
        co_return;
    }
    QCoro::Task<> beginDiagnostics(bool force) override {
        EXPECT_FALSE(force);
        calls.push_back("begin");
        // The call is recorded before it can fail, so counting "begin" tells how many key-ups got
        // past the controller's refusal checks, whether or not they succeeded.
        if (beginError) std::rethrow_exception(beginError);
        co_return;
    }
    void recordStatus(std::string_view source, Connection state, const std::optional<std::string>& message) override {
        EXPECT_EQ(source, "ptt");
        status.emplace_back(state, message);
    }
    std::optional<std::string> lastStartupPhase() const override { return phase; }
    std::optional<std::string> startupTimeoutDetail() const override { return detail; }

    int count(const std::string& call) const { return int(std::count(calls.begin(), calls.end(), call)); }
};

// One controller wired to the scripted publisher and a recording on-transmit callback. The
// controller is the last member on purpose: it is built after everything its callback reads
// through this, and destroyed before any of it.
struct Rig {
    ScriptedPublisher publisher;
    std::vector<bool> transmit;                       // every call of the on-transmit callback
    std::optional<std::exception_ptr> transmitError;  // raised by the on-transmit calls while set
    bool failTransmitOnTrue = false;
    std::optional<Gate> muteGate;  // holds the muting of the receive audio at a key-up while set
    int notifications = 0;
    PttController controller;

    explicit Rig(std::chrono::milliseconds timeout = 15s)
        : controller(
              &publisher,
              [this](bool on) -> QCoro::Task<> {
                  // Recorded before any wait or exception, so a mute that is held or fails still
                  // shows up. A normal transmission reads {true, false}: muted at key-up, restored
                  // at release.
                  transmit.push_back(on);
                  if (on && muteGate) co_await muteGate->pass();
                  if (on && failTransmitOnTrue) throw std::runtime_error("volume");
                  // Only the restoring call raises this error, so a test can set it while on the
                  // air without disturbing a mute.
                  if (!on && transmitError) std::rethrow_exception(*transmitError);
                  co_return;
              },
              timeout) {
        QObject::connect(&controller, &PttController::changed, [this] { ++notifications; });
    }

    // Starts a key-up without waiting for it; `done` turns true when it completes.
    void keyUp(bool& done) { startTask(controller.start(telvor::testing::repeaterRequest()), done); }
    // Runs the key-up to its end. A refused press returns normally, so callers tell it from an
    // accepted one by the publisher's call counts; an exception from the start comes out here.
    void keyUpAndWait() { runTask(controller.start(telvor::testing::repeaterRequest())); }
    // Raises the publisher's streaming event and waits until the controller has taken it over,
    // since the controller reads publisher events on a later turn. A failed ASSERT here leaves
    // only this helper, not the calling test.
    void streaming() {
        publisher.setConnection(Connection::streaming);
        ASSERT_TRUE(waitUntil([&] { return controller.state() == Connection::streaming; }));
    }
    // Lets the event loop run briefly, for checks that something does not happen and so offers no
    // condition to wait for.
    void settle() { spinFor(10ms); }
};

TEST(PttController, KeyUpStreamsAndReleaseReturnsToIdle) {
    Rig r;
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_FALSE(r.controller.message());
    EXPECT_FALSE(r.controller.notice());

    r.keyUpAndWait();
    EXPECT_EQ(r.publisher.calls, (std::vector<std::string>{"begin", "start"}));
    EXPECT_EQ(r.transmit, std::vector<bool>{true});
    // The publisher's start() returning is not enough to be on the air: the key-up is complete and
    // busy() is clear, but the state stays connecting until a streaming event arrives.
    EXPECT_EQ(r.controller.state(), Connection::connecting);
    EXPECT_FALSE(r.controller.busy());
    EXPECT_FALSE(r.controller.starting());
    r.streaming();

    runTask(r.controller.stop());
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_FALSE(r.controller.message());
    EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
    EXPECT_FALSE(r.controller.teardownPending());
    EXPECT_FALSE(r.controller.busy());
    r.settle();  // the stop's own idle event is ignored
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_GT(r.notifications, 0);
    ASSERT_FALSE(r.publisher.status.empty());
    EXPECT_EQ(r.publisher.status.front().first, Connection::connecting);
    EXPECT_EQ(r.publisher.status.back().first, Connection::idle);
}

TEST(PttController, BusyFlagsCoverTheStartAndRefuseASecondPress) {
    Rig r;
    r.publisher.startGate.emplace();
    bool done = false;
    r.keyUp(done);
    ASSERT_TRUE(waitUntil([&] { return r.publisher.startGate->waiting; }));
    EXPECT_TRUE(r.controller.busy());
    EXPECT_TRUE(r.controller.starting());
    // Returns while the first start is still held at its gate, so the second press is dropped and
    // not queued behind the first.
    r.keyUpAndWait();  // refused at once
    EXPECT_EQ(r.publisher.count("start"), 1);
    r.publisher.startGate->open();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(r.controller.busy());
    EXPECT_FALSE(r.controller.starting());
    // The busy flags are clear by now, so this refusal rests on the connecting state alone. The
    // single "begin" below covers both refused presses, which did not even reach the diagnostics.
    r.keyUpAndWait();  // connecting: refused too
    EXPECT_EQ(r.publisher.count("begin"), 1);
}

TEST(PttController, ReleaseDuringADrainReturnsEarlyAndTheNextKeyUpWaitsForTheTeardown) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::drain;
    r.keyUpAndWait();
    r.streaming();
    // Returns although finish() is still held at the drain gate: permission to resume the receive
    // audio is enough for the release. What remains is reported by teardownPending() and not by
    // busy().
    runTask(r.controller.stop());
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
    EXPECT_TRUE(r.controller.teardownPending());
    EXPECT_FALSE(r.controller.busy());

    bool waited = false;
    // This waiter and the key-up below both hang on the same teardown, and opening the drain once
    // must let both go on.
    startTask(r.controller.waitForTeardown(), waited);
    bool done = false;
    r.keyUp(done);
    r.settle();
    EXPECT_TRUE(r.controller.busy());
    // Still the first transmission's start. The new key-up is accepted and counts as busy, but it
    // must not reach the publisher while the old finish is running.
    EXPECT_EQ(r.publisher.count("start"), 1);
    EXPECT_FALSE(waited);

    r.publisher.drain.open();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(waited);
    EXPECT_FALSE(r.controller.teardownPending());
    EXPECT_EQ(r.publisher.count("start"), 2);
    EXPECT_EQ(r.controller.state(), Connection::connecting);  // the drain's idle came before the new start
    r.settle();
    EXPECT_EQ(r.controller.state(), Connection::connecting);
}

TEST(PttController, UnkeyWhileAKeyUpWaitsForTheTeardownCancelsTheKeyUp) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::drain;
    r.keyUpAndWait();
    runTask(r.controller.stop());
    // Holds {true, false} from the first transmission. Comparing against it at the end proves that
    // the cancelled key-up did not mute the receive audio even briefly.
    const auto transmitBefore = r.transmit;
    bool done = false;
    r.keyUp(done);
    r.settle();
    runTask(r.controller.stop());  // only the generation moves
    // The teardown already running serves this release too, so finish() is not called a second
    // time.
    EXPECT_EQ(r.publisher.count("finish"), 1);
    r.publisher.drain.open();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_EQ(r.publisher.count("start"), 1);
    EXPECT_EQ(r.transmit, transmitBefore);
    EXPECT_FALSE(r.controller.busy());
}

TEST(PttController, ReleaseDuringTheStartDropsTheStartsLateError) {
    Rig r;
    r.publisher.startGate.emplace();
    bool done = false;
    r.keyUp(done);
    ASSERT_TRUE(waitUntil([&] { return r.publisher.startGate->waiting; }));
    // The default finish mode stops the publisher at once, so the release completes while the
    // start is still held. This leaves a start whose outcome belongs to a transmission that is
    // already over.
    runTask(r.controller.stop());
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_TRUE(r.controller.starting());  // the start has not returned yet
    r.publisher.startGate->fail(std::make_exception_ptr(MediaFailure("Camera relay went away.")));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    r.settle();
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_FALSE(r.controller.message());
    EXPECT_FALSE(r.controller.busy());
    EXPECT_EQ(r.publisher.count("stop"), 1);  // only the release's
}

TEST(PttController, StartTimeOutFailsWithThePublishersLastPhase) {
    const std::string base = "Publisher timed out before sending video. Check devices and network.";
    const struct {
        const char* name;
        std::optional<std::string> phase;
        std::optional<std::string> detail;
        std::string message;
    } cases[] = {
        {"nothing known", std::nullopt, std::nullopt, base},
        {"a phase", "FFmpeg started; waiting for the first encoded video frame", std::nullopt,
         base + " Last phase: FFmpeg started; waiting for the first encoded video frame."},
        {"waiting for video with detail", "FFmpeg is running; no encoded video has been reported",
         "camera relay: connected",
         base + " Last phase: FFmpeg is running; no encoded video has been reported. FFmpeg produced no video frame "
                "during startup; this does not identify which input, encoder, or output is blocked.\ncamera relay: "
                "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A short time-out keeps each case quick. The start itself succeeds, and as no streaming
        // event follows, the time-out is what ends the transmission.
        Rig r(60ms);
        r.publisher.phase = c.phase;
        r.publisher.detail = c.detail;
        r.keyUpAndWait();
        // Waits for stopping() to clear as well as for the failed state, so the counts below are
        // read after the cleanup has stopped the publisher and restored the receive audio.
        ASSERT_TRUE(waitUntil([&] { return r.controller.state() == Connection::failed && !r.controller.stopping(); }));
        EXPECT_EQ(r.controller.message(), c.message);
        EXPECT_EQ(r.publisher.count("stop"), 1);
        EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
        EXPECT_FALSE(r.controller.busy());
    }
}

TEST(PttController, StreamingCancelsTheStartTimeOut) {
    Rig r(60ms);
    r.keyUpAndWait();
    r.streaming();
    // 150 ms is well past the rig's 60 ms time-out, so a timer still armed after streaming began
    // would have fired by now and failed the transmission.
    spinFor(150ms);
    EXPECT_EQ(r.controller.state(), Connection::streaming);
}

TEST(PttController, FailedPublisherStartsGiveTheirMessages) {
    // Errors that carry text meant for the user show it unchanged, line breaks included. An
    // unsupported error without text gets a fixed sentence, and state errors and everything else
    // share one general message that hides the internal wording.
    const struct {
        const char* name;
        std::exception_ptr error;
        std::string message;
    } cases[] = {
        {"unsupported without text", std::make_exception_ptr(UnsupportedError()), "Publishing is unavailable."},
        {"unsupported with text", std::make_exception_ptr(UnsupportedError("No encoder here.")), "No encoder here."},
        {"media failure", std::make_exception_ptr(MediaFailure("FFmpeg could not launch.\nDetails.")),
         "FFmpeg could not launch.\nDetails."},
        {"format error of the command line", std::make_exception_ptr(FormatError("Select a microphone in Settings.")),
         "Select a microphone in Settings."},
        {"state error", std::make_exception_ptr(StateError("Publisher is already running.")),
         "Could not start transmission. Check devices and server settings."},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")),
         "Could not start transmission. Check devices and server settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.publisher.startError = c.error;
        r.keyUpAndWait();  // publisher problems never reach the caller
        EXPECT_EQ(r.controller.state(), Connection::failed);
        EXPECT_EQ(r.controller.message(), c.message);
        // The receive audio was muted before the publisher's start failed, so the failure path has
        // to restore it.
        EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
        EXPECT_FALSE(r.controller.busy());
        EXPECT_FALSE(r.controller.stopping());
        // A failed start can be retried; the message clears when it commits.
        r.publisher.startError = nullptr;
        r.keyUpAndWait();
        EXPECT_EQ(r.controller.state(), Connection::connecting);
        EXPECT_FALSE(r.controller.message());
    }
}

TEST(PttController, ReceiveMuteThatFailsAtKeyUpIsAFailedStart) {
    Rig r(60ms);
    r.failTransmitOnTrue = true;
    r.keyUpAndWait();
    EXPECT_EQ(r.controller.state(), Connection::failed);
    EXPECT_EQ(r.controller.message(), "Could not start transmission. Check devices and server settings.");
    // Muting comes before the publisher's start, so a failed mute means the publisher is not
    // started. The cleanup still runs in full: one stop, and a call to restore the receive audio.
    EXPECT_EQ(r.publisher.count("start"), 0);
    EXPECT_EQ(r.publisher.count("stop"), 1);
    EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
    spinFor(150ms);  // no time-out follows
    EXPECT_EQ(r.controller.message(), "Could not start transmission. Check devices and server settings.");
    EXPECT_EQ(r.publisher.count("stop"), 1);
}

TEST(PttController, DiagnosticsFailureReachesTheCallerAndChangesNothing) {
    Rig r;
    r.publisher.beginError = std::make_exception_ptr(std::runtime_error("disk full"));
    // Unlike an error from the publisher's start, this one goes to the caller. The diagnostics run
    // before the mute and the start, so there is nothing to undo and the state stays idle.
    EXPECT_THROW(r.keyUpAndWait(), std::runtime_error);
    EXPECT_EQ(r.controller.state(), Connection::idle);
    EXPECT_FALSE(r.controller.busy());
    EXPECT_TRUE(r.transmit.empty());
    EXPECT_EQ(r.publisher.count("start"), 0);
}

TEST(PttController, PublisherEventsOnTheAirFailTheTransmission) {
    const struct {
        const char* name;
        std::function<void(ScriptedPublisher&)> raise;
        std::string message;
    } cases[] = {
        {"idle", [](ScriptedPublisher& p) { p.setConnection(Connection::idle); }, "Publisher disconnected."},
        {"failed", [](ScriptedPublisher& p) { p.setConnection(Connection::failed); }, "Publisher disconnected."},
        {"media failure",
         [](ScriptedPublisher& p) {
             p.setFailure(std::make_exception_ptr(MediaFailure("Encoder exited.\nLast lines.")));
         },
         "Encoder exited.\nLast lines."},
        {"other error", [](ScriptedPublisher& p) { p.setFailure(std::make_exception_ptr(std::runtime_error("x"))); },
         "Native publisher reported a media error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        AppLogOptions options;
        options.folder = folder.path();
        // A new log for each case, so the count of reasons below covers this transmission only.
        // The rig is declared after the scoped log and is therefore destroyed while the log is
        // still in place.
        AppLogFile log(options);
        const ScopedAppLog scoped(log);
        Rig r;
        r.keyUpAndWait();
        r.streaming();
        c.raise(r.publisher);
        ASSERT_TRUE(waitUntil([&] { return r.controller.state() == Connection::failed && !r.controller.stopping(); }));
        EXPECT_EQ(r.controller.message(), c.message);
        // The session log says why, on one line.
        std::string logged = c.message;
        // Replaces the first line break, which is enough as no message here has more than one:
        // "Encoder exited.\nLast lines." is expected in the log as "Encoder exited. | Last
        // lines.".
        if (const auto at = logged.find('\n'); at != std::string::npos) logged.replace(at, 1, " | ");
        std::vector<std::string> reasons;
        for (const std::string& line : log.pendingLines())
            if (line.find("[ptt] transmission failed: ") != std::string::npos) reasons.push_back(line);
        // An ASSERT because the next line reads reasons[0]. Exactly one entry also shows that a
        // failure is not logged again during its cleanup.
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_NE(reasons[0].find("[ptt] transmission failed: " + logged), std::string::npos) << reasons[0];
        EXPECT_EQ(r.publisher.count("stop"), 1);
        EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
        // Events while not on the air change nothing.
        c.raise(r.publisher);
        r.settle();
        EXPECT_EQ(r.publisher.count("stop"), 1);
        EXPECT_EQ(r.controller.message(), c.message);
    }
}

TEST(PttController, ReadsThePublisherOncePerTurnAndNeverItsStateFromBeforeTheStart) {
    Rig r;
    r.keyUpAndWait();
    // Streaming and a failure in one turn: the controller reads the settled state once and fails with its text.
    r.publisher.setConnection(Connection::streaming);
    r.publisher.setFailure(std::make_exception_ptr(MediaFailure("Encoder exited.")));
    // Streaming is not waited for, because the controller may pass straight from connecting to
    // failed when both events fall into one turn.
    ASSERT_TRUE(waitUntil([&] { return r.controller.state() == Connection::failed && !r.controller.stopping(); }));
    EXPECT_EQ(r.controller.message(), "Encoder exited.");
    EXPECT_EQ(r.publisher.count("stop"), 1);

    // The next key-up is connecting while the receive audio is muted; the publisher still holds the last
    // transmission's failure and goes idle again. None of that is this transmission's.
    r.muteGate.emplace();
    bool started = false;
    r.keyUp(started);
    ASSERT_TRUE(waitUntil([&] { return r.muteGate->waiting; }));
    EXPECT_EQ(r.controller.state(), Connection::connecting);
    // On the air this same event would fail the transmission with "Publisher disconnected.". Here
    // the publisher's start has not been called yet, so it must count as left over from the last
    // one.
    r.publisher.setConnection(Connection::idle);
    r.settle();
    EXPECT_EQ(r.controller.state(), Connection::connecting);
    // The one stop is the first transmission's cleanup; a second would mean the stale idle event
    // had been taken for a new failure.
    EXPECT_EQ(r.publisher.count("stop"), 1);
    r.muteGate->open();
    ASSERT_TRUE(waitUntil([&] { return started; }));
    EXPECT_EQ(r.publisher.count("start"), 2);
    r.streaming();
    EXPECT_FALSE(r.controller.message());
}

TEST(PttController, FailingStopNeedsARestart) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::failBeforeResume;
    r.keyUpAndWait();
    runTask(r.controller.stop());
    EXPECT_EQ(r.controller.state(), Connection::failed);
    EXPECT_EQ(r.controller.message(), "Could not stop the native publisher. Restart before transmitting.");
    // The resume callback was not called in this mode, yet the receive audio is restored: a failed
    // teardown must not leave the user without sound.
    EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
    r.keyUpAndWait();
    EXPECT_EQ(r.publisher.count("begin"), 1);  // refused for good
}

TEST(PttController, FinishFailingRightAfterReceiveMayResumeShowsTheStopFailure) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::failRightAfterResume;
    r.keyUpAndWait();
    // The release gets its permission to resume and the teardown fails at once. The failure must
    // win: ending in idle would hide that the publisher can no longer be used.
    runTask(r.controller.stop());
    runTask(r.controller.waitForTeardown());
    EXPECT_EQ(r.controller.state(), Connection::failed);
    EXPECT_EQ(r.controller.message(), "Could not stop the native publisher. Restart before transmitting.");
    EXPECT_FALSE(r.controller.busy());
    EXPECT_EQ(r.transmit, (std::vector<bool>{true, false}));
    ASSERT_FALSE(r.publisher.status.empty());
    EXPECT_EQ(r.publisher.status.back().first, Connection::failed);
    // Refused with the reason on screen, and the controller still closes.
    r.keyUpAndWait();
    EXPECT_EQ(r.publisher.count("begin"), 1);
    runTask(r.controller.close());
    EXPECT_EQ(r.publisher.count("dispose"), 1);
}

TEST(PttController, FailingBackgroundTeardownNeedsARestart) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::drain;
    r.publisher.drainError = std::make_exception_ptr(StateError("FFmpeg did not exit"));
    r.keyUpAndWait();
    runTask(r.controller.stop());
    // The release already looks complete here, as the resume callback ran before the drain. Only
    // when the drain is opened does its error surface and turn idle into failed.
    EXPECT_EQ(r.controller.state(), Connection::idle);
    r.publisher.drain.open();
    runTask(r.controller.waitForTeardown());  // never raises
    EXPECT_EQ(r.controller.state(), Connection::failed);
    EXPECT_EQ(r.controller.message(), "Could not stop the native publisher. Restart before transmitting.");
    r.keyUpAndWait();
    EXPECT_EQ(r.publisher.count("start"), 1);
}

TEST(PttController, FailurePathCleanupFailuresExtendTheMessage) {
    // A failed stop bars later key-ups, while a failed restore of the receive audio does not. When
    // both fail, the message names the receive audio but the bar still holds, which is why
    // refusedAfter is kept apart from the text.
    const struct {
        const char* name;
        bool stopFails;
        bool receiveFails;
        std::string message;
        bool refusedAfter;
    } cases[] = {
        {"stop fails", true, false,
         "Publisher disconnected. Publisher cleanup failed; restart the app before retrying.", true},
        {"receive fails", false, true, "Publisher disconnected. Receive audio could not be restored.", false},
        {"both fail", true, true, "Publisher disconnected. Receive audio could not be restored.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.keyUpAndWait();
        // Set after the key-up, so the transmission starts normally and the errors hit the cleanup
        // that the idle event below sets off.
        if (c.stopFails) r.publisher.stopError = std::make_exception_ptr(std::runtime_error("kill failed"));
        if (c.receiveFails) r.transmitError = std::make_exception_ptr(std::runtime_error("volume"));
        r.publisher.setConnection(Connection::idle);
        ASSERT_TRUE(waitUntil([&] { return r.controller.state() == Connection::failed && !r.controller.stopping(); }));
        EXPECT_EQ(r.controller.message(), c.message);
        // Both causes are removed before the retry, so a refusal comes from what the controller
        // remembers and not from a publisher that is still failing.
        r.transmitError.reset();
        r.publisher.stopError = nullptr;
        r.keyUpAndWait();
        // A refused retry leaves the count at the first key-up's 1; an accepted one raises it to
        // 2.
        EXPECT_EQ(r.publisher.count("start"), c.refusedAfter ? 1 : 2);
    }
}

TEST(PttController, StopWhileIdleStillFinishesAndRestoresReceive) {
    Rig r;
    runTask(r.controller.stop());
    EXPECT_EQ(r.publisher.count("finish"), 1);
    // A single false with no true before it: the release restores the receive audio without
    // checking whether a key-up ever muted it.
    EXPECT_EQ(r.transmit, std::vector<bool>{false});
    EXPECT_EQ(r.controller.state(), Connection::idle);

    r.transmitError = std::make_exception_ptr(std::runtime_error("volume"));
    // The publisher finishes cleanly this time, so the failed state and its message come from the
    // receive audio alone.
    runTask(r.controller.stop());
    EXPECT_EQ(r.controller.state(), Connection::failed);
    EXPECT_EQ(r.controller.message(), "Receive audio could not be restored.");
}

TEST(PttController, CloseDuringAStartWaitsForItBeforeDisposingThePublisher) {
    Rig r;
    r.publisher.startGate.emplace();
    bool started = false;
    r.keyUp(started);
    ASSERT_TRUE(waitUntil([&] { return r.publisher.startGate->waiting; }));
    bool closed = false;
    startTask(r.controller.close(), closed);
    r.settle();
    EXPECT_FALSE(closed);
    // The publisher's start() is still suspended at the gate, so disposing now would pull the
    // publisher away from under a running call.
    EXPECT_EQ(r.publisher.count("dispose"), 0);
    r.publisher.startGate->open();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(started);
    EXPECT_EQ(r.publisher.calls.back(), "dispose");
    EXPECT_EQ(r.publisher.count("dispose"), 1);
    EXPECT_EQ(r.controller.state(), Connection::idle);

    // Closed and disposed: presses do nothing, listeners hear nothing more, events are not handled.
    const int heard = r.notifications;
    r.keyUpAndWait();
    r.publisher.setConnection(Connection::failed);
    r.settle();
    EXPECT_EQ(r.publisher.count("start"), 1);
    EXPECT_EQ(r.notifications, heard);
    runTask(r.controller.close());  // a second close joins the first
    EXPECT_EQ(r.publisher.count("dispose"), 1);
}

TEST(PttController, CloseWaitsForAPendingTeardown) {
    Rig r;
    r.publisher.finishMode = ScriptedPublisher::Finish::drain;
    r.keyUpAndWait();
    runTask(r.controller.stop());
    bool closed = false;
    startTask(r.controller.close(), closed);
    r.settle();
    EXPECT_FALSE(closed);
    r.publisher.drain.open();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    // Opening the drain lets finish() go on to its own stop(), and disposal has to come after
    // that; "dispose" as the last call shows the order was kept.
    EXPECT_EQ(r.publisher.calls.back(), "dispose");
}

TEST(PttController, NoticeHoldsNoneUntilSetAndNotifies) {
    Rig r;
    EXPECT_FALSE(r.controller.notice());
    r.controller.setNotice("Microphone changes apply from the next transmission.");
    r.settle();
    EXPECT_EQ(r.controller.notice(), "Microphone changes apply from the next transmission.");
    // The count is exact: one change gives one notification, and clearing the notice below counts
    // as a change too, making it 2.
    EXPECT_EQ(r.notifications, 1);
    r.controller.setNotice(std::nullopt);
    r.settle();
    EXPECT_FALSE(r.controller.notice());
    EXPECT_EQ(r.notifications, 2);
}

// What the waiting on-transmit callback saw of its own closure after its wait, and how many wait now; kept outside
// the closure, which may be gone by then.
std::vector<bool> pttClosureAfterWait;
// Goes up just before the wait and is not lowered afterwards, so each case resets it.
int pttCallbacksWaiting = 0;

// The station drops its controller, callback and all, while the callback waits (muting at a key-up, restoring the
// receive audio at a release): the callback reads its captures when it resumes, so the controller calls it from a
// copy kept in its own frame.
TEST(PttController, AControllerDestroyedWhileItsOnTransmitCallbackWaitsLeavesTheCallbackItsClosure) {
    using telvor::testing::ClosureProbe;
    // The callback waits in one direction per case: at key-up the start is what hangs on it, at
    // release the stop does, after a key-up that went straight through.
    for (const bool atKeyUp : {true, false}) {
        SCOPED_TRACE(atKeyUp ? "key-up" : "release");
        pttClosureAfterWait.clear();
        pttCallbacksWaiting = 0;
        SharedPromise<> gate;
        // Outlives the controller in each case, as the controller holds a plain pointer to it.
        ScriptedPublisher publisher;
        // The callback decides before its wait whether it waits: nothing of its closure but the probe is read after.
        auto controller = std::make_unique<PttController>(
            &publisher, [atKeyUp, gate, probe = ClosureProbe()](bool on) -> QCoro::Task<> {
                // Read before any suspension. A lambda coroutine keeps its captures in the closure
                // object and not in its frame, so after a wait they are valid only if that closure
                // still exists.
                if (on != atKeyUp) co_return;
                // Copied into the frame for the same reason: the co_await must not depend on the
                // captured gate.
                const SharedResult<> until = gate.result();
                ++pttCallbacksWaiting;
                co_await until;
                // Reads a capture after the resume on purpose. The probe reports whether its
                // closure is still there, and the answer goes to a variable outside the closure.
                pttClosureAfterWait.push_back(probe.here());
            });
        bool keyedUp = false;
        startTask(controller->start(telvor::testing::repeaterRequest()), keyedUp);
        bool released = false;
        if (!atKeyUp) {
            // The key-up has to be complete before the release starts, so that the stop is the
            // only operation left waiting on the callback.
            ASSERT_TRUE(waitUntil([&] { return keyedUp; }));
            startTask(controller->stop(), released);
        }
        ASSERT_TRUE(waitUntil([&] { return pttCallbacksWaiting == 1; }));
        // Destroyed before the gate is resolved, so the callback is certain to resume with the
        // controller already gone. Resolving first could let it finish while the original closure
        // was still alive.
        controller.reset();
        gate.resolve();
        ASSERT_TRUE(waitUntil([&] { return !pttClosureAfterWait.empty(); }));
        EXPECT_TRUE(pttClosureAfterWait.front()) << "the callback read the captures of a closure that was gone";
        // The interrupted start or stop must also run to its end without its controller, and not
        // stay suspended for good.
        ASSERT_TRUE(waitUntil([&] { return keyedUp && (atKeyUp || released); }));
    }
}

}  // namespace
