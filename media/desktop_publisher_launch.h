// What the files of DesktopPublisher share: the state of one start and of one FFmpeg launch, and the small helpers
// the start-up, the FFmpeg output reader (desktop_publisher_output.cpp) and the card feed
// (desktop_publisher_card.cpp) all use. Only those files include it.
#pragma once

#include "core/async.h"
#include "core/http_client.h"
#include "media/desktop_publisher.h"
#include "media/encoder_startup_diagnosis.h"

#include <QStringList>
#include <QTimer>

#include <map>

namespace telvor {

inline const std::string kPersistFailed = "Could not persist redacted FFmpeg diagnostics.";

// Waits for `result` and forgets how it ended.
QCoro::Task<> settled(SharedResult<> result);

// The limits of one exchange with the camera relay (a card or the end of the transmission).
HttpLimits relayExchangeLimits(std::chrono::milliseconds limit);

// What every launch of one start shares.
struct DesktopPublisher::StartContext {
    PublishRequest request;
    int attempt = 0;
    bool verbose = false;
    std::optional<QString> fontFile;
    std::optional<QUrl> transportOverride;
};

// The supervision state of one FFmpeg launch, owned by that launch's callbacks.
struct DesktopPublisher::Launch {
    std::shared_ptr<StartContext> start;
    QStringList arguments;
    bool driverDefaultBuffer = false;
    std::optional<DvbEncoder> videoEncoderOverride;
    std::shared_ptr<ChildProcess> process;
    EncoderStartupDiagnosis diagnosis{std::nullopt, std::nullopt};
    bool inputsOpened = false;
    Micros startedAt{0};
    std::int64_t frames = 0;
    std::int64_t outTimeUs = 0;
    bool hardwareFallbackRequested = false;
    bool hardwareTimerArmed = false;
    // Restarted by every frame count that moved on; its expiry is a stalled encoder.
    std::unique_ptr<QTimer> stallTimer;
    std::map<QString, QString> progress;
    Micros verboseProgressAt{0};
    SharedPromise<> progressEnded;
    SharedPromise<> diagnosticsDone;

    bool software() const { return videoEncoderOverride && *videoEncoderOverride == DvbEncoder::software; }
};

}  // namespace telvor
