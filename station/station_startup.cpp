// The load sequence, the update check after it and the wait for a quiet screen.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "media/publisher.h"
#include "media/publisher_diagnostics.h"

#include <QTimer>
#include <QUrl>

namespace telvor {

namespace {

const char* const boardFailedText = "Could not connect to the configured DVB board. Check its address and network.";

}  // namespace

QCoro::Task<> StationController::load() {
    const LifetimeWatch live = lifetime_.watch();
    // 1. Settings and audio, as one group. The preferences are read at once; the secure store may wait behind the
    // keyring's unlock prompt for as long as the operator takes, so its read runs beside the board and the camera,
    // which need nothing from it.
    std::optional<SharedResult<bool>> secrets;
    // Until the store answers, the record's empty stream key is no key that a save may delete.
    r_.settings.streamKeyUnread = true;
    try {
        publisher();
        r_.settings.loadPreferences();
        setVerboseDiagnosticsSetting(r_.settings.verboseDiagnostics);
        secrets = share(readSecrets());
        r_.secretsRead = secrets;
    } catch (...) {
        if (!live.exists()) co_return;
        setState([&] { r_.message = operator_text::audioOrKeyringUnavailable; });
    }
    // 2.
    if (!live || r_.shuttingDown) co_return;
    // 5. Cameras, beside the rest.
    const SharedResult<> cameras = share(startCameras());
    // 3. The configured board, in either mode; only DVB mode says when it cannot be read.
    bool superseded = false;
    if (!r_.settings.dvbtHost.empty()) {
        const std::uint64_t generation = ++r_.boardReadGeneration;
        std::optional<DvbDevice> read;
        try {
            auto connecting = connectConfiguredBoard("The configured DVB board identity has changed.");
            read = co_await std::move(connecting);
        } catch (...) {}
        if (!live || r_.shuttingDown) co_return;
        // A reload after the settings dialog read the board meanwhile: its answer stands.
        superseded = generation != r_.boardReadGeneration;
        if (!superseded && read) r_.dvbDevice = read;
        if (!superseded && !read && r_.settings.dvbtMode) setState([&] { r_.message = boardFailedText; });
    }
    // The pairing is in the secure store too: its read waits for the stream key's, and is not tried again after
    // that failed.
    bool keyringRead = true;
    if (secrets) {
        const SharedResult<bool> reading = *secrets;
        keyringRead = co_await reading;
        if (!live || r_.shuttingDown) co_return;
        // The speaker last in the settings group, as before: a close while the keyring waits starts none.
        if (keyringRead) spawn(applySpeaker(), "apply speaker");
    }
    // 4. Unless that reload applies its own board's pairing.
    if (!superseded) {
        co_await applyBoardPairing(keyringRead);
        if (!live || r_.shuttingDown) co_return;
    }
    co_await cameras;
    // 6.
    if (!live || r_.shuttingDown) co_return;
    const SharedResult<> opening = openReceive();
    co_await opening;
    // 7.
    if (!live || r_.shuttingDown) co_return;
    setState([&] {
        // Said once, after what the load itself had to say.
        if (!loopbackCheckSaid_ && !options_.loopbackCheckWorks()) {
            loopbackCheckSaid_ = true;
            r_.message = r_.message ? *r_.message + "\n" + operator_text::loopbackCheckUnavailable
                                    : std::string(operator_text::loopbackCheckUnavailable);
        }
        r_.loaded = true;
    });
    // 8.
    spawn(checkForUpdate(), "update check");
}

QCoro::Task<bool> StationController::readSecrets() {
    const LifetimeWatch live = lifetime_.watch();
    std::unique_ptr<QTimer> notice = keyringNotice();
    // Read into a copy, which lives in this frame: the record may be gone when the keyring answers.
    StationSettings read = r_.settings;
    std::exception_ptr failure;
    try {
        co_await read.loadSecrets();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!live || r_.shuttingDown) co_return false;
    keyringAnswered(std::move(notice));
    if (failure) AppLog::log("settings", "secure store unreadable: " + describeError(failure));
    setState([&] {
        r_.keyringUnreadable = failure != nullptr;
        if (failure) {
            r_.message = operator_text::audioOrKeyringUnavailable;
        } else {
            // A key saved while the keyring was being read is newer than what the read found.
            if (r_.settings.streamKeyUnread) r_.settings.streamKey = read.streamKey;
            r_.settings.streamKeyUnread = false;
            // Read after all (from Settings): the start-up's message no longer holds.
            if (r_.message == operator_text::audioOrKeyringUnavailable) r_.message.reset();
        }
    });
    co_return failure == nullptr;
}

std::unique_ptr<QTimer> StationController::keyringNotice() {
    // Said only when the read takes long enough to be a wait: an open keyring answers at once.
    auto notice = std::make_unique<QTimer>();
    notice->setSingleShot(true);
    QObject::connect(notice.get(), &QTimer::timeout, this, [this] {
        if (!r_.shuttingDown) setState([&] { r_.waitingForKeyring = true; });
    });
    notice->start(options_.keyringWaitNotice);
    return notice;
}

void StationController::keyringAnswered(std::unique_ptr<QTimer> notice) {
    notice.reset();
    if (r_.waitingForKeyring) setState([&] { r_.waitingForKeyring = false; });
}

QCoro::Task<> StationController::startCameras() {
    const LifetimeWatch live = lifetime_.watch();
    try {
        std::vector<CaptureDevice> cameras = co_await options_.listCameras();
        if (!live || r_.shuttingDown) co_return;
        r_.cameras = std::move(cameras);
        if (!r_.cameras.empty()) {
            const QString stored = QString::fromStdString(r_.settings.videoDevice);
            bool present = false;
            for (const CaptureDevice& camera : r_.cameras) present = present || camera.id == stored;
            // For this run only: the stored choice stays as it is on disk.
            if (!present) r_.settings.videoDevice = r_.cameras.front().id.toStdString();
        }
        co_await r_.cameraFeed->start(QString::fromStdString(r_.settings.videoDevice), std::nullopt, r_.frontCamera);
        if (!live || r_.shuttingDown) co_return;
        prefetchCameraPictures();
    } catch (...) {
        if (!live.exists()) co_return;
        AppLog::log("camera", "discovery failed: " + describeError(std::current_exception()));
        setState([&] { r_.message = operator_text::cameraDiscoveryFailed; });
    }
}

QCoro::Task<> StationController::checkForUpdate() {
    if (!r_.updateChecker) co_return;
    const LifetimeWatch live = lifetime_.watch();
    const UpdateChecker checker = *r_.updateChecker;
    co_await sleepFor(options_.updateCheckDelay);
    if (!live || r_.shuttingDown) co_return;
    const UpdateCheckResult result = co_await checker.check();
    if (!live || r_.shuttingDown) co_return;
    std::string line = "check " + updateStatusName(result.status) +
                       " installed=" + (result.installed ? result.installed->toString() : std::string("null")) +
                       " latest=" + (result.manifest ? result.manifest->version.toString() : std::string("null"));
    if (result.error) line += " error=" + *result.error;
    AppLog::log("update", line);
    if (result.status != UpdateStatus::available || !result.manifest) co_return;
    co_await waitForQuietScreen();
    if (!live || r_.shuttingDown) co_return;
    QPointer<StationController> self(this);
    UpdateInstallStep install = [self](QString installer, WindowsUpdateAsset asset) -> QCoro::Task<> {
        if (!self) co_return;
        co_await self->installUpdate(std::move(installer), std::move(asset));
    };
    co_await options_.showUpdatePrompt(options_.dialogParent(), result, checker, std::move(install));
}

bool StationController::quiet() const {
    if (r_.ptt) {
        const PttController& c = *r_.ptt;
        if (c.state() == Connection::connecting || c.state() == Connection::streaming) return false;
        if (c.busy() || c.starting() || c.stopping()) return false;
    }
    if (r_.preparingTx || r_.dvbTxActive || r_.pttPressed) return false;
    return options_.screenOnTop();
}

QCoro::Task<> StationController::waitForQuietScreen() {
    const LifetimeWatch live = lifetime_.watch();
    while (live && !r_.shuttingDown) {
        if (quiet()) co_return;
        co_await sleepFor(options_.quietPoll);
    }
}

}  // namespace telvor
