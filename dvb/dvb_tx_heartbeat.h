// Transmit heartbeats and dead-man warnings. While a board transmits, its dead-man timer unkeys it unless
// the station proves every few seconds that it is still there: DvbTxHeartbeat sends a heartbeat at once and
// then every 3 s and reacts to a board that no longer accepts the app. DvbDeadmanWarning knows when the board
// will unkey by itself (dead-man or time-out deadline, the earlier one) and warns 5, 4, 3, 2 and 1 s before.
// DvbTxHeartbeats is the station's registry of running heartbeats, one per board uuid.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "dvb/dvb_tx_status.h"

#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvor {

class DvbDeadmanWarning : public QObject {
    Q_OBJECT

public:
    // `clock` gives the station's monotonic time (the steady clock when null); `warn` sounds one warning. `step` is the
    // spacing of the warnings (1 s; tests shorten it), which also bounds how far a deadline may move later and keep the
    // count.
    DvbDeadmanWarning(ClockPtr clock, std::function<void()> warn,
                      std::chrono::microseconds step = std::chrono::seconds(1), QObject* parent = nullptr);

    // The safety block of a transmitter status (only while the board is on air, else none) and the time at
    // which that status request was sent.
    void observe(const std::optional<DvbTxSafety>& safety, Micros now);
    // The time at which an accepted heartbeat was sent.
    void heartbeatAccepted(Micros sent);
    // Forgets everything; warnings left becomes 5.
    void clear();

    Micros now() const { return clock_->now(); }
    std::optional<Micros> deadline() const { return deadline_; }
    int warningsLeft() const { return warningsLeft_; }

private:
    void updateDeadline();
    void schedule(Micros deadline);

    struct Beat {
        Micros accepted;
        Micros sent;
    };

    ClockPtr clock_;
    std::function<void()> warn_;
    std::chrono::microseconds step_;
    QTimer timer_;
    std::optional<Beat> lastBeat_;
    std::optional<int> deadmanPeriod_;
    std::optional<Micros> totDeadline_;
    std::optional<Micros> deadmanDeadline_;
    std::optional<Micros> deadline_;
    int warningsLeft_ = 5;
};

class DvbTxHeartbeat : public QObject {
    Q_OBJECT

public:
    using Send = std::function<QCoro::Task<>()>;
    using OnFailure = std::function<void(const std::exception& error, int consecutiveFailures)>;

    // `send` completes when the board accepted the heartbeat and fails with the request's error otherwise.
    DvbTxHeartbeat(Send send, std::function<void()> onUnauthorized, OnFailure onFailure,
                   std::unique_ptr<DvbDeadmanWarning> warning,
                   std::chrono::milliseconds interval = std::chrono::seconds(3), QObject* parent = nullptr);
    ~DvbTxHeartbeat() override;

    // Nothing when running; else failures back to 0, a heartbeat at once and one every interval.
    void start();
    // Cancels the timer and clears the warning. A stopped heartbeat is not restarted by the registry.
    void stop();
    bool isRunning() const { return generation_ != 0; }
    int failures() const { return failures_; }
    DvbDeadmanWarning& warning() { return *warning_; }

private:
    QCoro::Task<> beat();

    Lifetime lifetime_;
    Send send_;
    std::function<void()> onUnauthorized_;
    OnFailure onFailure_;
    std::unique_ptr<DvbDeadmanWarning> warning_;
    std::chrono::milliseconds interval_;
    QTimer timer_;
    // Identifies the running period (0: stopped); a result from an earlier one is stale.
    int generation_ = 0;
    int lastGeneration_ = 0;
    int failures_ = 0;
};

class DvbTxHeartbeats {
public:
    using Factory = std::function<std::unique_ptr<DvbTxHeartbeat>()>;

    // Creates, stores and starts a heartbeat unless one is running for the uuid (then nothing, and the
    // factory is not called).
    void start(const std::string& uuid, const Factory& factory);
    // The running heartbeat of the uuid, else null.
    DvbTxHeartbeat* current(const std::string& uuid) const;
    bool any() const;
    void stopAll();

private:
    std::vector<std::pair<std::string, std::unique_ptr<DvbTxHeartbeat>>> beats_;  // insertion order
};

}  // namespace telvor
