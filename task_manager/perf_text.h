// Number texts of the board task manager, shared by the charts, the CSV export and the three tabs, so every view
// writes a value the same way. All of them use the C locale. Rounding is done on the shortest decimal text that
// reads back as the value (what the board wrote), with ties away from zero: 1.005 to two decimals is "1.01",
// although the nearest double lies just below 1.005.
#pragma once

#include <optional>
#include <string>

namespace telvor::perftext {

// "–" when absent (no unit then); else fixed-point with `digits` decimals, none at a magnitude of 100 or more; a
// non-empty unit follows after one blank. 12.345 -> "12.3"; 123.4 with 2 digits -> "123"; -150.6, "dB" -> "-151 dB".
std::string fmt(std::optional<double> value, int digits = 1, const std::string& unit = {});

// Hours:minutes:seconds of whole seconds, with "<days>d " in front from one day on: 3725 -> "1:02:05".
std::string uptime(std::optional<double> seconds);

// Kilobytes as whole megabytes (1024 kB each) followed by " MB".
std::string mb(std::optional<double> kilobytes);

// A bit error ratio in exponential form with one decimal and a signed exponent without leading zeros:
// "2.3e-4", "1.0e+0".
std::string ber(std::optional<double> value);

// A whole number with "," between groups of three digits: 53200 -> "53,200".
std::string count(std::optional<double> value);

// The shortest text that reads back as the same double: a whole number keeps ".0", magnitudes below 0.000001 or
// from 10^21 on are written as 1.5e-7 or 1e+21. Non-finite values have no such text and give "–".
std::string exactValue(double value);

// The fixed-point text of `value` with exactly `digits` decimals, rounded as described above (no "-" on a zero).
std::string fixed(double value, int digits);

}  // namespace telvor::perftext
