// The desktop publisher: puts one transmission on the air per key-up, changes it while on the air and takes it
// off. It prepares the auxiliary audio feed and the transport (towards a DVB board the broadcast-data relay for
// UDP or the pacing proxy for the board's RTMP ingest; towards a repeater the proxy that puts in the stream key,
// which so stays off FFmpeg's command line), hands the first overlay card to the camera relay, starts
// FFmpeg and supervises it: progress lines tell when video flows, diagnostic lines classify start-up failures,
// and a launch that cannot get going is relaunched with software encoding or the driver-default microphone
// buffer (each at most once per start). Everything runs on the one event loop; an attempt counter, the identity
// of the current process and the teardown and drain flags keep late callbacks of earlier launches harmless.
#pragma once

#include "core/async.h"
#include "core/child_process.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/operator_texts.h"
#include "dvb/broadcast_message.h"
#include "media/media_failure.h"
#include "media/publish_request.h"
#include "media/publisher.h"
#include "media/publisher_diagnostics.h"

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

class BroadcastDataRelay;
class CameraFeed;
class DvbRtmpSocketProxy;
class DvbUdpRelayException;
class PcmFeed;

// A running video insert as the publisher drives it: play() ends when the insert has ended (MediaFailure, or
// StateError for a file that could not be played), stop() ends it early.
class VideoInsertPlayer {
public:
    virtual ~VideoInsertPlayer() = default;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> stop() = 0;
};

// Makes the player of one insert: its sound goes into the audio feed, its frames into the camera feed's
// programme stream, `onFirstFrame` runs once its first frame has reached the relay.
using VideoInsertPlayerFactory = std::function<std::unique_ptr<VideoInsertPlayer>(
    PcmFeed& audioFeed, CameraFeed& cameraFeed, std::function<void()> onFirstFrame, QString path)>;

class DesktopPublisher final : public Publisher, public VideoInsertPublisher {
    Q_OBJECT

public:
    // Stops the station's camera capture at once; used when a DVB transmission is torn down.
    using StopCamera = std::function<QCoro::Task<>()>;

    // The station's time limits and periods; tests shorten them.
    struct Options {
        std::chrono::milliseconds waitingForVideo{5000};
        std::chrono::milliseconds hardwareFallback{7000};
        // Once video flows, a launch whose frame count stands still this long has stalled (FFmpeg stopped, or
        // starved by a capture that died) and fails the transmission.
        std::chrono::milliseconds encoderStall{5000};
        std::chrono::milliseconds cardPeriod{200};
        std::chrono::milliseconds exitGrace{2000};
        std::chrono::milliseconds drainPoll{250};
        std::chrono::milliseconds drainStall{1500};
        // After a release: how much more than the transmission up to the release and the hang time the encoder
        // may code (in pictures at 30 a second, however long that takes it) before the drain ends it.
        std::chrono::milliseconds drainLimitBeyondHang{15000};
        std::chrono::milliseconds httpLimit{2000};
        // The FFmpeg program; ffmpegExecutable() when empty.
        std::function<QString()> program;
        // The latency stamp's font; latencyStampFontFile() when empty.
        std::function<QCoro::Task<std::optional<QString>>()> fontFile;
        // The player of video inserts; the clip player (on `clock`) when empty.
        VideoInsertPlayerFactory insertPlayers;
        // Measures launches and the drain after a release, paces the audio feed and the pictures of a shared
        // window; the steady clock when empty.
        ClockPtr clock;
    };

    static inline const std::string genericFailureText = operator_text::encoderFailed;

    explicit DesktopPublisher(StopCamera stopCamera, QObject* parent = nullptr);
    DesktopPublisher(StopCamera stopCamera, Options options, QObject* parent = nullptr);
    ~DesktopPublisher() override;

    // TELVOR_HANG_MS, trimmed, whole milliseconds clamped to 0..30000; 6000 ms when absent or not an integer.
    static std::chrono::milliseconds defaultHangTime();
    std::chrono::milliseconds hangTime() const { return hangTime_; }

    // ---- the transmission ----
    QCoro::Task<> start(PublishRequest request) override;
    QCoro::Task<> finish(std::function<void()> onReceiveMayResume) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> dispose() override;
    void endDrains() override { drainsEnded_ = true; }

    // ---- diagnostics log ----
    QCoro::Task<> beginDiagnostics(bool force) override;
    void recordStatus(std::string_view source, Connection state, const std::optional<std::string>& message) override;
    std::optional<std::string> lastStartupPhase() const override { return log_.lastStartupPhase(); }
    std::optional<std::string> startupTimeoutDetail() const override;
    const PublisherDiagnosticsLog& diagnostics() const { return log_; }

    // ---- live controls ----
    // Replaces the card; uploads it to the camera relay when that is in use. MediaFailure "Could not prepare
    // broadcast media." when the upload fails.
    QCoro::Task<> updateOverlay(QByteArray card);
    // True when the mute or unmute command reached FFmpeg.
    QCoro::Task<bool> setMicMuted(bool muted);
    QCoro::Task<> playVideo(QString path, CameraFeed* cameraFeed) override;
    QCoro::Task<> stopVideo() override;
    // CW samples (mono, 44.1 kHz) on the audio feed's left channel; fails as the feed's send fails.
    QCoro::Task<> sendIdentification(std::vector<float> samples);
    // Remembered for the next DVB UDP start and carried at once by a running relay.
    void updateBroadcastMessage(std::optional<BroadcastMessage> message);
    // DVB over UDP: after holdBoardOutput(), the transport stream of the starts that follow reaches the board only
    // once openBoardOutput() is called; until then their relay drops it (BroadcastDataRelay::hold). So FFmpeg can
    // start while the board is still being asked to transmit, and a board that refuses gets nothing. The output is
    // open unless held. The connection stays connecting while the output is held, even once video flows.
    void holdBoardOutput();
    void openBoardOutput();
    bool boardOutputHeld() const { return boardOutputHeld_; }

    // ---- what tests look at ----
    PcmFeed& audioFeed() { return *pcmFeed_; }
    bool running() const { return process_ != nullptr; }
    bool tearingDown() const { return tearingDown_; }
    bool draining() const { return draining_; }
    // The process id of the current FFmpeg, 0 without one.
    qint64 encoderProcessId() const;
    int launches() const { return launches_; }
    // The running start's first video frame reached the output transport (its relay may still hold it).
    bool streamingConfirmed() const { return streamingConfirmed_; }
    // The message the UDP relay of the transmission carries; none without a relay.
    std::optional<BroadcastMessage> relayMessage() const;

private:
    struct StartContext;
    struct Launch;

    QCoro::Task<> runEncoder(std::shared_ptr<StartContext> start, bool driverDefaultBuffer,
                             SharedPromise<> diagnosticsDone, std::optional<DvbEncoder> videoEncoderOverride);
    QCoro::Task<> superviseExit(std::shared_ptr<Launch> launch);
    // Replaces the RTMP proxy (closing the one before) and gives the address FFmpeg publishes to.
    QUrl openRtmpProxy(const PublishRequest& request);
    void onProgress(const std::shared_ptr<Launch>& launch, const QString& line);
    void onDiagnostic(const std::shared_ptr<Launch>& launch, const QString& line);
    void onHardwareTimer(const std::shared_ptr<Launch>& launch);
    void onEncoderStall(const std::shared_ptr<Launch>& launch);
    void feedCard();
    QCoro::Task<> writeCard(std::shared_ptr<ChildProcess> process, QByteArray card);
    QCoro::Task<> sendCard(QByteArray card);
    QCoro::Task<> uploadCard(SharedResult<> previous, QUrl endpoint, QByteArray card);
    QCoro::Task<> drain(std::function<void()> onReceiveMayResume);
    QCoro::Task<> postEnd(QUrl endpoint);
    QCoro::Task<> teardown();
    void recordPhase(std::string_view phase, std::string_view description, const Json& details = Json::object());
    void logUdpFailure(const DvbUdpRelayException& error);
    void emitFailure(const std::string& message);
    void cancelWaitingTimer() { ++waitingTimer_; }
    QString program() const;
    std::int64_t msSince(Micros start) const;

    Lifetime lifetime_;
    StopCamera stopCamera_;
    Options options_;
    std::chrono::milliseconds hangTime_;
    std::unique_ptr<PcmFeed> pcmFeed_;
    PublisherDiagnosticsLog log_;

    int attempt_ = 0;
    bool dvbMode_ = false;
    std::optional<BroadcastMessage> broadcastMessage_;
    bool boardOutputHeld_ = false;
    std::shared_ptr<BroadcastDataRelay> udpRelay_;
    std::shared_ptr<DvbRtmpSocketProxy> rtmpProxy_;
    int rtmpProxyLeg_ = 0;  // a proxy with an older number reports nothing
    std::shared_ptr<VideoInsertPlayer> clipPlayer_;
    std::shared_ptr<ChildProcess> process_;
    std::shared_ptr<ChildProcess> launchingProcess_;
    std::optional<SharedResult<>> launching_;
    bool tearingDown_ = false;
    bool draining_ = false;
    bool drainsEnded_ = false;
    bool streamingConfirmed_ = false;
    std::string failureText_ = genericFailureText;
    std::deque<std::string> recentLines_;
    std::optional<std::string> firstError_;
    std::optional<QByteArray> card_;
    std::optional<QUrl> cardEndpoint_;
    SharedResult<> cardUpload_;
    QTimer cardTimer_;
    std::optional<SharedResult<>> cardWrite_;
    std::int64_t lastFrame_ = 0;
    std::int64_t lastOutTimeUs_ = 0;
    // The steady clock (options' clock) just before the running FFmpeg was started.
    Micros encoderStartedAt_{0};
    QMetaObject::Connection relayEventsSubscription_;
    bool diagnosticsSubscribed_ = false;
    SharedPromise<> diagnosticsDone_;
    int waitingTimer_ = 0;  // a fired timer with an older number does nothing
    bool firstFrameSeen_ = false;
    int launches_ = 0;
};

}  // namespace telvor
