#include "dvb/sdr_board_monitor.h"

#include <chrono>

namespace telvor {

SdrBoardMonitor::SdrBoardMonitor(SdrBoardClient* client, std::string token,
                                 std::function<void(const std::optional<SdrBoardReadout>&)> onReadout,
                                 std::function<void()> onAuthLost, std::chrono::milliseconds period, ClockPtr clock,
                                 QObject* parent)
    : QObject(parent),
      client_(client),
      token_(std::move(token)),
      onReadout_(std::move(onReadout)),
      onAuthLost_(std::move(onAuthLost)),
      period_(period),
      clock_(std::move(clock)) {}

SdrBoardMonitor::~SdrBoardMonitor() { stop(); }

void SdrBoardMonitor::start() {
    // A stop, even one before the first start, cancels the wait for good: the monitor stays stopped.
    if (running_ || wait_.isCancelled()) return;
    running_ = true;
    spawn(run(), "board monitor");
}

void SdrBoardMonitor::stop() {
    running_ = false;
    wait_.cancel();
}

QCoro::Task<> SdrBoardMonitor::run() {
    const auto live = lifetime_.watch();
    const CancelToken wait = wait_;
    while (live.exists() && running_) {
        const Micros began = clock_->now();
        std::optional<SdrBoardReadout> readout;
        bool authLost = false;
        try {
            // Without the client there is no readout this cycle.
            if (client_) {
                auto reading = client_->readout(token_);
                readout = co_await reading;
            }
        } catch (const SdrBoardException& e) {
            authLost = e.kind() == SdrBoardError::authRequired;
        } catch (...) {
            // any other failure is a cycle without a readout
        }
        if (!live.exists() || !running_) co_return;
        if (authLost) {
            stop();
            if (onAuthLost_) postToLoop(this, onAuthLost_);
            co_return;
        }
        if (onReadout_) {
            // A monitor stopped before the report is delivered reports nothing more.
            postToLoop(this, [this, callback = onReadout_, readout] {
                if (running_) callback(readout);
            });
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - began);
        if (spent < period_) co_await sleepFor(period_ - spent, wait);
    }
}

}  // namespace telvor
