#include "task_manager/perf_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace telvor::perftext {
namespace {

const std::string kDash = "\u2013";

// The shortest round-trip digits of |value| (no leading zeros) and the decimal exponent of the first one:
// value = 0.d1d2d3... x 10^(exponent + 1).
struct Decimal {
    bool negative = false;
    std::string digits;  // empty for zero
    int exponent = 0;
};

Decimal decimalOf(double value) {
    Decimal d;
    d.negative = std::signbit(value);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') d.digits += text[i];
    }
    d.exponent = std::atoi(text.c_str() + e + 1);
    if (d.digits == "0") d.digits.clear();
    return d;
}

// Keeps the first `keep` digits (may be 0 or negative), rounding the rest half away from zero. A carry out of the
// first digit adds a digit in front and raises the exponent.
void roundDigits(Decimal& d, int keep) {
    if (keep >= static_cast<int>(d.digits.size())) return;
    const bool up = keep >= 0 && d.digits[static_cast<std::size_t>(keep)] >= '5';
    d.digits.resize(static_cast<std::size_t>(std::max(keep, 0)));
    if (!up) {
        while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
        if (d.digits.empty()) d.exponent = 0;
        return;
    }
    int i = static_cast<int>(d.digits.size()) - 1;
    while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9') d.digits[static_cast<std::size_t>(i--)] = '0';
    if (i >= 0) {
        ++d.digits[static_cast<std::size_t>(i)];
    } else {
        d.digits.insert(d.digits.begin(), '1');
        ++d.exponent;
    }
}

std::string withUnit(std::string text, const std::string& unit) {
    if (!unit.empty()) text += " " + unit;
    return text;
}

}  // namespace

std::string fixed(double value, int digits) {
    if (!std::isfinite(value)) return kDash;
    digits = std::clamp(digits, 0, 20);
    Decimal d = decimalOf(value);
    if (d.digits.empty()) d.exponent = 0;
    const int integerDigits = d.digits.empty() ? 0 : d.exponent + 1;
    roundDigits(d, integerDigits + digits);
    const bool zero = d.digits.empty();
    const int point = zero ? 0 : d.exponent + 1;  // digits before the decimal point
    std::string out;
    if (d.negative && !zero) out += '-';
    auto digitAt = [&](int i) {
        return i >= 0 && i < static_cast<int>(d.digits.size()) ? d.digits[static_cast<std::size_t>(i)] : '0';
    };
    if (point <= 0) {
        out += '0';
    } else {
        for (int i = 0; i < point; ++i) out += digitAt(i);
    }
    if (digits > 0) {
        out += '.';
        for (int i = 0; i < digits; ++i) out += digitAt(point + i);
    }
    return out;
}

std::string fmt(std::optional<double> value, int digits, const std::string& unit) {
    if (!value || !std::isfinite(*value)) return kDash;
    if (std::fabs(*value) >= 100) digits = 0;
    return withUnit(fixed(*value, digits), unit);
}

std::string uptime(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return kDash;
    // Whole seconds; anything beyond what a 64-bit count holds is far past any board's life.
    const double rounded = std::clamp(std::round(*seconds), -9.0e15, 9.0e15);
    const bool negative = rounded < 0;
    long long total = static_cast<long long>(std::fabs(rounded));
    const long long days = total / 86400;
    total %= 86400;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    std::string out = negative ? "-" : "";
    if (days > 0) out += std::to_string(days) + "d ";
    return out + buffer;
}

std::string mb(std::optional<double> kilobytes) {
    if (!kilobytes || !std::isfinite(*kilobytes)) return kDash;
    return fixed(*kilobytes / 1024.0, 0) + " MB";
}

std::string ber(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return kDash;
    Decimal d = decimalOf(*value);
    roundDigits(d, 2);
    const bool zero = d.digits.empty();
    const int exponent = zero ? 0 : d.exponent;
    d.digits.resize(2, '0');
    std::string out;
    if (d.negative && !zero) out += '-';
    out += zero ? "0.0" : std::string{d.digits[0], '.', d.digits[1]};
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return out;
}

std::string count(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return kDash;
    std::string digits = fixed(*value, 0);
    std::string sign;
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    std::string out;
    const int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[static_cast<std::size_t>(i)];
    }
    return sign + out;
}

std::string exactValue(double value) {
    if (!std::isfinite(value)) return kDash;
    const Decimal d = decimalOf(value);
    std::string out = d.negative ? "-" : "";
    if (d.digits.empty()) return out + "0.0";
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out += d.digits[0];
        if (d.digits.size() > 1) out += "." + d.digits.substr(1);
        out += d.exponent < 0 ? "e-" : "e+";
        return out + std::to_string(std::abs(d.exponent));
    }
    const int n = static_cast<int>(d.digits.size());
    if (d.exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
    const int point = d.exponent + 1;
    if (point >= n) return out + d.digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    return out + d.digits.substr(0, static_cast<std::size_t>(point)) + "." +
           d.digits.substr(static_cast<std::size_t>(point));
}

}  // namespace telvor::perftext
