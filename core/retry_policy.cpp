#include "core/retry_policy.h"

#include "core/errors.h"

#include <algorithm>

namespace telvor {

std::chrono::seconds RetryPolicy::delay(int attempt) {
    if (attempt < 0) throw ArgumentError("attempt", "attempt must not be negative.");
    return std::chrono::seconds(1LL << std::min(attempt, 4));
}

}  // namespace telvor
