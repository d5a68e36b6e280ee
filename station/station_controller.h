// The station's hub: the one record of the station (station_record.h) and every operation on it, apart from any
// widget, so each operation can be driven and tested without a window. The screen (station_screen.h) syncs its
// widgets from record() whenever changed() is emitted, and calls the operations on the operator's actions.
//
// Every change of the record goes through setState(), which marks the change for listeners (changed() arrives
// once, from a later turn of the event loop, however many changes a turn made) and writes the "ui" status line to
// the publisher's diagnostics log. The one exception is a newer picture in place of the last one (the camera's
// preview, about 30 a second, and the window preview's): only the camera monitor shows it, so it is announced by
// framesChanged() and the screen repaints the monitor alone. Every asynchronous operation takes a watch of the
// controller's lifetime before it waits and, after each wait, ends without touching the record when the controller is
// gone (unmounted) or the station is shutting down.
//
// The operations are defined in files by concern:
//   station_controller.cpp   construction, the start hook, setState, disposal
//   station_startup.cpp      the load sequence, the update check, the quiet-screen wait
//   station_lifecycle.cpp    the 1 s main loop, the application lifecycle, the window-close handshake
//   station_shutdown.cpp     the ordered shutdown and the update hand-over
//   station_board_link.cpp   the settings dialog, the board connection, pairing and its loss
//   station_task_manager.cpp the board task-manager windows and the floating panel
//   station_transmit.cpp     push-to-talk, the DVB transmission, the last-transmission summary, channels, overlay
//   station_receive.cpp      reception, the receive poll and the player's events
//   station_latency.cpp      the live-latency chase, the latency scan and its log
//   station_messages.cpp     received broadcast messages
//   station_recording.cpp    recording and signal capture
//   station_media.cpp        microphone, speaker, camera, inserts, slides and window sharing
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "dvb/broadcast_data_receiver.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_receiver.h"
#include "dvb/receive_buffer.h"
#include "dvb/signal_capture.h"
#include "dvb/sdr_board_client.h"
#include "hostabi/method_channel.h"
#include "media/camera_feed.h"
#include "media/desktop_publisher.h"
#include "media/stream_recorder.h"
#include "media/video_clip_player.h"
#include "media/window_preview.h"
#include "media/window_picker.h"
#include "services/update_prompt.h"
#include "services/windows_update.h"
#include "station/station_record.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace telvor {

class EncoderProbes;
class OverlayUpdates;
class StationController;
struct MediaPlayerOptions;
struct AudioOutput;
class BroadcastDataDecoder;
class LiveReceiveBuffer;

// Whether the latency text on the transmitted video is redrawn now: it changed, the station is on air, and a
// text that only changes its value was not redrawn less than 2 s ago.
bool videoLatencyRefreshDue(const std::string& text, const std::string& drawn, bool onAir,
                            std::optional<Micros> lastRefresh, Micros now);

// A wait of the station that ran out of time (the window close and the update hand-over bound the shutdown).
class StationTimeoutError : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "TimeoutException"; }
};

// Everything the controller reaches outside itself, with the station's values as defaults, so tests shorten
// limits and hand in their own peers by name.
struct StationControllerOptions {
    ClockPtr clock = steadyClock();
    DvbClientOptions dvbClient;
    SdrBoardClientOptions boardClient = [] {
        SdrBoardClientOptions o;
        o.connectLimit = std::chrono::seconds(3);
        return o;
    }();
    std::chrono::milliseconds boardMonitorPeriod = std::chrono::seconds(2);
    CameraFeed::Options camera;
    DesktopPublisher::Options publisher;
    StreamRecorderOptions recorder;
    // The two players (receive with video, click without); the real libmpv player by default.
    std::function<std::unique_ptr<MediaPlayer>(const MediaPlayerOptions&)> makePlayer;
    // The cameras the load sequence lists.
    std::function<QCoro::Task<std::vector<CaptureDevice>>()> listCameras;
    // The host's messenger for the window-lifecycle channel; none in tests that drive the handler directly.
    BinaryMessenger* messenger = nullptr;
    // The update checker: the real one unless the environment names DRAVEL_TEST (read once, at construction).
    std::function<std::optional<UpdateChecker>()> makeUpdateChecker;
    // Shows the update question over `context`; showUpdatePrompt by default.
    std::function<QCoro::Task<>(QWidget* context, UpdateCheckResult, UpdateChecker, UpdateInstallStep)>
        showUpdatePrompt;
    // The hand-over to the update script; launchWindowsUpdate by default.
    UpdateInstallStep launchUpdate;
    // Ends the process at once (the update hand-over); std::_Exit by default.
    std::function<void(int code)> exitProcess;
    // Opens the settings dialog over the screen and completes when it closes, saved or cancelled.
    std::function<QCoro::Task<>(StationController& station)> showSettingsDialog;
    // The station's own executable and its folder (the task-manager windows run it again).
    std::function<QString()> executablePath;
    // The widget dialogs open over (the screen); none while no screen shows the station.
    std::function<QWidget*()> dialogParent;
    // True while the screen is the topmost page: no dialog (modal or not), menu or other window of the station
    // shown over it; by default, no window of the application besides dialogParent's is shown.
    std::function<bool()> screenOnTop;
    // TELVOR_NO_RECEIVE: the station never opens a received stream.
    bool noReceive = false;
    // One still picture of a camera for the camera picker; cameraSnapshot (media/camera.h) when empty.
    std::function<QCoro::Task<std::optional<QByteArray>>(QString id)> cameraSnapshot;
    // Where the window picker and pick by click find the desktop's windows; the system's when empty.
    std::function<WindowPickerDialog::Functions()> windowFunctions;
    std::function<QCoro::Task<std::optional<CaptureWindow>>()> pickWindowByClick;
    WindowPreview::Options windowPreview;
    // How long the speaker list waits for the player to list its outputs.
    std::chrono::milliseconds speakerListWait = std::chrono::seconds(2);
    // How long after start-up the other cameras' pictures are taken for the picker.
    std::chrono::milliseconds prefetchDelay = std::chrono::seconds(5);
    // Reception: the onair-cli program (findOnAirCli() when empty), the receive supervisor's limits and the
    // reader of broadcast data.
    QString onAirCli;
    DvbReceiverOptions dvbReceiver;
    BroadcastDataReceiverOptions dataReceiver;
    SignalCaptureOptions signalCapture;
    // The wall clock of latency stamps, the record of invalid broadcast data and, in local time, the names of
    // saved pictures; the system's when empty.
    WallClock wallClock;
    // Shows one received broadcast message and completes when it is closed; the received-message dialog by
    // default.
    std::function<QCoro::Task<>(StationController& station, BroadcastMessage message)> showBroadcastMessage;
    // Asks where a received picture goes ("Save received picture"), offering `suggested`; none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString suggested, QString extension)>
        saveFileName;
    // Opens a received link in the desktop's browser; false when it refuses.
    std::function<bool(const QUrl&)> openUrl;

    std::chrono::milliseconds tickPeriod = std::chrono::seconds(1);
    std::chrono::milliseconds rxPollPeriod = std::chrono::milliseconds(1500);
    std::chrono::milliseconds timelinePeriod = std::chrono::milliseconds(250);
    std::chrono::milliseconds latencyScanPeriod = std::chrono::milliseconds(350);
    std::chrono::milliseconds updateCheckDelay = std::chrono::seconds(3);
    std::chrono::milliseconds quietPoll = std::chrono::seconds(2);
    std::chrono::milliseconds closeLimit = std::chrono::seconds(15);
    std::chrono::milliseconds installShutdownLimit = std::chrono::seconds(20);
    std::chrono::milliseconds flashDuration = std::chrono::seconds(6);
    // Whether the kernel says who holds the station's loopback sockets; both peerCheckWorks() when empty.
    std::function<bool()> loopbackCheckWorks;
    // How long the secure store's first read may take before the screen says that it waits for the keyring.
    std::chrono::milliseconds keyringWaitNotice = std::chrono::milliseconds(700);
    std::chrono::milliseconds latencyChasePeriod = std::chrono::milliseconds(100);
    std::chrono::milliseconds recordingRefreshPeriod = std::chrono::seconds(1);

    // ---- transmit
    // The encoder probes of the key-up; the process-wide ones when null.
    std::shared_ptr<EncoderProbes> encoderProbes;
    std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(3);
    std::chrono::microseconds deadmanWarningStep = std::chrono::seconds(1);
    // How long a stop check waits for the board to report off the air, after a stop that succeeded or failed.
    std::chrono::milliseconds stopCheckLimit = std::chrono::seconds(30);
    std::chrono::milliseconds failedStopCheckLimit = std::chrono::seconds(600);
    std::chrono::milliseconds videoTextDuration = std::chrono::seconds(30);

    StationControllerOptions withDefaults() const;
};

class StationController : public QObject {
    Q_OBJECT

public:
    // Creates the collaborators; touches no timer, process, socket or file.
    explicit StationController(StationControllerOptions options = {}, QObject* parent = nullptr);
    // Starts the shutdown when none has begun (its failure goes to the error hooks).
    ~StationController() override;

    const StationRecord& record() const { return r_; }
    const StationControllerOptions& options() const { return options_; }
    // The station's time: elapsed on the injected clock since construction.
    Micros now() const;
    // Not disposed: the screen is still there.
    bool mounted() const { return !lifetime_.isClosed(); }

    // The one mutation point: runs `change`, then marks the record changed and writes the "ui" status line.
    void setState(const std::function<void()>& change = {});

    // ---- start-up (station_startup.cpp, station_controller.cpp)
    // The start hook: lifecycle observer, window-lifecycle handler, listeners, player subscriptions, the load
    // sequence (not awaited) and the four periodic timers.
    void initState();
    QCoro::Task<> load();
    QCoro::Task<> checkForUpdate();
    QCoro::Task<> waitForQuietScreen();
    bool quiet() const;
    // The screen went away: removes the channel handler and starts the shutdown when none has begun.
    void dispose();
    DesktopPublisher& publisher();
    PttController& ptt();
    BroadcastMedia& media();

    // ---- main loop, lifecycle, window close (station_lifecycle.cpp)
    QCoro::Task<> tick();
    // How the desktop reaches the lifecycle here: Qt reports one application state for the whole process, mapped
    // once by appLifecycleFromQt. On X11 the application is active while one of its windows has the focus and
    // inactive otherwise, so minimising the window, moving the focus to another program and a screen locker that
    // takes the focus all arrive as inactive, and the return as resumed. Qt on X11 reports neither hidden nor
    // suspended; they arrive only where a platform reports them, and then release push-to-talk as their rules say.
    void didChangeAppLifecycleState(AppLifecycle state);
    QCoro::Task<> handleWindowsLifecycle(std::string method);

    // ---- shutdown and update hand-over (station_shutdown.cpp)
    SharedResult<> beginShutdown();
    QCoro::Task<> installUpdate(QString installer, WindowsUpdateAsset asset);

    // ---- settings, board connection, pairing (station_board_link.cpp)
    // One round at a time: called while a round still runs (its dialog or the steps after it), it does nothing.
    QCoro::Task<> editSettings();
    // True when its answer was applied; false when a newer read began meanwhile (or the station went away),
    // whose answer then decides.
    QCoro::Task<bool> loadDvbDevice();
    QCoro::Task<> reloadDvbDevice();
    // `askStore` false: the secure store is known to be unreadable (its read at start-up failed), so it is not
    // asked again, which would put a cancelled unlock prompt up a second time.
    QCoro::Task<> applyBoardPairing(bool askStore = true);
    void boardAuthLost(std::optional<std::string> host = std::nullopt);
    // A board request refused for want of a token while the board's stored pairing could not be read from the
    // keyring: the refusal says nothing about the pairing, so the text sends the operator to the keyring. None for
    // any other failure.
    std::optional<std::string> unreadablePairingRefusal(const std::exception_ptr& error) const;
    void stopBoardMonitor();

    // ---- board task manager (station_task_manager.cpp)
    void openBoardTaskManager(const DvbDevice& device);
    QCoro::Task<> launchTaskManagerWindow(DvbDevice device);
    void closeTaskManagerPanel();
    // A process or the panel is open for the loaded board.
    bool taskManagerOpen() const;

    // ---- push-to-talk and the DVB transmission (station_transmit.cpp)
    QCoro::Task<> togglePtt();
    void pressDvbPtt();
    void dvbPttUp();
    QCoro::Task<> identify();
    QCoro::Task<> click(bool on);
    bool cameraOnAirCapable() const;
    bool transmissionInProgress() const;
    bool onAir() const;
    bool controllerBusy() const;
    void refresh();
    QCoro::Task<> startDvbTransmission();
    QCoro::Task<> stopDvbTransmission(bool force = false);
    void releaseDvbPtt();
    QCoro::Task<> stopDvbAfterPttRelease();
    void stopTxHeartbeats();
    QCoro::Task<> pollTxStatus();
    void confirmTxStopped(const TxStopCheck& check, const DvbTxStatus& status);
    // The board is off the air after all: a "Could not stop" line still shown goes.
    void dropStopFailure();
    QCoro::Task<> restoreDvbPreview();
    // A key-up refused or a transmission ended without a release: the control is neither held nor latched any
    // more, and in DVB mode the camera preview the publisher's teardown stopped comes back.
    void transmissionEnded();
    void restorePreviewWhenIdle();
    void txHeartbeatUnauthorized();
    void warnDeadman();
    QCoro::Task<> showTxSummary();
    void closeTxSummary();
    QCoro::Task<QByteArray> overlay();
    SharedResult<> updateOverlay();
    std::string videoLatencyText() const;
    QCoro::Task<> setVideoText(std::string text, std::optional<QByteArray> picture);
    // What the controls of the transmit widgets read.
    bool pttButtonEnabled() const;
    bool dvbPttControlEnabled() const;
    // On the air, the controller busy or its teardown pending, a key-up prepared or an identification keyed.
    bool screenBusy() const;
    bool dvbChannelsEnabled(bool busy) const;
    void selectDvbChannel(double frequencyMhz);
    // The panel of `shown` closed: clears the summary when it still shows that session.
    void dismissTxSummary(const DvbTxSession& shown);

    // ---- reception (station_receive.cpp)
    SharedResult<> openReceive();
    QCoro::Task<> openReceiveOnce();
    QCoro::Task<> stopReceive();
    QCoro::Task<> closeDvbReceiver();
    QCoro::Task<> resumeReceive();
    QCoro::Task<> retryRepeaterOpen();
    void setReceiveVolume(double level);
    QCoro::Task<> tuneBoardReceiver(DvbDevice board);
    QCoro::Task<> pollRxStatus();
    std::string receivePlaybackError() const;
    QCoro::Task<> setRxPort(DvbDevice board, int port);
    void onPlayerError(const QString& error);
    // After a repeater player error or the player's end of the stream: asks the repeater for the playlist
    // itself. A repeater that answers that it has no such stream has nobody on the air, which is no failure.
    // One that still serves the playlist for a stream the player ended, or for a stream already stalled, has
    // stopped sending its video (stalled); anything else is reported.
    QCoro::Task<> checkRepeaterStream();
    // The repeater's picture stopped while it still has the stream: logged and shown once, until it moves.
    void markRepeaterStalled();
    void onPlayerCompleted();
    void onPlayerPosition(qint64 positionMs);
    void onPlayerBuffering(bool buffering);
    // A receive stream is open and reception is on.
    bool receiving() const;
    // A line the receive side shows by itself (a failed or stalled stream, the data reader): it gives way to
    // any other line, and another of its kind replaces it.
    static bool receiveNotice(const std::string& text);
    static constexpr const char* broadcastDataUnavailable =
        "Broadcast data reception unavailable; video playback continues.";
    static constexpr const char* repeaterVideoStalled = "Video from the repeater stopped arriving. Reconnecting.";
    QCoro::Task<> openDvbStream(QUrl address);
    QCoro::Task<> applyReceiveBuffer(const LiveReceiveBuffer& profile);
    QCoro::Task<> setMpvOptions(PlayerOptions options);

    // ---- live latency (station_latency.cpp)
    void startLatencyChase(const LiveReceiveBuffer& profile);
    void stopLatencyChase();
    QCoro::Task<> scanRxLatency();
    void logLatency(std::optional<int> medianMs, std::optional<int> bufferMs);
    void refreshVideoLatency();

    // ---- received broadcast messages (station_messages.cpp)
    void receivedBroadcastMessage(BroadcastMessage message);
    void logInvalidBroadcastData();
    QCoro::Task<> showBroadcastMessages();
    QCoro::Task<> saveReceivedPicture(QByteArray picture);
    void dataError(std::string text);
    // The data reader's failure (its text for the log) and its stream flowing again: one failure is logged
    // and shown once, however often the reader tries again, until it changes or the stream flows.
    void broadcastDataFailed(const std::string& error);
    void broadcastDataFlowing();
    std::shared_ptr<BroadcastDataDecoder> dataDecoder();
    // A link's button in a message dialog.
    void openReceivedLink(const QUrl& link);
    static constexpr std::size_t maxWaitingMessages = 4;

    // ---- recording and signal capture (station_recording.cpp)
    void toggleRecording();
    void captureSignal();
    // What the recording button records: the open stream, else the board's stream or the repeater's playlist.
    std::optional<QUrl> recordingSource() const;

    // ---- microphone, speaker, camera, inserts (station_media.cpp)
    void flash(std::string text);
    QCoro::Task<> toggleMicrophone(bool muted);
    QCoro::Task<> chooseMicrophone(QString device);
    QCoro::Task<> toggleSpeaker();
    QCoro::Task<> selectSpeaker(QString name);
    QCoro::Task<> applySpeaker();
    QCoro::Task<std::vector<QString>> speakerNames();
    void previewSpeakerVolume(double volume);
    QCoro::Task<> toggleCamera();
    QCoro::Task<> toggleCameraOnAir();
    QCoro::Task<> switchCamera();
    QCoro::Task<std::optional<QByteArray>> cameraSnapshot(QString id);
    void prefetchCameraPictures();
    void releaseBlankCamera();
    void pickSlides();
    void pickVideo();
    void shareWindow();
    void syncWindowPreview();
    // The screen's own requests: the close button of the message, the double tap on the camera monitor.
    void dismissMessage();
    void toggleCameraPipLarge();
    // The text-on-video control: its dialog, then setVideoText.
    QCoro::Task<> editVideoText();

Q_SIGNALS:
    // The record changed; once per turn of the event loop at most.
    void changed();
    // A picture of the camera monitor was replaced by a newer one (the camera feed's preview or camera
    // picture, the window preview's frame) and nothing else changed; once per turn of the event loop at most.
    void framesChanged();

private:
    // Tests reach the record through it to set up states that only later operations would reach.
    friend struct StationControllerProbe;

    QCoro::Task<> shutdown();
    // The settings dialog and what the station re-applies after it (editSettings runs one at a time).
    QCoro::Task<> runSettingsRound();
    // Reads the board `dvbtHost` names and checks it is the configured one (`identityChanged` when not).
    QCoro::Task<DvbDevice> connectConfiguredBoard(std::string identityChanged);
    // The stream key from the secure store into the settings, saying on the screen when it waits for the
    // keyring; false (and the keyring counted as unreadable) when the store could not be read.
    QCoro::Task<bool> readSecrets();
    // The load sequence's camera group: listing, the feed's start, the picker's pictures.
    QCoro::Task<> startCameras();
    // A read of the secure store begins: once it has taken longer than `keyringWaitNotice` (a locked keyring's
    // unlock prompt is up), the screen says that the station waits for the keyring, until the returned timer goes
    // to keyringAnswered.
    std::unique_ptr<QTimer> keyringNotice();
    void keyringAnswered(std::unique_ptr<QTimer> notice);
    // Reception, latency, messages and recording helpers.
    std::int64_t wallMs() const;
    QCoro::Task<> runRecordingToggle();
    QCoro::Task<> runSignalCapture();
    void stopRecordingTimer();
    // Runs one shutdown step; the first failure is kept, later ones are reported at once.
    QCoro::Task<> attempt(const std::function<QCoro::Task<>()>& step, std::exception_ptr& first);
    void startTimers();
    void stopTimers();
    // A transmission or a received stream has ended: a few seconds later, once its buffers are freed, the memory
    // the allocator keeps free is handed back to the system (on a worker thread).
    void trimMemoryLater();
    void subscribePlayer();
    void recordUiStatus();
    // The media operations' bodies (the public ones spawn them and turn their failures into one message).
    QCoro::Task<> pickSlidesNow();
    QCoro::Task<> pickVideoNow();
    QCoro::Task<> shareWindowNow();
    QCoro::Task<std::vector<AudioOutput>> mpvSpeakers();
    void spawnSettingsSave();
    // Transmit helpers (station_transmit.cpp).
    QCoro::Task<> keyUp();
    QCoro::Task<> prepareAndStart(std::optional<QString> intelDevice);
    QCoro::Task<> stopPtt();
    QCoro::Task<> cancelKeyUp();
    // The key-up being prepared was ended by the operator: the DVB control let go, the repeater's cancelled.
    bool keyUpAbandoned() const;
    QUrl publishEndpoint() const;
    EncoderProbes& probes();
    OverlayUpdates& overlayUpdates();
    // updateOverlay without a waiter.
    void refreshOverlayLater();
    void endBroadcastMessage(const BroadcastMessage& message);

    StationControllerOptions options_;
    StationRecord r_;
    Lifetime lifetime_;
    // The screen has said that the loopback channels cannot tell other accounts apart.
    bool loopbackCheckSaid_ = false;
    bool changePending_ = false;
    QTimer* memoryTrim_ = nullptr;
    std::optional<MethodChannel> lifecycleChannel_;
    QMetaObject::Connection appStateSubscription_;
    std::vector<QMetaObject::Connection> listeners_;
    bool started_ = false;
    // The window the preview shows, and the preview's generation (frames of an older one are dropped).
    std::optional<qint64> previewWindow_;
    // The recording button's redraw after the recorder's own restarts.
    QMetaObject::Connection recorderSubscription_;
};

// Whether a window of the application other than `stationWindow` is shown: a dialog, modal or not, a menu, or any
// other window over the station (a tooltip does not count).
bool windowAboveStation(const QWidget* stationWindow);

// The Qt application state as the station's lifecycle (active, inactive, hidden, suspended).
AppLifecycle appLifecycleFromQt(Qt::ApplicationState state);

// Whether a change to `state` releases push-to-talk: paused in both modes, inactive and hidden in DVB mode, but
// never inactive or hidden while a short tap latched the DVB transmission.
bool lifecycleReleasesPtt(AppLifecycle state, bool dvbMode, bool latched);

}  // namespace telvor
