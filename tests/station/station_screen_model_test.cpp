// What the station screen shows for a record: the transmit and receive slots with their texts, colours and
// borders, the board readout's text, the toast, the receive badge and main picture, and every media control's
// tooltip and enabled rule, across the states the operator meets.
#include "station/station_screen_model.h"

#include "dvb/dvb_rx_status.h"
#include "media/broadcast_media.h"
#include "station/station_record.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace telvor;
using namespace telvor::testing;

namespace {

// Builds the screen's flags without a running controller: screenFlags() fills in what the record
// says, then the wanted state and busy flag replace the controller's part. The two values derived
// from that part are worked out again afterwards, or the old state would remain in them. A test
// that changes the record's transmit side has to call this again.
ScreenFlags flagsFor(const StationRecord& r, Connection state, bool busy = false) {
    ScreenFlags f = screenFlags(r, false);
    f.ptt.state = state;
    f.ptt.busy = busy;
    f.transmissionActive = f.ptt.onAir();
    f.busy = f.transmissionActive || f.ptt.controllerBusy() || r.preparingTx || r.identifying;
    return f;
}

// The result points into the vector passed, so the caller keeps that vector in a variable while
// using it; a missing key gives null.
const StatusSlotSpec* find(const std::vector<StatusSlotSpec>& slots, const QString& key) {
    for (const StatusSlotSpec& s : slots) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

TEST(TransmitSlot, NamesTheStateInItsColourAndTheCallsignSentSoFar) {
    StationRecord r;
    struct Case {
        Connection state;
        const char* text;
        QColor color;
        bool redBorder;
    };
    for (const Case& c : {Case{Connection::idle, "IDLE", idleBlueGrey, false},
                          Case{Connection::connecting, "CONNECTING", stationAmber, true},
                          Case{Connection::streaming, "ON AIR", stationAccent, true},
                          Case{Connection::failed, "FAILED", stationRed, false}}) {
        const StatusSlotSpec slot = transmitSlot(r, flagsFor(r, c.state));
        ASSERT_TRUE(slot.value);
        EXPECT_EQ(slot.value->text(), c.text);
        EXPECT_EQ(slot.value->runs.front().color, c.color);
        EXPECT_EQ(slot.value->dot, c.color);
        EXPECT_TRUE(slot.value->runs.front().bold);
        EXPECT_EQ(slot.border.has_value(), c.redBorder) << c.text;
    }
    r.identifying = true;
    r.cwSent = "DL1";
    // Identifying replaces ON AIR with the part of the callsign keyed so far: cwSent "DL1" gives
    // "CW ID DL1".
    EXPECT_EQ(transmitSlot(r, flagsFor(r, Connection::streaming)).value->text(), "CW ID DL1");
}

// While the controller already reads idle the station may still be ending the last transmission (the encoder's
// drain after a release) or closing: the transmit state, the connection row and the alerts line say so, and a
// control that takes no press says why.
TEST(TransmitState, NamesWhatTheStationStillDoesAndWhyTheControlTakesNoPress) {
    // setUp changes a loaded, idle record and a fresh transmit view. In alerts and blocked an
    // empty string means that there is nothing to say, which for blocked is a control that takes
    // the press.
    struct Case {
        const char* name;
        std::function<void(StationRecord&, PttView&)> setUp;
        const char* state;
        const char* alerts;
        const char* blocked;  // the same in both modes unless `blockedDvb` is given
        const char* blockedDvb = nullptr;
    };
    const Case cases[] = {
        {"loading", [](StationRecord& r, PttView&) { r.loaded = false; }, "IDLE", "", "The station is still starting."},
        {"idle", [](StationRecord&, PttView&) {}, "IDLE", "", ""},
        {"on the air", [](StationRecord&, PttView& p) { p.state = Connection::streaming; }, "ON AIR", "", ""},
        {"draining", [](StationRecord&, PttView& p) { p.teardownPending = true; }, "ENDING",
         "Finishing the last transmission…", ""},
        {"a start behind the drain",
         [](StationRecord&, PttView& p) {
             // A busy controller behind a pending teardown stands for a start already queued: the
             // alert promises the next transmission and the control refuses, while a teardown
             // alone, as in the case before, leaves the control free.
             p.teardownPending = true;
             p.busy = true;
         },
         "ENDING", "Finishing the last transmission; the next one starts when it is done.",
         "Finishing the last transmission…"},
        {"a key-up prepared behind the drain",
         [](StationRecord& r, PttView& p) {
             // The alert is the same as for the queued start, but the operator still holds this
             // key-up, so the control takes the press that ends it.
             p.teardownPending = true;
             r.preparingTx = true;
             r.pttPressed = true;
         },
         "ENDING", "Finishing the last transmission; the next one starts when it is done.", ""},
        {"stopping", [](StationRecord&, PttView& p) { p.stopping = true; }, "ENDING",
         "Finishing the last transmission…", "Finishing the last transmission…"},
        {"a failed one stops",
         [](StationRecord&, PttView& p) {
             // The failure is the stronger text and leaves the alerts line empty, yet the control
             // is blocked while the stop goes on.
             p.state = Connection::failed;
             p.stopping = true;
         },
         "FAILED", "", "Finishing the last transmission…"},
        // A key-up on its way takes the press that ends it, until it has been ended.
        {"preparing",
         [](StationRecord& r, PttView&) {
             r.preparingTx = true;
             r.pttPressed = true;
         },
         "IDLE", "", ""},
        {"connecting while preparing",
         [](StationRecord& r, PttView& p) {
             r.preparingTx = true;
             r.pttPressed = true;
             p.state = Connection::connecting;
             p.busy = true;
             p.starting = true;
         },
         "CONNECTING", "", ""},
        {"preparing a start behind the drain",
         [](StationRecord& r, PttView& p) {
             // The one case where the modes differ: pttPressed is not set, and DVB mode then
             // answers that the transmission is ending, while the other mode takes the press.
             r.preparingTx = true;
             p.teardownPending = true;
             p.busy = true;
         },
         "ENDING", "Finishing the last transmission; the next one starts when it is done.", "",
         "Ending the transmission…"},
        {"preparing, let go or cancelled",
         [](StationRecord& r, PttView&) {
             // A cancelled key-up with no press held blocks the control in both modes, although
             // the preparation still runs.
             r.preparingTx = true;
             r.keyUpCancelled = true;
         },
         "IDLE", "", "Ending the transmission…"},
        {"preparing a start that failed",
         [](StationRecord& r, PttView& p) {
             // Here pttPressed does not keep the control open: with the start failed, the press is
             // refused although the key-up is still being prepared.
             r.preparingTx = true;
             r.pttPressed = true;
             p.state = Connection::failed;
         },
         "FAILED", "", "Ending the transmission…"},
        {"identifying",
         [](StationRecord& r, PttView& p) {
             // cwSent stays empty, so the slot is expected to read a bare "CW ID " with its
             // trailing space, while transmitState() still says ON AIR.
             r.identifying = true;
             p.state = Connection::streaming;
         },
         "ON AIR", "", "Sending the CW identification; the transmission ends after it.", ""},
        {"closing off the air", [](StationRecord& r, PttView&) { r.shuttingDown = true; }, "CLOSING", "Closing…",
         "The station is closing."},
        {"closing on the air",
         [](StationRecord& r, PttView& p) {
             // Closing hides the streaming state, which shows in the alert alone: it gains the
             // part about ending the transmission first.
             r.shuttingDown = true;
             p.state = Connection::streaming;
         },
         "CLOSING", "Closing: ending the transmission first…", "The station is closing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationRecord r;
        r.loaded = true;
        PttView ptt;
        c.setUp(r, ptt);
        ScreenFlags flags = flagsFor(r, ptt.state);
        // flagsFor() was given the connection state alone; the whole view is put in afterwards so
        // that alertsText() sees the teardown, stopping and starting flags too.
        flags.ptt = ptt;
        EXPECT_EQ(transmitState(r, ptt).text, c.state);
        // Ending and closing are the station's own states and amber; the others keep the
        // connection's colour, so a failed transmission that is stopping stays as
        // statusColor(Connection::failed) has it.
        EXPECT_EQ(transmitState(r, ptt).color, QString(c.state) == "ENDING" || QString(c.state) == "CLOSING"
                                                   ? stationAmber
                                                   : statusColor(ptt.state));
        // The slot repeats the state, except while identifying, and closing wins over that
        // exception.
        EXPECT_EQ(transmitSlot(r, flags).value->text(),
                  r.identifying && !r.shuttingDown ? QStringLiteral("CW ID ") : QString(c.state));
        EXPECT_EQ(alertsText(r, flags), c.alerts);
        EXPECT_EQ(pttBlockedReason(r, ptt, false), c.blocked);
        EXPECT_EQ(pttBlockedReason(r, ptt, true), c.blockedDvb ? c.blockedDvb : c.blocked);
    }
}

// One slot serves two countdowns. The board link's takes it over when it gets low; otherwise the
// transmit time is shown, in the alarm colour from 20 seconds down.
TEST(TransmitDetails, CountTheBoardLinkDownOrTheTimeLeft) {
    struct Case {
        const char* name;
        DvbTxSafety safety;
        const char* label;
        std::optional<QString> text;
        std::optional<QColor> border;
        QColor color;
    };
    // 7.5 of 15 seconds left, exactly half, counts as lost and is shown as 8 s.
    DvbTxSafety lost;
    lost.deadmanActive = true;
    lost.deadmanSec = 15;
    lost.deadmanRemS = 7.5;
    // Half a second more is still within the grace, so the slot shows the transmit time instead:
    // 95 s is 1:35.
    DvbTxSafety notYet = lost;
    notYet.deadmanRemS = 8.0;
    notYet.totRemS = 95;
    DvbTxSafety twenty;
    twenty.totRemS = 20.0;
    // The limit is tested from both sides: 20.0 gives an orange 0:20, while 20.1 is rounded up to
    // 0:21 and stays grey without a border.
    DvbTxSafety above = twenty;
    above.totRemS = 20.1;
    // A negative time stands for no time-out, which blanks the value but keeps the slot and its
    // label.
    DvbTxSafety unknown;
    unknown.totRemS = -1;
    const Case cases[] = {
        {"lost link", lost, "Board link", QString("Lost: stops in 8 s"), stationRed, stationRed},
        {"link within its grace", notYet, "TX time left", QString("1:35"), std::nullopt, lightGrey},
        {"twenty seconds", twenty, "TX time left", QString("0:20"), stationOrange, stationOrange},
        {"just above twenty", above, "TX time left", QString("0:21"), std::nullopt, lightGrey},
        {"no time-out", unknown, "TX time left", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        StationRecord r;
        r.settings.dvbtMode = true;
        r.txSafety = c.safety;
        r.latencySummary = "RF 0.41 s";
        const auto slots = transmitDetails(r, flagsFor(r, Connection::streaming));
        ASSERT_EQ(slots.size(), 2u) << c.name;
        EXPECT_EQ(slots[0].label, "Latency");
        EXPECT_EQ(slots[0].value->text(), "RF 0.41 s");
        const StatusSlotSpec& timer = slots[1];
        EXPECT_EQ(timer.key, "tx-tot");
        EXPECT_EQ(timer.label, c.label) << c.name;
        EXPECT_EQ(timer.value.has_value(), c.text.has_value()) << c.name;
        if (c.text) {
            EXPECT_EQ(timer.value->text(), *c.text) << c.name;
            EXPECT_EQ(timer.value->runs.front().color, c.color) << c.name;
            EXPECT_EQ(timer.value->runs.front().bold, c.color != lightGrey) << c.name;
        }
        EXPECT_EQ(timer.border, c.border) << c.name;
    }
}

TEST(TransmitDetails, AreEmptyOutsideDvbModeAndBlankOffAir) {
    StationRecord r;
    r.txSafety = DvbTxSafety{};
    // Ten seconds would be an orange alarm on the air. In the idle state below neither this nor
    // the latency is shown: the slots keep their labels and the values are blank.
    r.txSafety->totRemS = 10;
    r.latencySummary = "RF 0.41 s";
    EXPECT_TRUE(transmitDetails(r, flagsFor(r, Connection::streaming)).empty());
    r.settings.dvbtMode = true;
    const auto idle = transmitDetails(r, flagsFor(r, Connection::idle));
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_FALSE(idle[0].value);
    EXPECT_EQ(idle[0].tooltip, "The DVB board's transmit latency, shown while on air");
    EXPECT_FALSE(idle[1].value);
    EXPECT_EQ(idle[1].label, "TX time left");
}

TEST(BoardReadout, SaysPairedReachableOnAirAndLock) {
    // `reported` is separate from the readout because a board that has not reported yet and one
    // that reported without a readout look alike in the readout alone: the first shows nothing,
    // the second "DVB board unreachable".
    struct Case {
        const char* name;
        bool notPaired;
        bool paired;
        bool reported;
        std::optional<SdrBoardReadout> readout;
        std::optional<QString> text;
    };
    // The refused pairing wins over a complete readout. A nullopt inside a readout leaves its part
    // of the text out, rather than reading as off air or no lock.
    const Case cases[] = {
        {"refused", true, true, true, SdrBoardReadout{true, true, true},
         QString("DVB board: Not paired. Pair it in Settings.")},
        {"no pairing", false, false, true, SdrBoardReadout{}, std::nullopt},
        {"not reported yet", false, true, false, std::nullopt, std::nullopt},
        {"unreachable", false, true, true, std::nullopt, QString("DVB board unreachable")},
        {"on air and locked", false, true, true, SdrBoardReadout{true, true, true},
         QString("DVB board reachable · ON AIR · RX locked")},
        {"off air without lock", false, true, true, SdrBoardReadout{false, true, false},
         QString("DVB board reachable · off air · RX no lock")},
        {"nothing known", false, true, true, SdrBoardReadout{std::nullopt, false, std::nullopt},
         QString("DVB board reachable")},
    };
    for (const Case& c : cases) {
        StationRecord r;
        r.settings.dvbtMode = true;
        r.boardNotPaired = c.notPaired;
        // Without a pairing the slot stays blank even though the board has reported.
        if (c.paired) r.boardPairing = SdrPairing(std::string(64, 'a'), "1a2b3c4d", "station");
        r.boardReported = c.reported;
        r.boardReadout = c.readout;
        EXPECT_EQ(boardStatusText(r), c.text) << c.name;
        const auto slots = receiveSlots(r);
        const StatusSlotSpec* board = find(slots, "board-readout");
        ASSERT_NE(board, nullptr);
        EXPECT_EQ(board->value.has_value(), c.text.has_value()) << c.name;
        if (c.text) {
            // The colour follows the readout, not the wording: unreachable is orange, and the
            // refused case stays light grey because it has a readout.
            EXPECT_EQ(board->value->runs.front().color, c.readout ? lightGrey : stationOrange) << c.name;
        }
    }
}

TEST(ReceiveSlots, OnlyInDvbModeWithTheMerReadoutUnlessAnIqRadioReceives) {
    StationRecord r;
    EXPECT_TRUE(receiveSlots(r).empty());
    r.settings.dvbtMode = true;
    // The DVB mode alone brings the slots: with no receiver, reading or pairing in the record the
    // three are there, in this order.
    const auto slots = receiveSlots(r);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].key, "receive-status");
    EXPECT_FALSE(slots[0].value);  // no receiver yet: "—"
    EXPECT_EQ(slots[1].key, "mer-readout");
    EXPECT_EQ(slots[2].key, "board-readout");
}

TEST(MerSlot, ShowsTheReadingWithItsMarginAndHistory) {
    EXPECT_FALSE(merSlot(nullptr).value);
    DvbMerMonitor monitor;
    DvbRxStatus::Fields fields;
    fields.locked = true;
    fields.merSupported = true;
    fields.merDb = 12.0;
    fields.fecRate = "2/3";
    fields.eqLocked = true;
    fields.okPkts = 100;
    fields.badPkts = 0;
    // Two readings one second apart: the sparkline needs at least two points in the history, as
    // tested below.
    monitor.add(DvbRxStatus(fields), Micros(0));
    fields.merDb = 12.4;
    fields.okPkts = 200;
    monitor.add(DvbRxStatus(fields), std::chrono::seconds(1));
    const StatusSlotSpec slot = merSlot(&monitor);
    ASSERT_TRUE(slot.value);
    // Compared with the monitor's own label instead of a fixed text, so the test does not depend
    // on how the monitor words or combines the readings.
    EXPECT_TRUE(slot.value->text().startsWith(QString::fromStdString(*monitor.label())))
        << slot.value->text().toStdString();
    if (monitor.marginDb()) {
        EXPECT_TRUE(slot.value->text().contains(" dB margin"));
    }
    EXPECT_EQ(slot.tooltip, slot.value->text());
    EXPECT_EQ(slot.value->sparkline.size(), monitor.history().size() >= 2 ? monitor.history().size() : 0u);
    EXPECT_TRUE(slot.value->runs.front().bold);
}

TEST(Toast, ThePublishersMessageWinsAndCannotBeDismissed) {
    StationRecord r;
    PttView ptt;
    EXPECT_FALSE(messageToast(r, ptt));
    r.message = "Could not open the video file.";
    EXPECT_EQ(messageToast(r, ptt), (ToastSpec{"Could not open the video file.", true}));
    // The record's message is still set here. The second value of ToastSpec is whether it can be
    // dismissed: true for the record's message, false for the one in the transmit view.
    ptt.message = "Could not start transmission. Check devices and server settings.";
    EXPECT_EQ(messageToast(r, ptt),
              (ToastSpec{"Could not start transmission. Check devices and server settings.", false}));
}

TEST(ReceiveBadge, NamesThePathAndColoursItsState) {
    StationRecord r;
    ScreenFlags f = flagsFor(r, Connection::idle);
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"REPEATER DOWNLINK", stationAmber}));
    EXPECT_EQ(mainPicture(r, f), MainPicture::waiting);
    r.receiveUri = QUrl("http://127.0.0.1:8080/hls/index.m3u8");
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"HLS DOWNLINK", stationAccent}));
    EXPECT_EQ(mainPicture(r, f), MainPicture::video);
    // Open, but the repeater has nobody on the air: no stream, and no frozen last picture.
    r.repeaterStreamAbsent = true;
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"REPEATER DOWNLINK", stationAmber}));
    EXPECT_EQ(mainPicture(r, f), MainPicture::waiting);
    r.repeaterStreamAbsent = false;
    // Open, but its playback failed: no downlink either.
    r.receiveFailed = true;
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"REPEATER DOWNLINK", stationAmber}));
    r.receiveFailed = false;
    r.reconnecting = true;
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"RECONNECTING", stationAmber}));
    r.reconnecting = false;
    r.receiveUri.reset();
    // Without receiving, the badge keeps its text and turns grey, and the main picture tells this
    // apart from waiting.
    f.noReceive = true;
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"REPEATER DOWNLINK", faintGrey}));
    EXPECT_EQ(mainPicture(r, f), MainPicture::noReceive);
    r.settings.dvbtMode = true;
    // Built anew for the DVB mode, which also drops the noReceive set by hand; the picture is back
    // to waiting.
    f = flagsFor(r, Connection::idle);
    EXPECT_EQ(receiveBadge(r, f), (BadgeSpec{"DVB-T BOARD", stationAmber}));
    EXPECT_EQ(mainPicture(r, f), MainPicture::waiting);
}

TEST(RecordingElapsed, MinutesUnpaddedSecondsTwoDigits) {
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    // No start time means no recording, hence no text rather than 0:00.
    EXPECT_EQ(recordingElapsed(std::nullopt, start), "");
    EXPECT_EQ(recordingElapsed(start, start.addSecs(7)), "0:07");
    EXPECT_EQ(recordingElapsed(start, start.addSecs(12 * 60 + 5)), "12:05");
    // A clock set back during the recording puts the start in the future; the result stops at zero
    // instead of going negative.
    EXPECT_EQ(recordingElapsed(start, start.addSecs(-3)), "0:00");
}

// The record with its media object, as the station makes it, for the button rules.
class MediaButtons : public ::testing::Test {
protected:
    // canPlay says no, so an insert chosen in these tests stays waiting for the key-up and
    // chooseVideo() comes to an end. The media therefore gets along without a publisher or a
    // camera feed.
    MediaButtons() {
        r.media = std::make_unique<BroadcastMedia>(
            BroadcastMediaOptions{.canPlay = [] { return false; },
                                  .cameraFeed = nullptr,
                                  .onError = [](const std::string&) {},
                                  .onNativeLayout = {},
                                  .refreshOverlay = []() -> QCoro::Task<> { co_return; },
                                  .publisher = nullptr,
                                  .clock = steadyClock()});
    }
    // Returns a reference into the vector passed. With the temporary from buttons() it lasts until
    // the end of the statement, so a test that needs the button longer copies it. An unknown key
    // throws, which fails the test with the key's name.
    const MediaButtonSpec& button(const std::vector<MediaButtonSpec>& buttons, const char* key) {
        for (const MediaButtonSpec& b : buttons) {
            if (b.key == key) return b;
        }
        throw std::runtime_error(std::string("no button ") + key);
    }
    std::vector<MediaButtonSpec> buttons(Connection state = Connection::idle, bool busy = false) {
        return mediaButtons(r, flagsFor(r, state, busy), QDateTime::currentDateTime());
    }
    StationRecord r;
};

TEST_F(MediaButtons, ComeInTheBarsOrder) {
    std::vector<QString> keys;
    for (const MediaButtonSpec& b : buttons()) keys.push_back(b.key);
    EXPECT_EQ(keys, (std::vector<QString>{"speaker-select", "camera-toggle", "camera-choose", "microphone-select",
                                          "slides-button", "video-button", "window-share-button", "record-button",
                                          "capture-button", "video-text-button"}));
}

TEST_F(MediaButtons, CameraToggleStaysLiveOnAirOnlyThroughTheRelay) {
    EXPECT_TRUE(button(buttons(), "camera-toggle").enabled);
    EXPECT_EQ(button(buttons(), "camera-toggle").tooltip, "Disable camera");
    // On air without the relay, or still connecting: disabled.
    EXPECT_FALSE(button(buttons(Connection::streaming), "camera-toggle").enabled);
    // The relay opens the button on the air but not while connecting.
    r.cameraRelayInUse = true;
    EXPECT_FALSE(button(buttons(Connection::connecting), "camera-toggle").enabled);
    EXPECT_TRUE(button(buttons(Connection::streaming), "camera-toggle").enabled);
    // A swap under way blocks the button on and off the air, so that a second one cannot begin
    // inside it.
    r.cameraSwitching = true;
    EXPECT_FALSE(button(buttons(Connection::streaming), "camera-toggle").enabled);
    EXPECT_FALSE(button(buttons(), "camera-toggle").enabled);
    r.cameraSwitching = false;
    r.cameraOn = false;
    const MediaButtonSpec off = button(buttons(), "camera-toggle");
    EXPECT_EQ(off.tooltip, "Enable camera");
    EXPECT_TRUE(off.crossed);
}

TEST_F(MediaButtons, CameraChoiceIsThereWithOneCameraAndOnlyWhileTheCameraIsOnAndNothingRuns) {
    EXPECT_FALSE(button(buttons(), "camera-choose").visible);
    r.cameras = {{"telvor-test:320x240", "Test pattern 320x240"}};
    EXPECT_TRUE(button(buttons(), "camera-choose").visible);
    EXPECT_TRUE(button(buttons(), "camera-choose").enabled);
    EXPECT_FALSE(button(buttons(Connection::connecting), "camera-choose").enabled);
    EXPECT_FALSE(button(buttons(Connection::idle, true), "camera-choose").enabled);
    EXPECT_TRUE(button(buttons(Connection::streaming), "camera-choose").enabled);
    r.cameraOn = false;
    EXPECT_FALSE(button(buttons(), "camera-choose").enabled);
}

TEST_F(MediaButtons, SlidesWaitOutTheWholeConnectingStateVideoAndWindowOnlyTheControllersBusyFlags) {
    // The slides are blocked by the connecting state itself, the video and window buttons by the
    // busy flag passed as the second argument, hence the two rounds.
    EXPECT_FALSE(button(buttons(Connection::connecting), "slides-button").enabled);
    EXPECT_TRUE(button(buttons(Connection::streaming), "slides-button").enabled);
    EXPECT_TRUE(button(buttons(Connection::connecting), "video-button").enabled);
    EXPECT_TRUE(button(buttons(Connection::connecting), "window-share-button").enabled);
    EXPECT_FALSE(button(buttons(Connection::connecting, true), "video-button").enabled);
    EXPECT_FALSE(button(buttons(Connection::connecting, true), "window-share-button").enabled);
    // Preparation blocks these four while the connection still reads idle; the speaker, recording
    // and text buttons stay usable through it.
    r.preparingTx = true;
    for (const char* key : {"microphone-select", "slides-button", "video-button", "window-share-button"}) {
        EXPECT_FALSE(button(buttons(), key).enabled) << key;
    }
    for (const char* key : {"speaker-select", "record-button", "video-text-button"}) {
        EXPECT_TRUE(button(buttons(), key).enabled) << key;
    }
}

TEST_F(MediaButtons, AWindowSharedWithTheCameraOffCanStillBeStopped) {
    r.cameraOn = false;
    EXPECT_FALSE(button(buttons(), "window-share-button").enabled);
    EXPECT_EQ(button(buttons(), "window-share-button").tooltip, "Window sharing needs the camera on");
    EXPECT_EQ(button(buttons(), "video-button").tooltip, "Video playback needs the camera on");
    // The path's prefix marks the insert as a shared window. The call ends with the insert still
    // waiting, since canPlay says no.
    runTask(r.media->chooseVideo("telvor-capture:window:4194311:Net log"));
    const MediaButtonSpec share = button(buttons(), "window-share-button");
    // Now the button is the way to stop the sharing, so the camera being off no longer disables
    // it.
    EXPECT_TRUE(share.enabled);
    EXPECT_TRUE(share.checked);
    EXPECT_EQ(share.tooltip, "Stop sharing the window");
    // A shared window is no video file: the video button offers to pick one, and may, since an insert is chosen.
    const MediaButtonSpec video = button(buttons(), "video-button");
    EXPECT_EQ(video.glyph, Glyph::film);
    EXPECT_TRUE(video.enabled);
    EXPECT_EQ(monitorBadges(r).insert, "🖥 WINDOW ON PTT");
    EXPECT_TRUE(monitorBadges(r).insertIsWindow);
}

TEST_F(MediaButtons, AChosenVideoFileOffersStop) {
    runTask(r.media->chooseVideo("/videos/net intro.mp4"));
    const MediaButtonSpec video = button(buttons(), "video-button");
    EXPECT_EQ(video.glyph, Glyph::stop);
    EXPECT_EQ(video.tooltip, "Stop video");
    EXPECT_FALSE(button(buttons(), "window-share-button").checked);
    EXPECT_EQ(monitorBadges(r).insert, "🔁 VIDEO ON PTT");
}

// An insert that plays until its stop.
class EndlessInserts final : public VideoInsertPublisher {
public:
    // Runs until stopVideo() resolves the promise. The local copy shares its state with current_,
    // which is emptied on the stop, so the coroutine keeps something to wait on.
    QCoro::Task<> playVideo(QString, CameraFeed*) override {
        SharedPromise<> running;
        current_ = running;
        co_await running.result();
    }
    QCoro::Task<> stopVideo() override {
        // Emptied before it is resolved, so code that resumes from the promise finds no insert
        // running; a second stop does nothing.
        if (current_) std::exchange(current_, std::nullopt)->resolve();
        co_return;
    }

private:
    std::optional<SharedPromise<>> current_;
};

// The insert badge says what the outgoing picture carries: with the camera off on the air the card covers the
// picture, so a playing insert is not on the air then.
TEST(InsertBadge, FollowsWhatTheOutgoingPictureCarries) {
    struct Case {
        const char* path;
        bool cameraOn;
        const char* badge;
    };
    for (const Case& c :
         {Case{"/videos/net intro.mp4", true, "🔁 VIDEO"}, Case{"/videos/net intro.mp4", false, "🔁 VIDEO ON PTT"},
          Case{"telvor-capture:window:4194311:Net log", true, "🖥 WINDOW"},
          Case{"telvor-capture:window:4194311:Net log", false, "🖥 WINDOW ON PTT"}}) {
        // Declared before the record, so that it outlives the media object, which holds a plain
        // pointer to it.
        EndlessInserts publisher;
        StationRecord r;
        r.media = std::make_unique<BroadcastMedia>(
            BroadcastMediaOptions{.canPlay = [] { return true; },
                                  .cameraFeed = nullptr,
                                  .onError = [](const std::string&) {},
                                  .onNativeLayout = {},
                                  .refreshOverlay = []() -> QCoro::Task<> { co_return; },
                                  .publisher = &publisher,
                                  .clock = steadyClock()});
        bool chosen = false;
        // Started without waiting: the choice plays the insert at once and ends with it, so
        // waiting here would hang.
        startTask(r.media->chooseVideo(c.path), chosen);
        ASSERT_TRUE(waitUntil([&] { return r.media->videoPlaying(); })) << c.path;
        // Changed while the insert plays. With the camera off the badge goes back to ON PTT
        // although the publisher has not stopped.
        r.cameraOn = c.cameraOn;
        EXPECT_EQ(monitorBadges(r).insert, c.badge) << c.path << " camera " << c.cameraOn;
        runTask(r.media->stopVideo());
        // The task writes to `chosen` when it ends, so it has to be over before the variable and
        // the publisher go out of scope.
        ASSERT_TRUE(waitUntil([&] { return chosen; }));
        r.media->dispose();
    }
}

TEST_F(MediaButtons, SlidesTextAndCaptureFollowTheirState) {
    EXPECT_EQ(button(buttons(), "slides-button").tooltip, "Choose up to 20 slides");
    // Three one-byte entries are enough: the badge needs their count and the current position,
    // shown from one.
    runTask(r.media->showSlides({QByteArray("a"), QByteArray("b"), QByteArray("c")}));
    EXPECT_EQ(button(buttons(), "slides-button").tooltip, "Stop slideshow");
    EXPECT_EQ(monitorBadges(r).slide, "▶ 1/3");

    EXPECT_EQ(button(buttons(), "video-text-button").tooltip, "Show text on the video for 30 seconds");
    r.shownVideoText = "https://example.net/net";
    EXPECT_EQ(button(buttons(), "video-text-button").tooltip, "Text on video: https://example.net/net");
    EXPECT_TRUE(button(buttons(), "video-text-button").checked);
    r.shownVideoText.clear();
    // The text is empty and the picture has four bytes; with the shown text cleared, the tooltip
    // tells of the picture instead.
    r.broadcastMessage = BroadcastMessage("", QByteArray("\x89PNG", 4));
    EXPECT_EQ(button(buttons(), "video-text-button").tooltip, "Picture on the DVB data PID");

    // A capture needs a stream to take from, and runs one at a time: the open URI enables the
    // button, a running capture disables it again.
    EXPECT_FALSE(button(buttons(), "capture-button").enabled);
    r.receiveUri = QUrl("http://127.0.0.1:8087/stream.ts");
    EXPECT_TRUE(button(buttons(), "capture-button").enabled);
    r.capturingSignal = true;
    EXPECT_FALSE(button(buttons(), "capture-button").enabled);
}

TEST(MonitorPlaceholder, TheCallsignWithTheCameraOffElseTheCamerasState) {
    StationRecord r;
    r.settings.callsign = "DL1ABC";
    // A callsign is set, yet with the camera on the camera's state is what shows.
    EXPECT_EQ(monitorPlaceholder(r), "Opening camera…");
    r.cameraOn = false;
    EXPECT_EQ(monitorPlaceholder(r), "DL1ABC");
    r.settings.callsign.clear();
    EXPECT_EQ(monitorPlaceholder(r), "");
}

}  // namespace
