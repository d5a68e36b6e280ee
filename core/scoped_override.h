// The one shape of the seams on process-wide stores (secure store, preferences file, application log,
// diagnostics messenger): an object that puts a value into the store's slot for as long as it lives and
// gives the previous value back when it goes, so a screen test can put in a temporary or failing store
// without leaving it behind for the next test. Nested overrides unwind in order.
#pragma once

#include <utility>

namespace telvor {

template <typename T>
class ScopedOverride {
public:
    ScopedOverride(T& slot, T value) : slot_(&slot), previous_(std::exchange(slot, std::move(value))) {}
    ~ScopedOverride() { *slot_ = std::move(previous_); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    T* slot_;
    T previous_;
};

}  // namespace telvor
