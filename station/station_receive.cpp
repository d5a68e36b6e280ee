// Reception: the chained opens, the board, IQ and repeater streams, the receive poll and the player's events.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/http_client.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "dvb/broadcast_data_decoder.h"
#include "dvb/broadcast_data_receiver.h"
#include "dvb/dvb_receiver.h"
#include "dvb/dvbt_number_text.h"
#include "dvb/iq_radio.h"
#include "dvb/onair_dvb_receiver.h"
#include "dvb/receive_buffer.h"
#include "media/publisher.h"
#include "media/publisher_diagnostics.h"
#include "player/media_player.h"

#include <utility>
#include <variant>

namespace telvor {

namespace {

// The returned text also serves as an identity: receiveNotice, openReceiveOnce,
// checkRepeaterStream and onPlayerPosition compare r_.message with it to find and clear a shown
// failure. A message built with other wording would no longer be recognised and would stay on the
// screen.
std::string playbackFailureText(bool dvb) {
    return dvb ? "DVB board playback failed. Check the board and network." : operator_text::hlsPlaybackFailed;
}

const char* const boardReceiverUnavailable = "DVB board receiver is unavailable. Check board settings.";
// Matched with starts_with, since a frequency and perhaps a detail follow it. Keep every tuning
// failure text beginning this way, or a later successful tuning will not clear it.
const std::string tuneFailedPrefix = "Could not tune the board receiver to ";

// The player errors that reach the log: the first 20, then every 100th.
bool loggedPlayerError(int count) { return count <= 20 || count % 100 == 0; }

std::string mhz(double value) { return shortestDecimal(value, true); }

// The operator's part of a board or settings failure; empty for any other error.
std::optional<std::string> boardMessage(const std::exception_ptr& error) {
    // Rethrowing lets the catch clauses sort the error by type. The pointer must not be null, for
    // which std::rethrow_exception is undefined; both callers pass std::current_exception() taken
    // inside a catch block.
    try {
        std::rethrow_exception(error);
    } catch (const DvbApiException& e) {
        return e.message();
    } catch (const FormatError& e) {
        return e.message();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Tells whether a shown message is one of the reception texts that a newer repeater failure may
// replace. The match is on the whole text, so a tuning failure or any other message counts as more
// important and is kept.
bool StationController::receiveNotice(const std::string& text) {
    return text == broadcastDataUnavailable || text == repeaterVideoStalled || text == playbackFailureText(true) ||
           text == playbackFailureText(false);
}

// In DVB mode the address is set before the player opens it, in repeater mode only after the open
// has succeeded. This therefore turns true earlier for DVB than for the repeater.
bool StationController::receiving() const { return !options_.noReceive && r_.receiveUri.has_value(); }

// The returned result resolves whether the open worked or not, because the errors are caught
// inside the chain. Callers learn only that the attempt has ended; the outcome is in
// r_.receiveFailed and r_.message.
SharedResult<> StationController::openReceive() {
    // Each open runs after the one before it has ended, in call order.
    std::optional<SharedResult<>> previous = r_.pendingReceiveOpen;
    SharedPromise<> promise;
    const SharedResult<> result = promise.result();
    // Stored before the work is spawned, so a call made straight afterwards queues behind this one
    // rather than behind its predecessor.
    r_.pendingReceiveOpen = result;
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine's frame, while captures would be gone with the temporary lambda at the first
    // suspension.
    spawn(
        [](QPointer<StationController> self, std::optional<SharedResult<>> before, SharedPromise<> done,
           SharedResult<> mine) -> QCoro::Task<> {
            if (before) {
                try {
                    co_await *before;
                } catch (...) {}
            }
            try {
                if (self) co_await self->openReceiveOnce();
            } catch (...) {
                reportUncaught("receive open", std::current_exception());
            }
            // Only the last open in the chain clears the field. If A is running and B is called,
            // the field holds B's result, so A leaves it alone when it ends and B clears it later.
            if (self && self->r_.pendingReceiveOpen && self->r_.pendingReceiveOpen->state() == mine.state()) {
                self->r_.pendingReceiveOpen.reset();
            }
            // Resolved after the field is cleared, so a waiter that resumes here finds no pending
            // open if this was the last one. resumeReceive does nothing while one is pending.
            done.resolve();
        }(QPointer<StationController>(this), std::move(previous), promise, result),
        "receive open");
    return result;
}

// Takes down the old reception, picks the source (the repeater, the board's receiver or an IQ
// radio) and opens it. The station can be destroyed or begin to shut down during each wait, hence
// the same check after the awaits before r_ is used again.
QCoro::Task<> StationController::openReceiveOnce() {
    if (options_.noReceive || r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    try {
        // The old supervisor holds callbacks that open and stop the stream, so it is closed before
        // the stream itself is stopped here. A failure in either step skips the open and ends in
        // the catch clauses below.
        co_await closeDvbReceiver();
        if (!live || r_.shuttingDown) co_return;
        co_await stopReceive();
        if (!live || r_.shuttingDown) co_return;

        const bool dvb = r_.settings.dvbtMode;
        std::optional<IqRadio> radio;
        if (dvb) radio = selectIqRadio(r_.dvbDevice, r_.settings.dvbtRx);

        QUrl address;
        std::function<QCoro::Task<DvbRxStatus>()> readStatus;
        if (!radio) {
            if (!dvb) {
                address = hlsEndpoint();
            } else {
                // Thrown as FormatError so that the first catch clause shows this very text and
                // leaves receiveFailed false, instead of the general playback failure.
                if (!r_.dvbDevice || !r_.dvbDevice->rxPresent()) throw FormatError(boardReceiverUnavailable);
                const DvbDevice board = *r_.dvbDevice;
                address = board.rxStreamUri();
                // tuneBoardReceiver handles its own failures, so the open goes on even if the
                // board refused the tuning. Its message survives too: on the board path only
                // boardReceiverUnavailable is cleared further down.
                co_await tuneBoardReceiver(board);
                if (!live || r_.shuttingDown) co_return;
                // The supervisor reads the status through this raw pointer, so the client must
                // stay in place for as long as that supervisor can poll.
                DvbClient* client = r_.dvbClient.get();
                readStatus = [client, board]() { return client->rxStatus(board); };
            }
        } else {
            const QString cli = options_.onAirCli.isEmpty() ? findOnAirCli() : options_.onAirCli;
            r_.iqReceiver = std::make_unique<OnAirDvbReceiver>(cli, *radio, r_.settings.dvbtRx);
            OnAirDvbReceiver* iq = r_.iqReceiver.get();
            // The board cannot send its IQ samples while it transmits.
            if (std::holds_alternative<PlutoIqRadio>(*radio) && r_.dvbTxActive) {
                co_await iq->suspend();
                // Another path may have closed or replaced the IQ receiver during the wait. The
                // old pointer is only compared here, not followed, and a mismatch means this open
                // has been overtaken.
                if (!live || r_.shuttingDown || r_.iqReceiver.get() != iq) co_return;
            }
            co_await iq->start();
            if (!live || r_.shuttingDown || r_.iqReceiver.get() != iq) co_return;
            address = iq->streamUri();
            // The supervisor ends before the IQ receiver does (closeDvbReceiver), so this read never outlives it.
            readStatus = [iq]() { return iq->readStatus(); };
        }

        r_.receiveFailed = false;
        r_.stallWatchdog.reset();
        r_.failedOpenWatchdog.reset();
        // A failure of the other mode's reception is over once this mode opens.
        if (r_.message == playbackFailureText(!dvb)) setState([&] { r_.message.reset(); });
        if (radio || !dvb) {
            // Reception no longer goes through the board's receiver: what failed there is over.
            if (r_.message && (r_.message->starts_with(tuneFailedPrefix) || *r_.message == boardReceiverUnavailable))
                setState([&] { r_.message.reset(); });
        } else if (r_.message == boardReceiverUnavailable) {
            setState([&] { r_.message.reset(); });
        }
        if (dvb &&
            (r_.repeaterStalled || r_.repeaterStreamEnded || r_.repeaterFailureShown || r_.repeaterOpenFailure)) {
            setState([&] {
                r_.repeaterStalled = false;
                r_.repeaterStreamEnded = false;
                r_.repeaterFailureShown = false;
                r_.repeaterOpenFailure.reset();
                if (r_.message == repeaterVideoStalled) r_.message.reset();
            });
        }

        if (dvb) {
            DvbReceiver::Callbacks callbacks;
            callbacks.readStatus = std::move(readStatus);
            callbacks.log = [this](const std::string& tag, const std::string& line) {
                AppLog::log(tag, line);
                // The timeline's mark depends on this exact log line from the supervisor. If the
                // wording changes there, the line is still logged but the moment the stream opened
                // is no longer recorded.
                if (line == "rx stream opened") r_.timeline->streamOpened(now());
            };
            callbacks.openStream = [this, address]() { return openDvbStream(address); };
            callbacks.stopStream = [this]() { return stopReceive(); };
            callbacks.isTransmitting = [this] { return r_.dvbTxActive || r_.pttPressed || onAir(); };
            r_.dvbReceiver = std::make_unique<DvbReceiver>(std::move(callbacks), options_.dvbReceiver);
            // Raised with each new supervisor, so that pollRxStatus can tell after its wait
            // whether the one it polled is still the current one. A pointer would not do, as a new
            // object can get the old address.
            ++r_.dvbReceiverGeneration;
            DvbReceiver* receiver = r_.dvbReceiver.get();
            connect(receiver, &DvbReceiver::changed, this, [this] {
                if (mounted() && !r_.shuttingDown) setState();
            });
            setState([&] {
                if (r_.message == receivePlaybackError()) r_.message.reset();
            });
            // In DVB mode this method does not open the player itself. The first status poll runs
            // at once, and openDvbStream sets r_.receiveUri and opens the player when the
            // supervisor asks for it.
            co_await receiver->poll(now());
            co_return;
        }

        setReceiveVolume(onAir() ? 0 : 100);
        if (r_.shuttingDown) co_return;
        // The buffer settings go in before the open, because mpv takes its demuxer options when it
        // opens a stream.
        co_await applyReceiveBuffer(RepeaterReceiveBuffer::instance());
        if (!live || r_.shuttingDown) co_return;
        auto opening = r_.receivePlayer->open(address);
        co_await std::move(opening);
        if (!live || r_.shuttingDown) co_return;
        startLatencyChase(RepeaterReceiveBuffer::instance());
        setState([&] {
            r_.receiveUri = address;
            r_.repeaterOpenFailure.reset();
        });
    } catch (const FormatError& e) {
        if (!live || r_.shuttingDown) co_return;
        AppLog::log("rx", std::string("receive open failed: ") + e.what());
        // An unusable setting or a missing board receiver is shown in its own words and replaces
        // whatever message stood there. It does not count as failed playback, so receiveFailed is
        // false.
        setState([&] {
            r_.receiveFailed = false;
            r_.message = e.message();
        });
    } catch (...) {
        if (!live || r_.shuttingDown) co_return;
        const std::string reason = describeError(std::current_exception());
        if (r_.settings.dvbtMode) {
            AppLog::log("rx", "receive open failed: " + reason);
            setState([&] {
                r_.receiveFailed = true;
                r_.message = receivePlaybackError();
            });
            co_return;
        }
        // The stall watchdog reopens a repeater that failed, and each reopen may fail the same way: told once
        // while it does, and never over a line that matters more.
        const bool repeated = r_.repeaterOpenFailure == reason;
        // A first "timed out" is logged and may be shown. The same reason on the next attempt is
        // neither logged nor shown again, while a different reason is treated as new. A successful
        // open or playback progress clears the stored reason and starts this over.
        if (!repeated) AppLog::log("rx", "receive open failed: " + reason);
        setState([&] {
            r_.receiveFailed = true;
            if (!repeated && (!r_.message || receiveNotice(*r_.message))) r_.message = receivePlaybackError();
            r_.repeaterOpenFailure = reason;
        });
    }
}

QCoro::Task<> StationController::openDvbStream(QUrl address) {
    if (r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    // Set before the open so that stopReceive finds an address and stops the player even when the
    // open fails halfway. Failures are not caught here; they go to the supervisor that called.
    setState([&] { r_.receiveUri = address; });
    setReceiveVolume(onAir() ? 0 : 100);
    const DvbReceiveBuffer& profile = DvbReceiveBuffer::forSetting(r_.settings.dvbtLowLatency);
    co_await applyReceiveBuffer(profile);
    if (!live || r_.shuttingDown) co_return;
    // The board's token goes only to the board's own host; the IQ relay on loopback gets none.
    const std::map<std::string, std::string> headers = r_.dvbClient->authHeaders(address);
    auto opening = r_.receivePlayer->open(address, headers);
    co_await std::move(opening);
    if (!live || r_.shuttingDown) co_return;

    // The same stream read a second time for the broadcast data in it.
    if (r_.dataReceiver) {
        // The old reader moves into the coroutine's frame, which keeps it alive until its close
        // has ended. The new stream need not wait for that.
        spawn([](std::unique_ptr<BroadcastDataReceiver> old) -> QCoro::Task<> { co_await old->close(); }(
                                                                 std::move(r_.dataReceiver)),
              "broadcast data close");
    }
    r_.dataReceiver = std::make_unique<BroadcastDataReceiver>(options_.dataReceiver);
    r_.dataReceiver->setDecoder(dataDecoder());
    // The reader's callbacks may run after the controller is gone, so they hold a QPointer and do
    // nothing once it is null.
    QPointer<StationController> self(this);
    r_.dataReceiver->setErrorCallback([self](std::exception_ptr error) {
        if (self) self->broadcastDataFailed(describeError(error));
    });
    r_.dataReceiver->setFlowCallback([self] {
        if (self) self->broadcastDataFlowing();
    });
    spawn(r_.dataReceiver->start(address, headers), "broadcast data");
    startLatencyChase(profile);
}

// Stops the latency chase, the data reader and then the player. There is no shutdown check as in
// the opens, so a stop still runs to its end while the station shuts down.
QCoro::Task<> StationController::stopReceive() {
    const LifetimeWatch live = lifetime_.watch();
    stopLatencyChase();
    if (r_.dataReceiver) {
        // Moved out before the wait, so a second stop that runs meanwhile finds no reader and does
        // not close the same one twice.
        const std::unique_ptr<BroadcastDataReceiver> receiver = std::move(r_.dataReceiver);
        co_await receiver->close();
        if (!live.exists()) co_return;
    }
    // No data reader, so no failure of one: the next reader's first failure is reported anew.
    if (r_.dataFailure) {
        r_.dataFailure.reset();
        if (r_.message == broadcastDataUnavailable) setState([&] { r_.message.reset(); });
    }
    r_.receivedMessages.clear();
    if (!r_.receiveUri) co_return;
    const QUrl open = *r_.receiveUri;
    // Cleared before the player has stopped: receiving() is false at once, and a second stop
    // returns at the check above. If the stop fails the address is put back, unless a new open has
    // set another one by then.
    setState([&] { r_.receiveUri.reset(); });
    setReceiveVolume(0);
    try {
        co_await r_.receivePlayer->stop();
    } catch (...) {
        // Kept, so that a later stop tries again.
        if (live.exists() && !r_.receiveUri) r_.receiveUri = open;
        throw;
    }
    if (live.exists()) trimMemoryLater();
}

QCoro::Task<> StationController::closeDvbReceiver() {
    // Both receivers leave the record before the first wait, so other code sees no receiver at
    // once and cannot use one that is closing. The locals keep them alive until this coroutine
    // ends.
    const std::unique_ptr<DvbReceiver> receiver = std::move(r_.dvbReceiver);
    const std::unique_ptr<OnAirDvbReceiver> iq = std::move(r_.iqReceiver);
    stopLatencyChase();
    // Held back rather than thrown at once, so the IQ receiver is closed first; the caller still
    // gets the supervisor's failure afterwards.
    std::exception_ptr failure;
    if (receiver) {
        try {
            co_await receiver->close();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // onair-cli ends even when the stream could not be stopped.
    if (iq) co_await iq->close();
    if (failure) std::rethrow_exception(failure);
}

// Goes back to the live edge by seeking when the repeater's stream has a usable length, and by a
// full reopen in DVB mode or when the duration is unknown or at most 1 s. It leaves an open that
// is already pending to do the work.
QCoro::Task<> StationController::resumeReceive() {
    if (options_.noReceive || r_.shuttingDown || r_.pendingReceiveOpen) co_return;
    const LifetimeWatch live = lifetime_.watch();
    try {
        const std::optional<double> duration = r_.receivePlayer->duration();
        if (r_.settings.dvbtMode || !duration || *duration <= 1.0) {
            const SharedResult<> opening = openReceive();
            co_await opening;
            co_return;
        }
        // Lands one second before the end: with a duration of 12.5 s the seek goes to 11.5 s. The
        // check above keeps the target above zero.
        auto seeking = r_.receivePlayer->seek(*duration - 1.0, MediaPlayer::SeekMode::absolute);
        co_await std::move(seeking);
        if (!live || r_.shuttingDown) co_return;
        co_await r_.receivePlayer->play();
    } catch (...) {
        if (!live || r_.shuttingDown) co_return;
        setState([&] {
            r_.message = operator_text::liveStreamResumeFailed;
            r_.receiveFailed = true;
        });
    }
}

QCoro::Task<> StationController::retryRepeaterOpen() {
    if (r_.shuttingDown || !r_.receiveUri || r_.settings.dvbtMode) co_return;
    const LifetimeWatch live = lifetime_.watch();
    // The same address into the same player: the picture, the badge and the message stay as they are until
    // the stream plays (its first progress clears the failure) or the player fails again.
    const QUrl address = *r_.receiveUri;
    r_.retryingOpen = true;
    try {
        auto opening = r_.receivePlayer->open(address);
        co_await std::move(opening);
    } catch (...) {
        // A failed retry is only logged. receiveFailed and the message are not touched here, and
        // retryingOpen is lowered after success and failure alike.
        if (live) AppLog::log("rx", "repeater open retry failed: " + describeError(std::current_exception()));
    }
    if (live) r_.retryingOpen = false;
}

// Takes a level from 0 to 100 and scales it by the operator's speaker volume: level 100 with the
// speakers at 40 gives 40, and muted speakers give 0. The unscaled level is stored first, even
// when the player is already disposed.
void StationController::setReceiveVolume(double level) {
    r_.receiveLevel = level;
    const double volume = r_.speakersMuted ? 0.0 : level * r_.settings.speakerVolume / 100.0;
    if (r_.receivePlayer->isDisposed()) return;
    spawn(
        [](QPointer<MediaPlayer> player, double percent) -> QCoro::Task<> {
            if (!player) co_return;
            try {
                co_await player->setVolume(percent);
            } catch (const std::exception& e) {
                AppLog::log("audio", std::string("receive volume could not be set: ") + e.what());
            }
        }(QPointer<MediaPlayer>(r_.receivePlayer.get()), volume),
        "receive volume");
}

QCoro::Task<> StationController::applyReceiveBuffer(const LiveReceiveBuffer& profile) {
    const LifetimeWatch live = lifetime_.watch();
    co_await setMpvOptions(profile.mpvOptions());
    if (!live || r_.shuttingDown) co_return;
    const int index = profile.hlsLiveStartIndex();
    // The index is sent only when it differs from the last one the player accepted. After a failed
    // command r_.liveStartIndex keeps its old value, so the next open tries again.
    if (index == r_.liveStartIndex) co_return;
    try {
        const std::vector<std::string> command{"change-list", "demuxer-lavf-o", "add",
                                               "live_start_index=" + std::to_string(index)};
        auto changing = r_.receivePlayer->command(command);
        co_await std::move(changing);
        if (live.exists()) r_.liveStartIndex = index;
    } catch (const std::exception& e) {
        AppLog::log("latency", std::string("Could not set HLS live_start_index: ") + e.what());
    }
}

// Sets the options one after another; the first failure leaves the rest unset and goes to the
// caller. The list is taken by value so that it lives in the coroutine's frame across the waits.
QCoro::Task<> StationController::setMpvOptions(PlayerOptions options) {
    for (const auto& [name, value] : options) {
        auto setting = r_.receivePlayer->setProperty(name, value);
        co_await std::move(setting);
    }
}

QCoro::Task<> StationController::tuneBoardReceiver(DvbDevice board) {
    if (!board.rxPresent()) co_return;
    const LifetimeWatch live = lifetime_.watch();
    // A copy, so the request, the log line and any failure text name the same tuning even if the
    // settings change during the wait.
    const DvbIqReceive rx = r_.settings.dvbtRx;
    const std::string channel = mhz(rx.frequencyMhz()) + " MHz, " + mhz(rx.bandwidthMhz()) + " MHz BW";
    try {
        const bool reconfigured =
            co_await r_.dvbClient->tuneRx(board, rx.rfPort(), rx.bandwidthMhz(), rx.frequencyMhz());
        AppLog::log("dvb", (reconfigured ? "board receiver tuned to " : "board receiver already on ") + channel);
        // An earlier tuning's failure (a lost pairing, a busy board) is mended.
        if (live && !r_.shuttingDown && r_.message && r_.message->starts_with(tuneFailedPrefix)) {
            setState([&] { r_.message.reset(); });
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        AppLog::log("dvb", "board receiver tuning failed: " + describeError(error));
        if (!live || r_.shuttingDown) co_return;
        // The detail comes from the pairing check first, then from the board's or the settings'
        // own message. With neither, the shown text simply ends in a full stop after the
        // frequency, and the full reason is only in the log.
        std::optional<std::string> detail = unreadablePairingRefusal(error);
        if (!detail) detail = boardMessage(error);
        setState([&] {
            r_.message =
                tuneFailedPrefix + mhz(rx.frequencyMhz()) + " MHz" + (detail ? ": " + *detail : std::string("."));
        });
    }
}

QCoro::Task<> StationController::pollRxStatus() {
    if (!r_.loaded || r_.shuttingDown || !r_.settings.dvbtMode || !r_.dvbReceiver) co_return;
    // No status polls while the application is hidden, paused or detached. Merely inactive, such
    // as when another window has the focus, still polls.
    if (r_.lifecycleState == AppLifecycle::hidden || r_.lifecycleState == AppLifecycle::paused ||
        r_.lifecycleState == AppLifecycle::detached) {
        co_return;
    }
    const LifetimeWatch live = lifetime_.watch();
    const std::uint64_t generation = r_.dvbReceiverGeneration;
    co_await r_.dvbReceiver->poll(now());
    // The supervisor may have been closed and replaced meanwhile: only the one polled counts.
    if (!live || r_.shuttingDown || generation != r_.dvbReceiverGeneration || !r_.dvbReceiver) co_return;
    const std::optional<DvbRxStatus>& status = r_.dvbReceiver->status();
    if (!status) co_return;
    const bool locked = DvbAcquisitionTimeline::signalPresent(*status);
    const bool transmitting = r_.dvbTxActive || r_.pttPressed || onAir();
    // Starts a timeline when the signal changes from absent to present outside a transmission. The
    // comparison with true matters: before the first status rxWasUnlocked is empty, so a station
    // that starts on a running signal begins none. Absent and then present does.
    if (verboseDiagnostics() && !r_.timeline->active() && r_.rxWasUnlocked == true && locked && !transmitting) {
        r_.timeline->begin("signal appeared", now(), false, r_.dvbReceiver->streamOpen(), status);
    }
    r_.rxWasUnlocked = !locked;
    r_.timeline->status(*status, now());
}

std::string StationController::receivePlaybackError() const { return playbackFailureText(r_.settings.dvbtMode); }

QCoro::Task<> StationController::setRxPort(DvbDevice board, int port) {
    const LifetimeWatch live = lifetime_.watch();
    // Marks the port as being switched until the attempt ends. The setting itself changes only
    // after the board has accepted the port, so a refusal leaves the old port configured.
    setState([&] { r_.pendingRxPort = port; });
    try {
        co_await r_.dvbClient->setRxPort(board, port);
        if (live && !r_.shuttingDown) {
            r_.settings.dvbtRx = r_.settings.dvbtRx.copyWith(port);
            // Saves a copy of the settings in the background. A failed save is ignored, and the
            // new port then holds for this run only.
            spawn(
                [](StationSettings settings) -> QCoro::Task<> {
                    try {
                        co_await settings.save();
                    } catch (...) {}
                }(r_.settings),
                "save settings");
            if (r_.dvbReceiver) co_await r_.dvbReceiver->poll(now());
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (live && !r_.shuttingDown) {
            std::optional<std::string> detail = unreadablePairingRefusal(error);
            if (!detail) detail = boardMessage(error);
            setState([&] {
                r_.message = "Could not switch to RX" + std::to_string(port) +
                             (detail ? ": " + *detail : std::string(". Check the board and network."));
            });
        }
    }
    if (live && !r_.shuttingDown) setState([&] { r_.pendingRxPort.reset(); });
}

void StationController::onPlayerError(const QString& error) {
    const int count = ++r_.playerErrors;
    if (loggedPlayerError(count)) {
        AppLog::log("rx", "player error #" + std::to_string(count) + ": " + error.toStdString());
    }
    // In DVB mode the error is only counted and logged. The repeater path below must not run
    // there, as it would ask the repeater about a stream that is not being played.
    if (r_.settings.dvbtMode || r_.shuttingDown || !mounted()) return;
    // Failed at once, so the stall watchdog retries whatever the check finds; the message waits for it.
    setState([&] { r_.receiveFailed = true; });
    spawn(checkRepeaterStream(), "repeater stream check");
}

QCoro::Task<> StationController::checkRepeaterStream() {
    // One check at a time: the player can report errors faster than the repeater answers, and the
    // later ones rely on the check already running.
    if (r_.checkingRepeaterStream) co_return;
    const LifetimeWatch live = lifetime_.watch();
    r_.checkingRepeaterStream = true;
    bool absent = false;
    bool served = false;
    try {
        const QUrl playlist = hlsEndpoint();
        if (!r_.repeaterCheck) {
            // The limits bound the whole check, so a repeater that accepts the connection and then
            // says nothing cannot hold checkingRepeaterStream for long. The client is kept for
            // later checks.
            HttpLimits limits;
            limits.connect = std::chrono::seconds(3);
            limits.head = std::chrono::seconds(5);
            limits.body = std::chrono::seconds(5);
            limits.maxBodyBytes = 256 * 1024;
            r_.repeaterCheck = std::make_unique<HttpClient>(limits);
        }
        HttpClientRequest request;
        request.url = playlist;
        request.freshConnection = true;
        const HttpClientResponse answer = co_await r_.repeaterCheck->send(std::move(request));
        // Three outcomes: 404 or 410 means no stream, 2xx means the playlist is there, and
        // anything else, such as 500 or no answer, leaves both flags false and counts as a
        // repeater failure.
        absent = answer.status == 404 || answer.status == 410;
        served = answer.status >= 200 && answer.status < 300;
    } catch (...) {
        absent = false;
    }
    if (!live.exists()) co_return;
    // Lowered before the other early returns; if one of them left it set, no later check would
    // run.
    r_.checkingRepeaterStream = false;
    if (!live || r_.shuttingDown || !mounted() || r_.settings.dvbtMode) co_return;
    // Playback made progress meanwhile: the stream is there, whatever the check saw.
    if (!r_.receiveFailed) co_return;
    // Takes the flag and clears it in one step, so one end of the stream is judged by one
    // completed check. The returns above leave it set for the next.
    const bool ended = std::exchange(r_.repeaterStreamEnded, false);
    if (absent && !r_.repeaterStreamAbsent) AppLog::log("rx", "the repeater has no stream on the air");
    // The repeater still has the stream the player could not go on reading: its video stopped arriving, as
    // when the stall watchdog finds the picture standing still. A stall already shown stays the one line
    // while the reopens fail.
    if (!absent && served && ended) markRepeaterStalled();
    // After an ended stream, 404 removes the failure text and 200 has already marked a stall, so
    // nothing is added here. A 500, or a 200 after a plain player error, shows the failure text
    // once.
    setState([&] {
        r_.repeaterStreamAbsent = absent;
        const std::string failure = receivePlaybackError();
        if (absent) {
            if (r_.message == failure || r_.message == repeaterVideoStalled) r_.message.reset();
            r_.repeaterStalled = false;
            r_.repeaterFailureShown = false;
        } else if (!r_.repeaterStalled) {
            // Once while it keeps failing (the player asks again every 2 s), and never over a line that
            // matters more.
            if (!r_.repeaterFailureShown && (!r_.message || receiveNotice(*r_.message))) r_.message = failure;
            r_.repeaterFailureShown = true;
        }
    });
}

void StationController::markRepeaterStalled() {
    if (r_.repeaterStalled) return;
    AppLog::log("rx", "the repeater's video stopped arriving; reconnecting");
    setState([&] {
        r_.repeaterStalled = true;
        if (!r_.message || receiveNotice(*r_.message)) r_.message = repeaterVideoStalled;
    });
}

void StationController::onPlayerCompleted() {
    if (!r_.settings.dvbtMode) {
        // The player ends a live stream when it can no longer read it: the repeater lost the stream (its
        // playlist goes), or the playlist or the segments stopped coming while the stream is still there. The
        // repeater is asked which; meanwhile it counts as a failed reception, so the stall watchdog reopens it
        // on its schedule instead of leaving reception off for good.
        AppLog::log("rx", "player reached end of the repeater stream");
        if (mounted() && !r_.shuttingDown) {
            setState([&] {
                r_.receiveFailed = true;
                r_.repeaterStreamEnded = true;
            });
            spawn(checkRepeaterStream(), "repeater stream check");
        }
        return;
    }
    AppLog::log("rx", "player reached end of the DVB stream");
    // The end of a DVB stream is handed to the supervisor as a playback error; the repeater's
    // flags play no part in this mode.
    if (r_.dvbReceiver) r_.dvbReceiver->playbackError();
}

void StationController::onPlayerPosition(qint64 positionMs) {
    const MediaPlayer& player = *r_.receivePlayer;
    // A position reported while paused or buffering proves no progress, so it must not clear a
    // failure.
    if (!player.playing() || player.buffering()) return;
    if (r_.settings.dvbtMode) {
        // Milliseconds become seconds, so 1500 is passed on as 1.5. The supervisor gets a position
        // of 0 as well, while the timeline counts video as playing only above 0.
        if (r_.dvbReceiver) r_.dvbReceiver->playbackProgress(PlayerPosition(double(positionMs) / 1000.0), now());
        if (positionMs > 0) r_.timeline->videoPlaying(now());
        return;
    }
    if (positionMs <= 0 || r_.shuttingDown || !mounted()) return;
    const std::string failure = receivePlaybackError();
    // Positions arrive constantly during playback, and this return spares a state change for each
    // one when nothing is left to clear. A new failure flag that is reset below needs a test here
    // too, or it may stay set.
    if (r_.reconnectAttempts == 0 && !r_.receiveFailed && !r_.repeaterStreamAbsent && !r_.repeaterStalled &&
        !r_.repeaterFailureShown && !r_.repeaterOpenFailure && r_.message != failure &&
        r_.message != repeaterVideoStalled) {
        return;
    }
    if (r_.repeaterStalled) AppLog::log("rx", "the repeater's video arrives again");
    setState([&] {
        r_.reconnectAttempts = 0;
        r_.receiveFailed = false;
        r_.repeaterStreamAbsent = false;
        r_.repeaterStalled = false;
        r_.repeaterStreamEnded = false;
        r_.repeaterFailureShown = false;
        r_.repeaterOpenFailure.reset();
        if (r_.message == failure || r_.message == repeaterVideoStalled) r_.message.reset();
    });
}

void StationController::onPlayerBuffering(bool buffering) {
    if (buffering) {
        // Keeps the first start time when the player reports buffering again before it has ended,
        // so the logged length covers the whole pause.
        if (!r_.bufferingSince) r_.bufferingSince = now();
        return;
    }
    if (!r_.bufferingSince) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *r_.bufferingSince).count();
    r_.bufferingSince.reset();
    // Short pauses are dropped from the log. The cast cuts off fractions, so 999.9 ms counts as
    // 999 and is dropped, while 1000 is logged.
    if (ms < 1000) return;
    AppLog::log("rx", "player buffered " + std::to_string(ms) + " ms (dvb=" +
                          (r_.settings.dvbtMode ? "true" : "false") + " on_air=" + (onAir() ? "true" : "false") + ")");
}

}  // namespace telvor
