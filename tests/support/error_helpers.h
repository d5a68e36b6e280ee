// What a call raised, as a comparable text, so tables of cases can name the expected failure.
#pragma once

#include "core/errors.h"

#include <string>

namespace telvor::testing {

inline const std::string kNoError = "<no error>";

// The message of the FormatError that `call` raises, or kNoError.
template <typename F>
std::string formatErrorOf(F&& call) {
    try {
        call();
    } catch (const FormatError& e) {
        return e.message();
    }
    return kNoError;
}

// The argument name of the ArgumentError that `call` raises, or kNoError.
template <typename F>
std::string argumentErrorOf(F&& call) {
    try {
        call();
    } catch (const ArgumentError& e) {
        return e.name();
    }
    return kNoError;
}

}  // namespace telvor::testing
