// What the station's push-to-talk and media code needs of the desktop publisher, as interfaces the publisher
// implements (so the controller and the broadcast media are tested against scripted publishers), and the
// push-to-talk controller that drives it.
#pragma once

#include "core/async.h"
#include "core/connection.h"
#include "media/publish_request.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

class CameraFeed;

// The publisher as the push-to-talk controller drives it: one transmission at a time. Its state is the connection
// (connecting from start(), streaming once video is confirmed, idle at the end of every stop) and the failure that
// stopped the transmission; listeners hear changed() through the change notice (once per turn, from a later one)
// and read both. After dispose() nothing more is delivered.
class Publisher : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Completes once the encoder runs (not when video flows). StateError "Publisher is already running." while a
    // process exists or a teardown runs; MediaFailure or other errors from the preparation.
    virtual QCoro::Task<> start(PublishRequest request) = 0;
    // The end of a push-to-talk transmission: calls `onReceiveMayResume`, from a later turn, once the receive
    // audio may come back (possibly long before the encoder has drained) and completes when the transmission is
    // torn down; fails when the stop fails.
    virtual QCoro::Task<> finish(std::function<void()> onReceiveMayResume) = 0;
    // The one teardown every path ends in. StateError "Publisher teardown is already running." while another runs.
    virtual QCoro::Task<> stop() = 0;
    // stop(), then no more changes are delivered.
    virtual QCoro::Task<> dispose() = 0;
    // The station closes: a release drain that runs, or begins from now on, waits no longer for the encoder to
    // finish by itself, and the stop follows at once.
    virtual void endDrains() {}
    // Starts a new redacted diagnostics log, unless one is begun for this transmission and `force` is false.
    virtual QCoro::Task<> beginDiagnostics(bool force) = 0;
    // One status line of `source` in the diagnostics log, dropped when equal to that source's last one.
    virtual void recordStatus(std::string_view source, Connection state, const std::optional<std::string>& message) = 0;
    // The description of the last start-up phase recorded, and what the publisher knows about a start that shows
    // no video (both none when there is nothing to say).
    virtual std::optional<std::string> lastStartupPhase() const = 0;
    virtual std::optional<std::string> startupTimeoutDetail() const = 0;

    Connection connection() const { return connection_; }
    // The first error since the transmission began connecting: a MediaFailure with the operator's text, or
    // whatever else stopped it; none while all is well.
    const std::exception_ptr& failure() const { return failure_; }

Q_SIGNALS:
    void changed();

protected:
    // Connecting begins a transmission and forgets the failure of the one before.
    void setConnection(Connection state);
    // Kept only when no failure is known yet for this transmission.
    void setFailure(std::exception_ptr error);
    // The last step of dispose(): nothing is delivered after it.
    void closeNotice() { notice_.close(); }

private:
    Connection connection_ = Connection::idle;
    std::exception_ptr failure_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
};

// The publisher as the broadcast media plays video inserts through it.
class VideoInsertPublisher {
public:
    virtual ~VideoInsertPublisher() = default;
    // Plays the insert at `path` into the running transmission's programme picture; completes when the insert has
    // ended, fails with MediaFailure.
    virtual QCoro::Task<> playVideo(QString path, CameraFeed* cameraFeed) = 0;
    // Ends the running insert, if any.
    virtual QCoro::Task<> stopVideo() = 0;
};

// The push-to-talk state machine between the station's push-to-talk control and the publisher: a key-up becomes
// one transmission and an unkey its end. It keeps the operator's view of the transmission (state, message), refuses
// overlapping starts and stops through its flags and a generation counter, fails a start that shows no video within
// the start time-out, and lets a release return as soon as the receive audio may come back while the encoder drains
// in the background; the next key-up waits for that teardown. Publisher problems never reach the caller: they end
// in the failed state with a message. Listeners hear changed() through the change notice (once per turn, from a
// later one); each change is first recorded in the publisher's diagnostics log as source "ptt".
class PttController : public QObject {
    Q_OBJECT

public:
    // Called with true just before the publisher starts and with false when the receive audio may come back after
    // a stop or a failure (the station mutes and restores its receive player).
    using OnTransmit = std::function<QCoro::Task<>(bool transmitting)>;

    static constexpr std::chrono::milliseconds defaultStartTimeout{15000};

    // The publisher is driven for the controller's life and disposed by close(); it is not owned.
    PttController(Publisher* publisher, OnTransmit onTransmit,
                  std::chrono::milliseconds startTimeout = defaultStartTimeout, QObject* parent = nullptr);
    ~PttController() override;

    Connection state() const { return state_; }
    // The operator's text about the last failure; none while all is well. Cleared when a start commits.
    const std::optional<std::string>& message() const { return message_; }
    // A text the station shows when there is no message; none until the station sets one.
    const std::optional<std::string>& notice() const { return notice_; }
    void setNotice(std::optional<std::string> notice);
    // A start (from its wait for a teardown or its commitment to the end of the publisher's start) or a stop runs.
    bool busy() const { return busy_; }
    bool starting() const { return starting_; }
    bool stopping() const { return stopping_; }
    // The rest of the last release's teardown still runs.
    bool teardownPending() const { return teardown_.isValid() && !teardown_.isDone(); }

    // Key-up. Does nothing while closed, busy, starting, stopping, after a failed stop (until the application
    // restarts) or on the air. Only a failure to prepare the diagnostics log reaches the caller, before anything
    // changed.
    QCoro::Task<> start(PublishRequest request);
    // Unkey; completes when the receive audio may come back (the encoder may still drain in the background).
    QCoro::Task<> stop();
    // Completes when the background teardown of the last release has ended (at once when there is none).
    QCoro::Task<> waitForTeardown();
    // Ends everything, disposes the publisher and then the controller. A second call waits for the first.
    QCoro::Task<> close();

Q_SIGNALS:
    void changed();

private:
    void notify();
    void onPublisherChanged();
    QCoro::Task<> fail(std::string text);
    QCoro::Task<> teardown(SharedResult<> finishing);
    QCoro::Task<> closeNow();
    std::string timeoutMessage() const;

    QPointer<Publisher> publisher_;
    OnTransmit onTransmit_;
    std::chrono::milliseconds startTimeout_;
    QMetaObject::Connection subscription_;
    bool subscribed_ = true;
    // The generation whose start reached the publisher: its state before that belongs to an earlier transmission.
    int publisherGeneration_ = 0;

    Connection state_ = Connection::idle;
    std::optional<std::string> message_;
    std::optional<std::string> notice_;
    bool busy_ = false;
    bool starting_ = false;
    bool stopping_ = false;
    bool needsRestart_ = false;
    bool closed_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    QTimer startTimer_;
    int timerGeneration_ = 0;
    std::optional<SharedPromise<>> startDone_;
    std::optional<SharedPromise<>> stopDone_;
    SharedResult<> teardown_;
    SharedResult<> closing_;
    Lifetime lifetime_;
    ChangeNotice changeNotice_{this, [this] { Q_EMIT changed(); }};
};

}  // namespace telvor
