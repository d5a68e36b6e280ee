// The material the operator puts on the air besides the camera: a video insert (a file or a shared window, played
// through the publisher into the programme picture) and a slideshow (up to 20 PNG pictures shown in turn as the
// overlay card's background, 5 s each). BroadcastMedia holds that choice and its state for the station screen and
// tells its listeners (changed(), through the change notice of core/async.h) after every change.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "media/publisher.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

class CameraFeed;

inline constexpr int maxSlides = 20;

// What BroadcastMedia is given. Neither the feed nor the publisher is owned.
struct BroadcastMediaOptions {
    // May an insert play now (on the air, streaming, and the push-to-talk controller not starting or stopping)?
    std::function<bool()> canPlay{};
    // Handed to the publisher when an insert plays.
    CameraFeed* cameraFeed = nullptr;
    // Shows an insert failure to the operator.
    std::function<void(const std::string& message)> onError{};
    // Switches a native video layout to slides shown or not; none for the station.
    std::function<QCoro::Task<>(bool slidesShown)> onNativeLayout{};
    // Asks for a new overlay card.
    std::function<QCoro::Task<>()> refreshOverlay{};
    // Plays the inserts; none: nothing plays.
    VideoInsertPublisher* publisher = nullptr;
    // The slide clock.
    ClockPtr clock = steadyClock();
};

class BroadcastMedia : public QObject {
    Q_OBJECT

public:
    using Options = BroadcastMediaOptions;

    explicit BroadcastMedia(Options options, QObject* parent = nullptr);
    ~BroadcastMedia() override;

    const std::vector<QByteArray>& slides() const { return slides_; }
    int currentSlide() const { return currentSlide_; }
    const std::optional<QString>& videoPath() const { return videoPath_; }
    bool videoPlaying() const { return videoPlaying_; }
    // The slide state last handed to the native layout; none outside a transmission. The station sets it at
    // key-up to whether slides are loaded.
    std::optional<bool> nativeSlidesShown() const { return nativeSlidesShown_; }
    void setNativeSlidesShown(std::optional<bool> shown) { nativeSlidesShown_ = shown; }

    // Chooses an insert and plays it when allowed. A new choice while another plays takes over when that one ends.
    QCoro::Task<> chooseVideo(QString path);
    // Forgets the chosen insert and ends a playing one.
    QCoro::Task<> stopVideo();
    // Plays the chosen insert while allowed (one play loop at a time); a failed insert is reported and forgotten.
    // Failures of the overlay refresh end the loop and reach the caller.
    QCoro::Task<> playIfReady();
    // Shows the slides from the first; an empty list stops the slideshow. Ends an insert first. More than
    // maxSlides pictures: ArgumentError("slides"), nothing changed.
    QCoro::Task<> showSlides(std::vector<QByteArray> slides);
    QCoro::Task<> stopSlides();
    // The station's one-second clock: moves to the slide the elapsed time calls for.
    QCoro::Task<> tick();
    // Hands the current slide state to the native layout until it agrees (one run at a time; nothing without one).
    QCoro::Task<> syncNativeLayout();
    void endTransmission() { nativeSlidesShown_.reset(); }
    // No more notifications; the play loop ends at its next check; the slide clock stops.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    void notify() { notice_.mark(); }
    void stopClock() { slideClockStart_.reset(); }
    // Has the overlay card make the slide after the current one ready, so the card over it waits for no decoding.
    void prepareNextSlide();
    bool canPlay() const { return options_.canPlay && options_.canPlay(); }

    Options options_;

    std::vector<QByteArray> slides_;
    int currentSlide_ = 0;
    std::optional<QString> videoPath_;
    bool videoPlaying_ = false;
    std::optional<Micros> slideClockStart_;  // none while the slide clock is stopped
    bool playing_ = false;
    int generation_ = 0;
    bool disposed_ = false;
    std::optional<bool> nativeSlidesShown_;
    bool syncingLayout_ = false;
    Lifetime lifetime_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
};

}  // namespace telvor
