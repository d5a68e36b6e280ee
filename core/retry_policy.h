// Reconnect back-off.
#pragma once

#include <chrono>

namespace telvor {

// 2^min(attempt, 4) seconds, attempts counted from 0.
class RetryPolicy {
public:
    // Throws ArgumentError("attempt") for a negative attempt.
    static std::chrono::seconds delay(int attempt);
};

}  // namespace telvor
