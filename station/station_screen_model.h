// What the station screen shows, computed from the station's record: the status slots with their texts and
// colours, the connection row, the alerts line, the message toast, the receive badge and every media
// control's look, tooltip and enabled state. Pure functions of the record (and of the push-to-talk
// controller's state, passed as a value), so each rule is tested on its own and the widgets only copy
// the results.
#pragma once

#include "core/connection.h"
#include "station/station_layout.h"
#include "widgets/glyph_icon.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace telvor {

class DvbMerMonitor;
struct StationRecord;

// The push-to-talk controller as the screen reads it.
struct PttView {
    Connection state = Connection::idle;
    bool busy = false;
    bool starting = false;
    bool stopping = false;
    bool teardownPending = false;
    std::optional<std::string> message;

    // Connecting or streaming.
    bool onAir() const { return state == Connection::connecting || state == Connection::streaming; }
    // Busy, starting or stopping.
    bool controllerBusy() const { return busy || starting || stopping; }
};

// The controller of the record (idle when none was made yet).
PttView pttView(const StationRecord& r);

// The derived values of one sync.
struct ScreenFlags {
    PttView ptt;
    bool transmissionActive = false;  // on air
    bool busy = false;  // on air, controller busy, a teardown pending, a key-up prepared or CW identification
    bool dvbMode = false;
    bool noReceive = false;  // TELVOR_NO_RECEIVE: no received stream at all
};
ScreenFlags screenFlags(const StationRecord& r, bool noReceive);

// "IDLE", "CONNECTING", "ON AIR", "FAILED" and their colours.
QString connectionLabel(Connection state);
QColor statusColor(Connection state);
// The receive colour of DVB mode: accent while receiving, red when failed, amber otherwise.
QColor dvbReceiveColor(const StationRecord& r);

// What the transmit side is doing, as the transmit slot and the connection row name it: the controller's state,
// or what the station still does while that state already reads idle: "ENDING" while the last transmission is
// being ended (the encoder's drain after a release, its stop), "CLOSING" while the station closes, "BOARD
// UNREACHABLE" while the station sends to a DVB board that no longer answers.
struct TransmitState {
    QString text;
    QColor color;
    bool operator==(const TransmitState&) const = default;
};
TransmitState transmitState(const StationRecord& r, const PttView& ptt);
// Why the transmit control (the button in repeater mode, the hold control in `dvb` mode) takes no press now;
// empty when it takes one. The control's tooltip.
QString pttBlockedReason(const StationRecord& r, const PttView& ptt, bool dvb);
// The line over the full-screen picture: the transmission's state while one is on its way or on the air
// (and a tap's latch), and the keys that leave the full-screen view.
QString fullScreenNotice(const StationRecord& r, const PttView& ptt);

StatusSlotSpec transmitSlot(const StationRecord& r, const ScreenFlags& flags);
std::vector<StatusSlotSpec> transmitDetails(const StationRecord& r, const ScreenFlags& flags);
std::vector<StatusSlotSpec> receiveSlots(const StationRecord& r);
StatusSlotSpec merSlot(const DvbMerMonitor* monitor);
std::optional<QString> boardStatusText(const StationRecord& r);
// The alerts line: what the station is doing while the transmit state reads idle (closing, finishing the last
// transmission), else that the station waits for the keyring to be unlocked and the camera's error while the camera
// is on, with the way to transmit all the same while it keeps a transmission from starting; empty otherwise.
QString alertsText(const StationRecord& r, const ScreenFlags& flags);

// The toast over the video: the controller's message (an error, no close button) before the screen's own.
struct ToastSpec {
    QString text;
    bool dismissible = false;  // the screen's own message
    bool operator==(const ToastSpec&) const = default;
};
std::optional<ToastSpec> messageToast(const StationRecord& r, const PttView& ptt);

// The badge naming the receive path.
struct BadgeSpec {
    QString text;
    QColor color;
    bool operator==(const BadgeSpec&) const = default;
};
BadgeSpec receiveBadge(const StationRecord& r, const ScreenFlags& flags);

// What the video area's main layer shows.
enum class MainPicture { noReceive, black, waiting, video };
MainPicture mainPicture(const StationRecord& r, const ScreenFlags& flags);

// One RX option of the receive-port switch ("rx-port-1", "rx-port-2").
struct RxPortOption {
    int port = 1;
    bool current = false;
    bool enabled = false;
    QString tooltip;
    bool operator==(const RxPortOption&) const = default;
};
// The two options, or none when the switch is not shown.
std::optional<std::vector<RxPortOption>> rxPortSwitch(const StationRecord& r);

// The media controls' looks, in the bar's order. Keys: "speaker-select", "camera-toggle", "camera-choose",
// "microphone-select", "slides-button", "video-button", "window-share-button", "record-button",
// "capture-button", "video-text-button".
struct MediaButtonSpec {
    QString key;
    Glyph glyph = Glyph::videoCamera;
    bool crossed = false;
    QColor color;
    QString tooltip;
    bool enabled = true;
    bool checked = false;
    bool visible = true;
    bool operator==(const MediaButtonSpec&) const = default;
};
std::vector<MediaButtonSpec> mediaButtons(const StationRecord& r, const ScreenFlags& flags, const QDateTime& now);

// "m:ss" since the recording started; empty without a start.
QString recordingElapsed(const std::optional<QDateTime>& startedAt, const QDateTime& now);

// The shared window of the chosen insert.
bool sharingWindow(const StationRecord& r);

// The camera monitor's content (CameraPreview's inputs) and its badges.
struct MonitorBadges {
    std::optional<QString> insert;  // "🖥 WINDOW", "🔁 VIDEO ON PTT", ...
    bool insertIsWindow = false;
    std::optional<QString> slide;  // "▶ 2/5"
    bool operator==(const MonitorBadges&) const = default;
};
MonitorBadges monitorBadges(const StationRecord& r);
// The text the monitor shows without a picture.
QString monitorPlaceholder(const StationRecord& r);

}  // namespace telvor
