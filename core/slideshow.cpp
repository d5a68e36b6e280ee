/*
 * Turns elapsed time into a slide index that wraps around: with 3 images, 17.9 s gives 17 whole
 * seconds, 17 / 5 = 3, 3 % 3 = 0.
 */
#include "core/slideshow.h"

#include "core/errors.h"

#include <chrono>

namespace telvor {

int slideIndex(Micros elapsed, int count) {
    if (count < 1 || count > 20) throw ArgumentError("count", "Select between 1 and 20 images.");
    if (elapsed < Micros::zero()) throw ArgumentError("elapsed", "elapsed must not be negative.");
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return static_cast<int>((wholeSeconds / 5) % count);
}

}  // namespace telvor
