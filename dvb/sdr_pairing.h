// A board pairing: the bearer token the board issued to this app, the short pairing id, the device name
// under which the app paired and the host of the board it was made with. Stored per board uuid in the secure
// store and applied to the board control client of that host only: another device on the network may answer
// with the same uuid.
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
    SdrPairing(std::string token, std::string id, std::string name, std::string host = {});

    const std::string& token() const { return token_; }
    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    // The board host the pairing was made with, lower-cased; empty for a pairing stored before pairings kept it
    // that no board host could be bound to (StationSettings::loadBoardPairing binds the others at their first
    // read), whose token goes nowhere.
    const std::string& host() const { return host_; }
    SdrPairing withHost(const std::string& host) const;

    // Whether the token may go to the board at `host`: the pairing's own host, letter case ignored. An empty
    // host, or a pairing without one, matches nothing.
    bool madeWith(std::string_view host) const;

    // None when the value is not an object or its "token" or "id" does not validate; "name" and "host" when
    // texts, else empty. Never throws.
    static std::optional<SdrPairing> fromJson(const Json& value);
    // {"token", "id", "name"} in this order, then "host" when the pairing has one.
    Json toJson() const;

    static bool validToken(std::string_view text);
    static bool validId(std::string_view text);

    bool operator==(const SdrPairing&) const = default;

private:
    std::string token_;
    std::string id_;
    std::string name_;
    std::string host_;
};

}  // namespace telvor
