#include "dvb/sdr_pairing.h"

#include "core/errors.h"

#include <algorithm>

namespace telvor {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hexOfLength(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

}  // namespace

SdrPairing::SdrPairing(std::string token, std::string id, std::string name, std::string host)
    : token_(std::move(token)), id_(std::move(id)), name_(std::move(name)), host_(lowered(host)) {
    if (!validToken(token_)) throw FormatError("The board pairing token is not valid.");
    if (!validId(id_)) throw FormatError("The board pairing id is not valid.");
}

SdrPairing SdrPairing::withHost(const std::string& host) const { return SdrPairing(token_, id_, name_, host); }

bool SdrPairing::madeWith(std::string_view host) const { return !host_.empty() && host_ == lowered(host); }

bool SdrPairing::validToken(std::string_view text) { return hexOfLength(text, 64); }

bool SdrPairing::validId(std::string_view text) { return hexOfLength(text, 8); }

std::optional<SdrPairing> SdrPairing::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto token = jsonOptString(value, "token");
    const auto id = jsonOptString(value, "id");
    if (!token || !validToken(*token) || !id || !validId(*id)) return std::nullopt;
    return SdrPairing(*token, *id, jsonString(value, "name", ""), jsonString(value, "host", ""));
}

Json SdrPairing::toJson() const {
    Json out = Json::object();
    out["token"] = token_;
    out["id"] = id_;
    out["name"] = name_;
    if (!host_.empty()) out["host"] = host_;
    return out;
}

}  // namespace telvor
