/*
 * Runs a broadcast in an FFmpeg child process. start() prepares the log, audio feed, transport and
 * overlay card, then runEncoder() launches FFmpeg and hands the launch to superviseExit(), which
 * relaunches it with a fallback or reports why it ended. finish() releases the transmission: a DVB
 * board is stopped at once, while a repeater that was streaming is first drained, so that the last
 * words still go out. The coroutines share process_, attempt_, tearingDown_ and draining_, and
 * check after their waits whether the publisher still exists and whether their start is still the
 * current one.
 */
#include "media/desktop_publisher.h"

#include "core/environment.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "dvb/broadcast_data_relay.h"
#include "media/camera.h"
#include "media/camera_relay_server.h"
#include "media/desktop_publisher_launch.h"
#include "media/dvb_rtmp_socket_proxy.h"
#include "media/encoder_probes.h"
#include "media/ffmpeg_arguments.h"
#include "media/pcm_feed.h"
#include "media/video_clip_player.h"

#include <QUrlQuery>

#include <charconv>
#include <cmath>

namespace telvor {

namespace {

using namespace std::chrono_literals;

const std::string kAlreadyRunning = "Publisher is already running.";
const std::string kTeardownRunning = "Publisher teardown is already running.";
// A release drain runs towards a repeater only, whose output has 30 pictures a second
// (PublishRequest::ffmpegFrameRate).
constexpr std::int64_t repeaterFramesPerSecond = 30;

std::string flag(bool value) { return value ? "true" : "false"; }

// A real number as the log writes it: always with a fractional part ("0.0", "-3.5", "1.25").
std::string decimal(double value) {
    // Handled first because to_chars would write "inf" or "nan" here. The comparison of value with
    // itself is true for NaN alone.
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back as the same number, at
    // most 24 characters, so the buffer cannot run out. A value of 3 comes out as "3" and becomes
    // "3.0" below; text with a point or an exponent, such as "1.25" or "1e+20", is left as it is.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Sums up the request in one line for the log. The two latency settings are masked by the mode, so
// a repeater request logs lowLatency=false even when its DVB flag is set. dvbProfile is
// dereferenced in DVB mode alone, as it may be empty otherwise.
std::string pipelineLine(const PublishRequest& request) {
    const bool spectrum = request.spectrum && request.spectrum->enabled;
    const bool dvb = request.dvbMode();
    std::string line = "Pipeline: desktop-native-settings-v3-mkv-relay";
    line += "; quality=" + std::string(request.quality.name());
    line += "; dvbProfile=" + (dvb ? std::string(request.dvbProfile->name()) : std::string("none"));
    line += "; encoder=" + std::string(dvb ? request.dvbProfile->encoder().name() : request.repeaterEncoder.name());
    line += "; lowLatency=" + flag(dvb && request.dvbLowLatency);
    line += "; repeaterLowLatency=" + flag(!dvb && request.repeaterLowLatency);
    line += "; camera=" + flag(request.camera);
    line += "; capture=" + request.captureLabel.toStdString();
    line += "; timing=" + std::string(legacyTimingRequested() ? "legacy" : "shared-clock");
    line += "; micGainDb=" + decimal(request.micGainDb);
    line += "; spectrum=" + std::string(spectrum ? "on" : "off");
    return line;
}

// The end request's address: the card address with its final "/card" replaced by "/end", then at and hold.
QUrl endEndpoint(const QUrl& card, std::int64_t atMs, std::int64_t holdMs) {
    QUrl url = card;
    QString path = url.path();
    // Five is the length of "/card". With at=12345 and hold=6000, "/feed/card" becomes
    // "/feed/end?at=12345&hold=6000", and a path with another ending just gets "/end" appended.
    // setQuery() replaces whatever query the card address had.
    if (path.endsWith(QLatin1String("/card"))) path.chop(5);
    url.setPath(path + QStringLiteral("/end"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("at"), QString::number(atMs));
    query.addQueryItem(QStringLiteral("hold"), QString::number(holdMs));
    url.setQuery(query);
    return url;
}

}  // namespace

// Waits until the result is there and swallows its error, for callers that need to know that
// something has ended but not how. A result that was never set counts as ended.
QCoro::Task<> settled(SharedResult<> result) {
    if (!result.isValid()) co_return;
    try {
        co_await result;
    } catch (...) {}
}

// Each step may take the whole limit, but the exchange as a whole only twice that: with 2000 ms
// per step it ends after 4000 ms, not after the 6000 ms that three slow steps would add up to.
HttpLimits relayExchangeLimits(std::chrono::milliseconds limit) {
    HttpLimits limits;
    limits.connect = limit;
    limits.head = limit;
    limits.body = limit;
    limits.total = limit * 2;
    return limits;
}

DesktopPublisher::DesktopPublisher(StopCamera stopCamera, QObject* parent)
    : DesktopPublisher(std::move(stopCamera), Options{}, parent) {}

namespace {

// The clip player as the publisher's insert player, on the publisher's clock.
class ClipInsertPlayer final : public VideoInsertPlayer {
public:
    ClipInsertPlayer(PcmFeed& audioFeed, CameraFeed& cameraFeed, std::function<void()> onFirstFrame, QString path,
                     VideoClipPlayer::Options options)
        : player_(audioFeed, cameraFeed, std::move(onFirstFrame), std::move(path), std::move(options)) {}
    QCoro::Task<> play() override { return player_.play(); }
    QCoro::Task<> stop() override { return player_.stop(); }

private:
    VideoClipPlayer player_;
};

VideoInsertPlayerFactory clipInsertPlayers(ClockPtr clock) {
    // The clock is captured by value, so the factory does not depend on the publisher's options
    // staying where they are. The player's options are built anew in each call because they are
    // moved into the player.
    return [clock](PcmFeed& audioFeed, CameraFeed& cameraFeed, std::function<void()> onFirstFrame, QString path) {
        VideoClipPlayer::Options options;
        options.clock = clock;
        return std::make_unique<ClipInsertPlayer>(audioFeed, cameraFeed, std::move(onFirstFrame), std::move(path),
                                                  std::move(options));
    };
}

}  // namespace

DesktopPublisher::DesktopPublisher(StopCamera stopCamera, Options options, QObject* parent)
    : Publisher(parent),
      stopCamera_(std::move(stopCamera)),
      options_(std::move(options)),
      hangTime_(defaultHangTime()),
      pcmFeed_(std::make_unique<PcmFeed>(options_.clock ? options_.clock : steadyClock())) {
    // The audio feed in the initializer list needed a clock before this body runs, hence the same
    // fallback there. The clock has to be filled in before the next line, which copies it into the
    // default player factory.
    if (!options_.clock) options_.clock = steadyClock();
    if (!options_.insertPlayers) options_.insertPlayers = clipInsertPlayers(options_.clock);
    // Nothing has been launched yet, so there are no diagnostics to wait for. start() puts in a
    // fresh promise.
    diagnosticsDone_.resolve();
    connect(&cardTimer_, &QTimer::timeout, this, [this] { feedCard(); });
}

DesktopPublisher::~DesktopPublisher() {
    // Comes first: coroutines still suspended on a wait see through their watch that the publisher
    // is gone and return without touching its members.
    lifetime_.close();
    // An insert still playing ends before the audio feed it plays into goes.
    clipPlayer_.reset();
    // The callback uses the log and the attempt number, which are destroyed before the QObject
    // base class would cut the connection by itself.
    QObject::disconnect(relayEventsSubscription_);
    // Destroying the processes kills what still runs; their parent-death signal covers a crash.
    process_.reset();
    launchingProcess_.reset();
}

// The hang time in milliseconds from the environment. Text that is empty or not a whole number
// gives 6000, and numbers are clamped to 0..30000: "45000" gives 30000 and "-5" gives 0.
std::chrono::milliseconds DesktopPublisher::defaultHangTime() {
    const QString text = environmentText("TELVOR_HANG_MS").trimmed();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok) return 6000ms;
    return std::chrono::milliseconds(std::clamp<qlonglong>(value, 0, 30000));
}

// Whole milliseconds, cut down: 1999 microseconds count as 1.
std::int64_t DesktopPublisher::msSince(Micros start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - start).count();
}

QString DesktopPublisher::program() const { return options_.program ? options_.program() : ffmpegExecutable(); }

// process_ is set after a successful start, so 0 also stands for an FFmpeg that is still being
// launched.
qint64 DesktopPublisher::encoderProcessId() const { return process_ ? process_->processId() : 0; }

// Answers from the relay's multiplexer and not from broadcastMessage_, so there is no message
// without a UDP relay, even when one is stored for the next start.
std::optional<BroadcastMessage> DesktopPublisher::relayMessage() const {
    if (!udpRelay_) return std::nullopt;
    return udpRelay_->mux().message();
}

// ---- events and the log ----

void DesktopPublisher::emitFailure(const std::string& message) {
    setFailure(std::make_exception_ptr(MediaFailure(message)));
}

void DesktopPublisher::recordPhase(std::string_view phase, std::string_view description, const Json& details) {
    log_.recordStartupPhase(phase, description, details);
}

QCoro::Task<> DesktopPublisher::beginDiagnostics(bool force) {
    // The first-frame mark and the waiting notice are reset only when begin() returns true. A
    // StateError from the log passes to the awaiting caller, and start() turns it into a
    // MediaFailure.
    if (log_.begin(force)) {
        firstFrameSeen_ = false;
        cancelWaitingTimer();
    }
    co_return;
}

void DesktopPublisher::recordStatus(std::string_view source, Connection state,
                                    const std::optional<std::string>& message) {
    log_.recordStatus(source, state, message);
}

std::optional<std::string> DesktopPublisher::startupTimeoutDetail() const {
    // From the most specific to the least: the first error FFmpeg wrote, then a failure text that
    // has replaced the generic one, then a pointer to the log. Without a log there is nothing to
    // add.
    if (firstError_) return "First FFmpeg diagnostic: " + *firstError_;
    if (failureText_ != genericFailureText) return failureText_;
    if (log_.path()) {
        return std::string(
            "No specific FFmpeg error was recognized. Review the redacted last-ffmpeg.log in the app "
            "support folder.");
    }
    return std::nullopt;
}

void DesktopPublisher::logUdpFailure(const DvbUdpRelayException& error) {
    Json event = {{"event", "dvb_udp_failure"}, {"kind", std::string(error.failure().name())}};
    if (error.osErrorCode()) event["os_error_code"] = *error.osErrorCode();
    log_.logEvent(event);
}

// ---- start-up ----

QCoro::Task<> DesktopPublisher::start(PublishRequest request) {
    // A start that is still preparing has no process_ yet and is not refused here. The new attempt
    // number below makes it give up at its next check instead.
    if (process_ || tearingDown_) throw StateError(kAlreadyRunning);
    // Each start and each stop raises attempt_. Code that resumes after a wait compares its own
    // copy with it, and a difference means that its start was stopped or replaced and must not
    // touch the shared state any more.
    const int attempt = ++attempt_;
    const auto live = lifetime_.watch();
    dvbMode_ = request.dvbMode();
    broadcastMessage_ = request.broadcastMessage;
    setConnection(Connection::connecting);
    streamingConfirmed_ = false;
    failureText_ = genericFailureText;
    card_ = request.overlayPng;
    // Stays empty unless the camera relay is used further down. Later code takes it as the sign
    // for that: with an endpoint cards go over HTTP, without one a timer feeds them.
    cardEndpoint_.reset();
    cardUpload_ = {};
    recentLines_.clear();
    firstError_.reset();

    try {
        co_await beginDiagnostics(false);
    } catch (const StateError&) {
        throw MediaFailure(operator_text::diagnosticLogFailed);
    }
    if (!live.exists() || attempt != attempt_) co_return;
    log_.take();
    // A log that cannot be written ends the start here, before the audio feed, the relay or FFmpeg
    // has been started.
    try {
        log_.appendPlain(pipelineLine(request));
    } catch (const StateError&) {
        throw MediaFailure(operator_text::diagnosticLogFailed);
    }
    const bool spectrum = request.spectrum && request.spectrum->enabled;
    recordPhase("configuration_ready", "settings and capture sources validated",
                Json{{"pipeline", "ffmpeg"},
                     {"camera", request.camera},
                     {"microphone", !request.audioDevice.isEmpty()},
                     {"spectrum", spectrum},
                     {"quality", std::string(request.quality.name())},
                     {"encoder", std::string(request.dvbMode() ? request.dvbProfile->encoder().name()
                                                               : request.repeaterEncoder.name())}});

    // The promise of the last run is already resolved. Without a new one a teardown would not wait
    // for the diagnostics of this run.
    diagnosticsDone_ = SharedPromise<>();
    recordPhase("audio_support_starting", "preparing the auxiliary audio feed");
    // Has to run before runEncoder(), which puts the feed's address into FFmpeg's arguments.
    pcmFeed_->start();
    recordPhase("audio_support_ready", "auxiliary audio prepared; microphone will open with FFmpeg");

    // Held by shared pointer because launches outlive this coroutine. A relaunch from
    // superviseExit() reuses the request, the font and the board's transport from here without
    // preparing them again.
    auto context = std::make_shared<StartContext>();
    context->request = request;
    context->attempt = attempt;

    if (request.dvbMode() && request.udp()) {
        auto relay = std::make_shared<BroadcastDataRelay>(
            [this, attempt](const DvbUdpRelayException& error) {
                // The relay may report an error after its start was stopped or replaced; that
                // error must not fail the current one.
                if (tearingDown_ || attempt != attempt_) return;
                logUdpFailure(error);
                // Set before the kill, because superviseExit() runs once FFmpeg has ended and
                // opens its message with this text, unless a start-up diagnosis replaces it.
                failureText_ = std::string(error.failure().message());
                log_.recordStatus("encoder", Connection::failed, failureText_);
                emitFailure(failureText_);
                if (process_) process_->kill();
            },
            request.broadcastDataFits());
        // Stored before the wait below, so that a stop during the relay's start finds it and
        // closes it, and a changed broadcast message reaches it.
        udpRelay_ = relay;
        // The hold and the message are set before the relay starts, so no datagram can pass ahead
        // of them.
        if (boardOutputHeld_) relay->hold();
        relay->mux().setMessage(broadcastMessage_);
        try {
            auto relayStart = relay->start(request.endpoint);
            context->transportOverride = co_await std::move(relayStart);
        } catch (const DvbUdpRelayException& error) {
            if (!live.exists() || attempt != attempt_) co_return;
            logUdpFailure(error);
            throw MediaFailure(std::string(error.failure().message()));
        }
        if (!live.exists()) co_return;
        if (attempt != attempt_) {
            // Closed through the local pointer: by now udpRelay_ may be empty after a stop or may
            // hold the relay of a newer start.
            relay->close();
            co_return;
        }
    } else if (request.dvbMode()) {
        // A board's RTMP proxy is opened once and serves all launches of this start, while
        // runEncoder() opens a new one for each launch towards a repeater.
        context->transportOverride = openRtmpProxy(request);
    }

    if (request.latencyTools) {
        auto font = options_.fontFile ? options_.fontFile() : latencyStampFontFile();
        context->fontFile = co_await std::move(font);
        if (!live.exists()) co_return;
    }

    if (tearingDown_ || attempt != attempt_) co_return;
    if (usesCameraRelay(request)) {
        cardEndpoint_ = cardEndpoint(*request.cameraRelay);
        // Awaited before FFmpeg is launched, so the relay already has the overlay when the encoder
        // connects. An exception from the upload leaves start() and no encoder is launched.
        auto firstCard = sendCard(request.overlayPng);
        co_await std::move(firstCard);
        if (!live.exists()) co_return;
        recordPhase("camera_relay_ready", "camera relay and broadcast overlay prepared");
        if (attempt != attempt_) co_return;
        // Without this a subscription left from an earlier start would stay connected beside the
        // new one.
        QObject::disconnect(relayEventsSubscription_);
        relayEventsSubscription_ =
            connect(&cameraRelayEvents(), &CameraRelayEvents::event, this, [this, attempt](CameraRelayEvent event) {
                if (attempt != attempt_ || tearingDown_) return;
                if (event == CameraRelayEvent::connected) {
                    recordPhase("camera_relay_connected", "encoder opened the camera relay");
                } else {
                    recordPhase("camera_relay_first_video", "first camera frame sent to the encoder");
                }
            });
    }

    context->verbose = verboseDiagnostics();
    auto first = runEncoder(context, false, diagnosticsDone_, std::nullopt);
    co_await std::move(first);
}

// Makes one launch and returns once FFmpeg runs; its end is left to superviseExit(). The first
// launch has driverDefaultBuffer false and no encoder override. A relaunch sets the one after a
// failed microphone buffer, or the other to software after NVENC gave no first frame.
QCoro::Task<> DesktopPublisher::runEncoder(std::shared_ptr<StartContext> start, bool driverDefaultBuffer,
                                           SharedPromise<> diagnosticsDone,
                                           std::optional<DvbEncoder> videoEncoderOverride) {
    const auto live = lifetime_.watch();
    // A reference into the shared start context, which this coroutine's own parameter keeps alive
    // over all waits.
    const PublishRequest& request = start->request;
    auto launch = std::make_shared<Launch>();
    launch->start = start;
    launch->driverDefaultBuffer = driverDefaultBuffer;
    launch->videoEncoderOverride = videoEncoderOverride;
    launch->diagnosticsDone = diagnosticsDone;
    // Towards a repeater each launch publishes through a proxy of its own (a relaunched FFmpeg is a new
    // connection, which the proxy of the launch before takes no more) under a placeholder of its own.
    std::optional<QUrl> transport = start->transportOverride;
    if (!request.dvbMode()) transport = openRtmpProxy(request);
    // Over UDP each launch sends from a source port of its own, the only one the relay takes from.
    const std::shared_ptr<BroadcastDataRelay> udpRelay = request.dvbMode() && request.udp() ? udpRelay_ : nullptr;
    if (udpRelay) {
        try {
            transport = udpRelay->encoderOutput();
        } catch (const DvbUdpRelayException& error) {
            logUdpFailure(error);
            throw MediaFailure(std::string(error.failure().message()));
        } catch (const StateError&) {
            // A StateError carries no failure kind of its own, so it is reported as the failure of
            // the relay's input socket.
            throw MediaFailure(std::string(DvbUdpRelayFailure(DvbUdpRelayFailure::inputSocket).message()));
        }
    }
    launch->arguments = ffmpegArguments(request, pcmFeed_->uri(), driverDefaultBuffer, start->fontFile, transport,
                                        videoEncoderOverride);
    // Before the start: an FFmpeg that fails at once may have written its errors before the start is seen.
    launch->diagnosis = EncoderStartupDiagnosis::forArguments(launch->arguments);
    if (start->verbose) {
        log_.appendTimestampedQuietly(
            "command: " +
            verboseEncoderDiagnostic(launch->arguments.join(QLatin1Char(' ')), request.endpoint).toStdString());
    }
    recordPhase("encoder_launching", launch->software() ? "relaunching FFmpeg with software encoding"
                                     : driverDefaultBuffer
                                         ? "relaunching FFmpeg with the driver-default microphone buffer"
                                         : "launching FFmpeg with the selected capture sources");

    auto process = std::make_shared<ChildProcess>();
    // The launch owns its process, and the process's connections own these callbacks. A strong
    // pointer in them would close that circle and neither would ever be freed.
    const std::weak_ptr<Launch> weak = launch;
    connect(process.get(), &ChildProcess::stdoutLine, this, [this, weak](const QByteArray& line) {
        if (const auto l = weak.lock()) onProgress(l, QString::fromUtf8(line));
    });
    connect(process.get(), &ChildProcess::stderrLine, this, [this, weak](const QByteArray& line) {
        if (const auto l = weak.lock()) onDiagnostic(l, QString::fromUtf8(line));
    });
    connect(process.get(), &ChildProcess::finished, this, [weak](ProcessExit) {
        if (const auto l = weak.lock()) {
            // superviseExit() waits for both promises before it judges the exit. Resolving them
            // here lets it go on even when the output brought no end of its own.
            l->progressEnded.resolve();
            l->diagnosticsDone.resolve();
        }
    });
    diagnosticsSubscribed_ = true;
    ++launches_;
    // Together with launching_ this lets teardown() find a process whose start is still pending,
    // as process_ is not set until the start has succeeded.
    launchingProcess_ = process;
    // Before the start: every picture this FFmpeg codes comes from its inputs after this moment.
    encoderStartedWallMicros_ = wallClockMicros();
    // Shared because two may wait for the same start: this coroutine and a teardown that begins
    // meanwhile.
    const SharedResult<> started = share(process->start(program(), launch->arguments));
    launching_ = started;
    try {
        co_await started;
    } catch (const ProcessStartError&) {
        // Cleared only while they still belong to this launch, since a newer start may have put
        // its own process there during the wait.
        if (live.exists() && launchingProcess_ == process) {
            launchingProcess_.reset();
            launching_.reset();
        }
        // A process that did not start may never report that it finished, and a teardown would
        // wait for these diagnostics until its time-out.
        launch->diagnosticsDone.resolve();
        throw MediaFailure(operator_text::encoderLaunchFailed);
    }
    if (!live.exists()) co_return;
    if (launchingProcess_ == process) {
        launchingProcess_.reset();
        launching_.reset();
    }
    // A stop or a newer start came while FFmpeg was starting. The process is ended without
    // becoming process_, so nothing takes it for the current encoder.
    if (tearingDown_ || start->attempt != attempt_) {
        process->kill();
        // This launch ends here, and its callbacks with it: a teardown that waits for its diagnostics must not
        // wait in vain.
        launch->progressEnded.resolve();
        launch->diagnosticsDone.resolve();
        co_return;
    }
    // From here on this is the current encoder. The stall, hardware and exit handlers compare
    // their launch's process with process_ and ignore launches that have been replaced.
    process_ = process;
    launch->process = process;
    if (udpRelay) udpRelay->encoderStarted(process->processId());
    recordPhase("encoder_process_started", "FFmpeg started; waiting for the first encoded video frame");
    // A single shot cannot be called back, so it carries a number. A relaunch raises the counter,
    // and the older shot then finds a different number and does nothing.
    const int waiting = ++waitingTimer_;
    QTimer::singleShot(options_.waitingForVideo, this, [this, waiting, process] {
        if (waiting != waitingTimer_ || process != process_ || tearingDown_ || firstFrameSeen_) return;
        recordPhase("encoder_waiting_for_video", "FFmpeg is running; no encoded video has been reported");
    });
    // The relay got request.overlayPng in start(). A card that has changed since then is sent now,
    // in the background, so that it does not delay the encoder's supervision.
    if (cardEndpoint_ && card_ && *card_ != request.overlayPng) spawn(settled(share(sendCard(*card_))), "card upload");
    log_.recordStatus("encoder", Connection::connecting, std::nullopt);
    launch->startedAt = options_.clock->now();
    launch->verboseProgressAt = launch->startedAt;
    // Armed for NVENC towards a repeater and never for a launch with an encoder override, so the
    // software relaunch cannot trigger another fallback.
    if (!request.dvbMode() && request.repeaterEncoder == DvbEncoder::nvenc && !videoEncoderOverride) {
        launch->hardwareTimerArmed = true;
        QTimer::singleShot(options_.hardwareFallback, this, [this, weak] {
            if (const auto l = weak.lock()) onHardwareTimer(l);
        });
    }
    // Set up but not started here, as a stall has no meaning before the first frame. The timer
    // belongs to the launch and goes with it.
    launch->stallTimer = std::make_unique<QTimer>();
    launch->stallTimer->setSingleShot(true);
    launch->stallTimer->setInterval(options_.encoderStall);
    connect(launch->stallTimer.get(), &QTimer::timeout, this, [this, weak] {
        if (const auto l = weak.lock()) onEncoderStall(l);
    });
    // Without a camera relay the card is fed again in each period. The direct call spares the
    // first card a wait of one whole period.
    if (!cardEndpoint_) {
        cardTimer_.start(options_.cardPeriod);
        feedCard();
    }
    // Runs in the background, so start() returns once FFmpeg is running and does not last as long
    // as the broadcast.
    spawn(superviseExit(launch), "encoder supervision");
}

QUrl DesktopPublisher::openRtmpProxy(const PublishRequest& request) {
    // Over RTMP FFmpeg publishes through the proxy: to a board it paces the stream, to a repeater it puts in the
    // stream key, which so stays off FFmpeg's command line. A repeater's proxy does not confirm the streaming:
    // FFmpeg's first frame does, as before.
    if (rtmpProxy_) rtmpProxy_->close();
    const bool dvb = request.dvbMode();
    // Numbers the proxies. The callback below compares its number, so a late failure from a proxy
    // that has been replaced cannot end the FFmpeg of the next one.
    const int leg = ++rtmpProxyLeg_;
    auto proxy = std::make_shared<DvbRtmpSocketProxy>(
        [this, leg](const MediaFailure& failure) {
            // During a release drain a broken connection is not reported either; the drain's own
            // limits end the encoder.
            if (tearingDown_ || draining_ || leg != rtmpProxyLeg_) return;
            failureText_ = failure.message();
            log_.recordStatus("encoder", Connection::failed, failureText_);
            emitFailure(failureText_);
            if (process_) process_->kill();
        },
        [this, dvb] {
            if (!dvb || tearingDown_ || streamingConfirmed_) return;
            streamingConfirmed_ = true;
            log_.recordStatus("encoder", Connection::streaming, std::nullopt);
            setConnection(Connection::streaming);
        });
    rtmpProxy_ = proxy;
    // The address returned is the one FFmpeg publishes to in place of the request's endpoint.
    return proxy->start(request);
}

// FFmpeg that no longer codes video keeps its process, its heartbeats-fed board and the ON AIR alive while nothing
// reaches the air: a stopped process writes no progress at all, a starved one writes the same frame count. Before
// the first frame the start time-out of the push-to-talk controller decides; during a release the drain does.
void DesktopPublisher::onEncoderStall(const std::shared_ptr<Launch>& launch) {
    if (!launch->process || launch->process != process_ || tearingDown_ || draining_ ||
        launch->start->attempt != attempt_ || launch->frames == 0) {
        return;
    }
    log_.logEvent(Json{{"event", "encoder_stalled"},
                       {"frame", launch->frames},
                       {"out_time_us", launch->outTimeUs},
                       {"stalled_ms", options_.encoderStall.count()}});
    failureText_ = operator_text::encoderStalled;
    log_.recordStatus("encoder", Connection::failed, failureText_);
    emitFailure(failureText_);
    // Killed and not asked to end, because a stopped process does not act on a request.
    // superviseExit() then sends the full report.
    launch->process->kill();
}

void DesktopPublisher::onHardwareTimer(const std::shared_ptr<Launch>& launch) {
    // The single shot still fires after FFmpeg has ended. superviseExit() clears this flag first,
    // so it then does nothing.
    if (!launch->hardwareTimerArmed) return;
    launch->hardwareTimerArmed = false;
    // Opened inputs or a first frame show that this FFmpeg has got past its start. It keeps
    // running from then on, however slow the hardware is.
    if (!launch->process || launch->process != process_ || tearingDown_ || draining_ || launch->inputsOpened ||
        launch->frames >= 1 || streamingConfirmed_ || launch->start->attempt != attempt_) {
        return;
    }
    // Only a note for superviseExit(), which does the relaunch once the process is really gone.
    // Launching here would have two encoders open the same capture devices.
    launch->hardwareFallbackRequested = true;
    log_.logEvent(Json{{"event", "hardware_encoder_fallback"},
                       {"encoder", "nvenc"},
                       {"fallback", "software"},
                       {"reason", "no_first_frame"},
                       {"elapsed_ms", msSince(launch->startedAt)}});
    launch->process->kill();
}

QCoro::Task<> DesktopPublisher::superviseExit(std::shared_ptr<Launch> launch) {
    const auto live = lifetime_.watch();
    const ProcessExit exit = co_await launch->process->exited();
    if (!live.exists()) co_return;
    launch->hardwareTimerArmed = false;
    const SharedResult<> diagnosticsEnded = launch->diagnosticsDone.result();
    const SharedResult<> progressEnded = launch->progressEnded.result();
    // FFmpeg's last lines may be handled after its exit is known. The diagnosis, the first error
    // and the frame count are complete only after both waits.
    co_await settled(diagnosticsEnded);
    co_await settled(progressEnded);
    if (!live.exists()) co_return;
    // A stop or a drain expects this exit and deals with it itself; it is a failure only while the
    // broadcast should be running.
    if (launch->process != process_ || tearingDown_ || draining_) co_return;
    cardTimer_.stop();

    const PublishRequest& request = launch->start->request;
    const bool attemptUnchanged = launch->start->attempt == attempt_;
    // A start-up diagnosis counts only while the inputs were not yet open; an error found later
    // has another cause.
    const std::optional<EncoderStartupFailure> failure =
        launch->inputsOpened ? std::nullopt : launch->diagnosis.failure();
    // The condition for any relaunch: no input opened, no frame coded, no streaming confirmed and
    // still the same start. Once something may have gone out, the exit is reported instead.
    const bool quiet = !launch->inputsOpened && launch->frames == 0 && !streamingConfirmed_ && attemptUnchanged;
    // Each fallback happens at most once per start. This one needs driverDefaultBuffer to be false
    // and sets it; the software one needs the hardware timer, which an encoder override keeps from
    // being armed. Both may follow each other, so a start makes at most three launches.
    const bool bufferRetry = !launch->driverDefaultBuffer && quiet &&
                             launch->arguments.contains(QLatin1String(microphoneBufferOption)) &&
                             launch->diagnosis.retryWithDriverDefaultBuffer();
    const bool softwareRetry = launch->hardwareFallbackRequested && quiet;

    const std::string exitLine =
        "Encoder exit=" + std::to_string(exit.exitCode) + " elapsed_ms=" + std::to_string(msSince(launch->startedAt)) +
        " frame=" + std::to_string(launch->frames) + " out_time_us=" + std::to_string(launch->outTimeUs);
    try {
        log_.appendPlain(exitLine);
    } catch (const StateError&) {
        // Reported, but the handling of the exit goes on, so a log that cannot be written does not
        // prevent a relaunch.
        emitFailure(kPersistFailed);
    }
    if (failure) {
        log_.logEvent(Json{{"event", "startup_failure"},
                           {"kind", std::string(failure->kind())},
                           {"phase", std::string(failure->phase())},
                           {"attempt", launch->driverDefaultBuffer ? "driver_default_buffer"
                                       : launch->software()        ? "software_fallback"
                                                                   : "requested_buffer"},
                           {"retry", softwareRetry ? "software"
                                     : bufferRetry ? "driver_default_buffer"
                                                   : "none"}});
        // A kind without an operator message leaves the earlier text, which may come from the
        // relay or the proxy.
        if (const auto message = startupFailureMessage(*failure)) failureText_ = std::string(*message);
    }
    if (softwareRetry || bufferRetry) {
        if (bufferRetry && !softwareRetry) {
            log_.logEvent(Json{{"event", "audio_buffer_fallback"},
                               {"requested_ms", 50},
                               {"fallback", "driver_default"},
                               {"assumed_ms", 500}});
        }
        // Leftovers of the failed launch would otherwise appear in the report when the relaunch
        // fails too.
        recentLines_.clear();
        firstError_.reset();
        failureText_ = genericFailureText;
        // The ended launch has resolved the old promise. A teardown during the relaunch has to
        // wait for the new launch's diagnostics.
        diagnosticsDone_ = SharedPromise<>();
        try {
            // When both fallbacks apply, software wins. Each changes one setting and passes on the
            // other, so a software relaunch after a buffer relaunch keeps the driver's buffer.
            auto relaunch =
                softwareRetry
                    ? runEncoder(launch->start, launch->driverDefaultBuffer, diagnosticsDone_, DvbEncoder::software)
                    : runEncoder(launch->start, true, diagnosticsDone_, launch->videoEncoderOverride);
            co_await std::move(relaunch);
        } catch (const MediaFailure& relaunch) {
            if (!live.exists()) co_return;
            log_.recordStatus("encoder", Connection::failed, relaunch.message());
            setFailure(std::current_exception());
        } catch (...) {
            // A relaunch runs in the background: whatever stops it is reported as an error event, never lost.
            if (live.exists()) setFailure(std::current_exception());
        }
        co_return;
    }
    Q_UNUSED(request);
    QObject::disconnect(relayEventsSubscription_);
    relayEventsSubscription_ = {};
    log_.recordStatus("encoder", Connection::failed, failureText_);
    // The report is built from the failure text, the exit line, the first error, the recent lines
    // and the log's path, each on lines of its own.
    std::string message = failureText_ + "\n" + exitLine;
    if (firstError_) message += "\nFirst error: " + *firstError_;
    if (!recentLines_.empty()) {
        message += "\n";
        bool first = true;
        for (const auto& line : recentLines_) {
            if (!first) message += "\n";
            first = false;
            // Cuts a long line for the report: of 1200 bytes the first 500 are shown.
            message += line.substr(0, 500);
        }
    }
    if (const auto path = log_.path()) message += "\nRedacted log: " + path->toStdString();
    // process_ stays set after a failed encoder, so start() refuses a new broadcast until a
    // teardown has cleared it.
    emitFailure(message);
}

// ---- live controls ----

QCoro::Task<bool> DesktopPublisher::setMicMuted(bool muted) {
    // Works only while the encoder runs with the camera relay and no release has begun. False
    // tells the caller that the microphone was not switched.
    if (!process_ || !cardEndpoint_ || tearingDown_ || draining_) co_return false;
    // A copy, because a teardown during the wait may reset process_ while the write is still under
    // way.
    const auto process = process_;
    // FFmpeg reads commands from its standard input: "c" sends one to the first matching filter,
    // here the volume filter named "mic". The -1 means at once, and the last number is the new
    // volume, 0 for silence and 1 for unchanged.
    try {
        // Named before the wait: GCC 12 can destroy a temporary of a co_await expression twice.
        const QByteArray command =
            muted ? QByteArray("cvolume@mic -1 volume 0\n") : QByteArray("cvolume@mic -1 volume 1\n");
        co_return co_await process->writeAndWait(command);
    } catch (...) {
        co_return false;
    }
}

// The samples are taken by value, so they live in this coroutine until the feed has finished with
// them.
QCoro::Task<> DesktopPublisher::sendIdentification(std::vector<float> samples) { co_await pcmFeed_->send(samples); }

void DesktopPublisher::updateBroadcastMessage(std::optional<BroadcastMessage> message) {
    broadcastMessage_ = message;
    // A relay that is still starting carries it from its first datagram.
    if (udpRelay_) udpRelay_->mux().setMessage(std::move(message));
}

// Sets just the flag, which start() applies to the relay it creates. A relay that is already
// running is not held by this.
void DesktopPublisher::holdBoardOutput() { boardOutputHeld_ = true; }

void DesktopPublisher::openBoardOutput() {
    boardOutputHeld_ = false;
    // Without a relay, or with one that is not held, clearing the flag is enough: the next start
    // then sends straight through.
    if (!udpRelay_ || !udpRelay_->held()) return;
    udpRelay_->open();
    // Video that came while the relay held it reaches the board from now on.
    if (streamingConfirmed_ && !tearingDown_ && connection() == Connection::connecting) {
        log_.recordStatus("encoder", Connection::streaming, std::nullopt);
        setConnection(Connection::streaming);
    }
}

QCoro::Task<> DesktopPublisher::playVideo(QString path, CameraFeed* cameraFeed) {
    if (!process_ || !cardEndpoint_ || tearingDown_ || draining_ || !cameraFeed)
        throw MediaFailure(operator_text::videoNeedsLiveBroadcast);
    const auto live = lifetime_.watch();
    // One insert plays at a time, so an earlier one has to end before the new player gets the same
    // feeds.
    co_await stopVideo();
    if (!live.exists()) co_return;
    log_.recordStatus("video", Connection::connecting, std::string("Video insert decoder starting."));
    std::shared_ptr<VideoInsertPlayer> player = options_.insertPlayers(
        *pcmFeed_, *cameraFeed,
        [this, live] {
            if (live.exists()) {
                log_.recordStatus("video", Connection::streaming,
                                  std::string("Video insert frames reached the camera relay."));
            }
        },
        path);
    // Stored before play(), so that stopVideo(), a teardown or the destructor can end the insert
    // from its first moment.
    clipPlayer_ = player;
    // The publisher owns the player alone while it plays, so destroying the publisher ends the insert and no
    // player outlives the feeds it was given.
    const std::weak_ptr<VideoInsertPlayer> playing = player;
    QCoro::Task<> played = player->play();
    player.reset();
    // Clears clipPlayer_ only while it is still this insert's player. It may be empty after
    // stopVideo() or hold a newer insert by now. The test for empty comes first, since an expired
    // weak pointer would compare equal to an empty one.
    const auto forget = [this, &live, &playing] {
        if (live.exists() && clipPlayer_ && clipPlayer_ == playing.lock()) clipPlayer_.reset();
    };
    try {
        co_await std::move(played);
    } catch (const MediaFailure& failure) {
        // A MediaFailure already has a text for the operator and passes on unchanged, while a
        // StateError is replaced by the general text for a file that cannot be played.
        if (live.exists()) log_.recordStatus("video", Connection::failed, failure.message());
        forget();
        throw;
    } catch (const StateError&) {
        if (live.exists()) log_.recordStatus("video", Connection::failed, operator_text::videoFilePlayFailed);
        forget();
        throw MediaFailure(operator_text::videoFilePlayFailed);
    } catch (...) {
        forget();
        throw;
    }
    if (!live.exists()) co_return;
    log_.recordStatus("video", Connection::idle, std::string("Video insert ended."));
    forget();
}

QCoro::Task<> DesktopPublisher::stopVideo() {
    // Taken out before the wait, so a second call finds nothing to stop, while the local pointer
    // keeps the player alive until its stop has finished.
    const std::shared_ptr<VideoInsertPlayer> player = std::move(clipPlayer_);
    clipPlayer_.reset();
    if (player) co_await player->stop();
}

// ---- release and stop ----

QCoro::Task<> DesktopPublisher::finish(std::function<void()> onReceiveMayResume) {
    if (dvbMode_) {
        // The stop runs up to its first wait at once: FFmpeg is killed and the relay or proxy closed by then.
        const SharedResult<> stopping = share(stop());
        if (onReceiveMayResume) postToLoop(this, std::move(onReceiveMayResume));
        co_await stopping;
        co_return;
    }
    // An encoder that never streamed holds no end of a transmission: it goes at once. A drain would still put
    // out what it codes when a repeater slow to take the connection took it meanwhile.
    if (process_ && cardEndpoint_ && streamingConfirmed_ && !tearingDown_ && !draining_) {
        auto draining = drain(onReceiveMayResume);
        co_await std::move(draining);
    }
    co_await stop();
}

QCoro::Task<> DesktopPublisher::drain(std::function<void()> onReceiveMayResume) {
    const auto live = lifetime_.watch();
    // Still set when this coroutine returns, and cleared by the teardown that follows. Until then
    // superviseExit() does not take FFmpeg's end for a failure.
    draining_ = true;
    const std::int64_t releaseMicros = wallClockMicros();
    const Micros drainStart = options_.clock->now();
    const std::int64_t outAtRelease = lastOutTimeUs_;
    const std::int64_t hangMs = hangTime_.count();
    // The process and the card address are copied, as a teardown during one of the waits clears
    // both members.
    const auto process = process_;
    const QUrl card = *cardEndpoint_;
    log_.appendTimestampedQuietly("PTT release: draining encoder (out_time_us=" + std::to_string(outAtRelease) +
                                  ", hang_ms=" + std::to_string(hangMs) + ")");
    try {
        // The gate passes sound with a time before the release and silences the rest, so words
        // still queued in FFmpeg are heard. A release at 12007999 microseconds gives 12007 ms and
        // the text "12.007"; without the padding it would read "12.7", almost 0.7 seconds late.
        const std::int64_t releaseMs = releaseMicros / 1000;  // cut down, never rounded
        const QByteArray gate = "cvolume@gate -1 volume if(gte(t," + QByteArray::number(releaseMs / 1000) + "." +
                                QByteArray::number(releaseMs % 1000).rightJustified(3, '0') + "),0,1)\n";
        if (!co_await process->writeAndWait(gate)) co_return;
        if (!live.exists()) co_return;
        // Comes after the gate has been written: from then on receive sound picked up by the
        // microphone is silenced and cannot get into the transmission.
        if (onReceiveMayResume) postToLoop(this, std::move(onReceiveMayResume));
        // Tells the relay when the transmission ended and how long to hold the picture. If this
        // throws, the drain ends and the stop follows.
        auto end = postEnd(endEndpoint(card, releaseMs, hangMs));
        co_await std::move(end);
        if (!live.exists()) co_return;

        std::optional<ProcessExit> exit;
        bool quitSent = false;
        std::int64_t seen = lastFrame_;
        Micros stallStart = options_.clock->now();
        // An encoder behind real time (a loaded machine, a long transmission) still holds the end of the
        // transmission at the release, and codes the held picture after it: what it puts out then is on the air,
        // however long it takes and however far behind it is. So the drain's limit counts pictures, not the
        // clock: the pictures of the whole transmission up to the release (at most the time from the encoder's
        // start, however many it still holds), the hang time and the limit beyond it. The clock would end such
        // an encoder with the last words before the release still in its queues, and so would a count of
        // pictures since the release once it is further behind than the limit; one that stops coding is ended
        // by the stall limit below.
        const std::int64_t streamAtReleaseMs =
            std::max<std::int64_t>(0, releaseMicros - encoderStartedWallMicros_) / 1000;
        // Example: with 20000 ms from the encoder's start to the release, 6000 ms of hang time and
        // 4000 ms beyond it, the limit is 30000 * 30 / 1000 = 900 pictures. lastFrame_ is compared
        // with it directly, since both count from the encoder's start. The lower bound of 0 above
        // covers a wall clock that was set back.
        const std::int64_t frameLimit =
            (streamAtReleaseMs + (hangTime_ + options_.drainLimitBeyondHang).count()) * repeaterFramesPerSecond / 1000;
        while (true) {
            // A closing station waits for none of that: the stop ends the encoder, and it finishes its output.
            if (drainsEnded_) {
                log_.appendTimestampedQuietly("Release drain ended early: the station closes");
                break;
            }
            // Returns as soon as FFmpeg ends, otherwise after one poll period, so the limits below
            // are checked once per period.
            exit = co_await process->waitForExit(options_.drainPoll);
            if (!live.exists()) co_return;
            if (exit) break;
            if (lastFrame_ >= frameLimit) {
                log_.appendTimestampedQuietly("Encoder coded the drain's limit after the release; ending it");
                break;
            }
            const std::int64_t now = lastFrame_;
            // Any change of the frame count restarts the stall time, so both stall limits measure
            // the time since the last new picture.
            if (now != seen) stallStart = options_.clock->now();
            seen = now;
            // The relay feeds the held picture for the hang time, and FFmpeg asked to quit ends at once: a frame
            // count that stands still as long as on the air (a stopped FFmpeg, a repeater that takes nothing more)
            // will not move again, and the stop ends the encoder instead of the drain's whole limit.
            if (msSince(stallStart) > options_.encoderStall.count()) {
                log_.appendTimestampedQuietly("Encoder stalled during the release drain; ending it");
                break;
            }
            // Asks once, and only after the hang time: before that a pause in the output could
            // still be followed by pictures that belong on the air. "q" is FFmpeg's own key for an
            // orderly end, after which the loop keeps waiting for the exit.
            if (!quitSent && msSince(drainStart) > hangMs && msSince(stallStart) > options_.drainStall.count()) {
                log_.appendTimestampedQuietly("Encoder output stalled after the release; asking it to quit");
                const QByteArray quit("q");
                if (!co_await process->writeAndWait(quit)) co_return;
                if (!live.exists()) co_return;
                quitSent = true;
            }
        }
        // An exit of "null" means that the loop was left with FFmpeg still running; the stop then
        // ends it.
        log_.appendTimestampedQuietly(
            "Encoder finished exit=" + (exit ? std::to_string(exit->exitCode) : std::string("null")) +
            " drain_ms=" + std::to_string(msSince(drainStart)) + " quit_sent=" + flag(quitSent) +
            " frame=" + std::to_string(lastFrame_) + " frame_limit=" + std::to_string(frameLimit) + " out_time_us=" +
            std::to_string(lastOutTimeUs_) + " (+" + std::to_string(lastOutTimeUs_ - outAtRelease) + " after release)");
    } catch (...) {
        // A failed drain ends at once; the stop follows.
    }
}

QCoro::Task<> DesktopPublisher::postEnd(QUrl endpoint) {
    // The body is empty because the times are in the address. The client is closed on both ways
    // out, and a failed request is thrown on to the drain.
    HttpClient client(relayExchangeLimits(options_.httpLimit));
    try {
        const QByteArray empty;
        co_await client.post(endpoint, empty);
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
}

QCoro::Task<> DesktopPublisher::stop() {
    cancelWaitingTimer();
    // Two teardowns must not overlap, as they would wait for and clear the same members.
    if (tearingDown_) throw StateError(kTeardownRunning);
    tearingDown_ = true;
    ++attempt_;
    cardTimer_.stop();
    try {
        co_await teardown();
    } catch (...) {
        // A failed teardown clears the flags so that stop() can be called again; process_ may
        // still be set then. After a success teardown() has cleared them itself.
        tearingDown_ = false;
        draining_ = false;
        throw;
    }
}

QCoro::Task<> DesktopPublisher::teardown() {
    const auto live = lifetime_.watch();
    SharedResult<> cameraStopping;
    if (dvbMode_) {
        // Started first and awaited near the end, so the camera closes while FFmpeg is ending and
        // the two times do not add up.
        if (stopCamera_) cameraStopping = share(stopCamera_());
        if (process_) process_->kill();
    }
    // Only a board's proxy is closed this early. A repeater's stays open until the end of FFmpeg's
    // stream has passed through it.
    const std::shared_ptr<DvbRtmpSocketProxy> proxy = dvbMode_ ? rtmpProxy_ : nullptr;
    if (proxy) proxy->close();
    // Moved out before closing, so other code no longer reaches a relay that is going. The count
    // of dropped datagrams is read after the close, when it is final.
    if (const auto relay = std::move(udpRelay_)) {
        udpRelay_.reset();
        relay->close();
        if (relay->droppedDatagrams() > 0) {
            log_.logEvent(Json{{"event", "dvb_udp_datagrams_dropped"}, {"count", relay->droppedDatagrams()}});
        }
    }
    co_await stopVideo();
    if (!live.exists()) co_return;

    std::shared_ptr<ChildProcess> process = process_;
    // FFmpeg may still be starting. Both members are copied because runEncoder() clears them when
    // the start completes; a start that fails leaves no process to end.
    if (!process && launching_) {
        const SharedResult<> pending = *launching_;
        const auto candidate = launchingProcess_;
        try {
            co_await pending;
            process = candidate;
        } catch (...) {
            process.reset();
        }
        if (!live.exists()) co_return;
    }
    if (process) {
        // A board's stream is cut at once. Towards a repeater FFmpeg is asked to end, which lets
        // it finish its output.
        if (dvbMode_)
            process->kill();
        else
            process->terminate();
        auto exit = co_await process->waitForExit(options_.exitGrace);
        if (!live.exists()) co_return;
        // A process that ignores the request is killed and gets the same grace again, so this
        // takes at most twice exitGrace before the teardown fails.
        if (!exit) {
            process->kill();
            exit = co_await process->waitForExit(options_.exitGrace);
            if (!live.exists()) co_return;
            if (!exit) throw ProcessTimeoutError("FFmpeg did not end after it was killed.");
        }
        // A card may still be on its way into FFmpeg's standard input; that write has to end
        // before the input is closed.
        if (cardWrite_) co_await settled(*cardWrite_);
        if (!live.exists()) co_return;
        process->closeStdin();
    }
    if (diagnosticsSubscribed_) {
        const SharedResult<> diagnosticsEnded = diagnosticsDone_.result();
        // Gives FFmpeg's last lines time to arrive, but no longer than the grace period, so output
        // that never ends cannot block the stop.
        auto waiting = withTimeout(diagnosticsEnded, options_.exitGrace);
        co_await std::move(waiting);
        if (!live.exists()) co_return;
    }
    diagnosticsSubscribed_ = false;
    QObject::disconnect(relayEventsSubscription_);
    relayEventsSubscription_ = {};
    // After a time-out above the promise is still open, and superviseExit() would wait on it for
    // good.
    diagnosticsDone_.resolve();

    // FFmpeg reads from this feed, so it closes only after the process has ended.
    pcmFeed_->close();
    if (const std::shared_ptr<DvbRtmpSocketProxy> proxy = rtmpProxy_) {
        // The end of FFmpeg's stream reaches the repeater before its connection goes.
        if (!dvbMode_) {
            const SharedResult<> ended = proxy->ended();
            auto forwarded = withTimeout(ended, options_.exitGrace);
            co_await std::move(forwarded);
            if (!live.exists()) co_return;
        }
        proxy->close();
        if (rtmpProxy_ == proxy) rtmpProxy_.reset();
    }
    if (cameraStopping.isValid()) {
        co_await cameraStopping;
        if (!live.exists()) co_return;
    }
    process_.reset();
    card_.reset();
    cardEndpoint_.reset();
    // A card upload may still be running. It has to end, well or badly, before the publisher
    // reports itself idle.
    const SharedResult<> upload = cardUpload_;
    co_await settled(upload);
    if (!live.exists()) co_return;
    cardUpload_ = {};
    cardWrite_.reset();
    log_.recordStatus("encoder", Connection::idle, std::nullopt);
    setConnection(Connection::idle);
    tearingDown_ = false;
    draining_ = false;
}

QCoro::Task<> DesktopPublisher::dispose() {
    const auto live = lifetime_.watch();
    // The notice of closing follows a completed stop; if stop() throws, it is not sent.
    co_await stop();
    if (!live.exists()) co_return;
    closeNotice();
}

}  // namespace telvor
