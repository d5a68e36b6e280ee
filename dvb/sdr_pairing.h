// A board pairing: the bearer token the board issued to this app, the short pairing id and the device name
// under which the app paired. Stored per board uuid in the secure store and applied to the board control client.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace telvor {

class SdrPairing {
public:
    // Refuses (FormatError) a token that is not 64 hexadecimal digits or an id that is not 8, so every
    // pairing the station holds reads back from its own JSON and its token is safe to put in a header.
    SdrPairing(std::string token, std::string id, std::string name);

    const std::string& token() const { return token_; }
    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }

    // None when the value is not an object or its "token" or "id" does not validate; "name" when a text,
    // else empty. Never throws.
    static std::optional<SdrPairing> fromJson(const Json& value);
    // {"token", "id", "name"} in this order.
    Json toJson() const;

    static bool validToken(std::string_view text);
    static bool validId(std::string_view text);

    bool operator==(const SdrPairing&) const = default;

private:
    std::string token_;
    std::string id_;
    std::string name_;
};

}  // namespace telvor
