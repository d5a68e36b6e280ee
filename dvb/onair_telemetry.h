// The telemetry line that onair-cli prints about once a second.
#pragma once

#include <optional>
#include <string_view>

namespace telvor {

// One telemetry line of onair-cli.
struct OnAirTelemetry {
    int state = 0;                // the demodulator's state number; 2 is locked
    bool tpsLocked = false;       // the TPS number is 1
    std::optional<double> snrDb;  // the data SNR; absent when it does not read as a finite number

    // The telemetry of one output line, or nothing when the line holds none.
    static std::optional<OnAirTelemetry> parse(std::string_view line);
    bool operator==(const OnAirTelemetry&) const = default;
};

}  // namespace telvor
