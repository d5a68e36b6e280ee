/*
 * Turns the station record into ready display values: texts, colours, borders, tooltips and
 * enabled states. The usual path starts in screenFlags, which takes a snapshot of the push-to-talk
 * controller through pttView and derives the on-air and busy flags; the slot, badge, picture and
 * button functions then take those flags beside the record. Receiver, camera, board and media
 * facts are read from the record itself at each call. Most functions are a ladder of checks with
 * early returns, so the order of the checks is the priority of the messages, and moving one
 * changes what the operator sees. Small helpers hold conditions that several functions must agree
 * on, such as an ending transmission or a shared window.
 */
#include "station/station_screen_model.h"

#include "core/operator_texts.h"
#include "dvb/dvb_receiver.h"
#include "dvb/dvb_rx_status.h"
#include "dvb/dvb_tx_status.h"
#include "media/broadcast_media.h"
#include "media/camera_feed.h"
#include "media/publisher.h"
#include "media/screen_capture.h"
#include "media/stream_recorder.h"
#include "station/station_record.h"

#include <cmath>

namespace telvor {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// One decimal, whatever the operator's locale.
QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// Null with an IQ receiver, without a receiver and before a first status, so callers test one
// pointer instead of three conditions. The pointer is borrowed from the receiver: use it at once
// and do not keep it.
const DvbRxStatus* boardRxStatus(const StationRecord& r) {
    if (r.iqReceiver || !r.dvbReceiver || !r.dvbReceiver->status()) return nullptr;
    return &*r.dvbReceiver->status();
}

QColor berColor(DvbBerGrade grade) {
    switch (grade.value()) {
        case DvbBerGrade::good: return stationGreen;
        case DvbBerGrade::marginal: return stationYellow;
        case DvbBerGrade::poor: return stationRed;
    }
    return lightGrey;
}

// A missing grade is grey rather than a warning colour, because nothing has been judged yet.
QColor merColor(std::optional<DvbMerGrade> grade) {
    if (!grade) return lightGrey;
    switch (grade->value()) {
        case DvbMerGrade::good: return stationGreen;
        case DvbMerGrade::marginal: return stationAmber;
        case DvbMerGrade::poor: return stationRed;
    }
    return lightGrey;
}

// The signal summary of the receive slot: only once the receiver is far enough along to mean it.
std::optional<std::string> signalSummary(const StationRecord& r) {
    // A failed receiver gives no summary, even if a status is still there to be read.
    if (!r.dvbReceiver || r.dvbReceiver->state() == DvbReceiveState::failed) return std::nullopt;
    const DvbRxStatus* status = boardRxStatus(r);
    if (!status) return std::nullopt;
    const auto& stage = status->stage();
    // Compares the numeric order of the stages, so this depends on DvbLockStage declaring them in
    // the order a lock is reached. The guard stage gi itself does not pass; the next one does.
    const bool pastGuard = stage && static_cast<int>(stage->value()) > static_cast<int>(DvbLockStage::gi);
    // Stands in for the stage when the status carries none; an equaliser lock that is not known
    // does not count as locked.
    const bool equalised = !stage && status->eqLocked() == true;
    // The exception for the two early stages: at agc or gi the summary still shows once valid TPS
    // data is there.
    const bool earlyWithTps =
        stage && (*stage == DvbLockStage::agc || *stage == DvbLockStage::gi) && status->tps() && status->tps()->valid;
    if (pastGuard || equalised || earlyWithTps) return status->signalSummary();
    return std::nullopt;
}

// The insert's path has two uses: if CaptureWindow can parse it, it names a window to share,
// otherwise it is a video file. This split decides which of the two media buttons shows as active.
std::optional<CaptureWindow> sharedWindow(const StationRecord& r) {
    if (!r.media || !r.media->videoPath()) return std::nullopt;
    return CaptureWindow::parse(*r.media->videoPath());
}

}  // namespace

// Copies the controller's state by value, so everything computed from one view agrees even if the
// controller moves on afterwards.
PttView pttView(const StationRecord& r) {
    PttView v;
    if (!r.ptt) return v;
    v.state = r.ptt->state();
    v.busy = r.ptt->busy();
    v.starting = r.ptt->starting();
    v.stopping = r.ptt->stopping();
    v.teardownPending = r.ptt->teardownPending();
    v.message = r.ptt->message();
    return v;
}

// The view must be filled first: the two lines after it derive from it.
ScreenFlags screenFlags(const StationRecord& r, bool noReceive) {
    ScreenFlags f;
    f.ptt = pttView(r);
    f.transmissionActive = f.ptt.onAir();
    // A failed state alone is not busy, so after a failure the camera can be switched again once
    // the controller, teardown and identification are done.
    f.busy = f.transmissionActive || f.ptt.controllerBusy() || f.ptt.teardownPending || r.preparingTx || r.identifying;
    f.dvbMode = r.settings.dvbtMode;
    f.noReceive = noReceive;
    return f;
}

QString connectionLabel(Connection state) {
    switch (state.value()) {
        case Connection::idle: return QStringLiteral("IDLE");
        case Connection::connecting: return QStringLiteral("CONNECTING");
        case Connection::streaming: return QStringLiteral("ON AIR");
        case Connection::failed: return QStringLiteral("FAILED");
    }
    return {};
}

QColor statusColor(Connection state) {
    switch (state.value()) {
        case Connection::idle: return idleBlueGrey;
        case Connection::connecting: return stationAmber;
        case Connection::streaming: return stationAccent;
        case Connection::failed: return stationRed;
    }
    return idleBlueGrey;
}

QColor dvbReceiveColor(const StationRecord& r) {
    if (!r.dvbReceiver) return stationAmber;
    const DvbReceiveState state = r.dvbReceiver->state();
    if (state == DvbReceiveState::receiving) return stationAccent;
    if (state == DvbReceiveState::failed) return stationRed;
    return stationAmber;
}

namespace {

// Off the air with the last transmission still being ended: the encoder's drain after a release, or its stop.
bool finishingLastTransmission(const PttView& ptt) {
    // Needs the idle state: a failed transmission with its teardown pending still reads FAILED,
    // and one being stopped while it streams still reads ON AIR until the state changes.
    return ptt.state == Connection::idle && (ptt.teardownPending || ptt.stopping);
}

// Shared by the blocked reason and the alerts line, so both give the same advice.
const QString kCameraOffHint = QStringLiteral("Turn the camera off to transmit the callsign card instead.");

}  // namespace

// Closing outranks everything else. The unreachable board is checked only for a transmission on
// the air, so it cannot hide ENDING, which needs the idle state.
TransmitState transmitState(const StationRecord& r, const PttView& ptt) {
    if (r.shuttingDown) return {QStringLiteral("CLOSING"), stationAmber};
    if (finishingLastTransmission(ptt)) return {QStringLiteral("ENDING"), stationAmber};
    // The station sends to a board that no longer answers: what is on the air is the board's dead-man timer's
    // affair now, and nothing backs an ON AIR.
    if (r.boardUnreachable && ptt.onAir()) return {QStringLiteral("BOARD UNREACHABLE"), stationOrange};
    return {connectionLabel(ptt.state), statusColor(ptt.state)};
}

// The first reason that applies wins, and an empty string means the press is accepted. The reasons
// run from the station as a whole, through a key-up under way and the identification, to the
// camera and the controller.
QString pttBlockedReason(const StationRecord& r, const PttView& ptt, bool dvb) {
    const bool air = ptt.onAir();
    if (r.shuttingDown) return QStringLiteral("The station is closing.");
    if (!r.loaded) return QStringLiteral("The station is still starting.");
    // Returns in both cases, so the identification and camera checks below cannot keep the
    // operator from ending a key-up that is already under way.
    if (r.preparingTx) {
        // A key-up on its way ends as a transmission does: by the repeater's toggle, or by the DVB control's
        // release or the press after a tap. One already ended (let go, cancelled or failed) takes nothing more while it
        // unwinds.
        const bool abandoned = (dvb ? !r.pttPressed : r.keyUpCancelled) || ptt.state == Connection::failed;
        if (abandoned) return QStringLiteral("Ending the transmission…");
        return {};
    }
    // In DVB mode the control stays live during an identification on the air; in repeater mode the
    // identification blocks it.
    if (r.identifying && !(dvb && air)) {
        return QStringLiteral("Sending the CW identification; the transmission ends after it.");
    }
    // A camera without a picture keeps a transmission from starting, never from being stopped: its capture may
    // have died on the air.
    if (!air && r.cameraOn && r.cameraFeed && !r.cameraFeed->previewFrame()) {
        const std::optional<QString> error = r.cameraFeed->error();
        // The feed's own error replaces the waiting text, and the hint follows either one.
        return (error ? *error : QStringLiteral("Waiting for the camera's picture.")) + QLatin1Char(' ') +
               kCameraOffHint;
    }
    // A busy controller blocks a start but not a stop. A pending teardown alone does not get in
    // here, so a press is accepted while the last transmission drains; alertsText then says that
    // the next one waits.
    if (ptt.controllerBusy() && !air) {
        if (ptt.stopping || ptt.teardownPending) return QStringLiteral("Finishing the last transmission…");
        return QStringLiteral("Starting the transmission…");
    }
    return {};
}

// A latched transmission reads "ON AIR · LATCHED · Esc or F11 leaves full screen"; idle or failed
// leaves just the last part.
QString fullScreenNotice(const StationRecord& r, const PttView& ptt) {
    const QString leave = QStringLiteral("Esc or F11 leaves full screen");
    if (!ptt.onAir()) return leave;
    QString state = connectionLabel(ptt.state);
    if (r.pttLatched) state += QStringLiteral(" · LATCHED");
    return state + QStringLiteral(" · ") + leave;
}

QString alertsText(const StationRecord& r, const ScreenFlags& flags) {
    const PttView& ptt = flags.ptt;
    if (r.shuttingDown) {
        // Wider than being on the air: a teardown, a stop or an identification also delays the
        // closing, and the line says so.
        const bool transmitting = ptt.onAir() || ptt.teardownPending || ptt.stopping || r.identifying;
        return transmitting ? QStringLiteral("Closing: ending the transmission first…") : QStringLiteral("Closing…");
    }
    // Returns before the list below, so keyring and camera messages wait until the last
    // transmission has ended.
    if (finishingLastTransmission(ptt)) {
        // A press taken meanwhile: its key-up is prepared, or its start waits for the teardown.
        const bool nextWaits = ptt.teardownPending && !ptt.stopping && (ptt.busy || ptt.starting || r.preparingTx);
        return nextWaits ? QStringLiteral("Finishing the last transmission; the next one starts when it is done.")
                         : QStringLiteral("Finishing the last transmission…");
    }
    QStringList lines;
    if (r.waitingForKeyring) lines << QString::fromUtf8(operator_text::waitingForKeyring);
    if (r.cameraOn && r.cameraFeed && r.cameraFeed->error()) {
        // The camera's error, and while it keeps a transmission from starting, the way to transmit all the same.
        const bool blocking = !ptt.onAir() && !r.cameraFeed->previewFrame();
        lines << *r.cameraFeed->error() + (blocking ? QLatin1Char(' ') + kCameraOffHint : QString());
    }
    return lines.join(QStringLiteral(" · "));
}

StatusSlotSpec transmitSlot(const StationRecord& r, const ScreenFlags& flags) {
    const TransmitState state = transmitState(r, flags.ptt);
    const QColor color = state.color;
    // An identification replaces the words with the CW sent so far but keeps the state's colour.
    // Closing goes before it.
    const QString shown = r.identifying && !r.shuttingDown ? QStringLiteral("CW ID ") + text(r.cwSent) : state.text;
    StatusSlotSpec slot;
    slot.key = QStringLiteral("transmit-status");
    slot.label = QStringLiteral("Transmit");
    slot.value = SlotValue{color, {{shown, color, true}}, {}, {}};
    // The border follows the on-air flag and not the words, so a station closing on the air shows
    // an amber CLOSING inside a red border.
    if (flags.transmissionActive) slot.border = stationRed;
    return slot;
}

std::vector<StatusSlotSpec> transmitDetails(const StationRecord& r, const ScreenFlags& flags) {
    std::vector<StatusSlotSpec> slots;
    if (!flags.dvbMode) return slots;
    // Off the air the safety block is ignored even if the record still holds one, so old
    // countdowns are not shown as current.
    const DvbTxSafety* safety = flags.transmissionActive && r.txSafety ? &*r.txSafety : nullptr;

    StatusSlotSpec latency;
    latency.key = QStringLiteral("tx-latency");
    latency.label = QStringLiteral("Latency");
    if (flags.transmissionActive && r.latencySummary) {
        latency.value = SlotValue{std::nullopt, {{text(*r.latencySummary), lightGrey, false}}, {}, {}};
        latency.tooltip = text(*r.latencySummary);
    } else {
        // Beside the received picture's latency pill, the empty slot says whose latency it is.
        latency.tooltip = QStringLiteral("The DVB board's transmit latency, shown while on air");
    }
    slots.push_back(latency);

    // In DVB mode this slot is pushed on every path, under the same key; only its label and
    // content change between the countdown and the two board link warnings.
    StatusSlotSpec timer;
    timer.key = QStringLiteral("tx-tot");
    if (flags.transmissionActive && r.boardUnreachable) {
        // The last safety block read is stale: the board's own timers are out of sight.
        timer.label = QStringLiteral("Board link");
        timer.value = SlotValue{std::nullopt, {{QStringLiteral("No answer from the board"), stationRed, true}}, {}, {}};
        timer.border = stationRed;
        slots.push_back(timer);
        return slots;
    }
    // The warning waits until the dead-man timer is more than 7 s below its full span, so ordinary
    // small dips do not raise it. With a span of 30 s the limit is 23: 24 s left keeps the
    // countdown, 22.4 s left shows the warning. A negative remainder counts as no reading.
    if (safety && safety->deadmanActive && safety->deadmanRemS >= 0 && safety->deadmanRemS < safety->deadmanSec - 7) {
        timer.label = QStringLiteral("Board link");
        // Rounds up, so 22.4 s reads as 23 and a last fraction of a second reads as 1 rather than
        // 0.
        const auto seconds = static_cast<long long>(std::ceil(safety->deadmanRemS));
        timer.value =
            SlotValue{std::nullopt, {{QStringLiteral("Lost: stops in %1 s").arg(seconds), stationRed, true}}, {}, {}};
        timer.border = stationRed;
        slots.push_back(timer);
        return slots;
    }
    timer.label = QStringLiteral("TX time left");
    // A negative remainder means there is no countdown to show: the slot keeps its label and stays
    // empty.
    if (safety && safety->totRemS >= 0) {
        // Exactly 20 s already counts as close; text colour and border change together.
        const bool close = safety->totRemS <= 20;
        timer.value = SlotValue{
            std::nullopt, {{text(dvbTotCountdown(safety->totRemS)), close ? stationOrange : lightGrey, close}}, {}, {}};
        if (close) timer.border = stationOrange;
    }
    slots.push_back(timer);
    return slots;
}

StatusSlotSpec merSlot(const DvbMerMonitor* monitor) {
    StatusSlotSpec slot;
    slot.key = QStringLiteral("mer-readout");
    slot.label = QStringLiteral("MER");
    // The empty slot keeps its key and label, so the readout holds its place before the monitor
    // has anything to say.
    if (!monitor || !monitor->label()) return slot;
    const QString label = text(*monitor->label());
    // Until there is a measured value the label is only a notice: faint, with no margin, grade or
    // history.
    if (monitor->merState() != DvbMerState::value) {
        slot.value = SlotValue{std::nullopt, {{label, faintGrey, false}}, {}, {}};
        slot.tooltip = label;
        return slot;
    }
    QStringList parts{label};
    if (const auto margin = monitor->marginDb()) {
        // A negative number brings its own sign, a positive one needs it added: 3.24 reads "+3.2
        // dB margin" and -1.5 reads "-1.5 dB margin".
        parts << (*margin >= 0 ? QStringLiteral("+") : QString()) + oneDecimal(*margin) + QStringLiteral(" dB margin");
    }
    // An unknown packet rate is treated as zero and adds no error note.
    if (monitor->badPacketRate().value_or(0) > 0) parts << QStringLiteral("Packet errors");
    const QString joined = parts.join(QStringLiteral(" · "));
    const std::optional<DvbMerGrade> grade = monitor->grade();
    const QColor color = merColor(grade);
    SlotValue value{std::nullopt, {{joined, color, true}}, {}, color};
    const std::vector<double> history = monitor->history();
    // A single point draws no line, so the sparkline starts with the second one.
    if (history.size() >= 2) value.sparkline = history;
    slot.value = value;
    slot.tooltip = joined;
    if (grade == DvbMerGrade::poor) slot.border = stationRed;
    return slot;
}

// Pairing problems are named before anything the board said, since they are what the operator can
// act on.
std::optional<QString> boardStatusText(const StationRecord& r) {
    if (r.boardNotPaired) return QStringLiteral("DVB board: Not paired. Pair it in Settings.");
    // Unread is not unpaired: the pairing may be in the keyring.
    if (r.boardPairingUnreadable) return QStringLiteral("DVB board: Pairing not readable. Unlock your keyring.");
    // Silent until there is a pairing and a first report, so a station just started does not call
    // the board unreachable.
    if (!r.boardPairing || !r.boardReported) return std::nullopt;
    if (!r.boardReadout) return QStringLiteral("DVB board unreachable");
    const DvbRxStatus* status = boardRxStatus(r);
    QStringList parts;
    parts << (status && status->deviceName() ? text(*status->deviceName()) : QStringLiteral("DVB board reachable"));
    if (r.boardReadout->onAir) parts << (*r.boardReadout->onAir ? QStringLiteral("ON AIR") : QStringLiteral("off air"));
    // The board's own lock flag is a fallback for when the receiver's status has no stage; with a
    // stage, the receive slot tells more. A lock that was not reported adds nothing. A full line
    // may read "DVB board reachable · off air · RX no lock".
    if (r.boardReadout->rxReachable && (!status || !status->stage()) && r.boardReadout->tsLocked) {
        parts << (*r.boardReadout->tsLocked ? QStringLiteral("RX locked") : QStringLiteral("RX no lock"));
    }
    return parts.join(QStringLiteral(" · "));
}

// DVB mode yields the receive and board slots even when they are empty; the MER slot drops out
// with an IQ receiver, which has no board status to grade.
std::vector<StatusSlotSpec> receiveSlots(const StationRecord& r) {
    std::vector<StatusSlotSpec> slots;
    if (!r.settings.dvbtMode) return slots;

    StatusSlotSpec receive;
    receive.key = QStringLiteral("receive-status");
    receive.label = QStringLiteral("Receive");
    if (r.dvbReceiver) {
        const QColor color = dvbReceiveColor(r);
        const std::optional<std::string> summary = signalSummary(r);
        const DvbReceiveState state = r.dvbReceiver->state();
        const std::string message = r.dvbReceiver->message();
        SlotValue value{color, {}, {}, {}};
        // The short word is used only when a summary follows to explain it; otherwise the
        // receiver's own message stands here. With every part present the line is "Receiving", the
        // BER grade in brackets, then the summary, each in its own colour.
        value.runs.push_back(
            {summary && state == DvbReceiveState::receiving ? QStringLiteral("Receiving") : text(message), color,
             false});
        if (const auto grade = r.dvbReceiver->berGrade()) {
            value.runs.push_back({QStringLiteral(" (") + text(std::string(grade->name())) + QStringLiteral(")"),
                                  berColor(*grade), true});
        }
        if (summary) value.runs.push_back({QStringLiteral(" · ") + text(*summary), lightGrey, false});
        receive.value = value;
        QString tooltip = text(message);
        // After a failure the tooltip is the message alone, without signal details from a status
        // that may be left over.
        if (state != DvbReceiveState::failed) {
            if (const DvbRxStatus* status = boardRxStatus(r)) {
                if (const auto details = status->signalDetails()) tooltip += QStringLiteral("\n") + text(*details);
            }
        }
        // Holds the full message, which the value may have shortened to "Receiving".
        receive.tooltip = tooltip;
    }
    slots.push_back(receive);

    if (!r.iqReceiver) slots.push_back(merSlot(r.dvbReceiver ? &r.dvbReceiver->merMonitor() : nullptr));

    StatusSlotSpec board;
    board.key = QStringLiteral("board-readout");
    board.label = QStringLiteral("Board");
    if (const auto status = boardStatusText(r)) {
        // Grey needs a board readout; without one the text is about pairing or reach and turns
        // orange.
        board.value = SlotValue{std::nullopt, {{*status, r.boardReadout ? lightGrey : stationOrange, false}}, {}, {}};
        board.tooltip = *status;
    }
    slots.push_back(board);
    return slots;
}

std::optional<ToastSpec> messageToast(const StationRecord& r, const PttView& ptt) {
    // The controller's message hides the screen's own while both are set; the latter shows again
    // once the former is gone.
    if (ptt.message) return ToastSpec{text(*ptt.message), false};
    if (r.message) return ToastSpec{text(*r.message), true};
    return std::nullopt;
}

BadgeSpec receiveBadge(const StationRecord& r, const ScreenFlags& flags) {
    // DVB mode returns here, so the stream rules below apply to repeater mode alone.
    if (flags.dvbMode) return {QStringLiteral("DVB-T BOARD"), dvbReceiveColor(r)};
    // A repeater with nobody on the air, one that failed, or one whose picture stopped counts as no stream.
    const bool stream = r.receiveUri && !r.repeaterStreamAbsent && !r.receiveFailed && !r.repeaterStalled;
    QString shown = r.reconnecting ? QStringLiteral("RECONNECTING")
                    : !stream      ? QStringLiteral("REPEATER DOWNLINK")
                                   : QStringLiteral("HLS DOWNLINK");
    // Without reception the colour fades, but the badge still names the path.
    QColor color = flags.noReceive ? faintGrey : (r.reconnecting || !stream) ? stationAmber : stationAccent;
    return {shown, color};
}

MainPicture mainPicture(const StationRecord& r, const ScreenFlags& flags) {
    if (flags.noReceive) return MainPicture::noReceive;
    // With no address yet, DVB mode shows black once a receiver exists; every other case shows the
    // waiting picture.
    if (!r.receiveUri) return flags.dvbMode && r.dvbReceiver ? MainPicture::black : MainPicture::waiting;
    // Not the last picture of a stream that has ended: the station waits for the next one.
    if (!flags.dvbMode && r.repeaterStreamAbsent) return MainPicture::waiting;
    return MainPicture::video;
}

std::optional<std::vector<RxPortOption>> rxPortSwitch(const StationRecord& r) {
    if (!r.settings.dvbtMode || r.iqReceiver || !r.dvbDevice || !r.dvbReceiver) return std::nullopt;
    const auto& status = r.dvbReceiver->status();
    if (!status || !status->rfPort()) return std::nullopt;
    // A requested port counts as current at once, before the board reports it, so the switch
    // answers the press immediately.
    const int current = r.pendingRxPort.value_or(*status->rfPort());
    std::vector<RxPortOption> options;
    for (int port : {1, 2}) {
        RxPortOption o;
        o.port = port;
        o.current = port == current;
        // Both options are locked while a change is pending: with port 1 reported and 2 requested,
        // RX2 is marked current and neither can be pressed. Otherwise the other port is offered,
        // RX2 only if the firmware can select it, RX1 without that condition.
        o.enabled = !r.pendingRxPort && !o.current && (port == 1 || status->rfPortSelect());
        o.tooltip = port == 2 && !status->rfPortSelect() ? QStringLiteral("This board firmware cannot receive on RX2")
                                                         : QStringLiteral("Receive on RX%1").arg(port);
        options.push_back(o);
    }
    return options;
}

QString recordingElapsed(const std::optional<QDateTime>& startedAt, const QDateTime& now) {
    if (!startedAt) return {};
    // Held at zero because a clock set back during a recording would give a negative time.
    const qint64 seconds = std::max<qint64>(0, startedAt->secsTo(now));
    // Minutes do not roll over into hours: 75 s gives "1:15" and 3725 s gives "62:05".
    return QString::number(seconds / 60) + QStringLiteral(":") +
           QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

bool sharingWindow(const StationRecord& r) { return sharedWindow(r).has_value(); }

std::vector<MediaButtonSpec> mediaButtons(const StationRecord& r, const ScreenFlags& flags, const QDateTime& now) {
    const PttView& ptt = flags.ptt;
    const bool controllerBusy = ptt.controllerBusy();
    const bool connecting = ptt.state == Connection::connecting;
    // A key-up in preparation or an identification locks the microphone, slides, video, window and
    // camera choice, so the programme does not change under it.
    const bool held = r.preparingTx || r.identifying;
    const bool sharing = sharingWindow(r);
    const bool videoChosen = r.media && r.media->videoPath().has_value();
    const bool videoFile = videoChosen && !sharing;
    const bool slidesLoaded = r.media && !r.media->slides().empty();
    // The exception to the busy rule: while streaming through the camera relay, the camera can be
    // switched on the air.
    const bool cameraToggleLive = r.cameraRelayInUse && ptt.state == Connection::streaming && !r.cameraSwitching;
    const QColor plain;  // the button's own text colour

    std::vector<MediaButtonSpec> buttons;
    // The fields are filled by position: key, glyph, crossed, colour, tooltip, enabled, checked,
    // visible. Three bools stand in a row at the end, so a swapped pair would still compile.
    buttons.push_back({QStringLiteral("speaker-select"),
                       Glyph::speaker,
                       r.speakersMuted,
                       r.speakersMuted ? mutedColor() : plain,
                       {},
                       true,
                       false,
                       true});
    buttons.push_back({QStringLiteral("camera-toggle"), Glyph::videoCamera, !r.cameraOn, plain,
                       r.cameraOn ? QStringLiteral("Disable camera") : QStringLiteral("Enable camera"),
                       !r.cameraSwitching && (!flags.busy || cameraToggleLive), false, true});
    // Hidden when no cameras are listed, and disabled while the camera is off.
    buttons.push_back(
        {QStringLiteral("camera-choose"), Glyph::frontCamera, false, plain, QStringLiteral("Choose camera"),
         r.cameraOn && !held && !r.cameraSwitching && !controllerBusy && !connecting, false, !r.cameras.empty()});
    buttons.push_back({QStringLiteral("microphone-select"),
                       Glyph::microphone,
                       r.micMuted,
                       r.micMuted ? mutedColor() : plain,
                       {},
                       !held,
                       false,
                       true});
    buttons.push_back({QStringLiteral("slides-button"), Glyph::collection, false, plain,
                       slidesLoaded ? QStringLiteral("Stop slideshow") : QStringLiteral("Choose up to 20 slides"),
                       !held && !controllerBusy && !connecting, false, true});
    QString videoTip = videoFile    ? QStringLiteral("Stop video")
                       : r.cameraOn ? QStringLiteral("Loop a video in the broadcast")
                                    : QStringLiteral("Video playback needs the camera on");
    // Choosing needs the camera on and an idle controller, but an insert already chosen keeps the
    // button live so that it can be removed. With the camera off and a file chosen, the button
    // still works as a stop. A shared window counts as chosen here too, though the glyph and
    // tooltip then stay those for choosing a video.
    buttons.push_back({QStringLiteral("video-button"), videoFile ? Glyph::stop : Glyph::film, false, plain, videoTip,
                       !held && (!(controllerBusy || !r.cameraOn) || videoChosen), false, true});
    QString windowTip = sharing      ? QStringLiteral("Stop sharing the window")
                        : r.cameraOn ? QStringLiteral("Share a window in the broadcast")
                                     : QStringLiteral("Window sharing needs the camera on");
    // Stays live without a camera only while a window is shared; a chosen video file does not keep
    // this one enabled.
    buttons.push_back({QStringLiteral("window-share-button"), Glyph::screenShare, sharing, plain, windowTip,
                       !held && (!(controllerBusy || !r.cameraOn) || sharing), sharing, true});
    const bool recording = r.recorder && r.recorder->recording();
    // The recorder is read for its start time only when recording is true, which already proves
    // that it exists.
    buttons.push_back({QStringLiteral("record-button"), recording ? Glyph::stop : Glyph::record, false, stationRed,
                       recording ? QStringLiteral("Stop recording (") + recordingElapsed(r.recorder->startedAt(), now) +
                                       QStringLiteral(")")
                                 : QStringLiteral("Record the received stream to Videos"),
                       true, recording, true});
    // Needs a received stream address, and stays off while an earlier capture is still running so
    // that two do not overlap.
    buttons.push_back({QStringLiteral("capture-button"), Glyph::photoCamera, false, plain,
                       QStringLiteral("Capture the received signal to Pictures"),
                       r.receiveUri.has_value() && !flags.noReceive && !r.capturingSignal && !r.shuttingDown, false,
                       true});
    const bool textShown = r.broadcastMessage.has_value() || !r.shownVideoText.empty();
    // Text on the video goes before the broadcast message in the tooltip; the picture wording is
    // used when only the message is set.
    buttons.push_back({QStringLiteral("video-text-button"), Glyph::text, false, plain,
                       !textShown                  ? QStringLiteral("Show text on the video for 30 seconds")
                       : !r.shownVideoText.empty() ? QStringLiteral("Text on video: ") + text(r.shownVideoText)
                                                   : QStringLiteral("Picture on the DVB data PID"),
                       true, textShown, true});
    return buttons;
}

MonitorBadges monitorBadges(const StationRecord& r) {
    MonitorBadges badges;
    if (!r.media) return badges;
    // With the camera off the card covers the programme picture: an insert that plays then is not on the air.
    const bool playing = r.media->videoPlaying() && r.cameraOn;
    // Without a path insertIsWindow stays false and there is no insert badge, whatever the player
    // reports.
    if (r.media->videoPath()) {
        badges.insertIsWindow = CaptureWindow::parse(*r.media->videoPath()).has_value();
        if (badges.insertIsWindow) {
            badges.insert = playing ? QStringLiteral("🖥 WINDOW") : QStringLiteral("🖥 WINDOW ON PTT");
        } else {
            badges.insert = playing ? QStringLiteral("🔁 VIDEO") : QStringLiteral("🔁 VIDEO ON PTT");
        }
    }
    if (!r.media->slides().empty()) {
        // The slide index counts from zero, so index 1 of 5 slides is shown as 2/5.
        badges.slide = QStringLiteral("▶ %1/%2").arg(r.media->currentSlide() + 1).arg(r.media->slides().size());
    }
    return badges;
}

QString monitorPlaceholder(const StationRecord& r) {
    // With the camera off the callsign is shown, and a camera error left over from before is not.
    if (!r.cameraOn) return text(r.settings.callsign);
    if (r.cameraFeed && r.cameraFeed->error()) return *r.cameraFeed->error();
    return QStringLiteral("Opening camera…");
}

}  // namespace telvor
