// Supervises one DVB-T receive stream: decides from the receiver's status samples when the player opens
// the stream (only while locked, with a growing back-off after failed opens), keeps it through short lock
// losses and the station's own transmissions, closes it after a lasting loss, reopens it when playback
// fails or stops delivering data, and sums this up as a state, a status line and a BER grade.
// It plays nothing itself: the owner hands in callbacks that read the status and drive the player.
// Unlike the station's other timed classes it takes no Clock: every entry point is handed the time `now`
// by its owner (who reads the injected clock), which keeps this decision core pure and its tests a plain
// sequence of time stamps.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "dvb/dvb_rx_status.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace telvor {

enum class DvbReceiveStateValue { checking, waiting, receiving, failed };
class DvbReceiveState : public Enumeration<DvbReceiveState, DvbReceiveStateValue, 4> {
public:
    using enum DvbReceiveStateValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbReceiveState";
    static constexpr std::array<std::string_view, 4> names{"checking", "waiting", "receiving", "failed"};
};

// The media player's playback position.
using PlayerPosition = std::chrono::duration<double>;

// The receive supervisor's limits; the defaults are the station's.
struct DvbReceiverOptions {
    Micros unlockedClose = std::chrono::seconds(5);  // a lock loss shorter than this keeps the stream
    Micros transmissionHold = std::chrono::seconds(15);
    Micros stall = std::chrono::seconds(10);          // no progress for more than this reopens
    Micros receivingFresh = std::chrono::seconds(3);  // "receiving" for this long after progress
};

// Listeners hear changed() through the one change notice (core/async.h): once per turn, from a later turn,
// and never after close().
class DvbReceiver : public QObject {
    Q_OBJECT

public:
    struct Callbacks {
        // Reads one receiver status sample. A DvbStatusException carries a message for the operator.
        std::function<QCoro::Task<DvbRxStatus>()> readStatus;
        // Opens the media player on the stream; fails when the player cannot open.
        std::function<QCoro::Task<>()> openStream;
        // Stops the player's stream.
        std::function<QCoro::Task<>()> stopStream;
        // The station is transmitting or about to.
        std::function<bool()> isTransmitting;
        // Application log lines, tag "dvb".
        std::function<void(const std::string& tag, const std::string& message)> log;
    };

    static constexpr const char* logTag = "dvb";

    using Options = DvbReceiverOptions;

    explicit DvbReceiver(Callbacks callbacks, Options options = {}, QObject* parent = nullptr);
    ~DvbReceiver() override;
    DvbReceiver(const DvbReceiver&) = delete;
    DvbReceiver& operator=(const DvbReceiver&) = delete;

    // One supervision step at `now`. While one runs, a further call joins it (its `now` is ignored).
    // A no-op after close. Never fails.
    QCoro::Task<> poll(Micros now);
    // Every position event of the player while it plays and is not buffering.
    void playbackProgress(PlayerPosition position, Micros now);
    // The player reached the end of the stream.
    void playbackError();
    // A transmission started or stopped, or push-to-talk became active or inactive.
    void transmissionChanged(Micros now);
    // Final: waits for a running poll, then stops an open stream. A failure to stop is passed on.
    QCoro::Task<> close();

    DvbReceiveState state() const;
    std::string message() const;
    std::optional<DvbBerGrade> berGrade() const;
    bool holding() const;
    const std::optional<DvbRxStatus>& status() const noexcept { return status_; }
    bool streamOpen() const noexcept { return streamOpen_; }
    const DvbMerMonitor& merMonitor() const noexcept { return merMonitor_; }
    bool closed() const noexcept { return closed_; }

Q_SIGNALS:
    // State, message, grade, status or stream changed; the owner redraws.
    void changed();

private:
    QCoro::Task<> step(Micros now);
    QCoro::Task<> stopStream();
    // Stops the stream for a step; false when the step must end (closed, or the stop failed and was reported).
    QCoro::Task<bool> stopForStep(LifetimeWatch alive);
    bool holdingAt(Micros t) const;
    void log(const std::string& line);

    Callbacks cb_;
    Options limits_;
    Lifetime lifetime_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};

    std::optional<Micros> holdUntil_;
    std::optional<Micros> lastHoldAt_;
    std::optional<Micros> unlockedSince_;
    std::optional<bool> lastLocked_;
    std::optional<DvbRxStatus> status_;
    std::optional<std::string> statusError_;
    std::optional<std::string> streamError_;
    bool streamOpen_ = false;
    bool playbackFailed_ = false;
    bool closed_ = false;
    SharedResult<> pollInFlight_;
    Micros lastSeenAt_{0};
    std::optional<Micros> openedAt_;
    std::optional<Micros> lastProgressAt_;
    std::optional<PlayerPosition> lastPosition_;
    Micros nextOpenAt_{0};
    int openAttempts_ = 0;
    DvbMerMonitor merMonitor_;
};

}  // namespace telvor
