// Text building for code that runs inside a signal handler or a damaged process: a fixed buffer, no
// allocation, no locale, no stdio. Appends that do not fit are cut at the buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvor::signal_safe {

template <std::size_t Capacity>
class FixedText {
public:
    void append(const char* text) {
        if (!text) return;
        while (*text && size_ < Capacity) data_[size_++] = *text++;
    }
    void append(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && size_ < Capacity; ++i) data_[size_++] = text[i];
    }
    void appendChar(char c) {
        if (size_ < Capacity) data_[size_++] = c;
    }
    // Decimal, at least `width` digits with leading zeros.
    void appendDecimal(std::uint64_t value, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n) appendChar(digits[--n]);
    }
    void appendSigned(std::int64_t value) {
        if (value < 0) {
            appendChar('-');
            appendDecimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
        } else {
            appendDecimal(static_cast<std::uint64_t>(value));
        }
    }
    // Upper-case hexadecimal, at least `width` digits with leading zeros.
    void appendHex(std::uint64_t value, int width = 1) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value && n < 20);
        while (n < width && n < 20) digits[n++] = '0';
        while (n) appendChar(digits[--n]);
    }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Zero-terminated view; the terminator takes no capacity.
    const char* c_str() {
        data_[size_] = '\0';
        return data_;
    }

private:
    char data_[Capacity + 1];
    std::size_t size_ = 0;
};

// A calendar time broken down without the C library's time-zone machinery.
struct CivilTime {
    unsigned year, month, day, hour, minute, second, millisecond;
};

// Seconds since the Unix epoch (plus milliseconds) to a proleptic Gregorian date and time.
inline CivilTime civilFromUnix(std::int64_t seconds, unsigned millisecond) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{static_cast<unsigned>(year),
                     static_cast<unsigned>(month),
                     static_cast<unsigned>(day),
                     static_cast<unsigned>(rest / 3600),
                     static_cast<unsigned>(rest / 60 % 60),
                     static_cast<unsigned>(rest % 60),
                     millisecond};
}

}  // namespace telvor::signal_safe
