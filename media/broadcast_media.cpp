/*
 * Holds one chosen video insert and one slideshow, and brings the overlay card, the publisher and
 * a native layout into line with them. State is changed and marked with notify() before the slow
 * callbacks are awaited, so other calls can run in between. A LifetimeWatch tells a resumed
 * coroutine whether the fields still exist, and generation_ tells the play loop that its insert
 * was replaced or stopped. playing_ and syncingLayout_ keep each loop to one run; a call that
 * finds it running leaves the work to it.
 */
#include "media/broadcast_media.h"

#include "core/errors.h"
#include "core/operator_texts.h"
#include "core/slideshow.h"
#include "media/media_failure.h"
#include "media/overlay.h"

#include <utility>

namespace telvor {

BroadcastMedia::BroadcastMedia(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (!options_.clock) options_.clock = steadyClock();
}

BroadcastMedia::~BroadcastMedia() { lifetime_.close(); }

void BroadcastMedia::dispose() {
    disposed_ = true;
    notice_.close();
    stopClock();
    disconnect(this, &BroadcastMedia::changed, nullptr, nullptr);
}

QCoro::Task<> BroadcastMedia::chooseVideo(QString path) {
    videoPath_ = std::move(path);
    // If the play loop took g = 3 and this makes it 4, the numbers differ when the playing insert
    // ends, so the loop keeps the new path and goes round again.
    ++generation_;
    notify();
    co_await playIfReady();
}

QCoro::Task<> BroadcastMedia::stopVideo() {
    if (!videoPath_ && !videoPlaying_) co_return;
    videoPath_.reset();
    ++generation_;
    notify();
    // While the loop still waits for its first overlay refresh, videoPlaying_ is already true but
    // playVideo has not been called; the raised generation_ then makes the loop skip it.
    if (videoPlaying_ && options_.publisher) co_await options_.publisher->stopVideo();
}

QCoro::Task<> BroadcastMedia::playIfReady() {
    if (!options_.publisher || playing_) co_return;
    playing_ = true;
    const LifetimeWatch live = lifetime_.watch();
    // The owner's callbacks are called from copies, here and below: this object may be destroyed while one
    // waits, and a callback coroutine reads the captures of its closure when it resumes.
    const auto refreshOverlay = options_.refreshOverlay;
    try {
        while (!disposed_) {
            if (!videoPath_ || !canPlay()) break;
            const QString path = *videoPath_;
            const int g = generation_;
            videoPlaying_ = true;
            notify();

            co_await refreshOverlay();
            if (!live.exists()) co_return;
            bool played = false;
            bool failed = false;
            if (generation_ == g && canPlay()) {
                played = true;
                std::optional<std::string> error;
                try {
                    co_await options_.publisher->playVideo(path, options_.cameraFeed);
                } catch (const MediaFailure& e) {
                    error = e.message();
                } catch (...) {
                    error = operator_text::videoFilePlayFailed;
                }
                if (!live.exists()) co_return;
                if (error) {
                    failed = true;
                    const std::string message = *error;
                    // Posted rather than called here, so the handler runs after the lines below
                    // have cleared videoPlaying_ and dropped the failed path.
                    postToLoop(this, [onError = options_.onError, message] {
                        if (onError) onError(message);
                    });
                }
            }

            videoPlaying_ = false;
            if (failed && generation_ == g) videoPath_.reset();  // a failed insert is forgotten
            notify();
            co_await refreshOverlay();
            if (!live.exists()) co_return;
            // An insert skipped because canPlay() turned false leaves played false; the next round
            // then ends at its own check.
            if (played && generation_ == g) break;
            // A newer choice or stop came meanwhile, or the insert was skipped: look again.
        }
    } catch (...) {
        if (live.exists()) playing_ = false;
        throw;
    }
    playing_ = false;
}

QCoro::Task<> BroadcastMedia::showSlides(std::vector<QByteArray> slides) {
    if (slides.empty()) {
        co_await stopSlides();
        co_return;
    }
    if (slides.size() > size_t(maxSlides)) throw ArgumentError("slides", "At most 20 slides can be shown.");
    const LifetimeWatch live = lifetime_.watch();
    if (videoPath_ || videoPlaying_) {
        co_await stopVideo();
        if (!live.exists()) co_return;
    }
    // Read after the wait above, during which another call may have changed the slides.
    const bool hadSlides = !slides_.empty();
    slides_ = std::move(slides);
    currentSlide_ = 0;
    slideClockStart_ = options_.clock->now();
    notify();
    prepareSlideAhead(slides_.front());
    const auto refreshOverlay = options_.refreshOverlay;
    co_await refreshOverlay();
    if (!live.exists()) co_return;
    prepareNextSlide();
    if (!hadSlides) co_await syncNativeLayout();
}

void BroadcastMedia::prepareNextSlide() {
    // The index wraps: with three slides and the last one (2) showing, (2 + 1) % 3 prepares slide
    // 0. A single slide has no successor.
    if (slides_.size() > 1) prepareSlideAhead(slides_[(size_t(currentSlide_) + 1) % slides_.size()]);
}

QCoro::Task<> BroadcastMedia::stopSlides() {
    if (slides_.empty()) co_return;
    const LifetimeWatch live = lifetime_.watch();
    slides_.clear();
    currentSlide_ = 0;
    stopClock();
    forgetPreparedSlides();
    notify();
    const auto refreshOverlay = options_.refreshOverlay;
    co_await refreshOverlay();
    if (!live.exists()) co_return;
    co_await syncNativeLayout();
}

QCoro::Task<> BroadcastMedia::tick() {
    if (slides_.empty()) co_return;
    const Micros elapsed = slideClockStart_ ? options_.clock->now() - *slideClockStart_ : Micros{0};
    // The slide follows from the elapsed time and not from counting calls, so a late tick does not
    // shift the slideshow.
    const int index = slideIndex(elapsed, int(slides_.size()));
    if (index == currentSlide_) co_return;
    currentSlide_ = index;
    notify();
    // During an insert the card is left alone; playIfReady refreshes it when the insert ends.
    if (!videoPlaying_) {
        const LifetimeWatch live = lifetime_.watch();
        const auto refreshOverlay = options_.refreshOverlay;
        co_await refreshOverlay();
        if (!live.exists()) co_return;
    }
    // Made ready once the card over this slide is out, in the 5 s before the slideshow turns to it.
    prepareNextSlide();
}

QCoro::Task<> BroadcastMedia::syncNativeLayout() {
    if (!options_.onNativeLayout || syncingLayout_) co_return;
    syncingLayout_ = true;
    const LifetimeWatch live = lifetime_.watch();
    const auto onNativeLayout = options_.onNativeLayout;
    while (!disposed_ && nativeSlidesShown_ && canPlay()) {
        // Read anew each round, because a showSlides or stopSlides during the wait returns early
        // on syncingLayout_ and relies on this loop to notice. A failed callback leaves
        // nativeSlidesShown_ as it was, so a later call tries again.
        const bool shown = !slides_.empty();
        if (shown == *nativeSlidesShown_) break;
        bool applied = true;
        try {
            co_await onNativeLayout(shown);
        } catch (...) {
            applied = false;
        }
        if (!live.exists()) co_return;
        if (!applied) break;
        nativeSlidesShown_ = shown;
    }
    syncingLayout_ = false;
}

}  // namespace telvor
