// BroadcastMedia against a scripted insert publisher whose inserts end when the test says, a manual slide clock and
// recording callbacks.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "media/broadcast_media.h"
#include "media/media_failure.h"
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;
using namespace std::chrono_literals;
using telvor::testing::runTask;
using telvor::testing::spinFor;
using telvor::testing::startTask;
using telvor::testing::waitUntil;

// Each playVideo waits until end() (normal end), fail() or stopVideo().
class ScriptedInserts final : public VideoInsertPublisher {
public:
    // What one playVideo call was given, so that tests can check the path, the feed and the order
    // of the inserts.
    struct Play {
        QString path;
        CameraFeed* feed;
    };
    // Entries stay after their insert has ended, so the size is the number of inserts started so
    // far.
    std::vector<Play> plays;
    int stops = 0;

    // The insert counts as running while this coroutine is suspended. Resolving the promise lets
    // it return normally, and rejecting it rethrows the error here, which is how fail() reaches
    // the media under test.
    QCoro::Task<> playVideo(QString path, CameraFeed* feed) override {
        plays.push_back({path, feed});
        SharedPromise<> running;
        // The copy shares its state with running, so settling it through current_ ends the wait
        // below. running itself stays in this coroutine's frame and survives current_ being
        // emptied.
        current_ = running;
        co_await running.result();
    }
    QCoro::Task<> stopVideo() override {
        // Counted even with nothing playing, so a test can tell whether the publisher was called
        // at all.
        ++stops;
        // current_ is emptied before the promise is settled: the resumed caller may start the next
        // insert, and its new promise must not be wiped by this call.
        if (current_) std::exchange(current_, std::nullopt)->resolve();
        co_return;
    }
    bool playing() const { return current_ && !current_->isSettled(); }
    // Like fail(), this needs an insert that is running, since it dereferences current_. Tests
    // therefore wait for playing() first.
    void end() { std::exchange(current_, std::nullopt)->resolve(); }
    void fail(std::exception_ptr error) { std::exchange(current_, std::nullopt)->reject(std::move(error)); }

private:
    std::optional<SharedPromise<>> current_;
};

// One BroadcastMedia with its surroundings: the callbacks record into these fields, and tests
// steer it through canPlay, failLayout, the publisher and the clock. The callbacks capture this,
// so a Station has to stay where it was built.
struct Station {
    bool canPlay = true;
    int refreshes = 0;
    std::vector<std::string> errors;
    std::vector<bool> layouts;
    bool failLayout = false;
    int notifications = 0;
    ScriptedInserts publisher;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CameraFeed* feed = reinterpret_cast<CameraFeed*>(0x1000);  // only handed through, never used
    // Declared last and so destroyed first, while the publisher and the fields used by its
    // callbacks still exist.
    std::unique_ptr<BroadcastMedia> media;

    explicit Station(bool withLayout = false) {
        BroadcastMediaOptions options{
            .canPlay = [this] { return canPlay; },
            .cameraFeed = feed,
            .onError = [this](const std::string& m) { errors.push_back(m); },
            .onNativeLayout = {},
            .refreshOverlay = [this]() -> QCoro::Task<> {
                ++refreshes;
                co_return;
            },
            .publisher = &publisher,
            .clock = clock,
        };
        // Without the flag onNativeLayout stays empty, so the other tests also show that the media
        // work without that callback.
        if (withLayout) {
            options.onNativeLayout = [this](bool shown) -> QCoro::Task<> {
                // Recorded before the throw, so that a failing switch still shows up in layouts.
                layouts.push_back(shown);
                if (failLayout) throw std::runtime_error("layout failed");
                co_return;
            };
        }
        media = std::make_unique<BroadcastMedia>(std::move(options));
        QObject::connect(media.get(), &BroadcastMedia::changed, [this] { ++notifications; });
    }
    // Lets posted notifications and callbacks run.
    void settle() { spinFor(5ms); }
};

// The entries png0, png1 and so on are no real images. They only have to differ from each other
// and be the same at each call, so that slides() can be compared with a fresh list.
std::vector<QByteArray> pictures(int n) {
    std::vector<QByteArray> out;
    for (int i = 0; i < n; ++i) out.push_back("png" + QByteArray::number(i));
    return out;
}

TEST(BroadcastMedia, ChoosingOffTheAirStoresThePathAndPlaysLater) {
    Station s;
    s.canPlay = false;
    runTask(s.media->chooseVideo("/videos/clip.mp4"));
    s.settle();
    EXPECT_EQ(s.media->videoPath(), QString("/videos/clip.mp4"));
    EXPECT_FALSE(s.media->videoPlaying());
    EXPECT_TRUE(s.publisher.plays.empty());
    EXPECT_EQ(s.notifications, 1);

    s.canPlay = true;
    bool done = false;
    // This task stays suspended until the insert ends, so it is started and watched through done;
    // running it to its end here would wait for an end() that comes only later.
    startTask(s.media->playIfReady(), done);
    ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
    EXPECT_TRUE(s.media->videoPlaying());
    EXPECT_EQ(s.refreshes, 1);  // the card drops its background before the insert plays
    ASSERT_EQ(s.publisher.plays.size(), 1u);
    EXPECT_EQ(s.publisher.plays[0].path, "/videos/clip.mp4");
    EXPECT_EQ(s.publisher.plays[0].feed, s.feed);

    s.publisher.end();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(s.media->videoPlaying());
    EXPECT_EQ(s.media->videoPath(), QString("/videos/clip.mp4"));  // stays chosen after a normal end
    // One refresh came before the insert and one after it, when the card is shown again.
    EXPECT_EQ(s.refreshes, 2);
    s.settle();
    EXPECT_TRUE(s.errors.empty());
}

TEST(BroadcastMedia, FailedInsertIsReportedOnceAndForgotten) {
    // Only the text of a MediaFailure is passed on as it is. Other exceptions give one general
    // sentence, so internal wording such as boom does not reach onError.
    const struct {
        const char* name;
        std::exception_ptr error;
        std::string shown;
    } cases[] = {
        {"media failure", std::make_exception_ptr(MediaFailure("The chosen file has no video to play.")),
         "The chosen file has no video to play."},
        {"other error", std::make_exception_ptr(std::runtime_error("boom")), "Could not play the video file."},
        {"state error", std::make_exception_ptr(StateError("bad state")), "Could not play the video file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        bool done = false;
        startTask(s.media->chooseVideo("/videos/bad.mkv"), done);
        ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
        s.publisher.fail(c.error);
        ASSERT_TRUE(waitUntil([&] { return done; }));
        s.settle();
        EXPECT_EQ(s.errors, std::vector<std::string>{c.shown});
        // The path has to be dropped after a failure, or the play loop would take up the same file
        // again; the single play checked below depends on it.
        EXPECT_FALSE(s.media->videoPath());
        EXPECT_FALSE(s.media->videoPlaying());
        EXPECT_EQ(s.publisher.plays.size(), 1u);
        EXPECT_EQ(s.refreshes, 2);
    }
}

TEST(BroadcastMedia, NewChoiceDuringAnInsertPlaysWhenTheRunningOneEnds) {
    Station s;
    bool done = false;
    startTask(s.media->chooseVideo("/videos/one.mp4"), done);
    ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
    runTask(s.media->chooseVideo("/videos/two.mp4"));  // the loop runs already: returns at once
    EXPECT_EQ(s.publisher.plays.size(), 1u);
    s.publisher.end();
    ASSERT_TRUE(waitUntil([&] { return s.publisher.plays.size() == 2 && s.publisher.playing(); }));
    EXPECT_EQ(s.publisher.plays[1].path, "/videos/two.mp4");
    s.publisher.end();
    // done belongs to the first chooseVideo. Its loop plays both clips, so it finishes only after
    // the second one has ended.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(s.media->videoPath(), QString("/videos/two.mp4"));
}

TEST(BroadcastMedia, StopVideoEndsThePlayingInsertAndDoesNothingWithoutOne) {
    Station s;
    runTask(s.media->stopVideo());
    s.settle();
    EXPECT_EQ(s.notifications, 0);
    EXPECT_EQ(s.publisher.stops, 0);

    bool done = false;
    startTask(s.media->chooseVideo("/videos/one.mp4"), done);
    ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
    runTask(s.media->stopVideo());
    EXPECT_EQ(s.publisher.stops, 1);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The publisher ends a stopped insert just like one that ran out. What keeps the loop from
    // playing it again is that the path is forgotten, whereas after a normal end it stays chosen.
    EXPECT_FALSE(s.media->videoPath());
    EXPECT_FALSE(s.media->videoPlaying());
    EXPECT_EQ(s.publisher.plays.size(), 1u);  // the stopped insert is not played again
}

TEST(BroadcastMedia, SlidesReplaceAPlayingInsertAndStartAtTheFirst) {
    Station s;
    bool done = false;
    startTask(s.media->chooseVideo("/videos/one.mp4"), done);
    ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
    runTask(s.media->showSlides(pictures(3)));
    EXPECT_EQ(s.publisher.stops, 1);
    EXPECT_FALSE(s.media->videoPath());
    EXPECT_EQ(s.media->slides(), pictures(3));
    EXPECT_EQ(s.media->currentSlide(), 0);
    // The chooseVideo task finishes although the test never called end(): showSlides stopped the
    // insert through the publisher.
    ASSERT_TRUE(waitUntil([&] { return done; }));

    // The insert and the first slides have refreshed the card already, so the checks below count
    // from here.
    const int refreshes = s.refreshes;
    runTask(s.media->showSlides({}));  // an empty list stops the slideshow
    EXPECT_TRUE(s.media->slides().empty());
    EXPECT_EQ(s.refreshes, refreshes + 1);
    runTask(s.media->stopSlides());  // nothing loaded: nothing happens
    EXPECT_EQ(s.refreshes, refreshes + 1);
}

TEST(BroadcastMedia, TickFollowsTheFiveSecondSlideClock) {
    Station s;
    runTask(s.media->showSlides(pictures(3)));
    const int base = s.refreshes;
    // The times are absolute clock readings, and the slide is the number of full five-second steps
    // modulo 3. One microsecond before 5 s it is still 0, at 14 s it is 2 and at 15 s it wraps to
    // 0. No refresh is added at 14 s, since the slide is the same as at 10 s.
    const struct {
        Micros at;
        int slide;
        int refreshes;
    } steps[] = {{4'999'999us, 0, 0}, {5s, 1, 1}, {10s, 2, 2}, {14s, 2, 2}, {15s, 0, 3}};
    for (const auto& step : steps) {
        s.clock->set(step.at);
        runTask(s.media->tick());
        EXPECT_EQ(s.media->currentSlide(), step.slide) << step.at.count();
        EXPECT_EQ(s.refreshes - base, step.refreshes) << step.at.count();
    }

    // Showing new slides restarts the clock from zero.
    runTask(s.media->showSlides(pictures(2)));
    // The clock stood at 15 s and now reads 19 s. Counted from the old start that would be three
    // steps, which is slide 1 of 2; slide 0 therefore proves the restart.
    s.clock->advance(4s);
    runTask(s.media->tick());
    EXPECT_EQ(s.media->currentSlide(), 0);
}

TEST(BroadcastMedia, TickDuringAnInsertMovesTheIndexWithoutANewCard) {
    Station s;
    runTask(s.media->showSlides(pictures(3)));
    bool done = false;
    // Choosing a video leaves the slides loaded, unlike showSlides, which drops the video. The
    // slideshow can so go on counting behind the insert.
    startTask(s.media->chooseVideo("/videos/one.mp4"), done);
    ASSERT_TRUE(waitUntil([&] { return s.publisher.playing(); }));
    const int refreshes = s.refreshes;
    s.clock->advance(5s);
    runTask(s.media->tick());
    EXPECT_EQ(s.media->currentSlide(), 1);
    EXPECT_EQ(s.refreshes, refreshes);
    s.publisher.end();
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

TEST(BroadcastMedia, MoreThanTwentySlidesAreRefused) {
    Station s;
    runTask(s.media->showSlides(pictures(20)));
    EXPECT_EQ(s.media->slides().size(), 20u);
    try {
        runTask(s.media->showSlides(pictures(21)));
        FAIL() << "no error";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), "slides");
    }
    // The refused list has replaced nothing: the twenty slides from before are still loaded.
    EXPECT_EQ(s.media->slides().size(), 20u);
}

TEST(BroadcastMedia, NativeLayoutFollowsTheSlidesDuringATransmission) {
    Station s(true);
    runTask(s.media->showSlides(pictures(2)));
    EXPECT_TRUE(s.layouts.empty());  // outside a transmission nothing is switched

    runTask(s.media->stopSlides());
    // Reporting a layout tells the media that a transmission is on, and from here changes between
    // slides and no slides are passed to onNativeLayout. The slides were removed first so that the
    // next showSlides is such a change.
    s.media->setNativeSlidesShown(false);
    runTask(s.media->showSlides(pictures(2)));
    EXPECT_EQ(s.layouts, std::vector<bool>{true});
    EXPECT_EQ(s.media->nativeSlidesShown(), true);
    runTask(s.media->showSlides(pictures(3)));  // slides were loaded already: no switch
    EXPECT_EQ(s.layouts, std::vector<bool>{true});

    s.failLayout = true;
    runTask(s.media->stopSlides());  // a failing switch is ignored
    EXPECT_EQ(s.layouts, (std::vector<bool>{true, false}));
    // The callback was asked for false but threw, so the media keep the last layout that was
    // switched successfully.
    EXPECT_EQ(s.media->nativeSlidesShown(), true);

    s.media->endTransmission();
    EXPECT_FALSE(s.media->nativeSlidesShown());
}

TEST(BroadcastMedia, NothingIsNotifiedAfterDispose) {
    Station s;
    runTask(s.media->showSlides(pictures(3)));
    s.settle();
    // Taken after settle(), so that notifications already posted are not mistaken for ones sent
    // after dispose.
    const int before = s.notifications;
    EXPECT_GT(before, 0);
    s.media->dispose();
    s.clock->advance(5s);
    // Calls after dispose still run to their end and change the slides; they only stay silent.
    runTask(s.media->tick());
    runTask(s.media->showSlides(pictures(2)));
    runTask(s.media->stopSlides());
    s.settle();
    EXPECT_EQ(s.notifications, before);
    EXPECT_TRUE(s.media->slides().empty());
}

// What the waiting callback saw of its own closure after its wait, and how many wait now; kept outside the
// closures, which may be gone by then.
std::vector<bool> mediaClosureAfterWait;
int mediaCallbacksWaiting = 0;

// The station's media go, closures and all, while one of their coroutines waits in a callback of the station's:
// that callback reads its captures when it resumes, so the media call each from a copy kept in their own frame.
TEST(BroadcastMedia, MediaDestroyedWhileACallbackWaitsLeaveThatCallbackItsClosure) {
    using telvor::testing::ClosureProbe;
    // Names the callback that is suspended when the media go: the refresh for new slides, the
    // refresh before an insert or the layout switch.
    enum class Waits { refreshForSlides, refreshForInsert, nativeLayout };
    for (const Waits waits : {Waits::refreshForSlides, Waits::refreshForInsert, Waits::nativeLayout}) {
        SCOPED_TRACE(static_cast<int>(waits));
        mediaClosureAfterWait.clear();
        mediaCallbacksWaiting = 0;
        // The closures hold copies that share one state, so resolving this one resumes whichever
        // callback waits.
        SharedPromise<> gate;
        ScriptedInserts publisher;
        const bool inRefresh = waits != Waits::nativeLayout;
        // Each callback decides before its wait whether it waits: nothing of its closure but the probe is read
        // after it.
        auto media = std::make_unique<BroadcastMedia>(BroadcastMediaOptions{
            .canPlay = [] { return true; },
            .cameraFeed = nullptr,
            .onError = {},
            .onNativeLayout = [inRefresh, gate, probe = ClosureProbe()](bool) -> QCoro::Task<> {
                if (inRefresh) co_return;
                // gate belongs to the closure, so the result to wait on is first put into the
                // coroutine's own frame.
                const SharedResult<> until = gate.result();
                ++mediaCallbacksWaiting;
                co_await until;
                mediaClosureAfterWait.push_back(probe.here());
            },
            .refreshOverlay = [inRefresh, gate, probe = ClosureProbe()]() -> QCoro::Task<> {
                if (!inRefresh) co_return;
                const SharedResult<> until = gate.result();
                ++mediaCallbacksWaiting;
                co_await until;
                mediaClosureAfterWait.push_back(probe.here());
            },
            .publisher = &publisher,
            .clock = std::make_shared<ManualClock>(),
        });
        std::optional<QCoro::Task<>> running;
        if (waits == Waits::refreshForInsert) {
            running.emplace(media->chooseVideo("/videos/clip.mp4"));
        } else {
            // Without a reported layout showSlides would not call onNativeLayout, and the layout
            // case would have nothing to wait in. In the case of the refresh for slides that
            // callback returns at once.
            media->setNativeSlidesShown(false);
            running.emplace(media->showSlides(pictures(2)));
        }
        bool done = false;
        startTask(std::move(*running), done);
        // The media may go only once a callback is really suspended; otherwise the test would pass
        // without trying the case.
        ASSERT_TRUE(waitUntil([&] { return mediaCallbacksWaiting == 1; }));
        // This destroys the stored callbacks while the wait is still open. The callback resumes
        // only after the resolve below, when a closure held by the media alone would be gone.
        media.reset();
        gate.resolve();
        ASSERT_TRUE(waitUntil([&] { return !mediaClosureAfterWait.empty(); }));
        EXPECT_TRUE(mediaClosureAfterWait.front()) << "a callback read the captures of a closure that was gone";
        // Not only the callback but also the coroutine of the media that called it has to finish
        // after its object is gone.
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
}

}  // namespace
