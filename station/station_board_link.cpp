// The settings dialog and what the station re-applies after it, the connection to the configured board, its
// pairing, the 2 s board readout, and the loss of the pairing when the board refuses this station's token.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_receiver.h"
#include "dvb/onair_dvb_receiver.h"
#include "dvb/sdr_board_monitor.h"
#include "player/media_player.h"

#include <QTimer>
#include <QUrl>

namespace telvor {

namespace {

// The host a board's token belongs to: the host of its transmitter-status address, lower-cased.
std::string boardHost(const std::optional<DvbDevice>& device) {
    if (!device) return {};
    return device->txStatusUri().host().toLower().toStdString();
}

// Both the load's and the settings round's texts start with it.
const std::string boardUnreachablePrefix = "Could not connect to the configured DVB board.";

}  // namespace

QCoro::Task<> StationController::editSettings() {
    // One round at a time: a second dialog over the steps of the first would race it to the board.
    if (r_.editingSettings || r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    setState([&] { r_.editingSettings = true; });
    try {
        co_await runSettingsRound();
    } catch (...) {
        if (live.exists()) setState([&] { r_.editingSettings = false; });
        throw;
    }
    if (live.exists()) setState([&] { r_.editingSettings = false; });
}

QCoro::Task<> StationController::runSettingsRound() {
    const LifetimeWatch live = lifetime_.watch();
    // The start-up's read of the keyring may still wait behind its unlock prompt (the alerts line says so): the
    // dialog opens once it has answered, with the stored stream key rather than an empty one.
    if (r_.secretsRead && !r_.secretsRead->isDone()) {
        const SharedResult<bool> reading = *r_.secretsRead;
        co_await reading;
        if (!live || r_.shuttingDown) co_return;
    }
    // 1. What the dialog may change that the station must re-apply.
    const std::string videoDevice = r_.settings.videoDevice;
    const bool dvbtMode = r_.settings.dvbtMode;
    const std::string dvbtHost = r_.settings.dvbtHost;
    const bool dvbtLowLatency = r_.settings.dvbtLowLatency;
    const std::string speakerDevice = r_.settings.speakerDevice;
    // 2. The board receiver's RF port as the dialog's default when none is stored (in memory only).
    if (!r_.iqReceiver && r_.dvbReceiver && r_.dvbReceiver->status() && r_.dvbReceiver->status()->rfPort() &&
        !r_.settings.dvbtRx.rfPort()) {
        r_.settings.dvbtRx = r_.settings.dvbtRx.copyWith(*r_.dvbReceiver->status()->rfPort());
    }
    // The keyring could not be read at start-up: asked again first, so that the dialog shows the stored stream key
    // rather than an empty one, which its save would delete.
    if (r_.keyringUnreadable) {
        co_await readSecrets();
        if (!live || r_.shuttingDown) co_return;
    }
    // 3.
    co_await options_.showSettingsDialog(*this);
    // 4.
    if (!live || r_.shuttingDown) co_return;
    // 5.-6.
    if (r_.settings.speakerDevice != speakerDevice) {
        co_await applySpeaker();
        if (!live || r_.shuttingDown) co_return;
    }
    try {
        setReceiveVolume(r_.receiveLevel);
    } catch (...) {}
    // 7.-8.
    if (r_.pendingReceiveOpen) {
        const SharedResult<> pending = *r_.pendingReceiveOpen;
        try {
            co_await pending;
        } catch (...) {}
        if (!live || r_.shuttingDown) co_return;
    }
    co_await closeDvbReceiver();
    if (!live || r_.shuttingDown) co_return;
    // 9.
    if (r_.settings.dvbtMode != dvbtMode ||
        (r_.settings.dvbtMode && (r_.settings.dvbtHost != dvbtHost || r_.settings.dvbtLowLatency != dvbtLowLatency))) {
        bool failed = false;
        try {
            co_await stopReceive();
        } catch (...) {
            failed = true;
        }
        if (!live || r_.shuttingDown) co_return;
        if (failed) setState([&] { r_.message = "Could not stop the previous receive stream."; });
    }
    // 10.
    co_await reloadDvbDevice();
    if (!live || r_.shuttingDown) co_return;
    // 11.
    setState();
    if (r_.cameraOn) {
        const bool changed = r_.settings.videoDevice != videoDevice;
        if (changed || !r_.cameraFeed->cameraFrame()) {
            try {
                co_await r_.cameraFeed->start(QString::fromStdString(r_.settings.videoDevice), std::nullopt,
                                              r_.frontCamera);
            } catch (...) {
                // The feed shows its own failure in its error text.
            }
            if (!live || r_.shuttingDown) co_return;
        }
    }
    // 12. Reception always starts again with what is set now, also after a cancelled dialog.
    const SharedResult<> reopening = openReceive();
    co_await reopening;
}

QCoro::Task<DvbDevice> StationController::connectConfiguredBoard(std::string identityChanged) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QString::fromStdString(r_.settings.dvbtHost));
    url.setPort(8087);
    url.setPath(QStringLiteral("/device.json"));
    if (!url.isValid()) throw FormatError("The configured DVB board address is not valid.");
    const std::string uuid = r_.settings.dvbtUuid;
    DvbDevice device = co_await r_.dvbClient->connect(url);
    if (device.uuid() != uuid) throw FormatError(identityChanged);
    co_return device;
}

QCoro::Task<bool> StationController::loadDvbDevice() {
    const LifetimeWatch live = lifetime_.watch();
    const std::uint64_t generation = ++r_.boardReadGeneration;
    if (r_.settings.dvbtHost.empty()) {
        setState([&] { r_.dvbDevice.reset(); });
        co_return true;
    }
    std::optional<DvbDevice> loaded;
    try {
        auto connecting = connectConfiguredBoard("Configured DVB board identity changed.");
        loaded = co_await std::move(connecting);
    } catch (...) {}
    if (!live || r_.shuttingDown) co_return false;
    // A newer read began while this one waited: its answer is the one that counts, whenever it comes.
    if (generation != r_.boardReadGeneration) co_return false;
    setState([&] {
        r_.dvbDevice = loaded;
        if (!loaded && r_.settings.dvbtMode) {
            r_.message = boardUnreachablePrefix;
        } else if (r_.message && r_.message->starts_with(boardUnreachablePrefix)) {
            // The board answers now (or none is needed): the earlier failure to reach it is over.
            r_.message.reset();
        }
    });
    co_return true;
}

QCoro::Task<> StationController::reloadDvbDevice() {
    const LifetimeWatch live = lifetime_.watch();
    const std::string before = r_.dvbDevice ? r_.dvbDevice->uuid() : std::string();
    const bool current = co_await loadDvbDevice();
    // Superseded: the newer reload does the clean-up and applies its own board's pairing.
    if (!live || r_.shuttingDown || !current) co_return;
    const std::string after = r_.dvbDevice ? r_.dvbDevice->uuid() : std::string();
    if (after != before) {
        stopTxHeartbeats();
        setState([&] { r_.txStopCheck.reset(); });
    }
    // Not asked again while the keyring cannot be read: the operator has just cancelled its prompt.
    co_await applyBoardPairing(!r_.keyringUnreadable);
}

QCoro::Task<> StationController::applyBoardPairing(bool askStore) {
    const LifetimeWatch live = lifetime_.watch();
    const std::uint64_t generation = ++r_.pairingGeneration;
    stopBoardMonitor();
    const std::optional<DvbDevice> board = r_.dvbDevice;
    std::optional<SdrPairing> pairing;
    // A store that cannot be read leaves the board without a token, and says so: it is not a board without pairing.
    bool unreadable = false;
    if (board && !askStore) unreadable = true;
    if (board && askStore) {
        std::unique_ptr<QTimer> notice = keyringNotice();
        try {
            pairing = co_await StationSettings::loadBoardPairing(board->uuid());
        } catch (...) {
            AppLog::log("dvb", "stored board pairing unreadable: " + describeError(std::current_exception()));
            pairing.reset();
            unreadable = true;
        }
        if (!live || r_.shuttingDown) co_return;
        keyringAnswered(std::move(notice));
    }
    if (!live || r_.shuttingDown) co_return;
    // A newer apply began meanwhile (its read may be of a pairing stored since): it alone applies. An older
    // read would otherwise put back a token the board no longer takes, and its refusal delete the new pairing.
    if (generation != r_.pairingGeneration) co_return;
    // The token goes only to the host the pairing was made with: another device may answer with the uuid.
    if (pairing && !pairing->madeWith(board->host())) pairing.reset();
    // A newer reload replaced the board meanwhile: it applies its own pairing.
    const std::string uuidNow = r_.dvbDevice ? r_.dvbDevice->uuid() : std::string();
    const std::string uuidThen = board ? board->uuid() : std::string();
    if (uuidNow != uuidThen || boardHost(r_.dvbDevice) != boardHost(board)) co_return;

    r_.boardPairing = pairing;
    r_.boardNotPaired = false;
    r_.boardPairingUnreadable = unreadable;
    r_.dvbClient->setToken(boardHost(board), pairing ? pairing->token() : std::string());
    if (pairing) {
        QPointer<StationController> self(this);
        r_.dvbClient->setOnAuthLost([self](const std::string& host) {
            if (self) self->boardAuthLost(host);
        });
    } else {
        r_.dvbClient->setOnAuthLost({});
    }
    if (board && pairing) {
        auto client = std::make_unique<SdrBoardClient>(sdrBoardOrigin(board->txStatusUri()), options_.boardClient);
        SdrBoardClient* made = client.get();
        QPointer<StationController> self(this);
        auto onReadout = [self, made](const std::optional<SdrBoardReadout>& readout) {
            if (!self || !self->mounted() || self->r_.shuttingDown || self->r_.boardClient.get() != made) return;
            self->setState([&] {
                self->r_.boardReadout = readout;
                self->r_.boardReported = true;
            });
        };
        auto onAuthLost = [self, made] {
            if (!self || self->r_.boardClient.get() != made) return;
            self->boardAuthLost();
        };
        auto monitor = std::make_unique<SdrBoardMonitor>(made, pairing->token(), onReadout, onAuthLost,
                                                         options_.boardMonitorPeriod, options_.clock);
        r_.boardClient = std::move(client);
        r_.boardMonitor = std::move(monitor);
        r_.boardMonitor->start();
    }
    if (mounted()) setState();
}

void StationController::stopBoardMonitor() {
    if (r_.boardMonitor) {
        r_.boardMonitor->stop();
        // The monitor may still be inside its own callback: let it go from a later turn.
        r_.boardMonitor.release()->deleteLater();
    }
    if (r_.boardClient) {
        SdrBoardClient* client = r_.boardClient.release();
        spawn(
            [](SdrBoardClient* closing) -> QCoro::Task<> {
                co_await closing->close();
                closing->deleteLater();
            }(client),
            "board client close");
    }
    r_.boardReadout.reset();
    r_.boardReported = false;
}

std::optional<std::string> StationController::unreadablePairingRefusal(const std::exception_ptr& error) const {
    if (!r_.boardPairingUnreadable || !error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DvbApiException& e) {
        if (e.statusCode() == 401) return std::string(operator_text::pairingUnreadable);
    } catch (...) {}
    return std::nullopt;
}

void StationController::boardAuthLost(std::optional<std::string> host) {
    // 1. A refusal by some other host does not touch this board's pairing.
    if (host && (!r_.dvbDevice || QString::fromStdString(*host).toLower().toStdString() != boardHost(r_.dvbDevice)))
        return;
    // 2. No further keep-alive: a transmitting board leaves the air at its dead-man deadline.
    stopTxHeartbeats();
    // 3.
    if (!r_.boardPairing) return;
    // 4.
    stopBoardMonitor();
    r_.boardPairing.reset();
    r_.dvbClient->setToken(boardHost(r_.dvbDevice), std::string());
    r_.dvbClient->setOnAuthLost({});
    // 5.
    if (r_.dvbDevice) {
        spawn(
            [](std::string uuid) -> QCoro::Task<> {
                try {
                    co_await StationSettings::clearBoardPairing(uuid);
                } catch (...) {}
            }(r_.dvbDevice->uuid()),
            "forget pairing");
    }
    // 6.
    if (mounted() && !r_.shuttingDown) setState([&] { r_.boardNotPaired = true; });
}

}  // namespace telvor
