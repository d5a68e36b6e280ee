// Push-to-talk and the key-up, the DVB transmission on the board, the last-transmission summary, the channel
// buttons and the overlay card.
//
// A board must never stay on the air because of the station: every path that ends a transmission (release,
// focus loss, lifecycle, disarm, a failed key-up step, shutdown, board change) either posts the stop or stops
// the heartbeats, so that the board's dead-man timer ends what the stop could not.
#include "station/station_controller.h"

#include "station/station_screen_model.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/morse.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "dvb/broadcast_message.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_receiver.h"
#include "dvb/dvb_tx_heartbeat.h"
#include "dvb/onair_dvb_receiver.h"
#include "media/broadcast_media.h"
#include "media/camera_feed.h"
#include "media/encoder_probes.h"
#include "media/ffmpeg_arguments.h"
#include "media/latency_stamp.h"
#include "media/overlay.h"
#include "media/publisher.h"
#include "media/publisher_diagnostics.h"
#include "player/media_player.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <variant>

namespace telvor {

namespace {

// A hold shorter than this latches the DVB transmission on until the next press.
constexpr Micros latchLimit = std::chrono::milliseconds(400);

const char* const onClick = "asset:///assets/ptt_on.wav";
const char* const offClick = "asset:///assets/ptt_off.wav";

// The board went off the air while the station transmitted, and its status names no reason the operator can act on.
const char* const boardLeftTheAir = "Transmit stopped: the board left the air";

// Over UDP a board unkeys when the stream pauses and keys again when it comes back: an off-air without a lasting
// reason ends the transmission once this many polls in a row saw it while the station sent.
constexpr int udpOffAirPolls = 3;

// Status polls in a row without an answer, during a transmission the board had taken on the air, after which the
// screen says that the board cannot be reached.
constexpr int unreachablePolls = 3;

// The screen's line while the station sends to a board that no longer answers.
const char* const boardLostOnAir =
    "The DVB board cannot be reached; it may stay on the air until its dead-man timer ends the transmission. "
    "Check the board and the network connection.";

// The key-up's one line for what went wrong while it prepared the transmission.
std::string keyUpFailureText(const std::exception_ptr& error, bool dvbMode) {
    try {
        std::rethrow_exception(error);
    } catch (const DvbApiException& e) {
        if (e.statusCode() == 401) {
            return "This DVB board requires authentication. Configure token-free LAN control on the board to use it "
                   "with this app.";
        }
        return "DVB board: " + e.message();
    } catch (const FormatError& e) {
        return e.message();
    } catch (const HttpError& e) {
        // A reply the board client could not accept is a protocol error; the transport failing is not.
        if (e.kind() == HttpFailure::status || e.kind() == HttpFailure::invalidReply) {
            return dvbMode ? "DVB board control request failed: " + e.message() : e.message();
        }
        // Only the board's requests go over HTTP during a DVB key-up: a time-out or a cut connection is the board
        // out of reach, not the media.
        if (dvbMode) return operator_text::boardUnreachable;
    } catch (...) {}
    return operator_text::broadcastMediaFailed;
}

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "unknown error";
}

// What a task failed with (a task's result cannot be an exception_ptr itself).
struct Outcome {
    std::exception_ptr failure;
};

// The outcome of `task`, which runs from the call on; no failure when it succeeded or there was no task.
QCoro::Task<Outcome> outcomeOf(std::optional<QCoro::Task<>> task) {
    Outcome outcome;
    if (!task) co_return outcome;
    try {
        co_await std::move(*task);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

bool boardIqRadio(const OnAirDvbReceiver* receiver) {
    return receiver && std::holds_alternative<PlutoIqRadio>(receiver->radio());
}

}  // namespace

// ---- predicates ---------------------------------------------------------------------------------------

bool StationController::onAir() const {
    return r_.ptt && (r_.ptt->state() == Connection::connecting || r_.ptt->state() == Connection::streaming);
}

bool StationController::controllerBusy() const {
    return r_.ptt && (r_.ptt->busy() || r_.ptt->starting() || r_.ptt->stopping());
}

bool StationController::transmissionInProgress() const {
    return onAir() || controllerBusy() || r_.preparingTx || r_.dvbTxActive || r_.pttPressed;
}

bool StationController::screenBusy() const {
    return onAir() || controllerBusy() || (r_.ptt && r_.ptt->teardownPending()) || r_.preparingTx || r_.identifying;
}

bool StationController::cameraOnAirCapable() const {
    return !legacyTimingRequested() && !r_.settings.videoDevice.empty();
}

bool StationController::pttButtonEnabled() const { return pttBlockedReason(r_, pttView(r_), false).isEmpty(); }

bool StationController::dvbPttControlEnabled() const { return pttBlockedReason(r_, pttView(r_), true).isEmpty(); }

EncoderProbes& StationController::probes() {
    return options_.encoderProbes ? *options_.encoderProbes : EncoderProbes::shared();
}

// ---- the controls ---------------------------------------------------------------------------------------

void StationController::pressDvbPtt() {
    // 1. A press while latched ends the transmission; its own release belongs to it and is ignored.
    if (r_.pttLatched) {
        r_.swallowPttUp = true;
        releaseDvbPtt();
        return;
    }
    // 2.
    closeTxSummary();
    // 3. A press left over from a key-up that never got going.
    if (r_.pttPressed && !onAir() && !r_.preparingTx) r_.pttPressed = false;
    // 4.
    if (r_.pttPressed || onAir() || r_.preparingTx || controllerBusy()) return;
    // 5.
    setState([&] {
        r_.pttPressed = true;
        r_.pttHold = now();
    });
    // 6.
    if (verboseDiagnostics()) {
        const DvbReceiver* receiver = r_.dvbReceiver.get();
        r_.timeline->begin("PTT pressed", now(), r_.settings.latencyTools, receiver && receiver->streamOpen(),
                           receiver ? receiver->status() : std::nullopt);
    }
    // 7.
    spawn(togglePtt(), "push-to-talk");
}

void StationController::dvbPttUp() {
    if (r_.swallowPttUp) {
        r_.swallowPttUp = false;
        return;
    }
    if (r_.pttPressed && r_.pttHold && now() - *r_.pttHold < latchLimit) {
        setState([&] { r_.pttLatched = true; });
        return;
    }
    releaseDvbPtt();
}

QCoro::Task<> StationController::togglePtt() {
    if (r_.shuttingDown) co_return;
    // The repeater's toggle ends a key-up on its way as it ends a transmission on the air: a repeater slow to
    // take the connection is never waited out.
    if (r_.preparingTx && !r_.settings.dvbtMode) {
        co_await cancelKeyUp();
        co_return;
    }
    const Connection state = ptt().state();
    if (state == Connection::idle || state == Connection::failed) {
        if (r_.preparingTx) co_return;
        co_await keyUp();
    } else {
        co_await stopPtt();
    }
}

bool StationController::keyUpAbandoned() const { return r_.settings.dvbtMode ? !r_.pttPressed : r_.keyUpCancelled; }

QCoro::Task<> StationController::cancelKeyUp() {
    if (!r_.preparingTx || r_.keyUpCancelled) co_return;
    setState([&] { r_.keyUpCancelled = true; });
    AppLog::log("ptt", "key-up cancelled while connecting");
    // The key-up stops at its next step; a start already committed (connecting, or waiting for the last
    // transmission's teardown) is ended here. One still to commit is ended by the key-up after it.
    if (onAir() || controllerBusy() || ptt().teardownPending()) co_await ptt().stop();
}

// ---- key-up -----------------------------------------------------------------------------------------------

QCoro::Task<> StationController::keyUp() {
    const LifetimeWatch live = lifetime_.watch();
    const bool dvb = r_.settings.dvbtMode;
    auto gone = [&] { return !live || r_.shuttingDown; };
    auto released = [&] { return gone() || (dvb && !r_.pttPressed); };

    // 1.
    closeTxSummary();
    // 2.
    const bool noCallsign = QString::fromStdString(r_.settings.callsign).trimmed().isEmpty();
    if (noCallsign || (dvb && !r_.dvbDevice) || (!dvb && r_.settings.streamKey.empty())) {
        // A tap that latched stays no longer: the next press after the settings starts afresh.
        transmissionEnded();
        co_await editSettings(true);
        co_return;
    }
    // Nothing to choose in Settings: said as such, not as a choice left undone.
    if (r_.settings.audioDevice.empty() && r_.noMicrophone) {
        transmissionEnded();
        setState([&] { r_.message = operator_text::noMicrophoneFound; });
        co_return;
    }
    // 3.-4. Hardware encoders this computer may lack.
    const DvbProfile profile = r_.settings.dvbtProfile;
    std::optional<std::string> unavailable;
    if (dvb && profile.encoder() == DvbEncoder::nvenc) {
        if (!co_await probes().nvencAvailable()) {
            unavailable =
                "NVIDIA NVENC is unavailable on this computer. Choose another DVB transmission profile in "
                "Settings.";
        }
    } else if (dvb && profile.encoder() == DvbEncoder::amf) {
        if (!co_await probes().amfAvailable()) {
            unavailable =
                "AMD AMF is unavailable on this computer. Choose another DVB transmission profile in "
                "Settings.";
        }
    } else if (!dvb && r_.settings.repeaterEncoder != DvbEncoder::software) {
        // The key-up is under way while the encoder is probed (its first probe runs FFmpeg): the toggle's next
        // press cancels it rather than starting a second one.
        setState([&] {
            r_.preparingTx = true;
            r_.keyUpCancelled = false;
        });
        const bool nvenc = r_.settings.repeaterEncoder == DvbEncoder::nvenc;
        bool available = false;
        if (nvenc) {
            available = co_await probes().nvencAvailable();
        } else {
            available = co_await probes().amfAvailable();
        }
        if (!live) co_return;
        const bool cancelled = r_.keyUpCancelled;
        setState([&] {
            r_.preparingTx = false;
            r_.keyUpCancelled = false;
        });
        if (cancelled) co_return;
        if (!available) {
            unavailable = std::string(nvenc ? "NVIDIA NVENC" : "AMD AMF") +
                          " is unavailable on this computer. Choose another transmit quality in Settings.";
        }
    }
    if (gone()) co_return;
    if (unavailable) {
        transmissionEnded();
        setState([&] { r_.message = unavailable; });
        co_return;
    }
    // 5.
    std::optional<QString> intelDevice;
    if (dvb && (profile.encoder() == DvbEncoder::vaapi || profile.encoder() == DvbEncoder::qsv)) {
        setState([&] { r_.preparingTx = true; });
        intelDevice = co_await probes().intelEncoderDevice(profile);
        if (!live) co_return;
        setState([&] { r_.preparingTx = false; });
        if (!intelDevice) {
            setState([&] {
                r_.pttPressed = false;
                r_.pttLatched = false;
                r_.message =
                    "Intel hardware encoding is unavailable for this DVB profile. Choose another "
                    "transmission profile in Settings.";
            });
            co_return;
        }
        if (released()) co_return;
    }
    if (released()) co_return;
    // 6.
    setState([&] {
        r_.preparingTx = true;
        r_.keyUpCancelled = false;
        r_.message.reset();
    });
    std::exception_ptr failure;
    try {
        co_await prepareAndStart(intelDevice);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && live) {
        // An operator who let go or cancelled meanwhile ended the transmission and is not told that it failed.
        const bool wasReleased = keyUpAbandoned();
        // The board first: whatever was armed goes off the air before the operator reads why.
        co_await stopDvbTransmission();
        if (live && !r_.shuttingDown && !wasReleased) {
            const std::string text = unreadablePairingRefusal(failure).value_or(keyUpFailureText(failure, dvb));
            AppLog::log("ptt", "key-up failed: " + text);
            setState([&] { r_.message = text; });
        }
        // The encoder starts beside the board's answer and may have taken the camera with it: the control
        // takes presses again once the preview is back.
        if (live && !r_.shuttingDown) transmissionEnded();
    } else if (live && !r_.shuttingDown && ptt().state() == Connection::failed) {
        transmissionEnded();
    }
    // 17.
    if (live) {
        setState([&] {
            r_.preparingTx = false;
            r_.keyUpCancelled = false;
        });
    }
}

// Steps 7 to 16 of the key-up, under its one error handler.
QCoro::Task<> StationController::prepareAndStart(std::optional<QString> intelDevice) {
    const LifetimeWatch live = lifetime_.watch();
    const bool dvb = r_.settings.dvbtMode;
    auto gone = [&] { return !live || r_.shuttingDown; };
    auto released = [&] { return gone() || keyUpAbandoned(); };
    const StationSettings& s = r_.settings;

    // 7.
    if (dvb && s.dvbtHevc) {
        const PublishRequest probe{
            .endpoint = publishEndpoint(),
            .broadcastMessage = std::nullopt,
            .muxrateBps = s.dvbtTx.muxrateBps(),
            .quality = Quality::low,
            .camera = false,
            .overlayPng = QByteArray(),
            .videoDevice = QStringLiteral("/dev/video0"),
            .audioDevice = QStringLiteral("default"),
            .cameraRelay = std::nullopt,
            .micGainDb = 0,
            .micMuted = false,
            .captureLabel = QString(),
            .spectrum = std::nullopt,
            .dvbProfile = s.dvbtProfile,
            .hevc = true,
            .intelDevice = intelDevice,
            .repeaterEncoder = DvbEncoder::software,
            .latencyTools = false,
            .repeaterLowLatency = false,
            .dvbLowLatency = s.dvbtLowLatency,
        };
        const bool hevc = co_await probes().desktopHevcAvailable(probe);
        if (!hevc) {
            throw FormatError(
                "This device cannot encode the selected H.265 profile. Choose a lower resolution or "
                "H.264.");
        }
        if (released()) co_return;
    }
    // 8.
    co_await publisher().beginDiagnostics(true);
    if (gone()) co_return;
    publisher().recordStatus("ui", Connection::connecting, std::nullopt);
    // 9.
    CameraFeed& feed = *r_.cameraFeed;
    if (r_.cameraOn && !feed.previewFrame()) {
        throw FormatError(operator_text::cameraUnavailable);
    }
    if (!r_.cameraOn && cameraOnAirCapable() && !(feed.blankLive() && feed.previewFrame())) {
        co_await feed.startBlank();
        if (gone()) co_return;
        AppLog::log("camera", feed.blankLive() ? "off: blank stand-in on the relay"
                                               : "off: blank stand-in failed; camera cannot be enabled on air");
    }
    // 10.
    const bool camera = r_.cameraOn || (cameraOnAirCapable() && feed.blankLive() && feed.relayUri().has_value());
    // 11.
    const bool slidesLoaded = !media().slides().empty();
    const QByteArray card = co_await overlay();
    if (released()) co_return;
    // 12. Over RTMP the board is asked first: FFmpeg connects to the board's ingest within a few hundred
    // milliseconds of its start, and what the ingest does with a publisher before the board has accepted the
    // transmission is the board's own affair.
    const bool udpBoard = dvb && s.dvbtUdp;
    if (dvb && !udpBoard) {
        co_await startDvbTransmission();
        if (!live) co_return;
        if (released()) {
            // A release whose stop is still to come: stop now what is armed.
            co_await stopDvbTransmission();
            co_return;
        }
    }
    // 14.
    media().setNativeSlidesShown(slidesLoaded);
    // 15.
    const PublishRequest request{
        .endpoint = publishEndpoint(),
        .broadcastMessage = r_.broadcastMessage,
        .muxrateBps = s.dvbtTx.muxrateBps(),
        .quality = dvb ? Quality(Quality::low) : s.quality,
        .camera = camera,
        .overlayPng = card,
        .videoDevice = QString::fromStdString(s.videoDevice),
        .audioDevice = QString::fromStdString(s.audioDevice),
        .cameraRelay = feed.relayUri(),
        .micGainDb = s.gainFor(s.audioDevice),
        .micMuted = r_.micMuted,
        .captureLabel = feed.mode() ? feed.mode()->label() : QStringLiteral("driver default"),
        .spectrum = s.spectrum.copy(),
        .dvbProfile = dvb ? std::optional<DvbProfile>(s.dvbtProfile) : std::nullopt,
        .hevc = s.dvbtHevc,
        .intelDevice = intelDevice,
        .repeaterEncoder = s.repeaterEncoder,
        .latencyTools = s.latencyTools,
        .repeaterLowLatency = s.repeaterLowLatencyTransmit,
        .dvbLowLatency = s.dvbtLowLatency,
    };
    setState([&] { r_.cameraRelayInUse = usesCameraRelay(request); });
    // 12. over UDP, 13 and 16 side by side: FFmpeg takes most of a second to its first packet, the board's answer
    // and the click take less. Until the board has accepted the transmission the relay drops what FFmpeg sends,
    // so a board that refuses (it may be busy with another source) gets nothing. A release meanwhile stops the
    // controller and the board itself (releaseDvbPtt sees the controller connecting).
    if (udpBoard) publisher().holdBoardOutput();
    auto armBeside = [](StationController* self) -> QCoro::Task<> {
        const LifetimeWatch alive = self->lifetime_.watch();
        co_await self->startDvbTransmission();
        if (!alive || self->r_.shuttingDown || !self->r_.dvbTxActive || !self->r_.pttPressed) co_return;
        self->publisher().openBoardOutput();
    };
    QCoro::Task<Outcome> arming = outcomeOf(udpBoard ? std::optional<QCoro::Task<>>(armBeside(this)) : std::nullopt);
    QCoro::Task<Outcome> clicking = outcomeOf(click(true));
    QCoro::Task<Outcome> starting = outcomeOf(ptt().start(request));
    std::exception_ptr failure = (co_await std::move(arming)).failure;
    if (!live) co_return;
    // A refused board ends the encoder's start at once, not after it.
    if (failure) co_await ptt().stop();
    if (!live) co_return;
    if (std::exception_ptr clicked = (co_await std::move(clicking)).failure; clicked && !failure) {
        failure = clicked;
        co_await ptt().stop();
    }
    if (!live) co_return;
    if (std::exception_ptr started = (co_await std::move(starting)).failure; started && !failure) failure = started;
    if (!live) co_return;
    if (failure) std::rethrow_exception(failure);
    if (released()) {
        // A cancel that came while the controller prepared its log found nothing to stop yet.
        if (!gone() && !dvb && onAir()) co_await ptt().stop();
        if (!live) co_return;
        co_await stopDvbTransmission();
        co_return;
    }
    if (ptt().state() == Connection::failed) co_await stopDvbTransmission();
}

QUrl StationController::publishEndpoint() const {
    if (!r_.settings.dvbtMode) return rtmpEndpoint(repeaterRtmpServer(), r_.settings.streamKey);
    if (!r_.dvbDevice || !r_.dvbDevice->txPresent()) throw FormatError("DVB board transmitter is unavailable.");
    return r_.settings.dvbtUdp ? r_.dvbDevice->udpEndpoint() : r_.dvbDevice->rtmpEndpoint();
}

// The repeater's stop (the DVB control never stops through here while on the air).
QCoro::Task<> StationController::stopPtt() {
    const LifetimeWatch live = lifetime_.watch();
    const bool dvb = r_.settings.dvbtMode;
    // 1. The identification goes into a stream that is really on the air, never into one still connecting.
    if (ptt().state() == Connection::streaming && !dvb && r_.settings.cwEnabled && !r_.settings.callsign.empty()) {
        co_await identify();
        if (!live) co_return;
    }
    // 2. An encoder that failed during the identification has ended the transmission, and its message stands.
    if (r_.shuttingDown || !onAir()) co_return;
    co_await ptt().stop();
    if (!live) co_return;
    co_await stopDvbAfterPttRelease();
    if (!live) co_return;
    if (dvb) {
        co_await ptt().waitForTeardown();
        if (!live) co_return;
        if (r_.cameraOn && !r_.shuttingDown) {
            co_await r_.cameraFeed->start(QString::fromStdString(r_.settings.videoDevice), std::nullopt,
                                          r_.frontCamera);
            if (!live) co_return;
        }
    }
    co_await click(false);
}

QCoro::Task<> StationController::identify() {
    const LifetimeWatch live = lifetime_.watch();
    const std::string callsign = r_.settings.callsign;
    const int wpm = r_.settings.wpm;
    setState([&] { r_.identifying = true; });
    QElapsedTimer keyed;
    keyed.start();
    QTimer progress;
    progress.setInterval(std::chrono::milliseconds(40));
    try {
        const std::vector<Micros> offsets = morseCharacterOffsets(callsign, wpm);
        QObject::connect(&progress, &QTimer::timeout, this, [this, &keyed, offsets, callsign] {
            if (r_.shuttingDown || !r_.ptt || r_.ptt->state() != Connection::streaming) return;
            const Micros elapsed = std::chrono::milliseconds(keyed.elapsed());
            const auto reached = std::count_if(offsets.begin(), offsets.end(), [&](Micros o) { return o <= elapsed; });
            const std::string sent = callsign.substr(0, std::size_t(reached));
            if (sent == r_.cwSent) return;
            setState([&] { r_.cwSent = sent; });
            refreshOverlayLater();
        });
        progress.start();
        co_await publisher().sendIdentification(morsePcm(callsign, wpm));
    } catch (...) {
        // An encoder that failed meanwhile ends the identification with it; its own message says why.
        if (live && !r_.shuttingDown && r_.ptt && r_.ptt->state() == Connection::streaming) {
            setState([&] { r_.message = operator_text::cwIdentificationFailed; });
        }
    }
    progress.stop();
    if (!live) co_return;
    setState([&] {
        r_.cwSent.clear();
        r_.identifying = false;
    });
}

QCoro::Task<> StationController::click(bool on) {
    const LifetimeWatch live = lifetime_.watch();
    co_await r_.clickPlayer->open(QUrl(QString::fromLatin1(on ? onClick : offClick)));
    if (!live) co_return;
    co_await sleepFor(std::chrono::milliseconds(150));
}

// The listener of the push-to-talk controller, the camera feed and the broadcast media.
void StationController::refresh() {
    if (!mounted()) return;
    const bool air = onAir();
    // 1. The on-air edges.
    if (air != r_.wasTransmitting) {
        r_.wasTransmitting = air;
        if (r_.dvbReceiver) r_.dvbReceiver->transmissionChanged(now());
        AppLog::log("ptt", air ? "transmission active" : "transmission ended");
        if (air) {
            r_.timeline->mark("encoder streaming", now());
        } else {
            r_.cameraRelayInUse = false;
            releaseBlankCamera();
            trimMemoryLater();
            // The encoder failed on the air (FFmpeg died, its relay or proxy failed, it stalled): nothing
            // released the control, and the publisher's teardown stopped the DVB camera.
            if (r_.ptt && r_.ptt->state() == Connection::failed && !r_.shuttingDown) transmissionEnded();
        }
    }
    // 2.
    if (r_.ptt && r_.ptt->state() == Connection::failed && r_.dvbTxActive) {
        spawn(stopDvbTransmission(), "stop after failure");
    }
    // 3.
    if (r_.media) {
        if (!air) {
            if (r_.overlayUpdates) r_.overlayUpdates->invalidate();
            r_.media->endTransmission();
        } else if (r_.ptt && r_.ptt->state() == Connection::streaming) {
            spawn(r_.media->syncNativeLayout(), "slide layout");
        }
        // 4.
        if (r_.media->videoPath() && !r_.media->videoPlaying()) spawn(r_.media->playIfReady(), "video insert");
    }
    restorePreviewWhenIdle();
    // 5.
    syncWindowPreview();
    setState();
}

// ---- the DVB transmission ------------------------------------------------------------------------------

QCoro::Task<> StationController::startDvbTransmission() {
    const LifetimeWatch live = lifetime_.watch();
    // 1.
    if (!r_.dvbDevice || !r_.dvbDevice->txPresent()) throw FormatError("DVB board transmitter is unavailable.");
    const DvbDevice board = *r_.dvbDevice;
    // 2.
    setState([&] { r_.dvbTxActive = true; });
    if (r_.dvbReceiver) r_.dvbReceiver->transmissionChanged(now());
    // 3. The board cannot transmit and feed its IQ stream at once.
    if (boardIqRadio(r_.iqReceiver.get())) {
        co_await r_.iqReceiver->suspend();
        if (!live) co_return;
    }
    // 4. Only a refusal says that the board did not key up: a request that timed out, was cut off or got an
    // answer the client could not read may have reached it as well as one it accepted. From here the board may be
    // keyed: the next stop goes to it, whichever board is configured by then.
    const StationSettings& s = r_.settings;
    r_.keyedBoard = board;
    r_.startOutcomeUnknown = false;
    std::exception_ptr failure;
    bool refused = false;
    try {
        co_await r_.dvbClient->startTx(board, s.callsign, s.dvbtTx, s.dvbtUdp, s.dvbtAttenuationDb, s.dvbtIqGainDb);
    } catch (const DvbApiException&) {
        refused = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // A stop posted while the request ran may have come before the start: the next stop goes to this board too.
    if (live.exists() && !refused) r_.keyedBoard = board;
    // Not an answer at all: the board may key after the stop that follows, which then leaves it watched.
    if (live.exists() && failure && !refused) r_.startOutcomeUnknown = true;
    if (!live) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    // 5.
    if (!failure) {
        r_.timeline->mark("board transmitter armed", now());
        setState([&] {
            r_.boardOnAir = false;
            r_.boardOffAirPolls = 0;
            r_.txStatusMisses = 0;
            r_.boardUnreachable = false;
            r_.txStopCheck.reset();
        });
    }
    // Ended while the request ran (a release, the encoder's failure, the shutdown): that stop may have reached
    // the board before the start did, so the board gets one after the start's outcome too.
    if (!refused && !r_.dvbTxActive) co_await stopDvbTransmission(true);
    if (failure) std::rethrow_exception(failure);
    // 6.
    if (!live || r_.shuttingDown || !r_.dvbTxActive) co_return;
    // 7.
    QPointer<StationController> self(this);
    DvbClient* client = r_.dvbClient.get();
    const ClockPtr clock = options_.clock;
    const auto period = options_.heartbeatPeriod;
    const auto step = options_.deadmanWarningStep;
    r_.txHeartbeats.start(board.uuid(), [self, client, board, clock, period, step] {
        auto warning = std::make_unique<DvbDeadmanWarning>(
            clock,
            [self] {
                if (self) self->warnDeadman();
            },
            step);
        // Not a coroutine: the board goes into the request's own frame, and nothing of this closure is read after
        // the wait. A refusal reaches the station through the heartbeat, which has stopped itself by then.
        auto send = [client, board] { return client->txHeartbeat(board); };
        return std::make_unique<DvbTxHeartbeat>(
            std::move(send),
            [self] {
                if (self) self->txHeartbeatUnauthorized();
            },
            [](const std::exception& error, int consecutive) {
                if (consecutive == 1) AppLog::log("dvb", std::string("tx heartbeat failed: ") + error.what());
            },
            std::move(warning), period);
    });
    // 8.
    AppLog::log("dvb", "tx heartbeat started");
}

void StationController::releaseDvbPtt() {
    r_.pttLatched = false;
    if (!r_.pttPressed && !onAir()) {
        setState();
        return;
    }
    setState([&] { r_.pttPressed = false; });
    r_.timeline->cancel();
    QPointer<StationController> self(this);
    spawn(
        [](QPointer<StationController> station) -> QCoro::Task<> {
            if (!station) co_return;
            co_await station->ptt().stop();
            if (!station) co_return;
            co_await station->stopDvbAfterPttRelease();
            if (!station) co_return;
            co_await station->ptt().waitForTeardown();
            if (!station) co_return;
            co_await station->restoreDvbPreview();
        }(self),
        "push-to-talk release");
}

QCoro::Task<> StationController::stopDvbAfterPttRelease() {
    const LifetimeWatch live = lifetime_.watch();
    const bool wasActive = r_.dvbTxActive;
    co_await stopDvbTransmission();
    if (!live || !wasActive) co_return;
    co_await showTxSummary();
}

void StationController::stopTxHeartbeats() {
    if (!r_.txHeartbeats.any()) return;
    r_.txHeartbeats.stopAll();
    AppLog::log("dvb", "tx heartbeat stopped");
}

QCoro::Task<> StationController::stopDvbTransmission(bool force) {
    const LifetimeWatch live = lifetime_.watch();
    // 1.
    stopTxHeartbeats();
    // 2.
    if (!force && !r_.dvbTxActive) co_return;
    const bool wasOnAir = r_.boardOnAir;
    const bool keyUnknown = std::exchange(r_.startOutcomeUnknown, false);
    if (mounted()) {
        setState([&] {
            r_.dvbTxActive = false;
            r_.boardOnAir = false;
            r_.boardOffAirPolls = 0;
            r_.txStatusMisses = 0;
            r_.boardUnreachable = false;
            r_.txSafety.reset();
            if (r_.message == boardLostOnAir) r_.message.reset();
        });
    }
    if (r_.dvbReceiver) r_.dvbReceiver->transmissionChanged(now());
    // 3. The board that was keyed, even when the configured one was replaced since.
    const std::optional<DvbDevice> target = r_.keyedBoard ? r_.keyedBoard : r_.dvbDevice;
    r_.keyedBoard.reset();
    if (!target) co_return;
    const DvbDevice board = *target;
    // A board seen on the air is confirmed off it; one whose start had no answer is watched in case it keys.
    const bool check = wasOnAir || keyUnknown;
    if (check) r_.txStopCheck = TxStopCheck{board, false, now() + options_.stopCheckLimit, keyUnknown};
    try {
        co_await r_.dvbClient->stopTx(board);
        if (!live.exists()) co_return;
        if (r_.iqReceiver) r_.iqReceiver->resume();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!live.exists()) co_return;
        if (check) r_.txStopCheck = TxStopCheck{board, true, now() + options_.failedStopCheckLimit, keyUnknown};
        if (live && !r_.shuttingDown) {
            setState([&] { r_.message = operator_text::dvbStopFailedPrefix + errorText(failure); });
        }
    }
}

QCoro::Task<> StationController::pollTxStatus() {
    const LifetimeWatch live = lifetime_.watch();
    // 1.
    const std::optional<DvbDevice> board = r_.dvbDevice;
    const QPointer<DvbTxHeartbeat> beat = board ? r_.txHeartbeats.current(board->uuid()) : nullptr;
    if (r_.txStopCheck && now() >= r_.txStopCheck->deadline) r_.txStopCheck.reset();
    // 2.
    const std::optional<TxStopCheck> check =
        board && r_.txStopCheck && r_.txStopCheck->board.uuid() == board->uuid() ? r_.txStopCheck : std::nullopt;
    const bool wanted = board && (onAir() || beat || check);
    // 3.
    if (!wanted) {
        if ((r_.latencySummary || r_.txSafety) && mounted() && !r_.shuttingDown) {
            setState([&] {
                r_.latencySummary.reset();
                r_.txSafety.reset();
            });
        }
        co_return;
    }
    // 4.
    if (r_.txStatusPolling) co_return;
    // 5.
    r_.txStatusPolling = true;
    const Micros sentAt = r_.clock->now();
    std::optional<DvbTxStatus> status;
    try {
        status = co_await r_.dvbClient->txStatus(*board);
    } catch (...) {}
    if (!live.exists()) co_return;
    r_.txStatusPolling = false;
    // 6.
    if (!live || r_.shuttingDown || !r_.dvbDevice || r_.dvbDevice->uuid() != board->uuid()) co_return;
    // 7.
    const bool counts = beat && r_.txHeartbeats.current(board->uuid()) == beat.data();
    if (!status) {
        // The board the transmission had on the air answers no more (its power, its network): the station still
        // sends, and the screen says so rather than an ON AIR the board no longer backs.
        const bool lost = counts && r_.boardOnAir && onAir() && ++r_.txStatusMisses >= unreachablePolls;
        if (lost && !r_.boardUnreachable) {
            AppLog::log("dvb",
                        "board unreachable on the air: no status for " + std::to_string(r_.txStatusMisses) + " polls");
            setState([&] {
                r_.latencySummary.reset();
                r_.boardUnreachable = true;
                if (!r_.message || receiveNotice(*r_.message)) r_.message = boardLostOnAir;
            });
        } else if (r_.latencySummary) {
            setState([&] { r_.latencySummary.reset(); });
        }
        co_return;
    }
    if (r_.txStatusMisses || r_.boardUnreachable) {
        if (r_.boardUnreachable) AppLog::log("dvb", "board answers again");
        setState([&] {
            r_.txStatusMisses = 0;
            r_.boardUnreachable = false;
            if (r_.message == boardLostOnAir) r_.message.reset();
        });
    }
    // A reply that does not say "on_air" as true or false (none, null, a number, a text) is no word about the
    // air: it ends, confirms and disarms nothing.
    if (!status->onAirWord) {
        // Counted, and logged at the 1st, 10th, 100th... of the station's run: a board that says so now and then
        // between good answers fills no log.
        const std::int64_t silent = ++r_.txStatusSilent;
        std::int64_t decade = 1;
        while (decade * 10 <= silent) decade *= 10;
        if (silent == decade) {
            AppLog::log("dvb", "board status without an on_air flag; ignored (" + std::to_string(silent) + " so far)");
        }
        co_return;
    }
    // 8.
    if (check && r_.txStopCheck && r_.txStopCheck->board.uuid() == check->board.uuid() &&
        r_.txStopCheck->deadline == check->deadline && r_.txStopCheck->stopFailed == check->stopFailed &&
        r_.txStopCheck->keyUnknown == check->keyUnknown) {
        confirmTxStopped(*check, *status);
        co_return;
    }
    // 9.
    std::optional<std::string> leftMessage;
    bool left = false;
    bool disarmed = false;
    if (counts) {
        beat->warning().observe(status->onAir ? status->safety : std::nullopt, sentAt);
        const bool wasOnAir = r_.boardOnAir;
        bool onAirNow = status->onAir;
        if (wasOnAir && !status->onAir) {
            // Over UDP the board unkeys by itself when the stream pauses: an off-air without a lasting reason
            // ends the transmission only when it lasts while the station sends.
            const bool lasting = dvbTxLeftForGood(*status) || !r_.settings.dvbtUdp;
            if (!lasting) {
                if (ptt().state() == Connection::streaming && ++r_.boardOffAirPolls == 1) {
                    AppLog::log("dvb", "board off the air without a reason; waiting for the stream to key it again");
                }
                if (r_.boardOffAirPolls < udpOffAirPolls) onAirNow = true;
            }
            if (!onAirNow) {
                left = true;
                // A stop from elsewhere or a restart gives no reason of its own; the operator still learns why the
                // transmission ends.
                leftMessage = dvbTxStopMessage(*status).value_or(boardLeftTheAir);
                AppLog::log("dvb",
                            "board left the air: reason=" + status->unkeyReason + " tripped=" +
                                (status->safety ? std::to_string(status->safety->tripped) : std::string("null")));
            }
        } else {
            r_.boardOffAirPolls = 0;
        }
        r_.boardOnAir = onAirNow;
        if (!wasOnAir && status->onAir) r_.timeline->mark("board on air", now());
        disarmed = status->armed == false && status->onAirWord == false;
    }
    // 10.
    const bool air = onAir();
    setState([&] {
        r_.latencySummary = air ? status->latencySummary() : std::nullopt;
        r_.txSafety = counts && status->onAir ? status->safety : std::nullopt;
        if (leftMessage) r_.message = leftMessage;
    });
    // 11. A board that left the air ends the transmission as a disarmed one does: the encoder would otherwise go
    // on sending to a transmitter that is off, under an ON AIR the board no longer backs.
    if (disarmed || left) {
        if (disarmed) AppLog::log("dvb", "board transmitter disarmed; releasing transmit");
        stopTxHeartbeats();
        if (r_.pttPressed || onAir()) {
            releaseDvbPtt();
        } else {
            co_await stopDvbTransmission(true);
        }
    }
}

void StationController::confirmTxStopped(const TxStopCheck& check, const DvbTxStatus& status) {
    if (!status.onAir) {
        if (check.keyUnknown) {
            // The start that had no answer may still key the board: it stays watched until the deadline.
            if (check.stopFailed) {
                AppLog::log("dvb", "board off the air after a failed stop; watched until the check's deadline");
                setState([&] { r_.txStopCheck->stopFailed = false; });
                dropStopFailure();
            }
            return;
        }
        setState([&] { r_.txStopCheck.reset(); });
        if (const std::optional<std::string> text = dvbTxStopMessage(status)) {
            AppLog::log("dvb", "board had already left the air: " + status.unkeyReason);
            setState([&] { r_.message = text; });
        } else if (check.stopFailed) {
            // Whatever ended it, the board is off the air: the stop that failed no longer matters.
            AppLog::log("dvb", "board left the air after a failed stop");
            dropStopFailure();
        }
        return;
    }
    if (!check.stopFailed && !check.keyUnknown) return;  // the check runs out at its deadline
    // The stop did not get through, or the board keyed after it for a start that had no answer: send it again,
    // and give a stop that now succeeds the ordinary 30 s.
    if (check.keyUnknown && !check.stopFailed) AppLog::log("dvb", "board came on the air after its stop; stopping it");
    QPointer<StationController> self(this);
    spawn(
        [](QPointer<StationController> station, TxStopCheck sent) -> QCoro::Task<> {
            if (!station) co_return;
            try {
                co_await station->r_.dvbClient->stopTx(sent.board);
            } catch (...) {
                co_return;
            }
            if (!station) co_return;
            const std::optional<TxStopCheck>& now = station->r_.txStopCheck;
            if (now && now->board.uuid() == sent.board.uuid() && now->deadline == sent.deadline &&
                now->stopFailed == sent.stopFailed && now->keyUnknown == sent.keyUnknown) {
                station->r_.txStopCheck =
                    TxStopCheck{sent.board, false, station->now() + station->options_.stopCheckLimit};
                AppLog::log("dvb", "board accepted the stop sent again; transmitter stopped");
                station->dropStopFailure();
            }
        }(self, check),
        "stop re-send");
}

void StationController::dropStopFailure() {
    if (!r_.message || !r_.message->starts_with(operator_text::dvbStopFailedPrefix)) return;
    if (!mounted() || r_.shuttingDown) return;
    setState([&] { r_.message.reset(); });
}

QCoro::Task<> StationController::restoreDvbPreview() {
    const LifetimeWatch live = lifetime_.watch();
    // One restart at a time: the one already waiting does what this one would.
    if (r_.restoringPreview) co_return;
    r_.restoringPreview = true;
    co_await ptt().waitForTeardown();
    if (!live.exists()) co_return;
    r_.restoringPreview = false;
    if (!live || r_.shuttingDown) co_return;
    if (!r_.cameraOn || r_.lifecycleState != AppLifecycle::resumed || r_.cameraFeed->previewFrame()) co_return;
    r_.restoringPreview = true;
    std::exception_ptr failure;
    // A camera that does not open says so in the feed's own error text; only a start that raises is reported here.
    try {
        co_await r_.cameraFeed->start(QString::fromStdString(r_.settings.videoDevice), std::nullopt, r_.frontCamera);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live.exists()) co_return;
    r_.restoringPreview = false;
    if (failure && live && !r_.shuttingDown) {
        setState([&] { r_.message = "Could not restore camera preview after DVB transmission."; });
    }
}

void StationController::transmissionEnded() {
    if (r_.pttPressed || r_.pttLatched) {
        setState([&] {
            r_.pttPressed = false;
            r_.pttLatched = false;
        });
    }
    if (!r_.settings.dvbtMode || r_.shuttingDown) return;
    r_.previewRestoreDue = true;
    restorePreviewWhenIdle();
}

// A failed transmission's stop stops the DVB camera as its first step: a restart before that stop is done would be
// undone by it.
void StationController::restorePreviewWhenIdle() {
    if (!r_.previewRestoreDue || !r_.ptt || controllerBusy() || r_.ptt->teardownPending()) return;
    r_.previewRestoreDue = false;
    spawn(restoreDvbPreview(), "restore preview");
}

void StationController::txHeartbeatUnauthorized() {
    AppLog::log("dvb", "tx heartbeat rejected (401); pairing lost");
    boardAuthLost();
    if (r_.shuttingDown || !mounted()) return;
    setState([&] {
        r_.boardNotPaired = true;
        r_.message =
            "The DVB board no longer accepts this app's pairing, so it will stop transmitting. Pair the "
            "board again in Settings.";
    });
}

void StationController::warnDeadman() {
    if (r_.warningPlaying || r_.shuttingDown || !r_.pttPressed || !onAir()) return;
    r_.warningPlaying = true;
    QPointer<StationController> self(this);
    spawn(
        [](QPointer<StationController> station) -> QCoro::Task<> {
            try {
                co_await station->r_.clickPlayer->open(QUrl(QString::fromLatin1(offClick)));
            } catch (const std::exception& e) {
                AppLog::log("audio", std::string("deadman warning unavailable: ") + e.what());
            }
            if (station) station->r_.warningPlaying = false;
        }(self),
        "dead-man warning");
}

// ---- last-transmission summary --------------------------------------------------------------------------

QCoro::Task<> StationController::showTxSummary() {
    if (!r_.settings.dvbtMode || !r_.settings.dvbtShowTxSummary || !r_.dvbDevice) co_return;
    const LifetimeWatch live = lifetime_.watch();
    const int generation = ++r_.txSummaryGeneration;
    QPointer<StationController> self(this);
    auto stale = [self, generation] {
        return !self || !self->mounted() || self->r_.shuttingDown || self->r_.txSummaryGeneration != generation;
    };
    const std::optional<DvbTxSession> session = co_await r_.dvbClient->lastSession(*r_.dvbDevice, stale);
    if (!session || stale()) co_return;
    // An answer about a transmission that ended long ago is not this one's.
    if (session->endedAgoS > 10) co_return;
    setState([&] { r_.txSummary = session; });
}

void StationController::closeTxSummary() {
    ++r_.txSummaryGeneration;
    if (r_.txSummary) setState([&] { r_.txSummary.reset(); });
}

void StationController::dismissTxSummary(const DvbTxSession& shown) {
    if (!mounted() || !r_.txSummary || !(*r_.txSummary == shown)) return;
    setState([&] { r_.txSummary.reset(); });
}

// ---- channel buttons ------------------------------------------------------------------------------------

bool StationController::dvbChannelsEnabled(bool busy) const {
    return !busy && r_.loaded && r_.dvbDevice && r_.dvbDevice->txPresent();
}

void StationController::selectDvbChannel(double frequencyMhz) {
    setState([&] { r_.settings.dvbtTx = r_.settings.dvbtTx.copyWith({.frequencyMhz = frequencyMhz}); });
    QPointer<StationController> self(this);
    spawn(
        [](QPointer<StationController> station) -> QCoro::Task<> {
            if (!station) co_return;
            try {
                co_await station->r_.settings.saveDvbTx();
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                if (station && station->mounted()) {
                    station->setState([&] { station->r_.message = "Could not save channel: " + errorText(failure); });
                }
            }
        }(self),
        "save channel");
}

// ---- overlay card and text on video --------------------------------------------------------------------

std::string StationController::videoLatencyText() const {
    if (!r_.settings.latencyTools || !r_.lastLatencyMs) return {};
    return latencyVideoLabel(*r_.lastLatencyMs);
}

QCoro::Task<QByteArray> StationController::overlay() {
    r_.overlayLatencyText = videoLatencyText();
    std::optional<QByteArray> background;
    bool insertPlays = false;
    if (r_.media) {
        insertPlays = r_.media->videoPlaying();
        const std::vector<QByteArray>& slides = r_.media->slides();
        if (!slides.empty() && !insertPlays) {
            background = slides[std::size_t(std::clamp<int>(r_.media->currentSlide(), 0, int(slides.size()) - 1))];
        }
    }
    OverlayOptions options;
    options.camera = r_.cameraOn;
    options.cameraPip = insertPlays;
    options.cwText = r_.cwSent;
    options.hidePip = !r_.cameraOn;
    options.latency = r_.overlayLatencyText;
    options.message = r_.shownVideoText;
    options.style = r_.settings.callsignStyle;
    co_return co_await broadcastOverlay(r_.settings.callsign, std::move(background), std::move(options));
}

OverlayUpdates& StationController::overlayUpdates() {
    if (!r_.overlayUpdates) {
        QPointer<StationController> self(this);
        r_.overlayUpdates = std::make_unique<OverlayUpdates>(
            [self]() -> QCoro::Task<QByteArray> {
                if (!self) throw ClosedError("The station is gone.");
                co_return co_await self->overlay();
            },
            [self](QByteArray card) -> QCoro::Task<> {
                if (!self) co_return;
                co_await self->publisher().updateOverlay(std::move(card));
            },
            [self] { return self && !self->r_.shuttingDown && self->onAir(); },
            [self]() -> QCoro::Task<> {
                if (!self) co_return;
                AppLog::log("ptt", std::string("transmission stopped: ") + operator_text::broadcastOverlayFailed);
                if (self->r_.settings.dvbtMode) {
                    // The board goes off the air with the encoder, and the control and the preview come back.
                    self->releaseDvbPtt();
                } else {
                    co_await self->ptt().stop();
                }
                if (self && self->mounted()) {
                    self->setState([&] { self->r_.message = operator_text::broadcastOverlayFailed; });
                }
            });
    }
    return *r_.overlayUpdates;
}

SharedResult<> StationController::updateOverlay() { return overlayUpdates().update(); }

void StationController::refreshOverlayLater() {
    // A card that cannot be made stops the transmission through the updates' own failure path; nothing to add.
    spawn(
        [](SharedResult<> update) -> QCoro::Task<> {
            try {
                co_await update;
            } catch (...) {}
        }(updateOverlay()),
        "overlay refresh");
}

QCoro::Task<> StationController::setVideoText(std::string text, std::optional<QByteArray> picture) {
    // 1.
    if (r_.videoTextTimer) {
        r_.videoTextTimer->stop();
        r_.videoTextTimer->deleteLater();
        r_.videoTextTimer = nullptr;
    }
    const std::string trimmed = QString::fromStdString(text).trimmed().toStdString();
    // 2. A text too long for a data message still goes on the video.
    std::optional<BroadcastMessage> message;
    if ((!trimmed.empty() || picture) && trimmed.size() <= 512) message.emplace(trimmed, picture);
    // 3.
    r_.broadcastMessage = message;
    publisher().updateBroadcastMessage(message);
    // 4.
    if (!trimmed.empty() || picture) {
        const Micros dataTime = message ? std::max<Micros>(options_.videoTextDuration, 2 * broadcastPassTime(*message))
                                        : Micros(options_.videoTextDuration);
        QPointer<StationController> self(this);
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        r_.videoTextTimer = timer;
        connect(timer, &QTimer::timeout, this, [this, timer, dataTime, message] {
            timer->deleteLater();
            if (r_.videoTextTimer == timer) r_.videoTextTimer = nullptr;
            if (r_.shuttingDown) return;
            if (mounted()) setState([&] { r_.shownVideoText.clear(); });
            refreshOverlayLater();
            if (!message) return;
            const Micros rest = dataTime - Micros(options_.videoTextDuration);
            if (rest <= Micros(0)) {
                endBroadcastMessage(*message);
                return;
            }
            auto* dataTimer = new QTimer(this);
            dataTimer->setSingleShot(true);
            r_.videoTextTimer = dataTimer;
            connect(dataTimer, &QTimer::timeout, this, [this, dataTimer, message] {
                dataTimer->deleteLater();
                if (r_.videoTextTimer == dataTimer) r_.videoTextTimer = nullptr;
                endBroadcastMessage(*message);
            });
            dataTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(rest));
        });
        timer->start(options_.videoTextDuration);
    }
    // 5.
    setState([&] { r_.shownVideoText = trimmed; });
    const SharedResult<> update = updateOverlay();
    co_await update;
}

void StationController::endBroadcastMessage(const BroadcastMessage& message) {
    if (r_.shuttingDown || !r_.broadcastMessage || !(*r_.broadcastMessage == message)) return;
    if (mounted()) setState([&] { r_.broadcastMessage.reset(); });
    publisher().updateBroadcastMessage(std::nullopt);
}

}  // namespace telvor
