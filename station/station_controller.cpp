/*
 * Builds the station's collaborators, wires their signals to the record, and announces every
 * record change to the screen. Construction only creates objects; initState() then connects the
 * listeners, starts the load and starts the timers, and dispose() begins the shutdown and closes
 * the lifetime that pending coroutines check. The publisher, the push-to-talk controller and the
 * media controller are made on first use, each pulling in what it depends on. Changes pass through
 * setState(), which gathers those of one event-loop turn into a single changed() signal. Callbacks
 * handed to collaborators hold a QPointer, so a late call finds a null station rather than a
 * dangling one.
 */
#include "station/station_controller.h"

#include "core/environment.h"
#include "core/app_log.h"
#include "core/http_client.h"
#include "core/loopback_peer.h"
#include "core/logging.h"
#include "hostabi/channels.h"
#include "dvb/broadcast_data_decoder.h"
#include "dvb/broadcast_data_receiver.h"
#include "dvb/dvb_receiver.h"
#include "dvb/onair_dvb_receiver.h"
#include "dvb/sdr_board_monitor.h"
#include "media/broadcast_media.h"
#include "media/camera.h"
#include "media/overlay.h"
#include "media/publisher.h"
#include "media/video_clip_player.h"
#include "player/media_player.h"
#include "platform/memory_trim.h"
#include "settings_dialog/settings_dialog.h"
#include "widgets/dialog_await.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QThreadPool>
#include <QTimer>

#include <cstdlib>

namespace telvor {

// Passing null excludes no window, so any visible window other than a tooltip then gives true.
// isVisible() also holds for a minimised or covered window, so such a dialog still counts as being
// above the station.
bool windowAboveStation(const QWidget* stationWindow) {
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* window : windows) {
        if (window == stationWindow || !window->isVisible()) continue;
        // A tooltip is no page of its own; every dialog and menu is, modal or not.
        if (window->windowType() == Qt::ToolTip) continue;
        return true;
    }
    return false;
}

// Defined here rather than inline because the includes above complete the collaborators' types,
// which a unique_ptr needs in order to destroy what it owns.
StationRecord::StationRecord() = default;
StationRecord::~StationRecord() = default;

// Works on a copy and fills just the empty entries, so a function handed in by a test is kept. The
// constructor stores the result, which lets the other methods call these functions without
// checking them for empty.
StationControllerOptions StationControllerOptions::withDefaults() const {
    StationControllerOptions o = *this;
    if (!o.clock) o.clock = steadyClock();
    if (!o.makePlayer) {
        o.makePlayer = [](const MediaPlayerOptions& options) { return std::make_unique<MediaPlayer>(options); };
    }
    if (!o.listCameras) o.listCameras = [] { return cameraDevices(); };
    if (!o.loopbackCheckWorks) {
        // Both transports have to pass; when TCP fails, UDP is not tried.
        o.loopbackCheckWorks = [] {
            return peerCheckWorks(LoopbackTransport::tcp) && peerCheckWorks(LoopbackTransport::udp);
        };
    }
    if (!o.makeUpdateChecker) {
        o.makeUpdateChecker = []() -> std::optional<UpdateChecker> {
            // With the variable present there is no checker at all, and the constructor stores
            // that empty optional in the record.
            if (environmentValue("DRAVEL_TEST")) return std::nullopt;
            return UpdateChecker();
        };
    }
    if (!o.showUpdatePrompt) {
        o.showUpdatePrompt = [](QWidget* context, UpdateCheckResult result, UpdateChecker checker,
                                UpdateInstallStep install) {
            return telvor::showUpdatePrompt(context, std::move(result), std::move(checker), std::move(install));
        };
    }
    if (!o.launchUpdate) {
        o.launchUpdate = [](QString installer, WindowsUpdateAsset asset) {
            return launchWindowsUpdate(std::move(installer), std::move(asset));
        };
    }
    // std::_Exit runs no destructors and no atexit handlers, so whatever must be finished has to
    // be finished before this is called.
    if (!o.exitProcess) o.exitProcess = [](int code) { std::_Exit(code); };
    if (!o.executablePath) o.executablePath = [] { return QCoreApplication::applicationFilePath(); };
    if (!o.dialogParent) o.dialogParent = [] { return static_cast<QWidget*>(nullptr); };
    if (!o.screenOnTop) {
        // The capture copies dialogParent as it stands now, so this must stay below the line that
        // fills it; an empty function copied here would throw when called. The parent is looked up
        // at each call because the screen may come and go.
        o.screenOnTop = [parent = o.dialogParent] {
            const QWidget* station = parent();
            return !windowAboveStation(station ? station->window() : nullptr);
        };
    }
    if (!o.showSettingsDialog) {
        o.showSettingsDialog = [](StationController& station) -> QCoro::Task<> {
            SettingsDialogInputs inputs;
            // The dialog works on the record's own settings, not on a copy and not through
            // setState(). runSettingsRound() therefore saves the old values before opening it,
            // compares them afterwards and calls setState() itself.
            inputs.settings = const_cast<StationSettings*>(&station.record().settings);
            QPointer<StationController> self(&station);
            inputs.speakerNames = [self]() -> QCoro::Task<std::vector<QString>> {
                if (!self) co_return std::vector<QString>{};
                co_return co_await self->speakerNames();
            };
            inputs.previewSpeakerVolume = [self](double volume) {
                if (self) self->previewSpeakerVolume(volume);
            };
            inputs.updateChecker = station.record().updateChecker;
            inputs.installUpdate = [self](QString installer, WindowsUpdateAsset asset) -> QCoro::Task<> {
                if (!self) co_return;
                co_await self->installUpdate(std::move(installer), std::move(asset));
            };
            auto* dialog = new SettingsDialog(std::move(inputs), {}, station.options().dialogParent());
            // The dialog is made with new and frees itself on closing, so it must not be touched
            // after the wait below.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            co_await openAndAwait(dialog);
        };
    }
    return o;
}

// withDefaults() runs before anything else here, so the body can call makePlayer and
// makeUpdateChecker and read the clock unconditionally. The clock's reading at this point becomes
// the zero of now().
StationController::StationController(StationControllerOptions options, QObject* parent)
    : QObject(parent), options_(options.withDefaults()) {
    r_.dvbClient = std::make_unique<DvbClient>(options_.dvbClient);
    MediaPlayerOptions receive;
    receive.video = true;
    r_.receivePlayer = options_.makePlayer(receive);
    MediaPlayerOptions click;
    click.video = false;
    r_.clickPlayer = options_.makePlayer(click);
    r_.cameraFeed = std::make_unique<CameraFeed>(options_.camera);
    r_.timeline = std::make_unique<DvbAcquisitionTimeline>(
        [](const std::string&, const std::string& line) { AppLog::log("dvb-timing", line); });
    r_.clock = options_.clock;
    r_.clockOrigin = r_.clock->now();
    r_.recorder = std::make_unique<StreamRecorder>(options_.recorder);
    // The queue begins as an already completed result, so the first to wait on it goes straight
    // on.
    SharedPromise<> done;
    done.resolve();
    r_.snapshotQueue = done.result();
    r_.updateChecker = options_.makeUpdateChecker();
}

StationController::~StationController() {
    // This only begins the shutdown and does not wait for it; a destructor cannot await.
    if (!lifetime_.isClosed()) dispose();
    // The shutdown's teardown needs the record: what still runs of it ends with it here. Collaborators go in
    // the order they depend on each other: the controller over the publisher before the publisher.
    stopTimers();
    r_.ptt.reset();
    // The media controller holds plain pointers to the publisher and the camera feed, so it too
    // has to go before the publisher.
    r_.media.reset();
    r_.publisher.reset();
}

Micros StationController::now() const { return r_.clock->now() - r_.clockOrigin; }

// The change and the status line happen at once, while the signal is posted. Three calls in one
// turn run three changes and write up to three status lines, but lead to one changed(). Callers
// may therefore rely on the record immediately, but not on the screen having followed.
void StationController::setState(const std::function<void()>& change) {
    if (change) change();
    recordUiStatus();
    if (changePending_) return;
    changePending_ = true;
    postToLoop(this, [this] {
        // Cleared before the signal, so that a listener calling setState() gets a further
        // changed() posted; cleared afterwards, that change would never be announced.
        changePending_ = false;
        Q_EMIT changed();
    });
}

void StationController::recordUiStatus() {
    // Reads the members directly instead of through publisher() and ptt(), which would create them
    // as a side effect of writing a status line.
    if (!r_.publisher || !r_.ptt) return;
    // The first text present wins: the controller's message, then its notice, then the record's
    // own message.
    std::optional<std::string> message = r_.ptt->message();
    if (!message) message = r_.ptt->notice();
    if (!message) message = r_.message;
    r_.publisher->recordStatus("ui", r_.ptt->state(), message);
}

DesktopPublisher& StationController::publisher() {
    if (!r_.publisher) {
        // The publisher's callback keeps a plain pointer to the feed, so the feed must outlive the
        // publisher; the destructor ensures this by resetting the publisher in its body, before
        // the record's members go.
        CameraFeed* feed = r_.cameraFeed.get();
        r_.publisher = std::make_unique<DesktopPublisher>([feed] { return feed->stop(true); }, options_.publisher);
    }
    return *r_.publisher;
}

PttController& StationController::ptt() {
    if (!r_.ptt) {
        DesktopPublisher& p = publisher();
        QPointer<StationController> self(this);
        r_.ptt = std::make_unique<PttController>(&p, [self](bool transmitting) -> QCoro::Task<> {
            // Reception is silenced while transmitting, and its level goes back to 100 afterwards.
            if (self) self->setReceiveVolume(transmitting ? 0 : 100);
            co_return;
        });
    }
    return *r_.ptt;
}

BroadcastMedia& StationController::media() {
    if (!r_.media) {
        QPointer<StationController> self(this);
        auto canPlay = [self] {
            // Tests the member rather than calling ptt(), so asking whether media can play never
            // creates the controller. Playing needs a streaming connection with no start, stop or
            // other work under way.
            if (!self || self->r_.shuttingDown || !self->r_.ptt) return false;
            const PttController& c = *self->r_.ptt;
            return c.state() == Connection::streaming && !c.busy() && !c.starting() && !c.stopping();
        };
        auto onError = [self](const std::string& text) {
            if (self && self->mounted()) self->setState([&] { self->r_.message = text; });
        };
        auto refreshOverlay = [self]() -> QCoro::Task<> {
            if (!self) co_return;
            const SharedResult<> update = self->updateOverlay();
            co_await update;
        };
        r_.media = std::make_unique<BroadcastMedia>(BroadcastMediaOptions{.canPlay = canPlay,
                                                                          .cameraFeed = r_.cameraFeed.get(),
                                                                          .onError = onError,
                                                                          .onNativeLayout = {},
                                                                          .refreshOverlay = refreshOverlay,
                                                                          .publisher = &publisher(),
                                                                          .clock = options_.clock});
    }
    return *r_.media;
}

void StationController::initState() {
    // A second call would double every connection and timer, so it returns at once.
    if (started_) return;
    started_ = true;
    // 1. The application lifecycle.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        appStateSubscription_ =
            connect(app, &QGuiApplication::applicationStateChanged, this,
                    [this](Qt::ApplicationState state) { didChangeAppLifecycleState(appLifecycleFromQt(state)); });
    }
    // 2. The window-lifecycle channel: its reply is the end of the handling.
    if (options_.messenger) {
        lifecycleChannel_.emplace(*options_.messenger, lifecycleChannelName);
        QPointer<StationController> self(this);
        lifecycleChannel_->setMethodCallHandler([self](const MethodCall& call, MethodReply reply) {
            // Other methods, and calls arriving after the station is gone, are answered with
            // success straight away, so the host is not left waiting.
            if (!self || call.method != "closeRequested") {
                reply(MethodResult::success());
                return;
            }
            spawn(
                [](QPointer<StationController> station, MethodReply answer) -> QCoro::Task<> {
                    // The station and the reply are parameters, not captures: they live in the
                    // coroutine's frame, whereas the lambda object is gone once the call returns.
                    if (station) co_await station->handleWindowsLifecycle("closeRequested");
                    answer(MethodResult::success());
                }(self, std::move(reply)),
                "window close");
        });
    }
    // 3. Listeners: the first read makes the publisher and the controller over it.
    listeners_.push_back(connect(&ptt(), &PttController::changed, this, [this] { refresh(); }));
    listeners_.push_back(connect(r_.cameraFeed.get(), &CameraFeed::changed, this, [this] { refresh(); }));
    // A new picture in place of the last one changes nothing the controller reads: only the monitor shows it.
    listeners_.push_back(connect(r_.cameraFeed.get(), &CameraFeed::frameChanged, this, [this] {
        if (mounted()) Q_EMIT framesChanged();
    }));
    listeners_.push_back(connect(&media(), &BroadcastMedia::changed, this, [this] { refresh(); }));
    // 4. The receive player's error, end and position events.
    subscribePlayer();
    // 5. The load sequence, not awaited.
    spawn(load(), "station load");
    // 6. Buffering events.
    r_.playerSubscriptions.push_back(connect(r_.receivePlayer.get(), &MediaPlayer::bufferingChanged, this,
                                             [this](bool b) { onPlayerBuffering(b); }));
    // 7. The periodic timers.
    startTimers();
}

void StationController::subscribePlayer() {
    MediaPlayer* player = r_.receivePlayer.get();
    r_.playerSubscriptions.push_back(
        connect(player, &MediaPlayer::errorOccurred, this, [this](const QString& e) { onPlayerError(e); }));
    r_.playerSubscriptions.push_back(connect(player, &MediaPlayer::completed, this, [this] { onPlayerCompleted(); }));
    r_.playerSubscriptions.push_back(
        connect(player, &MediaPlayer::positionChanged, this, [this](qint64 ms) { onPlayerPosition(ms); }));
}

void StationController::startTimers() {
    // Takes the record's pointer by reference, so stopTimers() can later find and clear the same
    // timer.
    auto every = [this](QTimer*& timer, std::chrono::milliseconds period, std::function<void()> work) {
        timer = new QTimer(this);
        timer->setInterval(period);
        connect(timer, &QTimer::timeout, this, std::move(work));
        timer->start();
    };
    every(r_.tickTimer, options_.tickPeriod, [this] { spawn(tick(), "station tick"); });
    every(r_.rxPollTimer, options_.rxPollPeriod, [this] { spawn(pollRxStatus(), "receive poll"); });
    every(r_.timelineTimer, options_.timelinePeriod, [this] {
        if (!r_.timeline->active()) return;
        r_.timeline->check(now());
        // check() may have ended the timeline, so it is asked again before polling. With the
        // default periods, an active timeline polls every 250 ms instead of every 1500 ms, six
        // times as often.
        if (r_.timeline->active()) spawn(pollRxStatus(), "receive poll");
    });
    every(r_.latencyScanTimer, options_.latencyScanPeriod, [this] { spawn(scanRxLatency(), "latency scan"); });
}

// Clearing each pointer makes repeated calls harmless. deleteLater() allows a call from within a
// timer's own timeout. The video text timer is stopped here too, although startTimers() does not
// create it.
void StationController::stopTimers() {
    for (QTimer** timer :
         {&r_.tickTimer, &r_.rxPollTimer, &r_.timelineTimer, &r_.latencyScanTimer, &r_.videoTextTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

void StationController::trimMemoryLater() {
    if (!memoryTrim_) {
        memoryTrim_ = new QTimer(this);
        memoryTrim_->setSingleShot(true);
        memoryTrim_->setInterval(std::chrono::seconds(5));
        // The worker's job captures nothing of the controller, so it may still run after the
        // controller is gone.
        connect(memoryTrim_, &QTimer::timeout, this,
                [] { QThreadPool::globalInstance()->start([] { trimFreeMemory(); }); });
    }
    // start() on a running timer begins its wait anew: calls at 0 s and 3 s give one trim, at 8 s.
    memoryTrim_->start();
}

// The handler goes first, so no new close request reaches a station being taken down. A shutdown
// already begun is left to run and not started twice. The lifetime closes last, so beginShutdown()
// is still called on a mounted station.
void StationController::dispose() {
    if (lifetime_.isClosed()) return;
    if (lifecycleChannel_) lifecycleChannel_->setMethodCallHandler({});
    lifecycleChannel_.reset();
    if (!r_.shutdownFuture) {
        const SharedResult<> shutdown = beginShutdown();
        spawn(
            [](SharedResult<> running) -> QCoro::Task<> {
                try {
                    co_await running;
                } catch (...) {
                    // Nobody awaits this shutdown, so its failure is reported here.
                    reportUncaught("while shutting down the station", std::current_exception());
                }
            }(shutdown),
            "station dispose");
    }
    lifetime_.close();
}

AppLifecycle appLifecycleFromQt(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive: return AppLifecycle::resumed;
        case Qt::ApplicationInactive: return AppLifecycle::inactive;
        case Qt::ApplicationHidden: return AppLifecycle::hidden;
        case Qt::ApplicationSuspended: return AppLifecycle::paused;
    }
    // Reached only by a value outside the enumeration; resumed is the choice that does not release
    // push-to-talk.
    return AppLifecycle::resumed;
}

}  // namespace telvor
