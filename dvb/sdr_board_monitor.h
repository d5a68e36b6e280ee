// The board readout monitor: while the station's board is paired, reads the board's transmitter and
// receiver status every 2 s and hands each readout (or none after a failure) to a callback; stops and
// tells its owner when the board no longer accepts the pairing.
#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "dvb/sdr_board_client.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace telvor {

class SdrBoardMonitor : public QObject {
    Q_OBJECT

public:
    // The client stays its owner's; the owner closes it after stop().
    SdrBoardMonitor(SdrBoardClient* client, std::string token,
                    std::function<void(const std::optional<SdrBoardReadout>&)> onReadout,
                    std::function<void()> onAuthLost, std::chrono::milliseconds period = std::chrono::seconds(2),
                    ClockPtr clock = steadyClock(), QObject* parent = nullptr);
    ~SdrBoardMonitor() override;

    // Begins the loop without waiting for it; a second call does nothing. A stopped monitor stays stopped.
    void start();
    // Ends the loop at once: the wait ends early, a readout in flight finishes but its result is dropped.
    void stop();
    bool isRunning() const { return running_; }

private:
    QCoro::Task<> run();

    Lifetime lifetime_;
    QPointer<SdrBoardClient> client_;
    std::string token_;
    std::function<void(const std::optional<SdrBoardReadout>&)> onReadout_;
    std::function<void()> onAuthLost_;
    std::chrono::milliseconds period_;
    ClockPtr clock_;
    bool running_ = false;
    CancelToken wait_;
};

}  // namespace telvor
