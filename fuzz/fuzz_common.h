// What every fuzz target shares: an application object for code that wants one, and the input as text.
#pragma once

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telvor::fuzz {

// It lives until the process ends: libFuzzer exits without unwinding, and Qt keeps a reference to the
// argument count.
inline void makeApplication(int* argc, char*** argv) {
    static int count = *argc;
    new QCoreApplication(count, *argv);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline QByteArray bytes(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

}  // namespace telvor::fuzz
