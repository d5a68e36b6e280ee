#include "core/process_state.h"

#include <vector>

namespace telvor {
namespace {

std::vector<std::function<void()>>& resets() {
    static std::vector<std::function<void()>> all;
    return all;
}

}  // namespace

void registerProcessReset(std::function<void()> reset) { resets().push_back(std::move(reset)); }

void resetProcessState() {
    for (const auto& reset : resets()) reset();
}

}  // namespace telvor
