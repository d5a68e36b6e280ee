/*
 * Drives the timeline that records how long a receiver takes from a trigger, such as a key press,
 * to a visible picture. A timing opens with begin, collects marks, receiver statuses and picture
 * events, and ends with a summary line on success, cancel, time-out or a new begin. Times are
 * passed in explicitly, so the tests run without waiting, and the log callback gathers lines to
 * compare whole. The last test covers the separate rule deciding whether a status shows a signal.
 */
#include "dvb/dvb_acquisition_timeline.h"

#include "core/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

struct Lines {
    std::vector<std::string> lines;
    // The callback keeps a pointer to this object, so a Lines must outlive the timeline using it
    // and must not be moved. The tests declare it first, so it is destroyed last.
    DvbAcquisitionTimeline::Log callback() {
        return [this](const std::string& tag, const std::string& message) {
            EXPECT_EQ(tag, "dvb-timing");
            lines.push_back(message);
        };
    }
    // Empties the store while returning it, so each comparison sees only the lines written since
    // the previous one.
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// A receiver with valid TPS and decoder parameters that has reached error correction but has no
// lock yet.
DvbRxStatus acquiring() {
    return DvbRxStatus({.locked = false,
                        .stage = DvbLockStage::fec,
                        .tps = DvbTps{.valid = true,
                                      .modulation = "QPSK",
                                      .codeRate = "2/3",
                                      .guardInterval = "1/8",
                                      .mode = "8K",
                                      .cellId = 7},
                        .decoder = DvbDecoder{.codeRate = "2/3",
                                              .guardInterval = "1/8",
                                              .bandwidthHz = 6000000,
                                              .freqHz = 1255000000,
                                              .codeRateSource = "tps"}});
}

DvbRxStatus locked(const char* decoderRate = "2/3") {
    auto f = acquiring().fields();
    f.locked = true;
    f.stage = DvbLockStage::ts;
    f.decoder->codeRate = decoderRate;
    f.merDb = 21.46;
    f.tsBitrateBps = 4976000;
    return DvbRxStatus(f);
}

}  // namespace

TEST(DvbAcquisitionTimeline, KeyUpToPictureWritesEveryStepAndTheSummary) {
    Lines log;
    ManualClock clock(100s);
    DvbAcquisitionTimeline timeline(log.callback());
    const Micros t0 = clock.now();
    // Offsets count from t0, not from the previous step, so they match the "+… ms" values in the
    // expected lines.
    auto at = [&](Micros offset) {
        clock.set(t0 + offset);
        return clock.now();
    };

    // The first flag says whether the own picture is needed to finish, the second whether the
    // receive stream is already open.
    timeline.begin("PTT pressed", t0, false, false, DvbRxStatus({.stage = DvbLockStage::agc}));
    EXPECT_TRUE(timeline.active());
    timeline.mark("board transmitter armed", at(350ms));
    timeline.mark("encoder streaming", at(900ms));
    timeline.mark("encoder streaming", at(950ms));  // once only
    timeline.check(at(1000ms));
    timeline.mark("board on air", at(1500ms));
    // The receiver jumps from agc to fec between two statuses. Every stage up to fec is still
    // logged, with the time of this status, so no step is missing from the summary.
    timeline.status(acquiring(), at(2000ms));
    timeline.status(acquiring(), at(2250ms));  // nothing new
    timeline.status(locked(), at(2500ms));
    // A changed decoder rate gets its own line but no summary entry; the summary keeps the first
    // decoder parameters at 2.00 s. Repeating the same status at 3500 ms writes nothing.
    timeline.status(locked("1/2"), at(3000ms));
    timeline.streamOpened(at(3200ms));
    timeline.status(locked("1/2"), at(3500ms));
    EXPECT_TRUE(timeline.active());
    // The own picture was not asked for, so video completes the timing and the summary follows at
    // once.
    timeline.videoPlaying(at(4213ms));
    EXPECT_FALSE(timeline.active());
    timeline.videoPlaying(at(4500ms));  // after the end: nothing

    const std::vector<std::string> expected{
        "start: PTT pressed; receiver unlocked (stage agc)",
        "+350 ms board transmitter armed",
        "+900 ms encoder streaming",
        "+1500 ms board on air",
        "+2000 ms stage agc: AGC",
        "+2000 ms stage gi: guard interval",
        "+2000 ms stage eq: equalizer",
        "+2000 ms stage tps: TPS",
        "+2000 ms stage fec: FEC",
        "+2000 ms TPS decoded: QPSK rate 2/3 GI 1/8 8K cell 7",
        "+2000 ms decoder parameters: rate 2/3 (tps) GI 1/8 1255.000 MHz BW 6.0 MHz",
        "+2500 ms stage ts: transport stream",
        "+2500 ms receiver locked",
        "+2500 ms MER reading: 21.5 dB",
        "+2500 ms TS data: 4.98 Mb/s",
        "+3000 ms decoder parameters changed: rate 1/2 (tps) GI 1/8 1255.000 MHz BW 6.0 MHz",
        "+3200 ms receive stream opened",
        "+4213 ms video playing",
        "summary: PTT pressed to video 4.21 s (board transmitter armed 0.35 s, encoder streaming 0.90 s, "
        "board on air 1.50 s, stage agc 2.00 s, stage gi 2.00 s, stage eq 2.00 s, stage tps 2.00 s, "
        "stage fec 2.00 s, TPS decoded 2.00 s, decoder parameters 2.00 s, stage ts 2.50 s, receiver locked 2.50 s, "
        "MER reading 2.50 s, TS data 2.50 s, receive stream opened 3.20 s, video playing 4.21 s)",
    };
    EXPECT_EQ(log.take(), expected);
}

TEST(DvbAcquisitionTimeline, OwnPictureReleaseAndTimeOut) {
    Lines log;
    DvbAcquisitionTimeline timeline(log.callback());

    // Latency tools on: video alone does not finish; the own picture does.
    timeline.begin("PTT pressed", 10s, true, false, DvbRxStatus({.locked = true, .stage = DvbLockStage::ts}));
    timeline.videoPlaying(14s);
    EXPECT_TRUE(timeline.active());
    // Times are relative to begin: 15.006 s - 10 s = 5006 ms, shown as 5.01 s in the summary. The
    // time to video stays 4.00 s because the video event came first.
    timeline.stampDecoded(Micros(15'006'000), 183);
    EXPECT_FALSE(timeline.active());
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "start: PTT pressed; receiver already locked (stage ts)",
                  "+4000 ms video playing",
                  "+5006 ms own picture received: latency stamp \u0394 183 ms",
                  "summary: PTT pressed to video 4.00 s (video playing 4.00 s, own picture received 5.01 s)",
              }));

    // Released before the video: the time to video comes from the own picture.
    timeline.begin("PTT pressed", 0s, true, false);
    // 2994.999 ms is cut to 2994 in the step line, not rounded up. A negative stamp is logged like
    // any other value.
    timeline.stampDecoded(Micros(2'994'999), -12);
    timeline.cancel();
    timeline.cancel();  // idle: nothing
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "start: PTT pressed; receiver status unknown",
                              "+2994 ms own picture received: latency stamp \u0394 -12 ms",
                              "summary: PTT released; PTT pressed to video 2.99 s (own picture received 2.99 s)",
                          }));

    // Nothing arrives: 60 s is the limit, not a moment sooner.
    timeline.begin("PTT pressed", 0s, true, false);
    // One microsecond below the limit must leave the timing running; reaching the limit exactly
    // ends it.
    timeline.check(Micros(59'999'999));
    EXPECT_TRUE(timeline.active());
    timeline.check(60s);
    EXPECT_FALSE(timeline.active());
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "start: PTT pressed; receiver status unknown",
                              "summary: timed out after 60 s; PTT pressed to video not received",
                          }));
}

TEST(DvbAcquisitionTimeline, SignalAppearedWithTheStreamOpenAndSupersededTimings) {
    Lines log;
    // The second constructor argument replaces the 60 s limit used in the previous test.
    DvbAcquisitionTimeline timeline(log.callback(), 5s);

    // This status has an equalizer lock but no stage, so the start line leaves the stage out.
    timeline.begin("signal appeared", 0s, false, true, DvbRxStatus({.eqLocked = true}));
    timeline.videoPlaying(1s);  // the stream was already open: not a step of this timing
    EXPECT_TRUE(timeline.active());
    // Ends the timing well before the 5 s limit, so the summary carries no time-out text and
    // reports the video as not received.
    timeline.check(1s);
    EXPECT_FALSE(timeline.active());
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "start: signal appeared; receiver unlocked; receive stream already open",
                              "summary: signal appeared to video not received",
                          }));

    // A second press while one runs finishes the first as superseded; the new one starts empty.
    timeline.begin("PTT pressed", 10s, false, false);
    timeline.mark("board transmitter armed", Micros(10'120'000));
    timeline.begin("PTT pressed", 12s, false, false);
    // The same label is logged again because begin cleared the steps already seen, and its time
    // counts from the second press: 50 ms.
    timeline.mark("board transmitter armed", Micros(12'050'000));
    // 17 s is 5 s after the second begin. Measured from the first it would already be 7 s, so the
    // limit restarts with each timing.
    timeline.check(17s);  // the limit given at construction
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "start: PTT pressed; receiver status unknown",
                              "+120 ms board transmitter armed",
                              "summary: superseded; PTT pressed to video not received (board transmitter armed 0.12 s)",
                              "start: PTT pressed; receiver status unknown",
                              "+50 ms board transmitter armed",
                              "summary: timed out after 5 s; PTT pressed to video not received "
                              "(board transmitter armed 0.05 s)",
                          }));

    // Idle: events write nothing.
    timeline.mark("board on air", 20s);
    timeline.status(locked(), 20s);
    timeline.streamOpened(20s);
    EXPECT_TRUE(log.take().empty());
}

TEST(DvbAcquisitionTimeline, SignalPresence) {
    struct Case {
        DvbRxStatus status;
        bool present;
    };
    const DvbTps valid{.valid = true};
    // A reported stage outranks the equalizer flag: agc with eqLocked is no signal, while eqLocked
    // without a stage is. At gi the signal counts only with valid TPS; at eq the stage alone is
    // enough.
    const Case cases[] = {
        {DvbRxStatus(), false},
        {DvbRxStatus({.eqLocked = true}), true},
        {DvbRxStatus({.stage = DvbLockStage::agc}), false},
        {DvbRxStatus({.stage = DvbLockStage::gi, .tps = valid}), true},
        {DvbRxStatus({.stage = DvbLockStage::gi, .tps = DvbTps{}}), false},
        {DvbRxStatus({.stage = DvbLockStage::eq}), true},
        {DvbRxStatus({.stage = DvbLockStage::agc, .eqLocked = true}), false},
    };
    // The status is printed as JSON on failure because the cases have no names.
    for (const auto& c : cases)
        EXPECT_EQ(DvbAcquisitionTimeline::signalPresent(c.status), c.present) << dumpJson(c.status.toJson());
}
