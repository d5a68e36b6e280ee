// The station's record: every flag, text and long-lived collaborator the station's operations share, under the
// names the operations use. The controller (station_controller.h) owns one and changes it only through its
// setState; the screen reads it and never writes it.
#pragma once

#include "core/clock.h"
#include "core/stall_watchdog.h"
#include "core/station_settings.h"
#include "core/async.h"
#include "dvb/broadcast_message.h"
#include "dvb/dvb_acquisition_timeline.h"
#include "dvb/dvb_device.h"
#include "dvb/dvb_tx_heartbeat.h"
#include "dvb/dvb_tx_status.h"
#include "dvb/sdr_board_client.h"
#include "dvb/sdr_pairing.h"
#include "media/capture_input.h"
#include "media/latency_stamp.h"
#include "services/update_checker.h"

#include <QByteArray>
#include <QMetaObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace telvor {

class BroadcastDataDecoder;
class BroadcastDataReceiver;
class BroadcastMedia;
class CameraFeed;
class ChildProcess;
class DesktopPublisher;
class DvbClient;
class DvbReceiver;
class HttpClient;
class MediaPlayer;
class OnAirDvbReceiver;
class OverlayUpdates;
class PttController;
class SdrBoardMonitor;
class StreamRecorder;
class VideoView;
class WindowPreview;

// The application's lifecycle as the station sees it. Qt's application states map onto it once
// (station_lifecycle.cpp): active is resumed, inactive is inactive, hidden is hidden, suspended is paused.
enum class AppLifecycle { resumed, inactive, hidden, paused, detached };

// A pending confirmation that a board left the air: the board, whether the stop request failed (the status
// poll then sends it again) and the time on the station's clock after which the check is given up. After a start
// whose outcome is not known (it timed out, was cut off or got an answer the client could not read) the board may
// key after its stop: the check then watches it until the deadline, and stops it when it is seen on the air.
struct TxStopCheck {
    DvbDevice board;
    bool stopFailed = false;
    Micros deadline{0};
    bool keyUnknown = false;
};

// The corner a picture-in-picture sits in.
enum class PipCorner { topLeft, topRight, bottomLeft, bottomRight };

struct StationRecord {
    StationRecord();
    ~StationRecord();
    StationRecord(const StationRecord&) = delete;
    StationRecord& operator=(const StationRecord&) = delete;

    StationSettings settings;
    std::unique_ptr<DvbClient> dvbClient;
    std::optional<DvbDevice> dvbDevice;
    // Raised by every read of the configured board and every pairing apply: an answer that comes back after a
    // newer read or apply began is dropped, so a slow, older answer never undoes the state of a newer board.
    std::uint64_t boardReadGeneration = 0;
    std::uint64_t pairingGeneration = 0;
    // The settings dialog and the steps after it are running: a second round waits for this one to end.
    bool editingSettings = false;
    // The settings round was opened by a press that lacked what a transmission needs: the dialog marks those
    // fields.
    bool settingsForTransmission = false;
    std::unique_ptr<DvbReceiver> dvbReceiver;
    std::unique_ptr<OnAirDvbReceiver> iqReceiver;
    std::optional<SdrPairing> boardPairing;
    std::unique_ptr<SdrBoardClient> boardClient;
    std::unique_ptr<SdrBoardMonitor> boardMonitor;
    std::optional<SdrBoardReadout> boardReadout;
    bool boardReported = false;
    bool boardNotPaired = false;
    // The secure store's first read has taken long enough to say so (the keyring waits behind its unlock prompt).
    bool waitingForKeyring = false;
    // The secure store could not be read at start-up (a locked keyring whose prompt was cancelled, no secret
    // service): the stream key and the pairings are not known, which is not the same as none stored.
    bool keyringUnreadable = false;
    // The start-up's read of the secure store (true when it could be read); the settings round waits for it.
    std::optional<SharedResult<bool>> secretsRead;
    // The configured board's stored pairing could not be read: the board may well be paired with this station.
    bool boardPairingUnreadable = false;
    std::optional<int> pendingRxPort;
    bool dvbTxActive = false;
    // The board the last start request went to, until a stop has been posted to it: the release reaches the
    // board that was keyed even when the configured board was replaced or could not be read meanwhile.
    std::optional<DvbDevice> keyedBoard;
    DvbTxHeartbeats txHeartbeats;
    bool boardOnAir = false;
    // Polls in a row, while the station sent, that found the board off the air without a lasting reason (over
    // UDP it keys again when the stream comes back).
    int boardOffAirPolls = 0;
    // Status replies that said nothing about the air, in this run of the station.
    std::int64_t txStatusSilent = 0;
    // The last start request's outcome is not known: the stop that follows leaves a watching stop check.
    bool startOutcomeUnknown = false;
    // Status polls in a row that got no answer while the board was on the air for this transmission, and
    // whether that makes the board unreachable for the screen.
    int txStatusMisses = 0;
    bool boardUnreachable = false;
    std::optional<DvbTxSafety> txSafety;
    bool txStatusPolling = false;
    std::optional<TxStopCheck> txStopCheck;
    bool wasTransmitting = false;
    std::unique_ptr<MediaPlayer> receivePlayer;
    std::unique_ptr<MediaPlayer> clickPlayer;
    std::optional<SharedResult<>> pendingReceiveOpen;
    double receiveLevel = 100.0;
    bool speakersMuted = false;
    bool micMuted = false;
    std::unique_ptr<CameraFeed> cameraFeed;
    std::vector<CaptureDevice> cameras;
    // The load's listing found no microphone: none is plugged in, or no sound server answered to list one.
    bool noMicrophone = false;
    bool cameraPipLarge = false;
    PipCorner cameraPipCorner = PipCorner::bottomRight;
    bool identifying = false;
    bool pttPressed = false;
    bool pttLatched = false;
    bool swallowPttUp = false;
    // A restart of the camera preview after a DVB transmission waits for the publisher's teardown or runs.
    bool restoringPreview = false;
    // A DVB transmission ended without a release: the preview comes back once the controller's stop is done.
    bool previewRestoreDue = false;
    // The hold time of the current DVB press: its start on the station's clock while it runs.
    std::optional<Micros> pttHold;
    QTimer* latencyChaseTimer = nullptr;
    std::optional<std::string> latencySummary;
    LatencyMeter latencyMeter;
    QTimer* latencyScanTimer = nullptr;
    QTimer* rxPollTimer = nullptr;
    std::unique_ptr<DvbAcquisitionTimeline> timeline;
    QTimer* timelineTimer = nullptr;
    std::optional<bool> rxWasUnlocked;
    bool latencyScanBusy = false;
    // The receive player's position at the last latency scan.
    std::optional<double> latencyScanPosition;
    std::optional<int> rxLatencyMs;
    std::optional<int> rxBufferMs;
    std::optional<int> lastLatencyMs;
    std::string overlayLatencyText;
    std::optional<Micros> videoLatencyCheckedAt;
    std::optional<Micros> latencyLoggedAt;
    int liveStartIndex = -3;
    std::optional<DvbTxSession> txSummary;
    int txSummaryGeneration = 0;
    std::optional<DvbDevice> taskManagerPanelDevice;
    std::map<std::string, std::shared_ptr<ChildProcess>> taskManagerProcesses;
    AppLifecycle lifecycleState = AppLifecycle::resumed;
    bool backgrounded = false;
    std::string cwSent;
    std::string shownVideoText;
    QTimer* videoTextTimer = nullptr;
    std::optional<BroadcastMessage> broadcastMessage;
    std::unique_ptr<BroadcastDataReceiver> dataReceiver;
    // The data reader's failure already logged and shown, while it keeps failing.
    std::optional<std::string> dataFailure;
    std::optional<std::chrono::system_clock::time_point> invalidDataLoggedAt;
    std::shared_ptr<BroadcastDataDecoder> dataDecoder;  // made on first use, shared with the data readers
    std::vector<BroadcastMessage> receivedMessages;
    bool showingMessages = false;
    VideoView* video = nullptr;                   // made on first use, owned by the screen that shows it
    std::unique_ptr<DesktopPublisher> publisher;  // made on first use
    std::unique_ptr<PttController> ptt;           // made on first use
    StallWatchdog<double> stallWatchdog;
    // A failed repeater open, asked again in place of the watchdog's reopen (retryRepeaterOpen).
    StallWatchdog<double> failedOpenWatchdog{std::chrono::seconds(1)};
    bool retryingOpen = false;
    ClockPtr clock;
    Micros clockOrigin{0};  // the clock's reading when the record was made: the station's time 0
    std::vector<QMetaObject::Connection> playerSubscriptions;
    QTimer* tickTimer = nullptr;
    std::unique_ptr<BroadcastMedia> media;  // made on first use
    bool cameraOn = true;
    bool cameraRelayInUse = false;
    bool frontCamera = true;
    bool cameraSwitching = false;
    std::map<QString, QByteArray> cameraSnapshots;
    std::unique_ptr<StreamRecorder> recorder;
    QTimer* recordingTimer = nullptr;
    bool capturingSignal = false;
    SharedResult<> snapshotQueue;
    CancelToken snapshotCancel;  // cancelled at shutdown: ends the camera picture being taken
    bool loaded = false;
    bool reconnecting = false;
    bool shuttingDown = false;
    std::optional<SharedResult<>> shutdownFuture;
    std::unique_ptr<OverlayUpdates> overlayUpdates;  // made on first use
    bool receiveFailed = false;
    // Repeater mode: the repeater answered that it has no stream under the station's playlist (nobody on the
    // air); cleared when playback makes progress. The client that asks it, made on first use.
    bool repeaterStreamAbsent = false;
    // Repeater mode: the picture stood still for the stall watchdog while the player played or waited for
    // data (a repeater that serves its playlist but not its segments); cleared when playback makes progress.
    bool repeaterStalled = false;
    // Repeater mode: the player ended the live stream (it could not go on reading it), until the repeater has
    // been asked whether it still has the stream, or playback makes progress.
    bool repeaterStreamEnded = false;
    // Repeater mode: the repeater's failure to answer was shown, while it keeps failing.
    bool repeaterFailureShown = false;
    // Repeater mode: why the last open of the repeater's stream raised, while reopens keep raising the same;
    // logged and shown once. Cleared by an open that succeeds and by playback that makes progress.
    std::optional<std::string> repeaterOpenFailure;
    bool checkingRepeaterStream = false;
    std::unique_ptr<HttpClient> repeaterCheck;
    std::optional<QUrl> receiveUri;
    bool preparingTx = false;
    // Repeater mode: the operator ended the key-up being prepared (a click while it connects); it goes no further.
    bool keyUpCancelled = false;
    int reconnectAttempts = 0;
    Micros nextReconnectAt{0};
    std::optional<std::string> message;
    // The last report of something done ("Recording saved to …"): while `message` is still that text, the
    // toast draws it as a success.
    std::optional<std::string> successMessage;
    std::unique_ptr<WindowPreview> windowPreview;
    std::optional<QByteArray> windowPreviewFrame;
    std::optional<UpdateChecker> updateChecker;  // made on first use; none under test
    bool warningPlaying = false;
    // Reception: player errors counted for the life of the station, the start of the current buffering, and
    // a number raised for every new receive supervisor.
    int playerErrors = 0;
    std::optional<Micros> bufferingSince;
    std::uint64_t dvbReceiverGeneration = 0;
};

}  // namespace telvor
