// State of one transmission, as the station screen and the publisher's status records show it.
#pragma once

#include "core/enumeration.h"

#include <array>
#include <string_view>

namespace telvor {

enum class ConnectionValue { idle, connecting, streaming, failed };
class Connection : public Enumeration<Connection, ConnectionValue, 4> {
public:
    using enum ConnectionValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "Connection";
    static constexpr std::array<std::string_view, 4> names{"idle", "connecting", "streaming", "failed"};

    // What the station screen and the publisher's status records show: "IDLE", "CONNECTING", "ON AIR", "FAILED".
    std::string_view label() const noexcept;
};

}  // namespace telvor
