/*
 * Turns the state's index into its screen text; the labels must keep ConnectionValue's order.
 */
#include "core/connection.h"

namespace telvor {

std::string_view Connection::label() const noexcept {
    static constexpr std::array<std::string_view, count> labels{"IDLE", "CONNECTING", "ON AIR", "FAILED"};
    return labels[static_cast<std::size_t>(index())];
}

}  // namespace telvor
