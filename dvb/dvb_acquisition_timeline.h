// Times, for support and tuning, each step from a starting event (push-to-talk pressed, a signal appearing)
// to the received picture playing, and writes one "dvb-timing" line per step and a summary at the end.
// It only observes: nothing in the station depends on it.
#pragma once

#include "core/clock.h"
#include "dvb/dvb_rx_status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvor {

class DvbAcquisitionTimeline {
public:
    // Receives every line with the tag "dvb-timing".
    using Log = std::function<void(const std::string& tag, const std::string& message)>;
    static constexpr const char* logTag = "dvb-timing";

    explicit DvbAcquisitionTimeline(Log log, Micros limit = std::chrono::seconds(60));

    // Starts a timing (a running one is finished first as "superseded").
    void begin(const std::string& label, Micros now, bool expectOwnPicture, bool streamAlreadyOpen,
               const std::optional<DvbRxStatus>& status = std::nullopt);
    // Records `step` the first time it is reached during a running timing.
    void mark(const std::string& step, Micros now, const std::optional<std::string>& detail = std::nullopt);

    void streamOpened(Micros now);
    void videoPlaying(Micros now);
    void stampDecoded(Micros now, std::int64_t differenceMs);
    void status(const DvbRxStatus& status, Micros now);
    // Push-to-talk released.
    void cancel();
    // The station's periodic check; finishes a complete or timed-out timing.
    void check(Micros now);

    bool active() const noexcept { return startedAt_.has_value(); }

    // Whether a status shows a signal at the receiver: a stage past the guard interval, an early stage with
    // valid TPS, or no stage and the equaliser locked.
    static bool signalPresent(const DvbRxStatus& status);

private:
    void finish(const std::optional<std::string>& reason);
    void write(const std::string& line) const;
    std::int64_t elapsedMs(Micros now) const;
    // The time since the start at which `step` was reached, or nullptr.
    const Micros* markOf(std::string_view step) const;

    Log log_;
    Micros limit_;
    std::optional<Micros> startedAt_;
    std::string label_;
    bool expectOwnPicture_ = false;
    bool streamAlreadyOpen_ = false;
    // The steps reached, in order, each with its time since the start.
    std::vector<std::pair<std::string, Micros>> marks_;
    std::optional<std::string> lastDecoderText_;
};

}  // namespace telvor
