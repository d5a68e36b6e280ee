/*
 * Drives DvbReceiver through scripted status answers and a simulated player, with time set by
 * hand, to pin when it opens, keeps, closes and reopens the stream and what it tells the user.
 * Station plays the owner: its callbacks hand out queued answers, count opens and stops, and can
 * be made to fail or wait. Most scenarios are lists of Step rows that run() applies in order to
 * one Station, comparing the log lines after each row and the state where the row names one.
 * Decisions to open or close are taken in poll(), so a player error or a lock change acts on the
 * stream at the next poll. Tests about overlapping calls spawn coroutines and hold them at a Gate.
 */
#include "dvb/dvb_receiver.h"

#include "core/async.h"
#include "core/clock.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace telvor;
using namespace std::chrono_literals;
using telvor::testing::runTask;
using telvor::testing::spinFor;
using telvor::testing::waitUntil;

namespace {

// The fixed 20.0 dB and the default error rate of 1e-4 are what the expected "SNR 20.0 dB" and
// "Pre-Viterbi BER" texts show. Passing nullopt makes a locked sample without an error rate.
DvbRxStatus lockedSample(std::optional<double> ber = 1e-4) {
    return DvbRxStatus({.locked = true, .stage = DvbLockStage::ts, .snrEstDb = 20.0, .preVitBer = ber});
}
// A default status has no lock and no sign of a signal, so the receiver reports "no transmission"
// for it.
DvbRxStatus unlockedSample() { return DvbRxStatus(); }

// Holds an operation until the test lets it go.
struct Gate {
    // Set by the test before the call it should hold, and cleared to let that call go on.
    bool closed = false;
    // Looks at the flag again every millisecond, so a held call continues only while the event
    // loop runs. With the gate open it does not sleep at all.
    QCoro::Task<> pass() {
        while (closed) co_await sleepFor(1ms);
    }
};

// The kind decides which other member counts: status for a sample, message for a status exception,
// neither for a network error.
struct Answer {
    enum Kind { sample, statusException, networkError } kind = sample;
    DvbRxStatus status{};
    std::string message{};
};

// The owner's side of a DvbReceiver: scripted status answers, a player that counts opens and stops and can
// be told to fail or to wait, and everything the receiver says.
struct Station {
    ManualClock clock;
    std::deque<Answer> answers;
    std::vector<std::string> logs;
    // Records the clock at each attempt to open, before the gate and before a scripted failure, so
    // failed attempts are in the list too.
    std::vector<Micros> openTimes;
    int reads = 0;
    int stops = 0;
    int changes = 0;
    bool failOpen = false;
    bool failStop = false;
    bool transmitting = false;
    Gate readGate;
    Gate openGate;
    // Declared last, so it is built after the members its callbacks use and destroyed before them.
    // The callbacks capture this, so a Station has to stay where it was created.
    DvbReceiver receiver;

    explicit Station(DvbReceiverOptions limits = {})
        : receiver(DvbReceiver::Callbacks{
                       .readStatus = [this]() -> QCoro::Task<DvbRxStatus> {
                           // Counted before the gate, so a test can see that a read has begun
                           // while it is still held.
                           ++reads;
                           co_await readGate.pass();
                           // A read nobody scripted ends as a failed read, which shows up as an
                           // unexpected state and not as a test that hangs.
                           if (answers.empty()) throw std::runtime_error("no scripted answer");
                           const Answer a = answers.front();
                           answers.pop_front();
                           if (a.kind == Answer::statusException) throw DvbStatusException(a.message);
                           if (a.kind == Answer::networkError) throw std::runtime_error("connection refused");
                           co_return a.status;
                       },
                       .openStream = [this]() -> QCoro::Task<> {
                           openTimes.push_back(clock.now());
                           co_await openGate.pass();
                           if (failOpen) throw std::runtime_error("player could not open");
                       },
                       .stopStream = [this]() -> QCoro::Task<> {
                           // Counted before the scripted failure, so stops counts attempts, not
                           // successes.
                           ++stops;
                           if (failStop) throw std::runtime_error("player did not stop");
                           co_return;
                       },
                       .isTransmitting = [this] { return transmitting; },
                       .log =
                           [this](const std::string& tag, const std::string& line) {
                               // Checked on each line here, so the expected logs in the tests need
                               // only the text.
                               EXPECT_EQ(tag, "dvb");
                               logs.push_back(line);
                           },
                   },
                   limits) {
        QObject::connect(&receiver, &DvbReceiver::changed, [this] { ++changes; });
    }

    // Runs one poll to its end, including an open or stop it starts. With a closed gate it could
    // not finish, so tests that hold a gate spawn the poll themselves.
    void poll(Micros at, Answer answer) {
        clock.set(at);
        answers.push_back(std::move(answer));
        runTask(receiver.poll(clock.now()));
    }
    // Hands over the lines and leaves the list empty, so each comparison sees only what was logged
    // since the last one.
    std::vector<std::string> takeLogs() { return std::exchange(logs, {}); }
};

Answer locked(std::optional<double> ber = 1e-4) { return {Answer::sample, lockedSample(ber), {}}; }
Answer unlocked() { return {Answer::sample, unlockedSample(), {}}; }
Answer sample(DvbRxStatus s) { return {Answer::sample, std::move(s), {}}; }

// One row of a scenario: an event at an instant, and what the receiver shows afterwards.
struct Step {
    // The first four events call the receiver. The others only set a flag in Station, which takes
    // effect when a callback next reads it.
    enum Event {
        poll,
        progress,
        playbackError,
        transmissionChanged,
        transmitting,
        notTransmitting,
        failOpens,
        openWorks,
        failStops,
        stopWorks
    } event;
    Micros at{0};
    Answer answer{};
    double position = 0;
    // Compared after each row even when left empty, so a row without logs demands silence. The
    // optional fields below are compared only when set.
    std::vector<std::string> logs{};
    std::optional<bool> open{};
    std::optional<DvbReceiveState> state{};
    std::optional<std::string> message{};
};

Step pollAt(Micros at, Answer a, std::vector<std::string> logs, bool open, DvbReceiveState state,
            std::optional<std::string> message = std::nullopt) {
    return {Step::poll, at, std::move(a), 0, std::move(logs), open, state, std::move(message)};
}
// Leaves the expected logs empty: neither an advance nor an ignored report may write a line.
Step progressAt(Micros at, double position, DvbReceiveState state) {
    return {Step::progress, at, {}, position, {}, std::nullopt, state, std::nullopt};
}
// Checks nothing but the logs. The instant matters only for transmissionChanged; for the other
// events built here it appears in the failure trace but does not move the clock.
Step event(Step::Event e, Micros at = Micros{0}, std::vector<std::string> logs = {}) {
    return {e, at, {}, 0, std::move(logs), std::nullopt, std::nullopt, std::nullopt};
}

void run(Station& s, const std::vector<Step>& steps) {
    int row = 0;
    for (const Step& step : steps) {
        // Failed expectations do not stop the run, so this trace tells which row they belong to.
        // Later rows may fail merely because an earlier one left the receiver in another state.
        SCOPED_TRACE("row " + std::to_string(row++) + " at " + std::to_string(step.at.count()) + " us");
        switch (step.event) {
            case Step::poll: s.poll(step.at, step.answer); break;
            case Step::progress:
                s.clock.set(step.at);
                s.receiver.playbackProgress(PlayerPosition(step.position), s.clock.now());
                break;
            // Takes no time: the receiver only notes the failure here and deals with it at the
            // next poll.
            case Step::playbackError: s.receiver.playbackError(); break;
            case Step::transmissionChanged:
                s.clock.set(step.at);
                s.receiver.transmissionChanged(s.clock.now());
                break;
            case Step::transmitting: s.transmitting = true; break;
            case Step::notTransmitting: s.transmitting = false; break;
            case Step::failOpens: s.failOpen = true; break;
            case Step::openWorks: s.failOpen = false; break;
            case Step::failStops: s.failStop = true; break;
            case Step::stopWorks: s.failStop = false; break;
        }
        EXPECT_EQ(s.takeLogs(), step.logs);
        if (step.open) {
            EXPECT_EQ(s.receiver.streamOpen(), *step.open);
        }
        if (step.state) {
            EXPECT_EQ(s.receiver.state(), *step.state);
        }
        if (step.message) {
            EXPECT_EQ(s.receiver.message(), *step.message);
        }
    }
}

using S = DvbReceiveState;
const std::string waitingForStream = "Waiting for DVB stream";
const std::string noTransmission = "Waiting for DVB signal - no transmission";

}  // namespace

TEST(DvbReceiver, LockedBoardOpensAtOnceAndReceivesWhilePlaybackAdvances) {
    Station s;
    EXPECT_EQ(s.receiver.state(), DvbReceiveState::checking);
    EXPECT_EQ(s.receiver.message(), "Checking DVB receiver...");
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting, waitingForStream),
               progressAt(500ms, 0.0, S::waiting),  // position 0 is no progress
               progressAt(600ms, 0.4, S::receiving),
               pollAt(1500ms, locked(), {}, true, S::receiving,
                      "Receiving DVB stream \u2022 SNR 20.0 dB \u2022 Pre-Viterbi BER 1.0\u00D710\u207B\u2074"),
               pollAt(3600ms, locked(), {}, true, S::receiving),  // 3.0 s after the progress
               pollAt(3601ms, locked(), {}, true, S::waiting, waitingForStream),
               progressAt(3700ms, 0.4, S::waiting),  // same position
               progressAt(3800ms, 0.5, S::receiving),
           });
    // Falling back to waiting at 3601 ms is only a change of display. The stream stays open, with
    // no second open and no stop.
    EXPECT_EQ(s.openTimes.size(), 1u);
    EXPECT_EQ(s.stops, 0);
    EXPECT_EQ(s.receiver.berGrade(), DvbBerGrade::good);
    EXPECT_FALSE(s.receiver.holding());
    // Closing stops the stream that is still open, which gives the single stop expected next.
    runTask(s.receiver.close());
    EXPECT_EQ(s.stops, 1);
    EXPECT_FALSE(s.receiver.streamOpen());
}

TEST(DvbReceiver, BerGradeOnlyWhileReceiving) {
    struct Case {
        std::optional<double> ber;
        std::optional<DvbBerGrade> grade;
    };
    // The values mark the borders: 0.0005 is good, 0.001 and 0.01 both count as marginal, and 0.02
    // is poor. Without an error rate there is no grade even while receiving.
    for (const auto& c : {Case{0.0005, DvbBerGrade::good}, Case{0.001, DvbBerGrade::marginal},
                          Case{0.01, DvbBerGrade::marginal}, Case{0.02, DvbBerGrade::poor}, Case{std::nullopt, {}}}) {
        Station s;
        s.poll(0ms, locked(c.ber));
        EXPECT_EQ(s.receiver.berGrade(), std::nullopt);  // waiting: no grade yet
        s.receiver.playbackProgress(PlayerPosition(1.0), 100ms);
        EXPECT_EQ(s.receiver.berGrade(), c.grade);
        // This is 3.1 s after the progress at 100 ms, beyond the 3 s for which an advance counts,
        // so the grade goes away although the sample is still locked.
        s.poll(3200ms, locked(c.ber));
        EXPECT_EQ(s.receiver.berGrade(), std::nullopt);  // no longer receiving
    }
}

TEST(DvbReceiver, UnlockedBoardNeverOpensAndTellsHowFarAcquisitionGot) {
    Station s;
    run(s, {
               pollAt(0ms, unlocked(), {}, false, S::waiting, noTransmission),
               pollAt(1500ms, unlocked(), {}, false, S::waiting, noTransmission),
               pollAt(30s, unlocked(), {}, false, S::waiting, noTransmission),
               pollAt(31500ms, locked(), {"rx lock regained", "rx stream opened"}, true, S::waiting),
           });
    // The lock is seen at 31.5 s and the stream opens in that same poll. Nothing was tried during
    // the 30 s before.
    EXPECT_EQ(s.openTimes, std::vector<Micros>{31500ms});

    struct Case {
        DvbRxStatus status;
        const char* message;
    };
    const DvbTps valid{.valid = true};
    // The AGC and guard interval stages count as a signal only together with valid TPS, while the
    // equalizer and later stages are enough alone. A lock outweighs the stage, so the last row
    // waits for the stream although its stage is still AGC.
    const Case cases[] = {
        {DvbRxStatus(), "Waiting for DVB signal - no transmission"},
        {DvbRxStatus({.eqLocked = true}), "DVB signal found - locking"},
        {DvbRxStatus({.eqLocked = false}), "Waiting for DVB signal - no transmission"},
        {DvbRxStatus({.stage = DvbLockStage::agc}), "Waiting for DVB signal - no transmission"},
        {DvbRxStatus({.stage = DvbLockStage::agc, .tps = valid}), "DVB signal found - locking (AGC)"},
        {DvbRxStatus({.stage = DvbLockStage::gi, .tps = DvbTps{}}), "Waiting for DVB signal - no transmission"},
        {DvbRxStatus({.stage = DvbLockStage::gi, .tps = valid}), "DVB signal found - locking (guard interval)"},
        {DvbRxStatus({.stage = DvbLockStage::eq}), "DVB signal found - locking (equalizer)"},
        {DvbRxStatus({.stage = DvbLockStage::tps}), "DVB signal found - locking (TPS)"},
        {DvbRxStatus({.stage = DvbLockStage::fec}), "DVB signal found - locking (FEC)"},
        {DvbRxStatus({.stage = DvbLockStage::ts}), "DVB signal found - locking (transport stream)"},
        {DvbRxStatus({.locked = true, .stage = DvbLockStage::agc}), "Waiting for DVB stream"},
    };
    for (const auto& c : cases) {
        // A fresh station for each row keeps the lock history of one case out of the next.
        Station one;
        one.failOpen = true;  // a locked sample opens; the message is read before the next poll
        one.poll(0ms, sample(c.status));
        EXPECT_EQ(one.receiver.message(), c.message) << dumpJson(c.status.toJson());
    }
}

TEST(DvbReceiver, FlappingLockKeepsTheStreamForFiveSeconds) {
    Station s;
    // The first loss is read at 2 s, so 6.9 s is 4.9 s into it and 7 s is the limit. The loss at
    // 10 s ends at 14.5 s; the one at 16 s is counted from 16, which is why 20.999 s still keeps
    // the stream.
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               progressAt(1s, 1.0, S::receiving),
               pollAt(2s, unlocked(), {"rx lock lost"}, true, S::waiting, noTransmission),
               pollAt(6900ms, unlocked(), {}, true, S::waiting),  // lost for 4.9 s
               pollAt(7s, unlocked(), {"rx stream closed: unlocked for 5 s"}, false, S::waiting),
               pollAt(7500ms, locked(), {"rx lock regained", "rx stream opened"}, true, S::waiting),
               progressAt(8s, 2.0, S::receiving),
               // Short losses, each shorter than 5 s, never close it; every regain starts the count afresh.
               pollAt(10s, unlocked(), {"rx lock lost"}, true, S::waiting),
               pollAt(14s, unlocked(), {}, true, S::waiting),
               pollAt(14500ms, locked(), {"rx lock regained"}, true, S::waiting),
               progressAt(15s, 3.0, S::receiving),
               pollAt(16s, unlocked(), {"rx lock lost"}, true, S::waiting),
               pollAt(20999ms, unlocked(), {}, true, S::waiting),
               pollAt(21200ms, unlocked(), {"rx stream closed: unlocked for 5 s"}, false, S::waiting),
           });
    // No open at 14.5 s: the stream had survived that loss, so the regained lock had nothing to
    // open.
    EXPECT_EQ(s.openTimes, (std::vector<Micros>{0ms, 7500ms}));
    EXPECT_EQ(s.stops, 2);
}

TEST(DvbReceiver, TransmissionsHoldTheStreamThroughLockLosses) {
    Station s;
    // The change at 10 s protects the stream for 15 s, up to but not including 25 s. The loss
    // itself still counts from 11 s, so the closing line says 14 s. Likewise the loss at 28 s is
    // reported as 63 s at 91 s, in the first poll after the transmission ends.
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               progressAt(1s, 1.0, S::receiving),
               event(Step::transmissionChanged, 10s, {"rx holding stream through transmission change"}),
               pollAt(11s, unlocked(), {"rx lock lost"}, true, S::waiting),
               pollAt(24900ms, unlocked(), {}, true, S::waiting),  // hold until 25 s
               pollAt(25s, unlocked(), {"rx stream closed: unlocked for 14 s"}, false, S::waiting),
               pollAt(26s, locked(), {"rx lock regained", "rx stream opened"}, true, S::waiting),
               progressAt(27s, 2.0, S::receiving),
               // While the station transmits, nothing closes, however long the loss.
               event(Step::transmitting),
               pollAt(28s, unlocked(), {"rx lock lost"}, true, S::waiting),
               pollAt(90s, unlocked(), {}, true, S::waiting),
               event(Step::notTransmitting),
               pollAt(91s, unlocked(), {"rx stream closed: unlocked for 63 s"}, false, S::waiting),
           });
    // A failed playback is not held: it closes even while transmitting.
    Station t;
    // The hold protects a stream that may recover with the signal. Once playback has ended there
    // is nothing to keep, so the next unlocked poll closes it without waiting for the 5 s.
    run(t, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               event(Step::transmitting),
               event(Step::playbackError, 0ms, {"rx playback error"}),
               pollAt(1s, unlocked(), {"rx lock lost", "rx stream closed: playback ended while unlocked"}, false,
                      S::waiting),
           });
}

TEST(DvbReceiver, HoldingIsReportedWhileAStreamIsOpen) {
    Station s;
    s.transmitting = true;
    s.poll(0ms, unlocked());
    EXPECT_FALSE(s.receiver.holding());  // no stream
    s.poll(1s, locked());
    EXPECT_TRUE(s.receiver.holding());
    // holding() asks the owner when it is called, so the answer changes with no poll in between.
    s.transmitting = false;
    EXPECT_FALSE(s.receiver.holding());
    // Starts a hold of 15 s from 1 s, so the poll at 16 s falls exactly on its end and no longer
    // holds.
    s.receiver.transmissionChanged(1s);
    EXPECT_TRUE(s.receiver.holding());
    s.poll(16s, locked());
    EXPECT_FALSE(s.receiver.holding());
}

TEST(DvbReceiver, StalledPlaybackReopensAfterMoreThanTenSeconds) {
    Station s;
    // The limit is passed only beyond 10 s: with progress at 1 s, a poll at 11 s keeps the stream
    // and one a microsecond later reopens it. The new stream opened at 11.000001 s and never
    // advanced, so its own limit is crossed at 21.000002 s.
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               progressAt(1s, 1.0, S::receiving),
               pollAt(11s, locked(), {}, true, S::waiting),  // exactly 10 s
               pollAt(Micros(11'000'001), locked(), {"rx stream reopening: no data for 10 s", "rx stream opened"}, true,
                      S::waiting),
               // A stream that never advanced is measured from its open.
               pollAt(Micros(21'000'001), locked(), {}, true, S::waiting),
               pollAt(Micros(21'000'002), locked(), {"rx stream reopening: no data for 10 s", "rx stream opened"}, true,
                      S::waiting),
           });
    // Each reopening stops the old stream before opening the next.
    EXPECT_EQ(s.stops, 2);

    // A hold that ended 4 s ago counts as recent progress.
    Station h;
    // The hold lasts until 17 s, but what counts is the last poll that saw it, at 16 s. From there
    // 26 s is exactly 10 s, and the microsecond after it reopens.
    run(h, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               progressAt(1s, 1.0, S::receiving),
               event(Step::transmissionChanged, 2s, {"rx holding stream through transmission change"}),
               pollAt(16s, locked(), {}, true, S::waiting),  // holding: last hold at 16 s
               pollAt(20s, locked(), {}, true, S::waiting),
               pollAt(26s, locked(), {}, true, S::waiting),
               pollAt(Micros(26'000'001), locked(), {"rx stream reopening: no data for 10 s", "rx stream opened"}, true,
                      S::waiting),
           });
}

TEST(DvbReceiver, FailedOpensBackOffAndALockLossResetsTheSpacing) {
    Station s;
    s.failOpen = true;
    s.poll(0ms, locked());
    EXPECT_EQ(s.takeLogs(), std::vector<std::string>{});
    EXPECT_TRUE(s.receiver.streamOpen());  // marked open until the next poll reports the failure
    // Half a second after the attempt is too early for another one, so this poll reports the
    // failure and stops there.
    s.poll(500ms, locked());
    EXPECT_EQ(s.takeLogs(), std::vector<std::string>{"rx stream reopening: playback failed while locked"});
    EXPECT_EQ(s.receiver.state(), DvbReceiveState::failed);
    EXPECT_EQ(s.receiver.message(), "DVB board playback failed while the receiver was locked.");
    for (int ms = 1000; ms <= 50000; ms += 500) s.poll(Micros(ms * 1000), locked());
    // The gaps grow as 1, 2, 4, 8 and 16 s and then stay at 16, which puts the last attempt at 47
    // s. Polling each half second lets every attempt fall on its due time.
    EXPECT_EQ(s.openTimes, (std::vector<Micros>{0s, 1s, 3s, 7s, 15s, 31s, 47s}));
    // One line for each of the six attempts from 1 s to 47 s, written by the poll after it. The
    // line for the attempt at 0 s was taken above, and a failed open never logs "opened".
    EXPECT_EQ(s.takeLogs().size(), 6u);

    s.openTimes.clear();
    // After the attempt at 47 s the next would be due at 63 s. The unlocked sample at 50.5 s
    // resets this, so the lock at 51 s opens at once. That attempt fails as well, and its
    // successor follows at 52 s, after the shortest gap of 1 s.
    run(s, {
               pollAt(50500ms, unlocked(), {"rx lock lost"}, false, S::waiting, noTransmission),
               pollAt(51s, locked(), {"rx lock regained"}, true, S::waiting),
               event(Step::openWorks),
               pollAt(51500ms, locked(), {"rx stream reopening: playback failed while locked"}, false, S::failed),
               pollAt(52s, locked(), {"rx stream opened"}, true, S::waiting, waitingForStream),
               progressAt(52500ms, 1.0, S::receiving),
           });
    EXPECT_EQ(s.openTimes, (std::vector<Micros>{51s, 52s}));
}

TEST(DvbReceiver, PlaybackErrorWhileLockedReopensAtOnceWhenTheBackOffAllows) {
    Station s;
    // The only open so far was at 0 s, so the 1 s gap has passed by 1.5 s and a single poll both
    // reports the failure and opens again.
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               progressAt(500ms, 1.0, S::receiving),
               event(Step::playbackError, 0ms, {"rx playback error"}),
               progressAt(600ms, 2.0, S::waiting),  // ignored once playback failed
               pollAt(1500ms, locked(), {"rx stream reopening: playback failed while locked", "rx stream opened"}, true,
                      S::waiting, waitingForStream),
           });
    EXPECT_EQ(s.stops, 1);
}

TEST(DvbReceiver, UnreachableBoardShowsWhyAndKeepsTheStream) {
    Station s;
    // The lock at 1.5 s logs no "regained", since a failed read is not an unlocked sample. A
    // status exception shows its own message, other errors the general one. The last advance was
    // at 2 s, yet the failed read at 30 s does not reopen; the 10 s limit is applied at 31 s, when
    // a sample arrives again.
    run(s, {
               pollAt(0ms, {Answer::networkError}, {}, false, S::failed,
                      "Could not read DVB receiver status. Check the board and network."),
               pollAt(1500ms, locked(), {"rx stream opened"}, true, S::waiting, waitingForStream),
               progressAt(2s, 1.0, S::receiving),
               pollAt(3s, {Answer::networkError}, {}, true, S::failed,
                      "Could not read DVB receiver status. Check the board and network."),
               pollAt(4s, {Answer::statusException, {}, "No IQ samples from the radio."}, {}, true, S::failed,
                      "No IQ samples from the radio."),
               // Failed reads neither close nor count as a lock loss; the previous sample stays.
               pollAt(30s, {Answer::networkError}, {}, true, S::failed),
               pollAt(31s, locked(), {"rx stream reopening: no data for 10 s", "rx stream opened"}, true, S::waiting,
                      waitingForStream),
           });
    // Holds after failed reads as well as good ones, because a failure does not clear the last
    // sample.
    EXPECT_TRUE(s.receiver.status().has_value());

    // A failed read forgets the MER readout.
    Station m;
    m.poll(0ms, sample(DvbRxStatus({.locked = true, .merDb = 20.0, .merSupported = true, .eqLocked = true})));
    EXPECT_EQ(m.receiver.merMonitor().label(), "20.0 dB");
    m.poll(1s, {Answer::networkError});
    // The label is gone altogether, not replaced by a "No signal" text, since a failed read tells
    // nothing about the signal.
    EXPECT_EQ(m.receiver.merMonitor().label(), std::nullopt);
}

TEST(DvbReceiver, AStopThatFailsLeavesTheStreamMarkedOpenAndIsRetried) {
    Station s;
    // The closing line is written for each attempt, before the outcome of the stop is known, so it
    // appears at 6 s although the stream stays marked open. The loss goes on counting, hence "6 s"
    // on the retry.
    run(s, {
               pollAt(0ms, locked(), {"rx stream opened"}, true, S::waiting),
               event(Step::failStops),
               pollAt(1s, unlocked(), {"rx lock lost"}, true, S::waiting),
               pollAt(6s, unlocked(), {"rx stream closed: unlocked for 5 s"}, true, S::failed,
                      "Could not stop the previous DVB receive stream."),
               event(Step::stopWorks),
               pollAt(7s, unlocked(), {"rx stream closed: unlocked for 6 s"}, false, S::waiting, noTransmission),
           });
    EXPECT_EQ(s.stops, 2);
    // close() passes a failed stop on.
    Station c;
    c.poll(0ms, locked());
    c.failStop = true;
    // A poll turns a failed stop into a message, but close() lets the caller have the exception.
    // The stream must still be marked open, as it was not stopped.
    EXPECT_THROW(runTask(c.receiver.close()), std::runtime_error);
    EXPECT_TRUE(c.receiver.streamOpen());
}

TEST(DvbReceiver, OnePollAtATimeAndCloseIsFinal) {
    Station s;
    s.readGate.closed = true;
    // One answer for two polls: if the second call made a read of its own, it would find the queue
    // empty and fail.
    s.answers.push_back(locked());
    bool firstDone = false;
    bool secondDone = false;
    // A named local, because a coroutine lambda reaches its captures through the closure, which
    // must outlive the suspended call. The same goes for the lambdas below.
    auto first = [&]() -> QCoro::Task<> {
        co_await s.receiver.poll(1s);
        firstDone = true;
    };
    auto second = [&]() -> QCoro::Task<> {
        co_await s.receiver.poll(2s);
        secondDone = true;
    };
    spawn(first());
    spawn(second());
    // Holds straight after spawning, without a turn of the event loop: a spawned coroutine runs at
    // once until it first has to wait.
    EXPECT_EQ(s.reads, 1);  // the second call joined the first
    s.readGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(s.openTimes.size(), 1u);

    // Progress arriving while the open is pending is kept; a close during a poll waits for it and
    // then stops the stream, and the finished poll tells nobody.
    s.receiver.playbackProgress(PlayerPosition(1.0), 2s);
    EXPECT_EQ(s.receiver.state(), DvbReceiveState::receiving);
    s.readGate.closed = true;
    s.answers.push_back(locked());
    bool pollDone = false;
    auto third = [&]() -> QCoro::Task<> {
        co_await s.receiver.poll(3s);
        pollDone = true;
    };
    spawn(third());
    bool closeDone = false;
    auto closing = [&]() -> QCoro::Task<> {
        co_await s.receiver.close();
        closeDone = true;
    };
    spawn(closing());
    // Taken once close() has begun, so any later change signal, from the held poll or from close()
    // itself, would show in the comparisons below.
    const int changesAtClose = s.changes;
    // Gives a close() that failed to wait for the poll time to finish and be noticed.
    telvor::testing::spinFor(20ms);
    EXPECT_FALSE(closeDone);
    s.readGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return pollDone && closeDone; }));
    EXPECT_EQ(s.changes, changesAtClose);
    EXPECT_EQ(s.stops, 1);
    EXPECT_FALSE(s.receiver.streamOpen());

    // After close: polls do nothing, reports are ignored.
    const int reads = s.reads;
    // Nothing is queued, but the read counter rises before the queue is looked at, so even a
    // failing read would be seen.
    runTask(s.receiver.poll(10s));
    s.receiver.playbackProgress(PlayerPosition(5.0), 10s);
    s.receiver.playbackError();
    EXPECT_EQ(s.reads, reads);
    EXPECT_EQ(s.changes, changesAtClose);
}

// A status reader that is a capturing lambda coroutine may still be running when the receiver that called
// it is destroyed; its closure (here: a token and a gate) has to live until it ends.
TEST(DvbReceiver, DestroyingTheReceiverDuringAStatusReadKeepsTheReaderAlive) {
    SharedPromise<> gate;
    auto token = std::make_shared<int>(0);
    // Watches the token without owning it, so expired() tells when the last closure holding it is
    // gone.
    const std::weak_ptr<int> watch = token;
    bool entered = false;
    DvbReceiver::Callbacks callbacks;
    // Moving the token in leaves the closure as its owner. The body uses the captured gate and
    // entered after it has started, so it depends on the closure and not only on its own frame.
    callbacks.readStatus = [token = std::move(token), gate = gate.result(),
                            entered = &entered]() -> QCoro::Task<DvbRxStatus> {
        *entered = true;
        co_await gate;
        co_return DvbRxStatus();
    };
    // The exchange empties the local callbacks. Otherwise they would keep the token alive
    // themselves and the check after the reset would prove nothing.
    auto receiver = std::make_unique<DvbReceiver>(std::exchange(callbacks, {}));
    bool done = false;
    // Captures nothing and takes pointers as parameters, which are copied into the coroutine
    // frame, so this temporary lambda may disappear while the call is suspended.
    spawn([](DvbReceiver* r, bool* finished) -> QCoro::Task<> {
        co_await r->poll(1s);
        *finished = true;
    }(receiver.get(), &done));
    ASSERT_TRUE(waitUntil([&] { return entered; }));
    // Destroys the receiver while its poll is still suspended inside the status read.
    receiver.reset();
    EXPECT_FALSE(watch.expired());
    gate.resolve();
    // Both halves matter: the caller's poll must end although the receiver is gone, and the
    // closure must then be released instead of leaking.
    EXPECT_TRUE(waitUntil([&] { return done && watch.expired(); }));
}

TEST(DvbReceiver, ProgressDuringAPendingOpenKeepsTheStreamHealthy) {
    Station s;
    s.poll(0ms, locked());
    s.receiver.playbackProgress(PlayerPosition(1.0), 500ms);
    s.poll(Micros(10'500'000), locked());  // exactly 10 s after the progress
    // Closed only now, since the first open had to complete. The poll a microsecond past the limit
    // starts a second open and stays in it.
    s.openGate.closed = true;
    s.answers.push_back(locked());
    bool done = false;
    auto reopen = [&]() -> QCoro::Task<> {
        co_await s.receiver.poll(Micros(10'500'001));
        done = true;
    };
    spawn(reopen());
    EXPECT_EQ(s.openTimes.size(), 2u);
    // Position 0.2 is behind the earlier 1.0 but counts as an advance, because the reopened stream
    // starts from the beginning.
    s.receiver.playbackProgress(PlayerPosition(0.2), Micros(10'600'000));
    s.openGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The report came before the open had finished. Completing the open must not wipe it and fall
    // back to waiting.
    EXPECT_EQ(s.receiver.state(), DvbReceiveState::receiving);
    EXPECT_EQ(s.receiver.message(),
              "Receiving DVB stream \u2022 SNR 20.0 dB \u2022 Pre-Viterbi BER 1.0\u00D710\u207B\u2074");
}

TEST(DvbReceiver, ListenersHearOnceForEveryTurnThatChangedSomething) {
    Station s;
    s.poll(0ms, locked());
    // Lets the signal from the first poll arrive before the count is taken, so it is not mistaken
    // for one caused by the reports.
    spinFor(10ms);
    const int before = s.changes;
    // Three progress reports in one turn: the screen redraws once, afterwards, not inside the report.
    s.receiver.playbackProgress(PlayerPosition(1.0), 100ms);
    s.receiver.playbackProgress(PlayerPosition(1.1), 110ms);
    s.receiver.playbackProgress(PlayerPosition(1.2), 120ms);
    EXPECT_EQ(s.changes, before);
    ASSERT_TRUE(waitUntil([&] { return s.changes > before; }));
    // Leaves time for surplus signals; without it, a second one could arrive after the count was
    // compared.
    spinFor(10ms);
    EXPECT_EQ(s.changes, before + 1);
}
